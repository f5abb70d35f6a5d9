import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient
import "../../../src/ui/qt/qml/shell.js" as Shell

// The main window's rules: never full screen without a session, full screen back after a
// minimise from full screen, F11 as the way out, the one fit per remote size, page state.
TestCase {
    name: "Shell"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "zh"
        shell = createTemporaryObject(mainComponent, null)
        shell.x = 100
        shell.y = 50
        tryCompare(shell, "visibility", Window.Windowed)
    }

    function authenticate() {
        sessionViewModel.authenticated = true
        tryCompare(findChild(shell.contentItem, "sessionViewLoader"), "status", Loader.Ready)
    }

    function test_window_attributes() {
        compare(shell.width, 1080)
        compare(shell.height, 760)
        compare(shell.minimumWidth, 860)
        compare(shell.minimumHeight, 620)
        compare(shell.title, "萨维远程桌面 · PC 主控端")
        verify(Qt.colorEqual(shell.color, "#eef3f8"))
        compare(sessionViewModel.callsNamed("setVideoSurface").length, 1)
        compare(sessionViewModel.callsNamed("setVideoSurface")[0].args[0], findChild(shell.contentItem, "videoSurface"))
    }

    // The brand image comes from the program's own resources.
    function test_brand_image_is_in_the_resources() {
        const brand = Qt.createQmlObject('import QtQuick; Image { source: "qrc:/ui_zavo.png" }', shell.contentItem)
        tryCompare(brand, "status", Image.Ready)
        compare(brand.sourceSize.width, 256)
        brand.destroy()
    }

    function test_fit_data() {
        const win = { x: 100, y: 50, width: 1080, height: 760 }
        const desk = { x: 0, y: 0, width: 1920, height: 1040 }
        return [
            { tag: "landscape", w: 1920, h: 1080, win: win, area: desk, expect: { x: 100, y: 50, width: 1555, height: 760 } },
            { tag: "pushed left", w: 1920, h: 1080, win: { x: 900, y: 50, width: 1080, height: 760 }, area: desk,
              expect: { x: 365, y: 50, width: 1555, height: 760 } },
            { tag: "portrait keeps the minimum width", w: 1080, h: 1920, win: win, area: desk,
              expect: { x: 100, y: 50, width: 860, height: 760 } },
            { tag: "wide picture lowers the height", w: 3840, h: 1080, win: win, area: desk,
              expect: { x: 32, y: 50, width: 1888, height: 620 } },
            { tag: "small desktop keeps the minimum size", w: 1920, h: 1080, win: win,
              area: { x: 0, y: 0, width: 800, height: 600 }, expect: { x: 0, y: 0, width: 860, height: 620 } },
            { tag: "second screen origin", w: 1920, h: 1080, win: { x: 1900, y: -100, width: 1080, height: 760 },
              area: { x: 1920, y: 0, width: 1920, height: 1040 }, expect: { x: 1920, y: 0, width: 1555, height: 760 } }
        ]
    }

    function test_fit(data) {
        compare(Shell.fitToRemote(data.w, data.h, data.win, data.area), data.expect)
    }

    function test_fit_once_per_remote_size() {
        authenticate()
        sessionViewModel.setFrameInfo(1920, 1080, 5000)
        tryCompare(shell, "width", 1555)
        compare(shell.height, 760)
        compare(shell.lastAdjustedRemoteSize, "1920x1080")

        // The user's own size is kept when the same size arrives again.
        shell.width = 1200
        sessionViewModel.setFrameInfo(1920, 1080, 6000)
        wait(50)
        compare(shell.width, 1200)

        // A new remote size fits again.
        sessionViewModel.setFrameInfo(1080, 1920, 6000)
        tryCompare(shell, "width", 860)
        compare(shell.lastAdjustedRemoteSize, "1080x1920")

        // The session ends: the next one fits again, even with the same size.
        sessionViewModel.authenticated = false
        compare(shell.lastAdjustedRemoteSize, "")
    }

    function test_no_fit_while_maximised_then_fit_on_return() {
        shell.visibility = Window.Maximized
        tryCompare(shell, "visibility", Window.Maximized)
        authenticate()
        sessionViewModel.setFrameInfo(1920, 1080, 5000)
        wait(50)
        compare(shell.lastAdjustedRemoteSize, "")
        shell.visibility = Window.Windowed
        tryCompare(shell, "lastAdjustedRemoteSize", "1920x1080")
    }

    function test_no_fit_without_frame_info_or_with_dual_screen() {
        authenticate()
        sessionViewModel.setFrameInfo(0, 1080, 0)
        wait(50)
        compare(shell.lastAdjustedRemoteSize, "")
        sessionViewModel.setDualScreenActive(true)
        sessionViewModel.setFrameInfo(1920, 1080, 100)
        wait(50)
        compare(shell.lastAdjustedRemoteSize, "")
        compare(shell.width, 1080)
    }

    function test_never_full_screen_without_a_session() {
        shell.visibility = Window.FullScreen
        tryCompare(shell, "visibility", Window.Windowed)
    }

    function test_session_end_leaves_full_screen() {
        authenticate()
        shell.visibility = Window.FullScreen
        wait(200)
        compare(shell.visibility, Window.FullScreen)
        // The rail hides and the work area takes the whole window.
        verify(!findChild(shell.contentItem, "nav_navHome").parent.parent.visible)
        sessionViewModel.authenticated = false
        tryCompare(shell, "visibility", Window.Windowed)
        compare(shell.restoreFullScreenAfterMinimize, false)
    }

    function test_minimise_and_restore_data() {
        return [
            { tag: "from full screen", fullScreen: true, endSession: false, expect: Window.FullScreen },
            { tag: "session ends while minimised", fullScreen: true, endSession: true, expect: Window.Windowed },
            { tag: "from a windowed session", fullScreen: false, endSession: false, expect: Window.Windowed }
        ]
    }

    function test_minimise_and_restore(data) {
        authenticate()
        if (data.fullScreen) {
            shell.visibility = Window.FullScreen
            // The window system reports the change later; wait until the shell has seen it.
            tryCompare(shell, "previousVisibility", Window.FullScreen)
        }
        // What the toolbar's minimise button does.
        shell.restoreFullScreenAfterMinimize = shell.visibility === Window.FullScreen
        shell.showMinimized()
        tryCompare(shell, "previousVisibility", Window.Minimized)
        if (data.endSession)
            sessionViewModel.authenticated = false
        shell.visibility = Window.Windowed
        wait(300)
        compare(shell.visibility, data.expect)
        compare(shell.restoreFullScreenAfterMinimize, false)
    }

    // A full-screen window being minimised may pass through a short Windowed state on the
    // way down; that state must not bring full screen back.
    function test_windowed_on_the_way_down_changes_nothing() {
        authenticate()
        shell.visibility = Window.FullScreen
        tryCompare(shell, "previousVisibility", Window.FullScreen)
        shell.restoreFullScreenAfterMinimize = true
        shell.visibility = Window.Windowed
        tryCompare(shell, "previousVisibility", Window.Windowed)
        shell.showMinimized()
        tryCompare(shell, "previousVisibility", Window.Minimized)
        wait(300)
        compare(shell.visibility, Window.Minimized)
        verify(shell.restoreFullScreenAfterMinimize)
    }

    function test_f11_returns_to_windowed_only_without_a_session() {
        shell.visibility = Window.Maximized
        tryCompare(shell, "visibility", Window.Maximized)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        keyClick(Qt.Key_F11)
        tryCompare(shell, "visibility", Window.Windowed)

        authenticate()
        shell.visibility = Window.FullScreen
        tryCompare(shell, "visibility", Window.FullScreen)
        sessionViewModel.clearCalls()
        const view = findChild(shell.contentItem, "sessionViewLoader").item
        view.forceActiveFocus()
        keyClick(Qt.Key_F11)
        wait(50)
        compare(shell.visibility, Window.FullScreen)
        compare(sessionViewModel.callsNamed("sendKeyEvent")[0].args[0], Qt.Key_F11)
    }

    function test_pages_are_created_on_first_visit_and_kept() {
        const files = findChild(shell.contentItem, "filePageLoader")
        const help = findChild(shell.contentItem, "helpPageLoader")
        verify(!files.active)
        shell.activePage = 1
        verify(files.active && files.item.visible)
        verify(shell.filesPageVisited)
        shell.activePage = 4
        verify(shell.helpPageVisited && help.item.visible)
        verify(files.active && !files.item.visible)
        verify(!findChild(shell.contentItem, "settingsPageLoader").active)
        shell.activePage = 0
        verify(files.active && help.active)
    }

    function test_side_rail_selects_pages_by_click_and_key() {
        shell.requestActivate()
        tryCompare(shell, "active", true)
        const status = findChild(shell.contentItem, "nav_navStatus")
        mouseClick(status)
        compare(shell.activePage, 2)
        verify(status.activeFocus)
        const help = findChild(shell.contentItem, "nav_navHelp")
        help.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(shell.activePage, 4)
        findChild(shell.contentItem, "nav_navHome").forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(shell.activePage, 0)
    }

    function test_connection_indicator_data() {
        return [
            { tag: "offline", busy: false, auth: false, dot: "#72849b", key: "offline" },
            { tag: "connecting", busy: true, auth: false, dot: "#e5b34d", key: "connecting" },
            { tag: "connected", busy: true, auth: true, dot: "#31c48d", key: "connectedShort" }
        ]
    }

    function test_connection_indicator(data) {
        sessionViewModel.busy = data.busy
        sessionViewModel.authenticated = data.auth
        verify(Qt.colorEqual(findChild(shell.contentItem, "connectionDot").color, data.dot))
        compare(findChild(shell.contentItem, "connectionLabel").text, AppLocale.s(data.key, "zh"))
    }

    function test_dual_screen_start_brings_page_zero_and_the_toolbar() {
        authenticate()
        shell.activePage = 3
        sessionViewModel.setDualScreenActive(true)
        compare(shell.activePage, 0)
        const view = findChild(shell.contentItem, "sessionViewLoader").item
        tryCompare(view, "toolbarVisible", true)
    }

    function test_about_window_is_created_once() {
        shell.showAboutWindow()
        const first = shell.aboutWindowInstance
        verify(first)
        verify(first.visible)
        first.close()
        shell.showAboutWindow()
        compare(shell.aboutWindowInstance, first)
        verify(first.visible)
        first.close()
    }
}
