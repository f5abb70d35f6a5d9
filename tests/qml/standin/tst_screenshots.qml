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

    // In the smallest window the whole card fits, in both languages, even with a status of
    // three lines: the connect button and the card's last row are drawn inside the window.
    function test_connect_page_at_the_minimum_size_data() {
        return [
            { tag: "zh", lang: "zh", error: false },
            { tag: "en", lang: "en", error: false },
            { tag: "zh three-line error", lang: "zh", error: true },
            { tag: "en three-line error", lang: "en", error: true }
        ]
    }

    function test_connect_page_at_the_minimum_size(data) {
        AppLocale.language = data.lang
        shell.width = shell.minimumWidth
        shell.height = shell.minimumHeight
        tryCompare(shell.contentItem, "height", 620)
        if (data.error) {
            sessionViewModel.statusText = "Unable to reach server.\nThe device did not answer on this port.\nCheck that it is switched on."
            sessionViewModel.connectionFailed = true
        }
        // An X server applies the new size in its own time: wait until the page is laid out
        // for it (the last row's place settles once the window really is 620 high).
        const last = findChild(shell.contentItem, "lastConnectionButton")
        tryVerify(() => {
            settle()
            return shell.contentItem.height === 620 && last.mapToItem(shell.contentItem, 0, last.height).y <= 620
        }, 5000, "the card's last row inside the window")
        const image = shoot("connect-" + data.lang + "-minimum" + (data.error ? "-error" : ""))
        const label = findChild(shell.contentItem, "homeConnectionStatusLabel")
        if (data.error)
            verify(label.lineCount >= 3, label.lineCount)
        const subtitle = findChild(shell.contentItem, "heroSubtitle")
        const card = findChild(shell.contentItem, "connectCard")
        verify(subtitle.mapToItem(shell.contentItem, 0, subtitle.height).y <= card.mapToItem(shell.contentItem, 0, 0).y)
        const flick = findChild(shell.contentItem, "connectPageFlick")
        compare(flick.contentY, 0)
        const button = findChild(shell.contentItem, "connectButton")
        const buttonMiddle = button.mapToItem(shell.contentItem, 12, button.height / 2)
        verify(buttonMiddle.y < 620)
        verify(sameColour(image, buttonMiddle.x, buttonMiddle.y, Theme.accentStrong), "the connect button is drawn")
        const lastBottom = last.mapToItem(shell.contentItem, 0, last.height).y
        verify(lastBottom <= 620 - 4, lastBottom)
        const inLast = last.mapToItem(shell.contentItem, 6, last.height / 2)
        verify(sameColour(image, inLast.x, inLast.y, "#f3f7fc"), "the last row is drawn")
        const cardBottom = card.mapToItem(shell.contentItem, 0, card.height).y
        verify(cardBottom <= 620, cardBottom)
        // A window tall enough holds the page without scrolling.
        shell.height = 1000
        tryCompare(flick, "interactive", false)
    }

    // At the default size in English every toolbar label and the rail's brand fit their boxes.
    function test_labels_fit_at_the_default_size_data() {
        return [{ tag: "en", lang: "en" }, { tag: "zh", lang: "zh" }]
    }

    function test_labels_fit_at_the_default_size(data) {
        AppLocale.language = data.lang
        sessionViewModel.privacyShieldSupported = true
        sessionViewModel.displaySelectionAvailable = true
        const view = startSession(true)
        view.toolbarLocked = true
        view.revealToolbar()
        sessionViewModel.clipboardSync = false
        settle()
        const brand = findChild(shell.contentItem, "brandName")
        verify(brand.implicitWidth <= brand.width, brand.implicitWidth + " > " + brand.width)
        verify(!brand.truncated)
        for (const name of ["toolbarMute", "toolbarClipboard", "toolbarPrivacyShield", "toolbarDisplay",
                            "toolbarStatus", "toolbarFiles"]) {
            const button = findChild(view, name)
            const label = findChild(button, "toolbarButtonLabel")
            verify(label.implicitWidth <= button.availableWidth, name + ": " + label.implicitWidth + " > " + button.availableWidth)
            compare(label.lineCount, 1, name)
        }
        shoot("toolbar-labels-" + data.lang)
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

    // Lays out and draws the scene once, so geometry read next is final.
    function settle() {
        grabImage(shell.contentItem)
    }

    function pixelAt(image, item, x, y) {
        const p = item.mapToItem(shell.contentItem, x, y)
        return image.pixel(Math.round(p.x), Math.round(p.y))
    }

    function openPage(page, loaderName) {
        shell.activePage = page
        tryVerify(() => findChild(shell.contentItem, loaderName).item !== null)
        settle()
        return findChild(shell.contentItem, loaderName).item
    }

    function languages() {
        return [{ tag: "zh", lang: "zh" }, { tag: "en", lang: "en" }]
    }

    function test_status_page_data() { return languages() }

    function test_status_page(data) {
        AppLocale.language = data.lang
        startSession(true)
        sessionViewModel.audioSupported = true
        sessionViewModel.audioOn = true
        sessionViewModel.serverName = "Lab PC"
        const page = openPage(2, "statusPageLoader")
        const image = shoot("status-" + data.lang)
        const card = findChild(page, "statusCard_3")
        verify(Qt.colorEqual(pixelAt(image, card, card.width - 6, card.height / 2), "#ffffff"), "card is white")
    }

    function test_files_page_data() { return languages() }

    function test_files_page(data) {
        AppLocale.language = data.lang
        const now = 1766000000000
        sessionViewModel.pendingOfferCount = 2
        sessionViewModel.pendingOfferHint = "receiveTargetNotConnected"
        sessionViewModel.fileTransferTasks = sessionViewModel.maps([
            { taskId: "b", batchId: "b1", name: "holiday-photos", kind: "batch", direction: "upload", itemCount: 2,
              totalBytes: 7340032, progress: 45, phase: "transferring", result: "", active: true,
              sourcePath: "/home/user/Pictures/holiday-photos", sourcePathKind: "localSource",
              targetPath: "", targetPathKind: "remotePublishedUriRedacted", startedAt: now, finishedAt: 0 },
            { taskId: "f", batchId: "b1", name: "beach.jpg", kind: "file", direction: "upload", itemCount: 1,
              totalBytes: 3145728, progress: 60, phase: "transferring", result: "", active: true,
              sourcePath: "/home/user/Pictures/holiday-photos/beach.jpg", sourcePathKind: "localSource",
              targetPath: "", targetPathKind: "", startedAt: now, finishedAt: 0 },
            { taskId: "d", batchId: "", name: "report-" + "q".repeat(120) + ".pdf", kind: "file", direction: "download",
              itemCount: 1, totalBytes: 1536, progress: 100, phase: "received", result: "success", active: false,
              sourcePath: "", sourcePathKind: "", targetPath: "/home/user/.cache/KoWinClient/receive/report.pdf",
              targetPathKind: "localReceiveCache", startedAt: now - 600000, finishedAt: now - 590000 }
        ])
        const page = openPage(1, "filePageLoader")
        const image = shoot("files-" + data.lang)
        const list = findChild(page, "fileTransferHistory")
        const active = list.itemAtIndex(0)
        verify(Qt.colorEqual(pixelAt(image, active, active.width - 8, active.height - 6), "#eef6ff"), "active row")
        const done = list.itemAtIndex(2)
        verify(Qt.colorEqual(pixelAt(image, done, done.width - 8, done.height - 6), Theme.panelRaised), "finished row")
        // The long name stays inside its row.
        const title = findChild(done, "fileTaskTitle")
        verify(title.truncated)
    }

    function test_files_page_empty_data() { return languages() }

    function test_files_page_empty(data) {
        AppLocale.language = data.lang
        const page = openPage(1, "filePageLoader")
        shoot("files-empty-" + data.lang)
        verify(findChild(page, "fileEmptyState").visible)
    }

    function test_settings_page_data() { return languages() }

    function test_settings_page(data) {
        AppLocale.language = data.lang
        const page = openPage(3, "settingsPageLoader")
        const image = shoot("settings-" + data.lang)
        const on = findChild(findChild(page, "settingSwitch_1"), "switchTrack")
        const off = findChild(findChild(page, "settingSwitch_2"), "switchTrack")
        verify(Qt.colorEqual(pixelAt(image, on, 10, on.height / 2), Theme.accentStrong), "switch on")
        verify(Qt.colorEqual(pixelAt(image, off, off.width - 10, off.height / 2), "#c6cfdb"), "switch off")
        const zh = findChild(page, "languageZh")
        const en = findChild(page, "languageEn")
        const checked = data.lang === "zh" ? zh : en
        verify(Qt.colorEqual(pixelAt(image, checked, 4, checked.height / 2), Theme.accentStrong), "checked language")
    }

    function test_help_page_data() { return languages() }

    function test_help_page(data) {
        AppLocale.language = data.lang
        const page = openPage(4, "helpPageLoader")
        const image = shoot("help-" + data.lang)
        const section = findChild(page, "helpSection_1")
        verify(Qt.colorEqual(pixelAt(image, section, section.width - 6, 6), "#ffffff"), "section card")
    }

    function test_display_menu_data() {
        return [
            { tag: "zh displays", lang: "zh", dual: false },
            { tag: "en displays", lang: "en", dual: false },
            { tag: "zh placement", lang: "zh", dual: true },
            { tag: "en placement", lang: "en", dual: true }
        ]
    }

    function test_display_menu(data) {
        AppLocale.language = data.lang
        sessionViewModel.displays = sessionViewModel.maps([
            { id: 0, name: "Built-in Retina", width: 2560, height: 1600, primary: true },
            { id: 1, name: "", width: 1920, height: 1080, primary: false }])
        sessionViewModel.currentDisplayId = 0
        sessionViewModel.currentDisplayName = "Built-in Retina"
        sessionViewModel.displaySelectionAvailable = true
        sessionViewModel.localDisplays = sessionViewModel.maps([
            { id: "HDMI-1", index: 1, primary: true, model: "View 27", manufacturer: "", width: 2560, height: 1440 },
            { id: "DP-2", index: 2, primary: false, model: "", manufacturer: "Acme", width: 1920, height: 1080 }])
        sessionViewModel.dualPrimaryLocalDisplayId = "HDMI-1"
        sessionViewModel.dualSecondaryLocalDisplayId = "DP-2"
        const view = startSession(true)
        if (data.dual)
            sessionViewModel.setDualScreenActive(true)
        view.toolbarLocked = true
        view.revealToolbar()
        view.displayMenuOpen = true
        const menu = findChild(view, "displayMenu")
        tryCompare(menu, "opened", true)
        settle()
        const image = shoot("display-menu-" + (data.dual ? "placement-" : "displays-") + data.lang)
        // The menu is as tall as the face it shows.
        const background = menu.background
        verify(background.height <= menu.contentItem.implicitHeight + 16 + 1)
        if (!data.dual) {
            const current = findChild(menu.contentItem, "displayRow_0")
            verify(Qt.colorEqual(pixelAt(image, current, current.width - 4, current.height / 2), "#24414b"), "current row")
        }
    }

    function test_notices_data() { return languages() }

    function test_notices(data) {
        AppLocale.language = data.lang
        const view = startSession(true)
        sessionViewModel.displayNotice = AppLocale.s("displaySwitchFailed", data.lang).arg(AppLocale.s("displayReasonBusy", data.lang))
        sessionViewModel.dualScreenNotice = AppLocale.s("dualScreenNoPicture", data.lang)
        sessionViewModel.filePastePhase = 3
        sessionViewModel.filePasteMessage = "filePasteManualHint"
        const banner = findChild(view, "displayNoticeBanner")
        tryCompare(findChild(view, "pasteHint"), "opacity", 1)
        settle()
        const image = shoot("notices-" + data.lang)
        const edge = Qt.color(pixelAt(image, banner, 0, banner.height / 2))
        verify(edge.r > 0.6 && edge.b < 0.5, "the display banner's red edge over the blue picture")
        sessionViewModel.filePastePhase = 0
        sessionViewModel.copyFiles(3)
        tryCompare(findChild(view, "pasteHint"), "opacity", 1)
        settle()
        shoot("notices-copy-hint-" + data.lang)
    }
}
