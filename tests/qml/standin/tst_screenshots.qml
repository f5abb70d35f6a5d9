import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// Pictures of the main window in both languages, windowed and full screen, kept as test
// artefacts for people to look at, with pixel checks on what must be visible.
TestCase {
    name: "Screenshots"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function init() {
        sessionViewModel.reset()
        shell = createTemporaryObject(mainComponent, null)
        tryCompare(shell, "visibility", Window.Windowed)
    }

    function shoot(name) {
        // Grabbing renders the scene as it stands now.
        const image = grabImage(shell.contentItem)
        image.save(koTestArtefactDir + "/" + name + ".png")
        return image
    }

    function sameColour(image, x, y, colour) {
        return Qt.colorEqual(image.pixel(x, y), colour)
    }

    function startSession(picture) {
        sessionViewModel.host = "127.0.0.1"
        sessionViewModel.statusText = "Connected and authenticated"
        sessionViewModel.authenticated = true
        sessionViewModel.negotiatedCodec = "H.264"
        sessionViewModel.rttMs = 3
        sessionViewModel.fps = 60
        sessionViewModel.setFrameInfo(1920, 1080, 41234)
        tryCompare(findChild(shell.contentItem, "sessionViewLoader"), "status", Loader.Ready)
        if (picture) {
            sessionViewModel.currentImage = koTestPictures.picture(1920, 1080)
            sessionViewModel.videoFrameReady = true
        }
        return findChild(shell.contentItem, "sessionViewLoader").item
    }

    function test_connect_page_data() {
        return [{ tag: "zh", lang: "zh" }, { tag: "en", lang: "en" }]
    }

    function test_connect_page(data) {
        AppLocale.language = data.lang
        sessionViewModel.statusText = "Unable to reach server"
        sessionViewModel.connectionFailed = true
        const image = shoot("connect-" + data.lang)
        verify(sameColour(image, 100, 400, "#101a2b"), "rail at the left")
        // Nothing of the rail reaches into the page area, whatever the brand name's length.
        const entry = findChild(shell.contentItem, "nav_navFiles")
        verify(entry.mapToItem(shell.contentItem, entry.width, 0).x <= shell.navigationRailWidth - 16)
        const box = findChild(shell.contentItem, "statusBox")
        const inBox = box.mapToItem(shell.contentItem, 4, box.height / 2)
        verify(sameColour(image, inBox.x, inBox.y, "#fff1f0"), "failure box is red")
    }

    // In the smallest window the long English texts wrap: the hero keeps its lines clear of
    // the card, and the page scrolls to what does not fit.
    function test_connect_page_at_the_minimum_size() {
        AppLocale.language = "en"
        shell.width = shell.minimumWidth
        shell.height = shell.minimumHeight
        tryCompare(shell.contentItem, "height", 620)
        shoot("connect-en-minimum")
        const subtitle = findChild(shell.contentItem, "heroSubtitle")
        const card = findChild(shell.contentItem, "connectCard")
        verify(subtitle.mapToItem(shell.contentItem, 0, subtitle.height).y <= card.mapToItem(shell.contentItem, 0, 0).y)
        const flick = findChild(shell.contentItem, "connectPageFlick")
        const last = findChild(shell.contentItem, "lastConnectionButton")
        verify(last.mapToItem(flick.contentItem, 0, last.height).y <= flick.contentHeight)
        compare(flick.interactive, flick.contentHeight > flick.height)
        // A window tall enough holds the page without scrolling.
        shell.height = 1000
        tryCompare(flick, "interactive", false)
    }

    function test_waiting_for_the_picture_data() {
        return [{ tag: "zh", lang: "zh" }, { tag: "en", lang: "en" }]
    }

    function test_waiting_for_the_picture(data) {
        AppLocale.language = data.lang
        sessionViewModel.screenShareRetryVisible = true
        startSession(false)
        const image = shoot("session-waiting-" + data.lang)
        verify(sameColour(image, 220, 20, "#000000"), "black backdrop")
    }

    function test_session_with_toolbar_data() {
        return [
            { tag: "zh windowed", lang: "zh", fullScreen: false },
            { tag: "en windowed", lang: "en", fullScreen: false },
            { tag: "zh full screen", lang: "zh", fullScreen: true },
            { tag: "en full screen", lang: "en", fullScreen: true }
        ]
    }

    function test_session_with_toolbar(data) {
        AppLocale.language = data.lang
        const view = startSession(true)
        if (data.fullScreen) {
            shell.visibility = Window.FullScreen
            tryCompare(shell, "visibility", Window.FullScreen)
            // An X server without a window manager reports full screen but keeps the size.
            for (let i = 0; i < 20 && shell.contentItem.width !== Screen.width; ++i)
                wait(100)
            if (shell.contentItem.width !== Screen.width)
                skip("the window system does not grant full screen here")
        }
        view.toolbarLocked = true
        view.showToolbarTab(0)
        tryCompare(findChild(view, "toolbarSecondRow"), "height", 56)
        const image = shoot("session-" + data.lang + (data.fullScreen ? "-fullscreen" : "-windowed"))
        const railShown = sameColour(image, 100, 400, "#101a2b")
        compare(railShown, !data.fullScreen)
        // The toolbar floats over the picture at the top centre.
        const bar = findChild(view, "sessionToolbar")
        const barPoint = bar.mapToItem(shell.contentItem, 30, bar.height - 10)
        verify(!sameColour(image, barPoint.x, barPoint.y, "#000000"))
        shell.visibility = Window.Windowed
    }
}
