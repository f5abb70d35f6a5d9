import QtQuick
import QtTest
import KoWinClient

// The update prompt with the real checker and installer on the fake release feed: the start-up
// check finds a newer release while a session runs, the dialog opens when the session ends,
// the download shows its progress, and an installer whose digest the checksum file does not
// name ends in the download error on the dialog, with nothing started and no day recorded.
TestCase {
    name: "UpdateFeed"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    readonly property int installerBytes: 1024 * 1024

    function megabytes(bytes) {
        return (bytes / 1048576).toFixed(1)
    }

    function test_a_found_release_waits_for_the_session_then_a_mismatched_installer_fails() {
        // Eight pieces 100 ms apart: the download is in flight for most of a second.
        koUpdateFeed.publish("v1.7.0", installerBytes, 8, 100, false)
        AppLocale.language = "en"
        sessionViewModel.connected = true
        const shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        const update = findChild(shell, "updateDialog")

        // The check 1500 ms after start finds 1.7.0; the running session holds the dialog back.
        tryVerify(() => shell.updatePromptPending, 10000)
        compare(updateChecker.latestVersion, "1.7.0")
        verify(updateChecker.automaticInstallAvailable)
        verify(!update.visible)
        sessionViewModel.connected = false
        tryVerify(() => update.opened, 5000)
        const installButton = findChild(update, "updateInstallButton")
        tryVerify(() => installButton.activeFocus)

        keyClick(Qt.Key_Space)
        verify(installerUpdater.active)
        verify(!installButton.enabled)

        // Part of the installer is in, and its announced size is known (the network's progress
        // report that carries it may come only with a later piece): the bar and the label show
        // the part against the whole.
        tryVerify(() => installerUpdater.totalBytes > 0 && installerUpdater.receivedBytes > 0
                        && installerUpdater.receivedBytes < installerBytes, 10000)
        const bar = findChild(update, "updateDownloadProgress")
        verify(bar.visible)
        verify(!bar.indeterminate)
        compare(bar.to, installerBytes)
        compare(bar.value, installerUpdater.receivedBytes)
        verify(bar.position > 0 && bar.position < 1)
        compare(findChild(update, "updateDownloadLabel").text,
                AppLocale.s("updateDownloadProgress", "en").arg(megabytes(installerUpdater.receivedBytes))
                                                         .arg(megabytes(installerBytes)))

        // All of it is in, and its digest is not the published one.
        const error = findChild(update, "updateErrorText")
        tryCompare(error, "text", AppLocale.s("updateDownloadFailed", "en"), 10000)
        verify(error.visible)
        verify(update.visible)
        verify(!installerUpdater.active)
        verify(!bar.visible)
        verify(installButton.enabled)
        compare(koUpdateFeed.launches, 0)
        verify(!updateChecker.dismissedToday())
    }
}
