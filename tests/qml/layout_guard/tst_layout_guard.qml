import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient
import "../support/layout_guard.js" as Guard
import "../support/scenes.js" as Scenes

// Every page, dialog, window and overlay that the screenshot tests show, in both languages, at
// the window's smallest size, at the size it opens with and at full screen, looked over by the
// layout guard: no visible text elided (unless the item says the elision is intended) or cut
// by a clipping ancestor without a scroll bar that says more follows, no scroll bar with
// nothing beyond the edge, no two items of one row drawn over each other.
TestCase {
    name: "LayoutGuard"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    Component {
        id: dualComponent
        DualScreenWindow {}
    }

    property var shell: null
    property var found: []
    property var configuration: null

    function init() {
        sessionViewModel.reset()
        updateChecker.reset()
        installerUpdater.reset()
        clipboardOnboarding.reset()
        found = []
    }

    function cleanup() {
        if (shell)
            shell.visibility = Window.Windowed
        shell = null
    }

    // Each language at the three window sizes.
    function configurations() {
        const rows = []
        for (const lang of ["en", "zh"]) {
            rows.push({ tag: lang + " minimum", lang: lang, size: "minimum" })
            rows.push({ tag: lang + " default", lang: lang, size: "default" })
            rows.push({ tag: lang + " full screen", lang: lang, size: "fullScreen" })
        }
        return rows
    }

    function openShell(data) {
        configuration = data
        AppLocale.language = data.lang
        shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        applySize(data)
    }

    // The window at the configuration's size. Only a session goes full screen (the window
    // leaves full screen without one): before it, "full screen" is a window over the whole
    // screen. A session's start fits the window to the picture, so it is applied again then.
    function applySize(data) {
        if (data.size === "minimum") {
            shell.width = shell.minimumWidth
            shell.height = shell.minimumHeight
        } else if (data.size === "default") {
            shell.width = 1080
            shell.height = 760
        } else if (sessionViewModel.authenticated) {
            shell.visibility = Window.FullScreen
        } else {
            shell.width = Screen.width
            shell.height = Screen.height
        }
        const wide = data.size === "minimum" ? shell.minimumWidth : data.size === "default" ? 1080 : Screen.width
        const high = data.size === "minimum" ? shell.minimumHeight : data.size === "default" ? 760 : Screen.height
        tryVerify(() => shell.contentItem.width === wide && shell.contentItem.height === high, 5000,
                  "window of " + wide + " x " + high)
    }

    // Lays out and draws the scene, then records what the guard finds in `root`.
    // A picture of each scene with a fault is kept beside the screenshots.
    function look(scene, root) {
        waitForRendering(root)
        const image = grabImage(root)
        const faults = Guard.faults(root)
        for (const fault of faults)
            found.push(configuration.tag + ", " + scene + ": " + fault)
        if (faults.length > 0)
            image.save(koTestArtefactDir + "/guard-" + (configuration.tag + " " + scene).replace(/[^A-Za-z0-9]+/g, "-") + ".png")
    }

    function report() {
        for (const line of found)
            console.log("layout guard: " + line)
        verify(found.length === 0, found.length + " faults:\n" + found.join("\n"))
    }

    function startSession(picture) {
        Scenes.authenticate(sessionViewModel)
        const loader = findChild(shell.contentItem, "sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)
        if (picture) {
            sessionViewModel.currentImage = koTestPictures.picture(1920, 1080)
            sessionViewModel.videoFrameReady = true
        }
        applySize(configuration)
        return loader.item
    }

    function openPage(page, loaderName) {
        shell.activePage = page
        const loader = findChild(shell.contentItem, loaderName)
        tryVerify(() => loader.item !== null)
        return loader.item
    }

    // Waits until the toolbar and its second row have stopped growing and fading in.
    function drawerSettled(view) {
        const drawer = findChild(view, "toolbarSecondRow")
        const toolbar = findChild(view, "sessionToolbar")
        let last = ""
        tryVerify(() => {
            const now = drawer.height + "/" + toolbar.height + "/" + drawer.opacity
            const settled = now === last && drawer.opacity === 1
            last = now
            return settled
        })
    }

    function test_connect_page_data() { return configurations() }

    function test_connect_page(data) {
        openShell(data)
        look("connect page", shell.contentItem)
        // The sentence the controller writes for a refused connection.
        sessionViewModel.statusText = "Unable to reach server"
        sessionViewModel.connectionFailed = true
        look("connect page with an error", shell.contentItem)
        sessionViewModel.statusText = "Connecting to 127.0.0.1:8888..."
        sessionViewModel.connectionFailed = false
        sessionViewModel.busy = true
        look("connect page while connecting", shell.contentItem)
        report()
    }

    function test_session_view_data() { return configurations() }

    function test_session_view(data) {
        openShell(data)
        sessionViewModel.screenShareRetryVisible = true
        let view = startSession(false)
        look("waiting for the picture", shell.contentItem)
        sessionViewModel.screenShareRetryVisible = false

        sessionViewModel.currentImage = koTestPictures.picture(1920, 1080)
        sessionViewModel.videoFrameReady = true
        sessionViewModel.privacyShieldSupported = true
        sessionViewModel.audioSupported = false
        Scenes.setDisplays(sessionViewModel)
        sessionViewModel.clipboardSync = false
        view.toolbarLocked = true
        view.showToolbarTab(0)
        drawerSettled(view)
        look("toolbar with the status strip", shell.contentItem)

        sessionViewModel.fileTransferTasks = Scenes.fileTasks(sessionViewModel)
        sessionViewModel.filePastePhase = 1
        sessionViewModel.filePasteProgress = 40
        view.showToolbarTab(1)
        drawerSettled(view)
        look("toolbar with the transfer line", shell.contentItem)
        sessionViewModel.filePastePhase = 0
        sessionViewModel.fileTransferTasks = []

        view.collapseDrawer()
        view.displayMenuOpen = true
        const menu = findChild(view, "displayMenu")
        tryCompare(menu, "opened", true)
        look("display menu", shell.contentItem)
        view.displayMenuOpen = false
        tryCompare(menu, "visible", false)
        sessionViewModel.setDualScreenActive(true)
        view.displayMenuOpen = true
        tryCompare(menu, "opened", true)
        look("monitor placement", shell.contentItem)
        view.displayMenuOpen = false
        tryCompare(menu, "visible", false)
        sessionViewModel.setDualScreenActive(false)

        sessionViewModel.displayNotice = AppLocale.s("displaySwitchFailed", data.lang).arg(AppLocale.s("displayReasonBusy", data.lang))
        sessionViewModel.dualScreenNotice = AppLocale.s("dualScreenNoPicture", data.lang)
        sessionViewModel.filePastePhase = 3
        sessionViewModel.filePasteMessage = "filePasteManualHint"
        tryCompare(findChild(view, "pasteHint"), "opacity", 1)
        look("notices", shell.contentItem)
        sessionViewModel.filePastePhase = 0
        sessionViewModel.copyFiles(3)
        tryCompare(findChild(view, "pasteHint"), "opacity", 1)
        look("copy hint", shell.contentItem)
        report()
    }

    function test_secondary_pages_data() { return configurations() }

    function test_secondary_pages(data) {
        openShell(data)
        openPage(1, "filePageLoader")
        look("files page, empty", shell.contentItem)
        sessionViewModel.pendingOfferCount = 2
        sessionViewModel.pendingOfferHint = "receiveTargetNotConnected"
        sessionViewModel.fileTransferTasks = Scenes.fileTasks(sessionViewModel)
        look("files page", shell.contentItem)
        startSession(true)
        sessionViewModel.audioSupported = true
        sessionViewModel.audioOn = true
        sessionViewModel.serverName = "Lab PC"
        openPage(2, "statusPageLoader")
        look("status page", shell.contentItem)
        openPage(3, "settingsPageLoader")
        look("settings page", shell.contentItem)
        openPage(4, "helpPageLoader")
        look("help page", shell.contentItem)
        report()
    }

    function test_dialogs_data() { return configurations() }

    function test_dialogs(data) {
        openShell(data)
        const update = findChild(shell, "updateDialog")
        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "• Faster reconnects\n• Clipboard fixes\n• 修复若干问题", true)
        tryVerify(() => update.opened)
        look("update offer", shell.contentItem)
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        installerUpdater.progress(3 * 1048576, 12 * 1048576)
        look("update download", shell.contentItem)
        installerUpdater.fail("checksumMismatch")
        look("update failed", shell.contentItem)
        update.close()
        tryVerify(() => !update.visible)
        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "", false)
        tryVerify(() => update.opened)
        look("update on the release page", shell.contentItem)
        update.close()
        tryVerify(() => !update.visible)

        shell.showClipboardGuide()
        const loader = findChild(shell, "clipboardGuideLoader")
        tryVerify(() => loader.item !== null && loader.item.guide.opened)
        look("clipboard guide", shell.contentItem)
        // "Learn more": the Help page with the focus on its guide button.
        mouseClick(findChild(loader.item.guide, "fullHelpButton"))
        tryVerify(() => !loader.item.guide.visible)
        tryVerify(() => {
            const help = findChild(shell.contentItem, "helpPageLoader").item
            return help !== null && findChild(help, "helpGuideButton").activeFocus
        })
        look("help page after the guide", shell.contentItem)
        shell.activePage = 0

        const notice = findChild(shell, "versionNoticeDialog")
        sessionViewModel.raiseVersionNotice("rejected", "clientTooOld")
        sessionViewModel.minimumClientVersion = "1.7.0"
        sessionViewModel.recommendedClientVersion = "1.8.0"
        sessionViewModel.serverVersion = "1.4.0"
        tryVerify(() => notice.opened)
        look("version rejected", shell.contentItem)
        notice.close()
        tryVerify(() => !notice.visible)
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        tryVerify(() => notice.opened)
        look("legacy version", shell.contentItem)
        notice.close()
        tryVerify(() => !notice.visible)

        const account = findChild(shell, "kavoroAccountDialog")
        account.open()
        tryVerify(() => account.opened)
        look("account", shell.contentItem)
        account.close()
        tryVerify(() => !account.visible)

        const library = findChild(shell, "hostLibraryDialog")
        hostLibrary.saveHost("", "Office PC", "kop", "10.0.0.2", "8888")
        hostLibrary.saveHost("", "Living-room Mac", "macos", "mac.local", "5900")
        library.openList()
        tryVerify(() => library.opened)
        look("saved hosts", shell.contentItem)
        library.beginAdd()
        library.saveEditor()
        look("saved host editor with an error", shell.contentItem)
        library.close()
        tryVerify(() => !library.visible)
        for (let i = hostLibrary.count - 1; i >= 0; --i)
            hostLibrary.removeHost(hostLibrary.data(hostLibrary.index(i, 0), 257))
        report()
    }

    function test_about_and_help_windows_data() { return configurations() }

    function test_about_and_help_windows(data) {
        openShell(data)
        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        about.updateFeedback = AppLocale.s("updateLatest", data.lang).arg("1.6.1")
        look("About window", about.contentItem)
        about.close()
        shell.showHelpWindow()
        const help = shell.helpWindowInstance
        tryVerify(() => help.visible)
        look("Help window", help.contentItem)
        help.close()
        report()
    }

    // The second display's window, full screen there: on a small monitor and on a large one.
    function test_dual_screen_window_data() {
        return [{ tag: "en small", lang: "en", width: 860, height: 620 },
                { tag: "en large", lang: "en", width: 1920, height: 1080 },
                { tag: "zh small", lang: "zh", width: 860, height: 620 },
                { tag: "zh large", lang: "zh", width: 1920, height: 1080 }]
    }

    function test_dual_screen_window(data) {
        configuration = data
        AppLocale.language = data.lang
        sessionViewModel.dualScreenWidth = 2560
        sessionViewModel.dualScreenHeight = 1440
        const dual = createTemporaryObject(dualComponent, null, { width: data.width, height: data.height })
        dual.show()
        tryCompare(dual, "visible", true)
        look("dual screen, waiting", dual.contentItem)
        sessionViewModel.dualScreenNotice = AppLocale.s("dualScreenStreamLost", data.lang)
        look("dual screen, waiting with a notice", dual.contentItem)
        findChild(dual.contentItem, "dualSurface").image = koTestPictures.picture(2560, 1440)
        sessionViewModel.dualScreenPictureReady = true
        tryVerify(() => findChild(dual.contentItem, "dualNoticeBanner").visible)
        look("dual screen, picture with a notice", dual.contentItem)
        report()
    }
}
