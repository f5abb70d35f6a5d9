import QtQuick
import QtTest
import KoWinClient

// Which prompt the main window raises by itself, and when: one at a time, the clipboard guide
// before the update dialog, none over a session (a guide asked for aside), none again on a
// dismissed day; what the update dialog's buttons and its closing do; where the focus goes.
TestCase {
    name: "Prompts"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    // Date.now() just before and just after the main window was made; its 1500 ms timer
    // starts in between.
    property double creatingAt: 0
    property double createdAt: 0

    function dialog(name) {
        const found = findChild(shell, name)
        verify(found, name)
        return found
    }

    function guide() {
        const loader = findChild(shell, "clipboardGuideLoader")
        return loader.item ? loader.item.guide : null
    }

    function settle() {
        wait(0)
        wait(0)
    }

    // A newer release (manual or automatic), found by a check that ends now.
    function findUpdate(manual, installable) {
        if (manual)
            updateChecker.checkManually()
        updateChecker.finish(true, "1.7.0", "Notes of 1.7.0", installable !== false)
        settle()
    }

    function initTestCase() {
        // As start-up wires the real pair.
        updateChecker.installRequested.connect(installerUpdater.start)
    }

    function init() {
        sessionViewModel.reset()
        updateChecker.reset()
        installerUpdater.reset()
        clipboardOnboarding.reset()
        AppLocale.language = "en"
        creatingAt = Date.now()
        shell = createTemporaryObject(mainComponent, null)
        createdAt = Date.now()
        shell.requestActivate()
        tryCompare(shell, "active", true)
        settle()
    }

    function test_first_run_guide_goes_before_the_update() {
        clipboardOnboarding.required = true
        shell.tryPresentClipboardGuide()
        tryVerify(() => guide() !== null && guide().opened)
        compare(clipboardOnboarding.marks, 1)
        findUpdate(false)
        verify(!dialog("updateDialog").visible)
        verify(shell.updatePromptPending)
        keyClick(Qt.Key_Escape)
        tryVerify(() => dialog("updateDialog").opened)
        verify(!guide().visible)
    }

    function test_a_session_holds_the_update_back_until_it_ends_data() {
        return [{ tag: "busy", flag: "busy" }, { tag: "connected", flag: "connected" },
                { tag: "authenticated", flag: "authenticated" }]
    }

    function test_a_session_holds_the_update_back_until_it_ends(data) {
        sessionViewModel[data.flag] = true
        findUpdate(false)
        verify(!dialog("updateDialog").visible)
        verify(shell.updatePromptPending)
        sessionViewModel[data.flag] = false
        tryVerify(() => dialog("updateDialog").opened)
        verify(!shell.updatePromptPending)
    }

    function test_a_dismissed_day_holds_back_only_automatic_results() {
        updateChecker.dismissedDay = true
        findUpdate(false)
        verify(!dialog("updateDialog").visible)
        verify(!shell.updatePromptPending)
        findUpdate(true)
        tryVerify(() => dialog("updateDialog").opened)
        verify(shell.manualUpdatePromptPending)
    }

    function test_manual_check_results_in_the_about_window() {
        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        updateChecker.checkManually()
        updateChecker.finish(true, "1.6.1", "")
        compare(about.updateFeedback, AppLocale.s("updateLatest", "en").arg("1.6.1"))
        updateChecker.checkManually()
        updateChecker.finish(false, "", "")
        compare(about.updateFeedback, AppLocale.s("updateFailed", "en"))
        verify(about.visible)
        // A newer release: the About window makes way and the dialog opens.
        findUpdate(true)
        verify(!about.visible)
        tryVerify(() => dialog("updateDialog").opened)
    }

    function test_an_update_found_from_about_during_a_session_leaves_about_open_and_stays_owed() {
        sessionViewModel.connected = true
        shell.showAboutWindow()
        const about = shell.aboutWindowInstance
        tryVerify(() => about.visible)
        findUpdate(true)
        verify(about.visible)
        compare(about.updateFeedback, AppLocale.s("updateTitle", "en"))
        verify(shell.updatePromptPending)
        sessionViewModel.connected = false
        settle()
        verify(!dialog("updateDialog").visible)  // the About window still blocks
        about.close()
        tryVerify(() => dialog("updateDialog").opened)
    }

    function test_every_close_without_an_action_records_the_day_data() {
        return [{ tag: "escape" }, { tag: "dismiss button", button: "updateDismissButton" },
                { tag: "close cross", button: "updateCloseButton" }, { tag: "press outside", outside: true }]
    }

    function test_every_close_without_an_action_records_the_day(data) {
        findUpdate(false)
        const update = dialog("updateDialog")
        tryVerify(() => update.opened)
        installerUpdater.start("u", "c", "1.7.0", "v1.7.0", "setup.exe")
        if (data.button)
            mouseClick(findChild(update, data.button))
        else if (data.outside)
            mouseClick(shell.contentItem, 5, 5)
        else
            keyClick(Qt.Key_Escape)
        tryVerify(() => !update.visible)
        compare(updateChecker.dismissals, 1)
        verify(!installerUpdater.active)
        verify(!shell.updatePromptPending)
        compare(shell.updateDialogError, "")
    }

    function test_release_page_that_cannot_open_keeps_the_dialog() {
        findUpdate(false, false)
        const update = dialog("updateDialog")
        tryVerify(() => update.opened)
        // The stand-in's release address is empty, which nothing can open.
        mouseClick(findChild(update, "updateInstallButton"))
        compare(shell.updateDialogError, AppLocale.s("updateOpenFailed", "en"))
        verify(update.visible)
        compare(findChild(update, "updateErrorText").text, AppLocale.s("updateOpenFailed", "en"))
        compare(updateChecker.dismissals, 0)
    }

    function test_installer_failures_reach_the_dialog_data() {
        return [{ tag: "elevation", reason: "elevationCancelled", key: "updateElevationCancelled", dismissed: 1 },
                { tag: "launch", reason: "launchFailed", key: "updateLaunchFailed", dismissed: 0 },
                { tag: "launch, package kept", reason: "launchFailed", key: "updateLaunchFailed", dismissed: 0,
                  kept: "/home/u/.local/share/KoWinClient/KoWinClient/updates/x/kowinclient_1.7.0_amd64.deb" },
                { tag: "too large", reason: "tooLarge", key: "updateDownloadFailed", dismissed: 0 },
                { tag: "checksum", reason: "checksumMismatch", key: "updateDownloadFailed", dismissed: 0 }]
    }

    function test_installer_failures_reach_the_dialog(data) {
        findUpdate(false)
        const update = dialog("updateDialog")
        tryVerify(() => update.opened)
        mouseClick(findChild(update, "updateInstallButton"))
        compare(updateChecker.upgradeRequests, 1)
        verify(installerUpdater.active)
        verify(!findChild(update, "updateInstallButton").enabled)
        installerUpdater.fail(data.reason, data.kept)
        compare(shell.updateDialogError, AppLocale.s(data.key, "en")
                + (data.kept ? "\n" + AppLocale.s("updateKeptPackage", "en").arg(data.kept).arg(data.kept) : ""))
        compare(updateChecker.dismissals, data.dismissed)
        verify(update.visible)
        verify(findChild(update, "updateInstallButton").enabled)
        // A retry clears the text first.
        mouseClick(findChild(update, "updateInstallButton"))
        compare(shell.updateDialogError, "")
    }

    function test_a_started_installer_is_an_action() {
        findUpdate(false)
        const update = dialog("updateDialog")
        tryVerify(() => update.opened)
        mouseClick(findChild(update, "updateInstallButton"))
        installerUpdater.launch()
        verify(shell.updateDialogAction)
        compare(updateChecker.dismissals, 1)
        verify(update.visible)
        update.close()
        compare(updateChecker.dismissals, 1)
    }

    function test_a_requested_guide_opens_during_a_session_the_first_run_one_waits() {
        sessionViewModel.authenticated = true
        clipboardOnboarding.required = true
        shell.tryPresentClipboardGuide()
        settle()
        verify(guide() === null || !guide().visible)
        shell.showClipboardGuide()
        tryVerify(() => guide() !== null && guide().opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !guide().visible)
        verify(!shell.clipboardGuideRequested)
    }

    function test_a_version_notice_holds_back_the_guide_not_the_update() {
        sessionViewModel.raiseVersionNotice("legacy", "unknownServerVersion")
        const notice = dialog("versionNoticeDialog")
        tryVerify(() => notice.opened)
        clipboardOnboarding.required = true
        shell.tryPresentClipboardGuide()
        settle()
        verify(guide() === null || !guide().visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => guide() !== null && guide().opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !guide().visible)

        sessionViewModel.raiseVersionNotice("recommended", "belowRecommendation")
        tryVerify(() => notice.opened)
        findUpdate(false)
        const update = dialog("updateDialog")
        tryVerify(() => update.opened)
        // The later one stands on top with the focus; Escape closes only it.
        verify(update.z > notice.z)
        tryVerify(() => findChild(update, "updateInstallButton").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !update.visible)
        verify(notice.visible)
        tryVerify(() => findChild(notice, "versionNoticeCloseButton").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !notice.visible)
        compare(sessionViewModel.callsNamed("dismissVersionNotice").length, 2)
    }

    function test_where_the_focus_goes_after_the_guide() {
        shell.showClipboardGuide()
        tryVerify(() => guide() !== null && guide().opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => findChild(shell.contentItem, "connectButton").activeFocus)

        shell.showClipboardGuide()
        tryVerify(() => guide().opened)
        mouseClick(findChild(guide(), "fullHelpButton"))
        tryCompare(shell, "activePage", 4)
        tryVerify(() => {
            const help = findChild(shell.contentItem, "helpPageLoader").item
            return help !== null && findChild(help, "helpGuideButton").activeFocus
        })
        // Reviewed again from the Help page: the focus comes back to its button.
        shell.showClipboardGuide()
        tryVerify(() => guide().opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => findChild(findChild(shell.contentItem, "helpPageLoader").item, "helpGuideButton").activeFocus)
    }

    function test_the_automatic_check_runs_once_after_1500_ms() {
        compare(updateChecker.automaticChecks, 0)
        tryCompare(updateChecker, "automaticChecks", 1, 5000)
        // Never before its 1500 ms (the clock reads whole milliseconds); the late side only
        // catches a check tied to something that comes much later.
        const after = updateChecker.automaticCheckAt - creatingAt
        verify(after >= 1499, "the automatic check came " + after + " ms after the window was made")
        verify(updateChecker.automaticCheckAt - createdAt < 3000, "the automatic check came " + after + " ms after the window was made")
        wait(1700)
        compare(updateChecker.automaticChecks, 1)
    }

    function test_a_manual_check_first_prevents_the_automatic_one() {
        updateChecker.checkManually()
        wait(1800)
        compare(updateChecker.automaticChecks, 0)
    }

    function test_the_help_window_holds_prompts_back_until_hidden() {
        shell.showHelpWindow()
        const help = shell.helpWindowInstance
        tryVerify(() => help.visible)
        shell.showHelpWindow()
        compare(shell.helpWindowInstance, help)
        clipboardOnboarding.required = true
        findUpdate(false)
        shell.tryPresentClipboardGuide()
        settle()
        verify(!dialog("updateDialog").visible)
        verify(guide() === null || !guide().visible)
        help.close()
        tryVerify(() => !help.visible)
        verify(!shell.helpWindowVisible())
        tryVerify(() => guide() !== null && guide().opened)
        guide().close()
        tryVerify(() => dialog("updateDialog").opened)
    }
}
