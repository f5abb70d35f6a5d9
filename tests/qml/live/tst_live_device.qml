import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// End to end: the real client connects to the device simulator from the connect page, as a
// user does, and shows the device's picture; the picture's known reference block is found
// in the grab where the video surface says it draws the picture, and the marker the device
// draws at the last pointer position appears under the local pointer.
TestCase {
    name: "LiveDevice"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    property int port: 0
    readonly property string code: "24681357"

    function type(text) {
        for (const c of text)
            keyClick(c)
    }

    function replaceText(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        type(text)
    }

    function initTestCase() {
        port = koDevice.start(code)
        verify(port > 0, koDevice.output())
    }

    function cleanupTestCase() {
        koDevice.stop()
    }

    function init() {
        shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function cleanup() {
        if (sessionViewModel.authenticated) {
            sessionViewModel.disconnectFromServerAsync()
            tryCompare(sessionViewModel, "authenticated", false, 10000)
        }
        tryCompare(sessionViewModel, "disconnecting", false, 10000)
    }

    function test_wrong_code_is_refused_on_the_page() {
        replaceText(findChild(shell.contentItem, "hostField"), "127.0.0.1")
        replaceText(findChild(shell.contentItem, "portField"), String(port))
        replaceText(findChild(shell.contentItem, "codeField"), "11112222")
        keyClick(Qt.Key_Return)
        tryCompare(sessionViewModel, "connectionFailed", true, 15000)
        compare(findChild(shell.contentItem, "homeConnectionStatusLabel").text, shell.homeStatusText())
        verify(!sessionViewModel.authenticated)
    }

    function test_connect_and_see_the_device() {
        AppLocale.language = "en"
        replaceText(findChild(shell.contentItem, "hostField"), "127.0.0.1")
        replaceText(findChild(shell.contentItem, "portField"), String(port))
        replaceText(findChild(shell.contentItem, "codeField"), code)
        mouseClick(findChild(shell.contentItem, "connectButton"))
        tryCompare(sessionViewModel, "authenticated", true, 15000)
        tryCompare(sessionViewModel, "videoFrameReady", true, 15000)

        const surface = findChild(shell.contentItem, "videoSurface")
        verify(surface.visible)
        // The window fits itself to the device's picture once; the X server applies the new
        // size some time after the request, so every probe is placed from the surface's
        // picture rectangle at the moment of the grab, never from an earlier reading.
        tryCompare(shell, "lastAdjustedRemoteSize", sessionViewModel.frameWidth + "x" + sessionViewModel.frameHeight, 5000)
        function pictureAt(fx, fy) {
            const rect = surface.contentRect
            return surface.mapToItem(shell.contentItem, rect.x + rect.width * fx, rect.y + rect.height * fy)
        }
        // The reference block fills the picture's top-left quarter; look at its middle.
        let image = null
        let probe = null
        tryVerify(() => {
            if (surface.contentRect.width <= 0)
                return false
            probe = pictureAt(1 / 8, 1 / 8)
            image = grabImage(shell.contentItem)
            return image.red(probe.x, probe.y) > 150 && image.green(probe.x, probe.y) < 100
        }, 10000, "the device's reference block is drawn")
        image.save(koTestArtefactDir + "/device-en.png")

        // The pointer drives the device: it draws a white marker where the last move went,
        // here inside the red block, where nothing else is white.
        let target = pictureAt(3 / 16, 3 / 16)
        mouseMove(shell.contentItem, target.x - 6, target.y - 6)
        let marked = false
        for (let round = 0; round < 200 && !marked; ++round) {
            // Moved again each round: on a shared X server another program's pointer may
            // pass over this window and move the device's marker away.
            target = pictureAt(3 / 16, 3 / 16)
            mouseMove(shell.contentItem, target.x, target.y)
            wait(50)
            image = grabImage(shell.contentItem)
            marked = image.red(target.x, target.y) > 200 && image.green(target.x, target.y) > 200
        }
        verify(marked, "the device draws its marker under the pointer")
        image.save(koTestArtefactDir + "/device-pointer-en.png")

        // The same session in Chinese, with the toolbar out.
        AppLocale.language = "zh"
        const view = findChild(shell.contentItem, "sessionViewLoader").item
        view.showToolbarTab(0)
        const secondRow = findChild(view, "toolbarSecondRow")
        tryVerify(() => secondRow.height === secondRow.openHeight)
        grabImage(shell.contentItem).save(koTestArtefactDir + "/device-zh.png")

        // The toolbar's disconnect button ends the session and brings the connect page back.
        mouseClick(findChild(view, "toolbarDisconnect"))
        tryCompare(sessionViewModel, "authenticated", false, 10000)
        tryCompare(sessionViewModel, "busy", false, 10000)
        verify(findChild(shell.contentItem, "connectButton").visible)
        compare(findChild(shell.contentItem, "homeConnectionStatusLabel").text, AppLocale.s("statusDisconnected", "zh"))
    }
}
