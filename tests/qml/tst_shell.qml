import QtQuick
import QtTest
import KoWinClient

TestCase {
    id: testCase
    name: "Shell"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        sessionViewModel.clearCalls()
    }

    function test_creates() {
        const w = createTemporaryObject(mainComponent, null)
        verify(w)
        compare(w.width, 1080)
        compare(w.title, "萨维远程桌面 · PC 主控端")
        compare(sessionViewModel.callsNamed("setVideoSurface").length, 1)
    }
}
