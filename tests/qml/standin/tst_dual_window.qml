import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// The dual-screen window: registration, input in the second display's pixels through the
// picture's drawn rectangle only, keys, the refused close, the waiting state and the notice,
// in both languages, with screenshots kept for people to look at.
TestCase {
    id: testCase
    name: "DualScreenWindow"
    when: windowShown

    Component {
        id: windowComponent
        DualScreenWindow {}
    }

    property var window: null

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
    }

    function cleanup() {
        AppLocale.language = "zh"
    }

    // A shown window of 1920 x 1080 on the stand-in, its picture `pictureW` x `pictureH`
    // (none with 0) and the remote display 2560 x 1440.
    function open(pictureW, pictureH, ready) {
        sessionViewModel.dualScreenWidth = 2560
        sessionViewModel.dualScreenHeight = 1440
        sessionViewModel.dualScreenPictureReady = ready
        window = createTemporaryObject(windowComponent, null, { width: 1920, height: 1080 })
        window.show()
        tryCompare(window, "visible", true)
        waitForRendering(window.contentItem)
        if (pictureW > 0)
            find("dualSurface").image = koTestPictures.picture(pictureW, pictureH)
        sessionViewModel.clearCalls()
        return window
    }

    function find(name) {
        const item = findChild(window.contentItem, name)
        verify(item, name)
        return item
    }

    function shoot(name) {
        const image = grabImage(window.contentItem)
        image.save(koTestArtefactDir + "/" + name + ".png")
        return image
    }

    function test_registers_itself_and_its_surface() {
        window = createTemporaryObject(windowComponent, null)
        compare(sessionViewModel.callsNamed("attachDualScreenWindow").length, 1)
        compare(sessionViewModel.callsNamed("attachDualScreenWindow")[0].args[0], window)
        compare(sessionViewModel.callsNamed("attachDualScreenSurface").length, 1)
        compare(sessionViewModel.callsNamed("attachDualScreenSurface")[0].args[0], find("dualSurface"))
        verify(!window.visible, "the controller shows it, nothing else")
        compare(window.objectName, "dualScreenWindow")
    }

    function test_axis_mapping_data() {
        return [
            { tag: "centre", pos: 960, area: 1920, remote: 2560, expected: 1280 },
            { tag: "far edge", pos: 1920, area: 1920, remote: 2560, expected: 2559 },
            { tag: "beyond the far edge", pos: 2500, area: 1920, remote: 2560, expected: 2559 },
            { tag: "before the near edge", pos: -40, area: 1920, remote: 2560, expected: 0 },
            { tag: "half rounds up", pos: 0.375, area: 1, remote: 4, expected: 2 },
            { tag: "no area", pos: 10, area: 0, remote: 2560, expected: 0 },
            { tag: "no remote size", pos: 10, area: 100, remote: 0, expected: 0 },
        ]
    }

    function test_axis_mapping(data) {
        window = createTemporaryObject(windowComponent, null)
        compare(window.mapAxis(data.pos, data.area, data.remote), data.expected)
    }

    function test_a_press_reaches_stream_one_in_display_pixels() {
        open(1920, 1080, true)
        const area = find("dualInputArea")
        tryVerify(() => area.visible && area.width === 1920)
        mousePress(area, 960, 540, Qt.LeftButton)
        mouseRelease(area, 960, 540, Qt.LeftButton)
        const buttons = sessionViewModel.callsNamed("sendDualMouseButton")
        compare(buttons.length, 2)
        compare(buttons[0].args, [1280, 720, 0, true])
        compare(buttons[1].args, [1280, 720, 0, false])
        verify(find("dualKeyFocus").activeFocus, "a press gives the window's keys their target")
    }

    function test_buttons_and_wheel_data() {
        return [
            { tag: "right", button: Qt.RightButton, number: 1 },
            { tag: "middle", button: Qt.MiddleButton, number: 2 },
        ]
    }

    function test_buttons_and_wheel(data) {
        open(1920, 1080, true)
        const area = find("dualInputArea")
        tryVerify(() => area.visible)
        mouseClick(area, 480, 270, data.button)
        const buttons = sessionViewModel.callsNamed("sendDualMouseButton")
        compare(buttons.length, 2)
        compare(buttons[0].args, [640, 360, data.number, true])
        sessionViewModel.clearCalls()
        mouseWheel(area, 480, 270, 0, -120)
        const wheels = sessionViewModel.callsNamed("sendDualMouseWheel")
        compare(wheels.length, 1)
        compare(wheels[0].args, [640, 360, -120])
    }

    function test_other_buttons_send_nothing() {
        open(1920, 1080, true)
        const area = find("dualInputArea")
        tryVerify(() => area.visible)
        mouseClick(area, 480, 270, Qt.BackButton)
        compare(sessionViewModel.callsNamed("sendDualMouseButton").length, 0)
    }

    function test_the_bars_of_a_letterboxed_picture_take_no_input() {
        open(1440, 1080, true)  // 4:3 in 16:9: bars of 240 px left and right
        const area = find("dualInputArea")
        tryVerify(() => area.visible && Math.round(area.width) === 1440)
        compare(Math.round(area.x), 240)
        mouseClick(window.contentItem, 100, 540, Qt.LeftButton)
        compare(sessionViewModel.callsNamed("sendDualMouseButton").length, 0)
        // A drag to the picture's bottom-right corner ends on the display's last column and row.
        mousePress(area, 10, 10, Qt.LeftButton)
        mouseMove(area, area.width, area.height)
        mouseRelease(area, area.width, area.height, Qt.LeftButton)
        const buttons = sessionViewModel.callsNamed("sendDualMouseButton")
        compare(buttons.length, 2)
        compare(buttons[1].args, [2559, 1439, 0, false])
    }

    function test_without_a_picture_there_is_no_input_area() {
        open(1920, 1080, false)
        verify(!find("dualInputArea").visible)
        verify(!find("dualSurface").visible)
        verify(find("dualWaiting").visible)
    }

    function test_keys_go_to_the_session_without_a_stream() {
        open(1920, 1080, true)
        find("dualKeyFocus").forceActiveFocus()
        keyPress(Qt.Key_A)
        keyRelease(Qt.Key_A)
        const keys = sessionViewModel.callsNamed("sendKeyEvent")
        compare(keys.length, 2)
        compare(keys[0].args[0], Qt.Key_A)
        compare(keys[0].args[1], true)
        compare(keys[1].args[1], false)
    }

    function test_closing_asks_the_controller_to_leave_dual_screen() {
        open(1920, 1080, true)
        window.close()
        compare(sessionViewModel.callsNamed("requestDualScreenExit").length, 1)
        verify(window.visible, "the window stays; the controller hides it")
    }

    function test_notice_under_the_waiting_text_then_in_the_banner_data() {
        return [{ tag: "en", lang: "en" }, { tag: "zh", lang: "zh" }]
    }

    function test_notice_under_the_waiting_text_then_in_the_banner(data) {
        AppLocale.language = data.lang
        open(1920, 1080, false)
        verify(!find("dualWaitingNotice").visible)
        compare(window.title, AppLocale.s("dualScreenTitle", data.lang))
        compare(find("dualWaitingText").text, AppLocale.s("dualScreenWaiting", data.lang))
        shoot("dual-waiting-" + data.lang)

        sessionViewModel.dualScreenNotice = AppLocale.s("dualScreenStreamLost", data.lang)
        verify(find("dualWaitingNotice").visible)
        verify(!find("dualNoticeBanner").visible)
        let image = shoot("dual-waiting-notice-" + data.lang)
        const notice = find("dualWaitingNotice")
        verify(notice.y > find("dualWaitingText").y)

        sessionViewModel.dualScreenPictureReady = true
        tryVerify(() => find("dualNoticeBanner").visible)
        verify(!find("dualWaiting").visible)
        const banner = find("dualNoticeBanner")
        image = shoot("dual-picture-notice-" + data.lang)
        // The banner's border at its left edge, mid-height, is the accent blue.
        const p = banner.mapToItem(window.contentItem, 0, banner.height / 2)
        verify(Qt.colorEqual(image.pixel(Math.round(p.x), Math.round(p.y)), "#4d8fd6"),
               "banner border " + image.pixel(Math.round(p.x), Math.round(p.y)))

        sessionViewModel.dualScreenNotice = ""
        verify(!find("dualNoticeBanner").visible)
    }

    // The notice's own language is the controller's (tests/qml/live_dual).
    function test_a_language_switch_follows_while_waiting() {
        open(1920, 1080, false)
        AppLocale.language = "zh"
        compare(window.title, AppLocale.s("dualScreenTitle", "zh"))
        compare(find("dualWaitingText").text, AppLocale.s("dualScreenWaiting", "zh"))
    }

    function test_device_text_in_a_notice_is_plain() {
        open(1920, 1080, false)
        sessionViewModel.dualScreenNotice = "<b>busy</b>"
        compare(find("dualWaitingNotice").textFormat, Text.PlainText)
        compare(find("dualNoticeText").textFormat, Text.PlainText)
    }
}
