import QtQuick
import QtTest
import KoWinClient

// Closing the main window stops a running dual screen first and quits the event loop even
// though the second window is a top-level window of its own. Quitting ends this test file,
// so it stands alone and last.
TestCase {
    name: "Close"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    SignalSpy {
        id: closingSpy
        signalName: "closing"
    }

    function test_close_stops_the_dual_screen_and_quits() {
        sessionViewModel.reset()
        const shell = createTemporaryObject(mainComponent, null)
        closingSpy.target = shell
        sessionViewModel.authenticated = true
        sessionViewModel.setDualScreenActive(true)
        compare(koQuitRequests.count, 0)
        shell.close()
        compare(closingSpy.count, 1)
        compare(koQuitRequests.count, 1)
        compare(sessionViewModel.callsNamed("requestDualScreenExit").length, 1)
        verify(!shell.visible)
    }
}
