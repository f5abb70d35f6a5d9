import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// The main window against the real session controller: the documents bind to its real
// property types and setters without a warning, and the form reaches it both ways.
TestCase {
    name: "LiveShell"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function test_main_window_binds_to_the_real_controller() {
        failOnWarning(/.*/)
        const shell = createTemporaryObject(mainComponent, null)
        verify(shell)
        waitForRendering(shell.contentItem)
        // Every text function reads real properties without a type error.
        for (let i = 0; i < 10; ++i)
            compare(shell.statusMetricValue(i), AppLocale.s("waitConnect", AppLocale.language))
        compare(shell.homeStatusText(), AppLocale.s("readyBadge", AppLocale.language))
        shell.activePage = 2
        shell.activePage = 0
    }

    function test_form_reaches_the_controller_both_ways() {
        const shell = createTemporaryObject(mainComponent, null)
        const host = findChild(shell.contentItem, "hostField")
        const code = findChild(shell.contentItem, "codeField")
        compare(host.text, sessionViewModel.host)
        host.text = " 10.0.0.7 "
        compare(sessionViewModel.host, " 10.0.0.7 ")
        sessionViewModel.port = "9001"
        compare(findChild(shell.contentItem, "portField").text, "9001")
        code.text = "12345678"
        compare(sessionViewModel.pairingCode, "12345678")
        sessionViewModel.host = "127.0.0.1"
        sessionViewModel.port = "8888"
        sessionViewModel.pairingCode = ""
    }
}
