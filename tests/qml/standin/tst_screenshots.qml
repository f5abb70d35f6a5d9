import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient
import "../support/scenes.js" as Scenes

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
        Scenes.authenticate(sessionViewModel)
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

    // In the smallest window the whole card fits, in both languages, even with the status of
    // a refused connection (its explanation and advice, three lines in English): the connect
    // button and the card's last row are drawn inside the window.
    function test_connect_page_at_the_minimum_size_data() {
        return [
            { tag: "zh", lang: "zh", error: false },
            { tag: "en", lang: "en", error: false },
            { tag: "zh refused", lang: "zh", error: true, lines: 2 },
            { tag: "en refused", lang: "en", error: true, lines: 3 }
        ]
    }

    function test_connect_page_at_the_minimum_size(data) {
        AppLocale.language = data.lang
        shell.width = shell.minimumWidth
        shell.height = shell.minimumHeight
        tryCompare(shell.contentItem, "height", 620)
        if (data.error) {
            // What the controller writes when the device refuses the connection.
            sessionViewModel.statusText = "Unable to reach server"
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
        if (data.error) {
            compare(label.text, AppLocale.s("statusServerUnreachable", data.lang))
            verify(label.lineCount >= data.lines, label.lineCount)
        }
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

    // At the default and the smallest size every toolbar label and the rail's brand fit their
    // boxes, and every label of the row is drawn at the same 11 px ("Clipboard off" too).
    function test_labels_fit_at_the_default_size_data() {
        return [{ tag: "en", lang: "en", minimum: false }, { tag: "zh", lang: "zh", minimum: false },
                { tag: "en minimum", lang: "en", minimum: true }, { tag: "zh minimum", lang: "zh", minimum: true }]
    }

    function test_labels_fit_at_the_default_size(data) {
        AppLocale.language = data.lang
        sessionViewModel.privacyShieldSupported = true
        sessionViewModel.displaySelectionAvailable = true
        const view = startSession(true)
        if (data.minimum) {
            shell.width = shell.minimumWidth
            shell.height = shell.minimumHeight
            tryVerify(() => shell.contentItem.width === shell.minimumWidth)
        }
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
            compare(label.font.pixelSize, 11, name)
        }
        // The window buttons stay inside the bar.
        const bar = findChild(view, "sessionToolbar")
        const close = findChild(view, "toolbarDisconnect")
        verify(close.mapToItem(bar, close.width, 0).x <= bar.width - 8)
        shoot("toolbar-labels-" + data.lang + (data.minimum ? "-minimum" : ""))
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
        const secondRow = findChild(view, "toolbarSecondRow")
        tryVerify(() => secondRow.height === secondRow.openHeight)
        const image = shoot("session-" + data.lang + (data.fullScreen ? "-fullscreen" : "-windowed"))
        // Every tile of the status strip is drawn whole inside the bar, its texts uncut.
        for (const key of shell.statusMetricKeys) {
            const tile = findChild(view, "metricTile_" + key)
            const bottomRight = tile.mapToItem(secondRow, tile.width, tile.height)
            verify(bottomRight.x <= secondRow.width && bottomRight.y <= secondRow.height, key)
            const texts = tile.children[0].children
            for (let i = 0; i < texts.length; ++i)
                verify(!texts[i].truncated, key + ": " + texts[i].text)
        }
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
        sessionViewModel.pendingOfferCount = 2
        sessionViewModel.pendingOfferHint = "receiveTargetNotConnected"
        sessionViewModel.fileTransferTasks = Scenes.fileTasks(sessionViewModel)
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
        // Its buttons in the shared style: white, not the plain grey, and 42 px high.
        for (const button of [findChild(page, "ignoreOfferButton"), findChild(active, "cancelFileTask_b")]) {
            verify(Qt.colorEqual(pixelAt(image, button, 5, button.height / 2), Theme.panel), button.objectName)
            compare(button.height, 42)
        }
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

    // "Learn more" in the clipboard guide: the Help page with the focus on its guide button,
    // which draws its own focus frame; the pane's frame stays away, so nothing on the page
    // touches a frame.
    function test_help_page_from_the_guide_data() { return languages() }

    function test_help_page_from_the_guide(data) {
        AppLocale.language = data.lang
        // The focus needs the window active (an X server gives it only on request).
        shell.requestActivate()
        tryCompare(shell, "active", true)
        shell.showClipboardGuide()
        const guideLoader = findChild(shell, "clipboardGuideLoader")
        tryVerify(() => guideLoader.item !== null && guideLoader.item.guide.opened)
        mouseClick(findChild(guideLoader.item.guide, "fullHelpButton"))
        tryCompare(shell, "activePage", 4)
        const page = findChild(shell.contentItem, "helpPageLoader").item
        const button = findChild(page, "helpGuideButton")
        tryVerify(() => button.activeFocus)
        tryVerify(() => !guideLoader.item.guide.visible)
        settle()
        const image = shoot("help-from-guide-" + data.lang)
        verify(!findChild(shell.contentItem, "secondaryPageFocusFrame").visible)
        verify(Qt.colorEqual(pixelAt(image, button, button.width / 2, 0.5), Theme.accent), "the button's focus frame")
        // Just outside the button's corner and left of the heading: the page's own colour.
        verify(Qt.colorEqual(pixelAt(image, button, button.width + 3, -3), "#f3f6fa"), "nothing at the button's corner")
        const section = findChild(page, "helpSection_1")
        verify(Qt.colorEqual(pixelAt(image, section, -4, section.height / 2), "#f3f6fa"), "nothing left of the cards")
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
        Scenes.setDisplays(sessionViewModel)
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
