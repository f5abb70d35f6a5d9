import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// The dual screen's notice against the real controller, on two local screens, with the
// device simulator refusing the second display: the controller keeps the notice as key and
// arguments, so both the main window's banner and the dual window's text follow a language
// switch after the notice was raised.
TestCase {
    name: "LiveDualNotice"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    readonly property string code: "35792468"

    function expected(lang) {
        return AppLocale.s("dualScreenUnavailable", lang).arg(AppLocale.s("dualScreenReasonBusy", lang))
    }

    function cleanup() {
        sessionViewModel.dualScreenEnabled = false
        if (sessionViewModel.authenticated) {
            sessionViewModel.disconnectFromServerAsync()
            tryCompare(sessionViewModel, "authenticated", false, 10000)
        }
        tryCompare(sessionViewModel, "disconnecting", false, 10000)
        koDevice.stop()
    }

    function test_a_raised_notice_follows_a_language_switch() {
        compare(Qt.application.screens.length, 2)
        AppLocale.language = "en"
        const port = koDevice.start(code, ["--displays", "2", "--refuse-dual-start", "busy"])
        verify(port > 0, koDevice.output())
        const shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        sessionViewModel.host = "127.0.0.1"
        sessionViewModel.port = String(port)
        sessionViewModel.pairingCode = code
        sessionViewModel.connectToServer()
        tryCompare(sessionViewModel, "authenticated", true, 15000)
        const loader = findChild(shell.contentItem, "sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)

        sessionViewModel.dualScreenEnabled = true
        tryCompare(sessionViewModel, "dualScreenNotice", expected("en"), 10000)
        const banner = findChild(loader.item, "dualScreenNoticeBanner")
        verify(banner)
        tryCompare(banner, "visible", true)
        const dualWindow = findChild(shell, "dualScreenWindow")
        verify(dualWindow)
        compare(dualWindow.notice, expected("en"))

        AppLocale.language = "zh"
        compare(sessionViewModel.dualScreenNotice, expected("zh"))
        compare(findChild(banner, "noticeText").text, expected("zh"))
        compare(dualWindow.notice, expected("zh"))
        compare(findChild(dualWindow.contentItem, "dualWaitingNotice").text, expected("zh"))
    }
}
