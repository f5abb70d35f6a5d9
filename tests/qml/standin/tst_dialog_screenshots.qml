import QtQuick
import QtTest
import KoWinClient

// Every dialog state at the window's smallest size, in both languages, kept as pictures for
// people to look at. Each picture is checked for the element that makes its state (drawn, not
// one flat colour) and, for a dialog over the main window, for the dialog's own panel colour.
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
        // Just inside the dialog's bottom edge: its panel, not the dimmed window.
        verify(Qt.colorEqual(image.pixel(popup.x + 30, popup.y + popup.height - 6), Theme.panel),
               "panel colour at the dialog's bottom edge")
    }

    // The element `name` of `owner` is shown in `image`, the grab of `root`: visible, inside
    // the picture, and more than one colour over its area.
    function checkShows(image, root, owner, name) {
        const item = findChild(owner, name)
        verify(item && item.visible, name + " is shown")
        const p = item.mapToItem(root, 0, 0)
        const left = Math.round(p.x), top = Math.round(p.y)
        verify(left >= 0 && top >= 0 && left + item.width <= image.width && top + item.height <= image.height,
               name + " lies inside the picture")
        const first = image.pixel(left + 1, top + 1)
        for (let y = top + 1; y < top + item.height - 1; y += 2)
            for (let x = left + 1; x < left + item.width - 1; x += 2)
                if (!Qt.colorEqual(image.pixel(x, y), first))
                    return
        fail(name + " is drawn: one colour over its area")
    }

    // A dialog over the main window in the state that `name` shows.
    function checkDialog(image, popup, name) {
        checkPanel(image, popup)
        checkShows(image, shell.contentItem, popup, name)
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
        checkDialog(shoot(shell.contentItem, "update-offer"), update, "updateReleaseNotes")
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        installerUpdater.progress(3 * 1048576, 12 * 1048576)
        checkDialog(shoot(shell.contentItem, "update-downloading"), update, "updateDownloadProgress")
        installerUpdater.fail("checksumMismatch")
        checkDialog(shoot(shell.contentItem, "update-failed"), update, "updateErrorText")
        update.close()
        tryVerify(() => !update.visible)

        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "", false)
        tryVerify(() => update.opened)
        checkDialog(shoot(shell.contentItem, "update-release-page"), update, "updateInstallButton")
        compare(findChild(update, "updateInstallButton").text, AppLocale.s("updateOpen", data.language))
        update.close()
        tryVerify(() => !update.visible)

        shell.showClipboardGuide()
        const loader = findChild(shell, "clipboardGuideLoader")
        tryVerify(() => loader.item !== null && loader.item.guide.opened)
        checkDialog(shoot(shell.contentItem, "clipboard-guide"), loader.item.guide, "clipboardGuideCards")
        loader.item.guide.close()
        tryVerify(() => !loader.item.guide.visible)

        const notice = findChild(shell, "versionNoticeDialog")
        sessionViewModel.raiseVersionNotice("rejected", "clientTooOld")
        sessionViewModel.minimumClientVersion = "1.7.0"
        sessionViewModel.recommendedClientVersion = "1.8.0"
        sessionViewModel.serverVersion = "1.4.0"
        tryVerify(() => notice.opened)
        checkDialog(shoot(shell.contentItem, "version-rejected"), notice, "versionNoticeState")
        notice.close()
        tryVerify(() => !notice.visible)
        sessionViewModel.reset()
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        tryVerify(() => notice.opened)
        checkDialog(shoot(shell.contentItem, "version-legacy"), notice, "versionNoticeState")
        notice.close()
        tryVerify(() => !notice.visible)

        const account = findChild(shell, "kavoroAccountDialog")
        account.open()
        tryVerify(() => account.opened)
        const accountImage = shoot(shell.contentItem, "account")
        checkDialog(accountImage, account, "kavoroAccountStatus")
        // The close button in the shared style: white with a thin frame, 42 px high.
        const close = findChild(account, "kavoroAccountCloseButton")
        const inClose = close.mapToItem(shell.contentItem, 5, close.height / 2)
        verify(Qt.colorEqual(accountImage.pixel(inClose.x, inClose.y), Theme.panel), "close button's fill")
        compare(close.height, 42)
        account.close()
        tryVerify(() => !account.visible)

        const library = findChild(shell, "hostLibraryDialog")
        hostLibrary.saveHost("", "Office PC", "kop", "10.0.0.2", "8888")
        hostLibrary.saveHost("", "Living-room Mac", "macos", "mac.local", "5900")
        library.openList()
        tryVerify(() => library.opened)
        checkDialog(shoot(shell.contentItem, "host-library-list"), library, "hostProfileList")
        library.beginAdd()
        library.saveEditor()
        checkDialog(shoot(shell.contentItem, "host-library-editor-error"), library, "hostLibraryError")
        library.close()
        tryVerify(() => !library.visible)
        for (let i = hostLibrary.count - 1; i >= 0; --i)
            hostLibrary.removeHost(hostLibrary.data(hostLibrary.index(i, 0), 257))

        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        about.updateFeedback = AppLocale.s("updateLatest", data.language).arg("1.6.1")
        checkShows(shoot(about.contentItem, "about"), about.contentItem, about.contentItem, "aboutUpdateFeedback")
        about.close()
        shell.showHelpWindow()
        const help = shell.helpWindowInstance
        tryVerify(() => help.visible)
        checkShows(shoot(help.contentItem, "help"), help.contentItem, help.contentItem, "infoSection_1")
        help.close()
    }
}
