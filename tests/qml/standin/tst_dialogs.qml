import QtQuick
import QtTest
import KoWinClient

// The dialogs and windows of the main window on their own: what each shows in each state, its
// size at the window's smallest, its keys and focus, and a live language switch.
TestCase {
    name: "Dialogs"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function child(parent, name) {
        const found = findChild(parent, name)
        verify(found, name)
        return found
    }

    function guide() {
        const loader = findChild(shell, "clipboardGuideLoader")
        return loader.item ? loader.item.guide : null
    }

    function init() {
        sessionViewModel.reset()
        updateChecker.reset()
        installerUpdater.reset()
        clipboardOnboarding.reset()
        AppLocale.language = "en"
        shell = createTemporaryObject(mainComponent, null, { width: 860, height: 620 })
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function openUpdate(installable, notes) {
        updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", notes === undefined ? "Fixes." : notes, installable)
        const update = child(shell, "updateDialog")
        tryVerify(() => update.opened)
        return update
    }

    function test_update_dialog_states_data() {
        return [{ tag: "offer install", installable: true, active: false, hint: "updatePrompt",
                  dismiss: "updateDismiss", releaseVisible: true, releaseEnabled: true,
                  main: "updateInstall", mainEnabled: true },
                { tag: "offer release page", installable: false, active: false, hint: "updateChecksumMissing",
                  dismiss: "updateDismiss", releaseVisible: false, releaseEnabled: true,
                  main: "updateOpen", mainEnabled: true },
                { tag: "downloading", installable: true, active: true, hint: "updatePrompt",
                  dismiss: "updateCancel", releaseVisible: true, releaseEnabled: false,
                  main: "updateDownloading", mainEnabled: false }]
    }

    function test_update_dialog_states(data) {
        const update = openUpdate(data.installable)
        if (data.active)
            installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        const release = child(update, "updateReleasePageButton")
        const main = child(update, "updateInstallButton")
        compare(child(update, "updateDismissButton").text, t(data.dismiss))
        compare(release.visible, data.releaseVisible)
        compare(release.enabled, data.releaseEnabled)
        compare(main.text, t(data.main))
        compare(main.enabled, data.mainEnabled)
        compare(child(update, "updateDownloadProgress").visible, data.active)
        // A language switch changes every text but the error.
        AppLocale.language = "zh"
        compare(main.text, AppLocale.s(data.main, "zh"))
    }

    function test_update_download_progress() {
        const update = openUpdate(true)
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        const label = child(update, "updateDownloadLabel")
        const bar = child(update, "updateDownloadProgress")
        compare(label.text, t("updateDownloadUnknown").arg("0.0"))
        verify(bar.indeterminate)
        verify(child(update, "updateDownloadSegment").visible)
        installerUpdater.progress(3 * 1048576 + 524288, -1)
        compare(label.text, t("updateDownloadUnknown").arg("3.5"))
        installerUpdater.progress(3 * 1048576, 10 * 1048576)
        compare(label.text, t("updateDownloadProgress").arg("3.0").arg("10.0"))
        verify(!bar.indeterminate)
        compare(bar.to, 10 * 1048576)
        // A failed download, then a new start: from zero of an unknown size again.
        installerUpdater.fail("network")
        compare(shell.updateDialogError, t("updateDownloadFailed"))
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        compare(label.text, t("updateDownloadUnknown").arg("0.0"))
    }

    function test_update_dialog_geometry_and_notes() {
        const update = openUpdate(true, "")
        compare(update.width, 600)
        verify(!child(update, "updateNotesSection").visible)
        update.close()
        tryVerify(() => !update.visible)
        const longNotes = Array(200).fill("A line of release notes.").join("\n")
        const again = openUpdate(true, longNotes)
        verify(again.height <= 620 - 40)
        const notes = child(again, "updateReleaseNotes")
        compare(notes.text, longNotes)
        compare(notes.textFormat, TextEdit.PlainText)
        verify(child(again, "updateNotesSection").visible)
        verify(child(again, "updateReleaseNotesBox").height >= 80)
        tryVerify(() => child(again, "updateInstallButton").activeFocus)
    }

    function test_update_dialog_shows_rich_text_as_plain() {
        const update = openUpdate(true, "<b>bold</b>")
        compare(child(update, "updateReleaseNotes").text, "<b>bold</b>")
        compare(child(update, "updateReleaseNotes").textFormat, TextEdit.PlainText)
    }

    function test_guide_geometry_cards_and_focus() {
        clipboardOnboarding.required = true
        shell.tryPresentClipboardGuide()
        tryVerify(() => guide() !== null && guide().opened)
        const g = guide()
        compare(g.width, 640)
        verify(g.height <= 572)
        const cards = findChild(g, "clipboardGuideCards")
        compare(cards.columns, 2)
        const cardItems = Array.prototype.filter.call(cards.children, c => c.objectName === "clipboardGuideCard")
        compare(cardItems.length, 2)
        const first = cardItems[0]
        const second = cardItems[1]
        compare(first.height, second.height)
        tryCompare(second, "y", first.y)
        tryVerify(() => child(g, "startButton").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(child(g, "fullHelpButton").activeFocus || child(g, "startButton").activeFocus === false)
        // Return on the focused start button closes it without asking for the full help.
        child(g, "startButton").forceActiveFocus()
        let shown = null
        g.dismissed.connect(full => shown = full)
        keyClick(Qt.Key_Return)
        tryVerify(() => !g.visible)
        compare(shown, false)
        compare(clipboardOnboarding.marks, 1)
        // Narrow: the cards stack.
        shell.minimumWidth = 0
        shell.width = 520
        tryCompare(shell, "width", 520)
        shell.showClipboardGuide()
        tryVerify(() => g.opened)
        tryCompare(cards, "columns", 1)
        compare(clipboardOnboarding.marks, 1)
        mouseClick(shell.contentItem, 2, 2)
        verify(g.visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !g.visible)
    }

    function test_version_notice_kinds_data() {
        return [{ tag: "rejected clientTooOld", kind: "rejected", reason: "clientTooOld",
                  title: "versionNoticeRejectedTitle", state: "versionNoticeBlocked", color: "#b42318",
                  glyph: "!", explanation: "versionReason_clientTooOld", button: "close" },
                { tag: "legacy", kind: "legacy", reason: "unknownServerVersion",
                  title: "versionNoticeLegacyTitle", state: "versionNoticeLegacyAllowed", color: "#9a5b00",
                  glyph: "i", explanation: "versionReason_unknownServerVersion", button: "versionNoticeGotIt" },
                { tag: "recommended", kind: "recommended", reason: "belowRecommendation",
                  title: "versionNoticeRecommendedTitle", state: "versionNoticeAllowed", color: "#9a5b00",
                  glyph: "i", explanation: "versionReason_belowRecommendation", button: "versionNoticeGotIt" },
                { tag: "reason in other case", kind: "rejected", reason: "CLIENTTOOOLD",
                  title: "versionNoticeRejectedTitle", state: "versionNoticeBlocked", color: "#b42318",
                  glyph: "!", explanation: "versionReason_versionRejected", button: "close" },
                { tag: "empty reason", kind: "rejected", reason: "",
                  title: "versionNoticeRejectedTitle", state: "versionNoticeBlocked", color: "#b42318",
                  glyph: "!", explanation: "versionReason_versionRejected", button: "close" },
                { tag: "unknown kind", kind: "other", reason: "none",
                  title: "versionNoticeRecommendedTitle", state: "versionNoticeAllowed", color: Theme.accentStrong,
                  glyph: "i", explanation: "versionReason_none", button: "versionNoticeGotIt" }]
    }

    function test_version_notice_kinds(data) {
        sessionViewModel.raiseVersionNotice(data.kind, data.reason)
        const notice = child(shell, "versionNoticeDialog")
        tryVerify(() => notice.opened)
        compare(child(notice, "versionNoticeTitle").text, t(data.title))
        compare(child(notice, "versionNoticeState").text, t(data.state))
        verify(Qt.colorEqual(child(notice, "versionNoticeState").color, data.color))
        compare(child(notice, "versionNoticeGlyph").text, data.glyph)
        compare(child(notice, "versionNoticeReason").text, t(data.explanation))
        compare(child(notice, "versionNoticeCloseButton").text, t(data.button))
        // No version information from the device: its version is "not provided" and the client
        // card leaves the device's requirements out.
        compare(child(notice, "versionNoticeServerVersion").text, t("versionNotProvided"))
        verify(!child(notice, "clientCardRequirements").visible)
        tryVerify(() => child(notice, "versionNoticeCloseButton").activeFocus)
        AppLocale.language = "zh"
        compare(child(notice, "versionNoticeCloseButton").text, AppLocale.s(data.button, "zh"))
    }

    function test_version_notice_geometry_replacement_and_dismissal() {
        sessionViewModel.minimumClientVersion = "1.5.0"
        sessionViewModel.recommendedClientVersion = "1.7.0"
        sessionViewModel.serverVersion = "1.3.2"
        sessionViewModel.raiseVersionNotice("recommended", "belowRecommendation")
        const notice = child(shell, "versionNoticeDialog")
        tryVerify(() => notice.opened)
        compare(notice.width, 600)
        verify(notice.height <= 596)
        compare(child(notice, "versionNoticeCards").columns, 2)
        verify(child(notice, "versionNoticeScroll").height <= 370)
        verify(child(notice, "clientCardRequirements").visible)
        compare(child(notice, "versionNoticeServerVersion").text, "1.3.2")
        const cards = child(notice, "versionNoticeCards")
        compare(child(notice, "versionNoticeClientCard").height, child(notice, "versionNoticeServerCard").height)
        // A rejection replaces it in place; a later recommendation does not.
        sessionViewModel.raiseVersionNotice("rejected", "serverTooOld")
        verify(notice.visible)
        compare(child(notice, "versionNoticeGlyph").text, "!")
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        compare(child(notice, "versionNoticeReason").text, t("versionReason_serverTooOld"))
        // A press outside keeps it; Escape dismisses it and leaves kind and reason.
        mouseClick(shell.contentItem, 2, 2)
        verify(notice.visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !notice.visible)
        verify(!sessionViewModel.versionNoticeVisible)
        compare(sessionViewModel.versionNoticeKind, "rejected")
        // Narrow windows stack the cards.
        shell.minimumWidth = 0
        shell.width = 540
        tryCompare(shell, "width", 540)
        sessionViewModel.hideVersionNoticeForAttempt()
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        tryVerify(() => notice.opened)
        tryVerify(() => notice.width < 520)
        compare(cards.columns, 1)
        // A new attempt closes it; the closing then changes nothing more.
        sessionViewModel.clearCalls()
        sessionViewModel.hideVersionNoticeForAttempt()
        tryVerify(() => !notice.visible)
        compare(sessionViewModel.callsNamed("dismissVersionNotice").length, 1)
    }

    function test_about_and_help_window_sizes_data() {
        return [{ tag: "smallest", w: 860, h: 620, about: [660, 500], help: [660, 500] },
                { tag: "default", w: 1080, h: 760, about: [660, 640], help: [660, 640] },
                { tag: "tall", w: 1080, h: 900, about: [660, 680], help: [660, 720] }]
    }

    function test_about_and_help_window_sizes(data) {
        shell.width = data.w
        shell.height = data.h
        shell.showAboutWindow()
        shell.showHelpWindow()
        const about = shell.aboutWindowInstance
        const help = shell.helpWindowInstance
        compare([about.width, about.height], data.about)
        compare([help.width, help.height], data.help)
        compare(about.x, shell.x + Math.round((shell.width - about.width) / 2))
        compare(help.y, shell.y + Math.round((shell.height - help.height) / 2))
        about.close()
        help.close()
    }

    function test_about_window_check_copy_and_language() {
        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        const line = child(about.contentItem, "aboutVersionLine")
        compare(line.text, AppLocale.s("aboutVersion", "en"))
        verify(line.text.indexOf("1.6.1") >= 0)
        waitForRendering(about.contentItem)
        const check = child(about.contentItem, "aboutUpdateCheckButton")
        const feedback = child(about.contentItem, "aboutUpdateFeedback")
        mouseClick(check)
        compare(updateChecker.manualChecks, 1)
        compare(feedback.text, t("updateChecking"))
        verify(!check.enabled)
        updateChecker.finish(true, "1.6.1", "")
        compare(feedback.text, t("updateLatest").arg("1.6.1"))
        // The feedback keeps the language it was made in; everything else switches.
        AppLocale.language = "zh"
        compare(feedback.text, AppLocale.s("updateLatest", "en").arg("1.6.1"))
        compare(check.text, AppLocale.s("updateCheck", "zh"))
        about.close()
        tryVerify(() => !about.visible)
        shell.showAboutWindow()
        compare(shell.aboutWindowInstance, about)
        compare(feedback.text, AppLocale.s("updateLatest", "en").arg("1.6.1"))
    }

    function test_the_contact_address_is_copied() {
        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        waitForRendering(about.contentItem)
        // The address goes to the clipboard and the tip shows.
        const address = child(about.contentItem, "contactEmail")
        compare(address.text, ContactAddress.text)
        verify(address.text.indexOf("@") > 0)
        const scroll = child(about.contentItem, "infoScroll")
        const flick = scroll.contentItem
        flick.contentY = address.mapToItem(flick.contentItem, 0, 0).y - 10
        waitForRendering(about.contentItem)
        koClipboard.clear()
        const c = address.mapToItem(about.contentItem, address.width / 2, address.height / 2)
        mouseClick(about.contentItem, c.x, c.y)
        verify(child(about.contentItem, "copyTip").visible)
        compare(koClipboard.text(), ContactAddress.text)
    }

    function test_the_login_interface_is_unreachable_as_shipped() {
        verify(!koDebugLoginUiEnabled)
        verify(!findChild(shell.contentItem, "kavoroAccountEntryButton").visible)
        verify(!findChild(shell.contentItem, "hostLibraryEntryButton").visible)
        const account = findChild(shell, "kavoroAccountDialog")
        account.open()
        tryVerify(() => account.opened)
        verify(!findChild(account, "kavoroAccountActionButton").visible)
        account.close()
    }
}
