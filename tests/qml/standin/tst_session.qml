import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient
import "../../../src/ui/qt/qml/shell.js" as Shell

// The session view: remote coordinates through the picture's drawn rectangle, keyboard
// forwarding, and the toolbar's reveal, collapse and pin rules.
TestCase {
    id: testCase
    name: "SessionView"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    property var view: null

    function find(name, root) {
        const item = findChild(root === undefined ? shell.contentItem : root, name)
        verify(item, name)
        return item
    }

    // A session with a 1920 x 1080 picture in a work area of `areaWidth` x `height`.
    function startSession(areaWidth, height, picture) {
        shell = createTemporaryObject(mainComponent, null, { width: areaWidth + 204, height: height })
        sessionViewModel.authenticated = true
        const loader = find("sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)
        view = loader.item
        if (picture !== false) {
            sessionViewModel.currentImage = koTestPictures.picture(480, 270)
            sessionViewModel.videoFrameReady = true
        }
        sessionViewModel.clearCalls()
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "zh"
    }

    function cleanup() {
        view = null
    }

    function test_remote_coordinates_data() {
        return [
            { tag: "left edge", x: 0, w: 960, remote: 1920, expect: 0 },
            { tag: "middle", x: 480, w: 960, remote: 1920, expect: 960 },
            { tag: "last column", x: 959.75, w: 960, remote: 1920, expect: 1920 },
            { tag: "half rounds up", x: 0.25, w: 960, remote: 1920, expect: 1 },
            { tag: "left of the area", x: -10, w: 960, remote: 1920, expect: -20 },
            { tag: "past the right edge", x: 1000, w: 960, remote: 1920, expect: 2000 }
        ]
    }

    function test_remote_coordinates(data) {
        compare(Shell.toRemote(data.x, data.w, data.remote), data.expect)
    }

    // 960 x 620 work area: the picture is drawn 960 x 540 with 40 px bands above and below.
    function test_clicks_in_a_letterboxed_picture() {
        startSession(960, 620)
        const input = find("inputArea")
        compare(input.x, 0)
        compare(input.y, 40)
        compare(input.width, 960)
        compare(input.height, 540)

        mouseClick(view, 480, 310, Qt.LeftButton)
        const buttons = sessionViewModel.callsNamed("sendMouseButton")
        compare(buttons.length, 2)
        compare(buttons[0].args, [960, 540, 0, true])
        compare(buttons[1].args, [960, 540, 0, false])

        sessionViewModel.clearCalls()
        mouseClick(view, 100, 40 + 270, Qt.RightButton)
        compare(sessionViewModel.callsNamed("sendMouseButton")[0].args, [200, 540, 1, true])
        mouseClick(view, 100, 40 + 270, Qt.MiddleButton)
        compare(sessionViewModel.callsNamed("sendMouseButton")[2].args, [200, 540, 2, true])

        // The bands are no part of the remote screen.
        sessionViewModel.clearCalls()
        mouseClick(view, 480, 20, Qt.LeftButton)
        mouseClick(view, 480, 600, Qt.LeftButton)
        compare(sessionViewModel.callsNamed("sendMouseButton").length, 0)
    }

    function test_moves_and_wheel_are_mapped() {
        startSession(960, 620)
        mouseMove(view, 230, 40 + 125)
        mouseMove(view, 240, 40 + 135)
        const moves = sessionViewModel.callsNamed("sendMouseMove")
        verify(moves.length > 0)
        compare(moves[moves.length - 1].args, [480, 270])
        const active = sessionViewModel.callsNamed("setRemoteCursorAreaActive")
        compare(active[active.length - 1].args, [true])

        mouseWheel(view, 240, 40 + 135, 0, 120)
        compare(sessionViewModel.callsNamed("sendMouseWheel")[0].args, [480, 270, 120])
        // Horizontal-only wheels still go out, with delta 0.
        mouseWheel(view, 240, 40 + 135, 120, 0)
        compare(sessionViewModel.callsNamed("sendMouseWheel")[1].args, [480, 270, 0])
    }

    // A drag that leaves the picture keeps reporting, unclamped, until the release.
    function test_drag_out_of_the_picture_sends_outside_values() {
        startSession(960, 620)
        mousePress(view, 10, 310)
        mouseMove(view, 5, 310)
        mouseMove(view, -20 + 0, 310)
        mouseRelease(view, -20, 310)
        const buttons = sessionViewModel.callsNamed("sendMouseButton")
        compare(buttons[buttons.length - 1].args, [-40, 540, 0, false])
        const moves = sessionViewModel.callsNamed("sendMouseMove")
        verify(moves.some(m => m.args[0] < 0), JSON.stringify(moves))
    }

    function test_no_mouse_input_before_the_first_picture() {
        startSession(960, 620, false)
        const input = find("inputArea")
        verify(!input.visible)
        verify(find("frameWaitPanel").visible)
        mouseClick(view, 480, 310)
        compare(sessionViewModel.callsNamed("sendMouseButton").length, 0)

        // The picture goes away again (the device stopped sharing): so does the input area.
        sessionViewModel.currentImage = koTestPictures.picture(480, 270)
        sessionViewModel.videoFrameReady = true
        verify(input.visible)
        verify(!find("frameWaitPanel").visible)
        sessionViewModel.videoFrameReady = false
        verify(!input.visible)
        verify(find("frameWaitPanel").visible)
    }

    // An emulator sends no picture: the whole view maps onto the remote screen.
    function test_emulator_takes_the_whole_view() {
        startSession(960, 620, false)
        sessionViewModel.emulator = true
        sessionViewModel.screenWidth = 480
        sessionViewModel.screenHeight = 310
        const input = find("inputArea")
        compare(input.width, 960)
        compare(input.height, 620)
        mouseClick(view, 480, 310)
        compare(sessionViewModel.callsNamed("sendMouseButton")[0].args, [240, 155, 0, true])
    }

    function test_cursor_over_the_picture_data() {
        return [
            { tag: "device shape inside", inside: true, dual: false, expect: Qt.IBeamCursor },
            { tag: "arrow outside", inside: false, dual: false, expect: Qt.ArrowCursor },
            { tag: "arrow in dual screen", inside: true, dual: true, expect: Qt.ArrowCursor }
        ]
    }

    function test_cursor_over_the_picture(data) {
        startSession(960, 620)
        sessionViewModel.remoteCursorShape = Qt.IBeamCursor
        sessionViewModel.dualScreenActive = data.dual
        const input = find("inputArea")
        mouseMove(view, 470, 300)
        mouseMove(view, 480, data.inside ? 310 : 10)
        compare(input.cursorShape, data.expect)
    }

    function test_keys_go_to_the_device() {
        startSession(960, 620)
        // Right after creation the view does not hold the keyboard; a press on the picture gives it.
        mouseClick(view, 480, 310)
        verify(view.activeFocus)
        sessionViewModel.clearCalls()

        keyPress(Qt.Key_A, Qt.NoModifier)
        keyRelease(Qt.Key_A, Qt.NoModifier)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_F11)
        keyClick(Qt.Key_V, Qt.ControlModifier)
        const keys = sessionViewModel.callsNamed("sendKeyEvent").map(c => c.args)
        compare(keys[0], [Qt.Key_A, true, "a", 0])
        compare(keys[1], [Qt.Key_A, false, "", 0])
        compare(keys[2].slice(0, 2), [Qt.Key_Tab, true])
        compare(keys[4].slice(0, 2), [Qt.Key_F11, true])
        const pasteKey = keys.find(k => k[0] === Qt.Key_V && k[1])
        compare(pasteKey[3], Qt.ControlModifier)
        // Tab went to the device, not to the next item; F11 did not leave full screen handling.
        verify(view.activeFocus)
    }

    function test_toolbar_reveal_and_collapse() {
        startSession(960, 620)
        // A picture of the view's shape reaches its top edge, under the handle.
        sessionViewModel.currentImage = koTestPictures.picture(960, 620)
        const handle = find("sessionToolbarHandle", view)
        const bar = find("sessionToolbar", view)
        verify(handle.visible)
        verify(!bar.visible)

        mouseClick(handle)
        verify(view.toolbarVisible)
        verify(!view.drawerVisible)
        verify(bar.visible)
        verify(!handle.visible)

        // Status button opens the drawer on tab 0, a second click closes it.
        const status = find("toolbarStatus", view)
        mouseClick(status)
        verify(view.drawerVisible)
        compare(view.drawerTab, 0)
        verify(status.selected)
        mouseClick(status)
        verify(!view.drawerVisible)
        verify(view.toolbarVisible)

        // A press on the picture collapses the bar and gives the keyboard back to the view.
        mouseClick(view, 480, 400)
        verify(!view.toolbarVisible)
        verify(view.activeFocus)

        // A left click in the letterbox band collapses too.
        view.revealToolbar()
        mouseClick(view, 480, 610)
        verify(!view.toolbarVisible)
    }

    function test_pinned_toolbar_stays_open() {
        startSession(960, 620)
        const timer = find("toolbarHideTimer", view)
        timer.interval = 30
        view.revealToolbar()
        mouseClick(find("toolbarLock", view))
        verify(view.toolbarLocked)
        verify(!timer.running)
        mouseClick(view, 480, 400)
        mouseClick(view, 480, 610)
        mouseClick(find("sessionToolbarCollapseHandle", view))
        wait(100)
        verify(view.toolbarVisible)
        // collapseDrawer still works while pinned.
        view.showToolbarTab(0)
        view.collapseDrawer()
        verify(!view.drawerVisible)

        // Unpinning restarts the timer, which then collapses the bar.
        mouseClick(find("toolbarLock", view))
        verify(!view.toolbarLocked)
        tryCompare(view, "toolbarVisible", false)
    }

    function test_hide_timer_waits_while_the_pointer_rests_on_the_bar() {
        startSession(960, 620)
        const timer = find("toolbarHideTimer", view)
        timer.interval = 60
        view.revealToolbar()
        const bar = find("sessionToolbar", view)
        mouseMove(bar, bar.width / 2, 30)
        wait(250)
        verify(view.toolbarVisible)
        mouseMove(view, 480, 500)
        tryCompare(view, "toolbarVisible", false)
    }

    function test_reveal_opens_the_files_tab_for_a_pending_offer() {
        startSession(960, 620)
        sessionViewModel.pendingOfferCount = 3
        sessionViewModel.pendingOfferBytes = 2097152
        mouseClick(find("sessionToolbarHandle", view))
        verify(view.drawerVisible)
        compare(view.drawerTab, 1)
        compare(find("transferSummary", view).text,
                AppLocale.s("fileOfferCompact", "zh").arg(3).arg("2.0 MB"))
        verify(find("toolbarIgnoreOffer", view).visible)
        tryCompare(find("toolbarSecondRow", view), "height", 56)
        mouseClick(find("toolbarIgnoreOffer", view))
        compare(sessionViewModel.callsNamed("ignorePendingOffer").length, 1)
    }

    function test_offer_badge_data() {
        return [{ tag: "99", count: 99, text: "99" }, { tag: "100", count: 100, text: "99+" }]
    }

    function test_offer_badge(data) {
        startSession(960, 620)
        const badge = find("offerBadge", view)
        verify(!badge.visible)
        sessionViewModel.pendingOfferCount = data.count
        verify(badge.visible)
        compare(badge.children[0].text, data.text)
    }

    function test_leaving_the_page_closes_the_toolbar_but_keeps_the_pin() {
        startSession(960, 620)
        view.showToolbarTab(0)
        view.toggleLocked()
        shell.activePage = 2
        verify(!view.toolbarVisible)
        verify(!view.drawerVisible)
        verify(view.toolbarLocked)
        verify(!view.visible)
        verify(shell.statusPageVisited)
        shell.activePage = 0
        verify(view.visible)
        verify(!view.toolbarVisible)
    }

    function test_toolbar_width_data() {
        return [{ tag: "700", area: 700, expect: 680 }, { tag: "1400", area: 1400, expect: 1080 }]
    }

    function test_toolbar_width(data) {
        startSession(data.area, 700)
        compare(find("sessionToolbar", view).width, data.expect)
    }

    function test_status_strip_holds_the_ten_metrics_in_order() {
        AppLocale.language = "en"
        startSession(960, 620)
        view.showToolbarTab(0)
        // Drawing once places the tiles.
        grabImage(shell.contentItem)
        const keys = shell.statusMetricKeys
        compare(keys.length, 10)
        const strip = find("statusMetricStrip", view)
        const secondRow = find("toolbarSecondRow", view)
        tryVerify(() => secondRow.height === secondRow.openHeight)
        // In reading order, row by row, every tile whole inside the strip and its texts uncut;
        // a 940 px bar takes two rows of five.
        let previous = null
        for (let i = 0; i < keys.length; ++i) {
            const tile = find("metricTile_" + keys[i], view)
            if (previous)
                verify(tile.y > previous.y || (tile.y === previous.y && tile.x > previous.x), keys[i])
            previous = tile
            compare(tile.value, shell.statusMetricValue(i))
            verify(tile.width >= 76, keys[i])
            verify(tile.x >= 0 && tile.x + tile.width <= strip.width, keys[i])
            verify(tile.y >= 0 && tile.y + tile.height <= secondRow.height, keys[i])
            const texts = tile.children[0].children
            for (let j = 0; j < texts.length; ++j)
                verify(!texts[j].truncated, keys[i] + ": " + texts[j].text)
        }
        compare(find("metricTile_" + keys[5], view).y, find("metricTile_" + keys[0], view).y + 54)
        compare(secondRow.openHeight, 2 * 48 + 6 + 8)
    }

    // A bar wide enough holds the ten tiles in one row of the normal height; the tiles share
    // its width.
    function test_status_strip_on_one_row_when_the_tiles_fit() {
        AppLocale.language = "zh"
        startSession(1400, 700)
        view.showToolbarTab(0)
        const secondRow = find("toolbarSecondRow", view)
        tryCompare(secondRow, "height", 56)
        const first = find("metricTile_" + shell.statusMetricKeys[0], view)
        const last = find("metricTile_" + shell.statusMetricKeys[9], view)
        compare(last.y, first.y)
        verify(last.x + last.width >= find("statusMetricStrip", view).width - 1)
        compare(find("sessionToolbar", view).height, 116)
    }

    function test_window_buttons() {
        startSession(960, 620)
        view.revealToolbar()
        mouseClick(find("toolbarWindowMaximize", view))
        compare(sessionViewModel.callsNamed("togglePrimaryWindowFullscreen").length, 1)
        mouseClick(find("toolbarDisconnect", view))
        compare(sessionViewModel.callsNamed("disconnectFromServerAsync").length, 1)
        mouseClick(find("toolbarMute", view))
        compare(sessionViewModel.callsNamed("toggleMute").length, 1)
        mouseClick(find("toolbarClipboard", view))
        compare(sessionViewModel.clipboardSync, false)
        verify(!find("toolbarFiles", view).enabled)
        verify(!find("toolbarPrivacyShield", view).visible)
    }

    function test_batch_summary() {
        startSession(960, 620)
        sessionViewModel.filePastePhase = 1
        sessionViewModel.filePasteProgress = 40
        sessionViewModel.fileTransferTasks = sessionViewModel.maps([
            { taskId: "b", batchId: "b1", name: "photos", fileName: "photos", kind: "batch", direction: "upload",
              itemCount: 5, totalBytes: 2097152, progress: 30, active: true, phase: "transferring" },
            { taskId: "f", batchId: "b1", name: "a.jpg", fileName: "a.jpg", kind: "file", direction: "upload",
              itemCount: 1, totalBytes: 1024, progress: 50, active: true, phase: "transferring" }
        ])
        compare(view.compactFileSummary,
                AppLocale.s("fileActiveBatchCompact", "zh").arg("photos").arg(4).arg("2.0 MB").arg(30))
        compare(view.transferProgress, 30)
        compare(view.activeCancelTaskLabel, AppLocale.s("cancelSendTask", "zh").arg("photos"))
        // The handle stays visible during an outgoing transfer, even with the bar expanded.
        view.revealToolbar()
        verify(find("sessionToolbarHandle", view).visible)
        const progress = find("handleProgress", view)
        verify(progress.visible)
        compare(progress.width, 72 * 0.4)
    }

    function test_hint_arguments_fill_the_finished_message() {
        startSession(960, 620)
        sessionViewModel.filePastePhase = 3
        sessionViewModel.filePasteMessage = "clipboardTooLarge"
        sessionViewModel.fileHintArgs = ["3145728", "1048576", "clipReason_tooLarge"]
        compare(view.compactFileSummary, AppLocale.s("clipboardTooLarge", "zh").arg("3.0 MB").arg("1.0 MB")
                .arg(AppLocale.s("clipReason_tooLarge", "zh")))
    }

    function test_disconnecting_dims_the_view() {
        startSession(960, 620)
        const overlay = find("disconnectingOverlay", view)
        verify(!overlay.visible)
        sessionViewModel.disconnecting = true
        verify(overlay.visible)
        // The next session starts from a fresh view.
        view.toggleLocked()
        sessionViewModel.authenticated = false
        const loader = find("sessionViewLoader")
        tryCompare(loader, "item", null)
        sessionViewModel.disconnecting = false
        sessionViewModel.authenticated = true
        tryCompare(loader, "status", Loader.Ready)
        verify(!loader.item.toolbarLocked)
    }

    // The handle and the bar keep the pointer; the picture gets the first position after them.
    function test_toolbar_keeps_the_hovering_pointer() {
        startSession(960, 620)
        // A picture of the view's shape reaches its top edge, under the handle.
        sessionViewModel.currentImage = koTestPictures.picture(960, 620)
        const handle = find("sessionToolbarHandle", view)
        mouseMove(view, 480, 300)
        sessionViewModel.clearCalls()
        mouseMove(handle, handle.width / 2, handle.height / 2)
        mouseMove(handle, handle.width / 2 + 4, handle.height / 2)
        compare(sessionViewModel.callsNamed("sendMouseMove").length, 0)

        view.toolbarLocked = true
        view.revealToolbar()
        const bar = find("sessionToolbar", view)
        mouseMove(bar, 20, bar.height / 2)
        mouseMove(bar, 24, bar.height / 2)
        compare(sessionViewModel.callsNamed("sendMouseMove").length, 0)
        // 40 px under the bar, on the picture: that very position goes out.
        const below = bar.mapToItem(view, 24, bar.height + 40)
        mouseMove(view, below.x, below.y)
        const moves = sessionViewModel.callsNamed("sendMouseMove")
        verify(moves.length >= 1)
        compare(moves[0].args, [Shell.toRemote(below.x, 960, 1920), Shell.toRemote(below.y, 620, 1080)])
    }
}
