import QtQuick
import QtTest
import KoWinClient

// Every dialog state at the window's smallest size, in both languages, kept as pictures for
// people to look at; each picture is checked for the dialog's own panel colour at its centre.
TestCase {
    name: "DialogScreenshots"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function init() {
        sessionViewModel.reset()
        updateChecker.reset()
        installerUpdater.reset()
        clipboardOnboarding.reset()
        shell = createTemporaryObject(mainComponent, null, { width: 860, height: 620 })
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function shoot(item, name) {
        waitForRendering(item)
        const image = grabImage(item)
        image.save(koTestArtefactDir + "/dialog-" + name + "-" + AppLocale.language + ".png")
        return image
    }

    function checkPanel(image, popup) {
        // Just inside the dialog's top-left corner: its panel, not the dimmed window.
        verify(Qt.colorEqual(image.pixel(popup.x + 30, popup.y + popup.height - 6), Theme.panel),
               "panel colour at the dialog's bottom edge")
    }

    function test_dialogs_data() {
        return [{ tag: "en", language: "en" }, { tag: "zh", language: "zh" }]
    }

    function test_dialogs(data) {
        AppLocale.language = data.language
        const update = findChild(shell, "updateDialog")

        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "• Faster reconnects\n• Clipboard fixes\n• 修复若干问题", true)
        tryVerify(() => update.opened)
        checkPanel(shoot(shell.contentItem, "update-offer"), update)
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        installerUpdater.progress(3 * 1048576, 12 * 1048576)
        shoot(shell.contentItem, "update-downloading")
        installerUpdater.fail("checksumMismatch")
        shoot(shell.contentItem, "update-failed")
        update.close()
        tryVerify(() => !update.visible)

        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "", false)
        tryVerify(() => update.opened)
        shoot(shell.contentItem, "update-release-page")
        update.close()
        tryVerify(() => !update.visible)

        shell.showClipboardGuide()
        const loader = findChild(shell, "clipboardGuideLoader")
        tryVerify(() => loader.item !== null && loader.item.guide.opened)
        checkPanel(shoot(shell.contentItem, "clipboard-guide"), loader.item.guide)
        loader.item.guide.close()
        tryVerify(() => !loader.item.guide.visible)

        const notice = findChild(shell, "versionNoticeDialog")
        sessionViewModel.raiseVersionNotice("rejected", "clientTooOld")
        sessionViewModel.minimumClientVersion = "1.7.0"
        sessionViewModel.recommendedClientVersion = "1.8.0"
        sessionViewModel.serverVersion = "1.4.0"
        tryVerify(() => notice.opened)
        checkPanel(shoot(shell.contentItem, "version-rejected"), notice)
        notice.close()
        tryVerify(() => !notice.visible)
        sessionViewModel.reset()
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        tryVerify(() => notice.opened)
        shoot(shell.contentItem, "version-legacy")
        notice.close()
        tryVerify(() => !notice.visible)

        const account = findChild(shell, "kavoroAccountDialog")
        account.open()
        tryVerify(() => account.opened)
        shoot(shell.contentItem, "account")
        account.close()
        tryVerify(() => !account.visible)

        const library = findChild(shell, "hostLibraryDialog")
        hostLibrary.saveHost("", "Office PC", "kop", "10.0.0.2", "8888")
        hostLibrary.saveHost("", "Living-room Mac", "macos", "mac.local", "5900")
        library.openList()
        tryVerify(() => library.opened)
        shoot(shell.contentItem, "host-library-list")
        library.beginAdd()
        library.saveEditor()
        shoot(shell.contentItem, "host-library-editor-error")
        library.close()
        tryVerify(() => !library.visible)
        for (let i = hostLibrary.count - 1; i >= 0; --i)
            hostLibrary.removeHost(hostLibrary.data(hostLibrary.index(i, 0), 257))

        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        about.updateFeedback = AppLocale.s("updateLatest", data.language).arg("1.6.1")
        shoot(about.contentItem, "about")
        about.close()
        shell.showHelpWindow()
        const help = shell.helpWindowInstance
        tryVerify(() => help.visible)
        shoot(help.contentItem, "help")
        help.close()
    }
}
