import QtQuick
import QtTest
import KoWinClient

// The notices over the picture: banner countdowns, the copy hint's cycle, the transfer-start
// notice, the manual-paste hint, and clicks that pass through to the picture.
TestCase {
    name: "Notices"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    property var view: null

    function find(name) {
        const item = findChild(view, name)
        verify(item, name)
        return item
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
        shell = createTemporaryObject(mainComponent, null, { width: 960 + 204, height: 620 })
        sessionViewModel.authenticated = true
        const loader = findChild(shell.contentItem, "sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)
        view = loader.item
        sessionViewModel.currentImage = koTestPictures.picture(480, 270)
        sessionViewModel.videoFrameReady = true
        sessionViewModel.clearCalls()
    }

    function cleanup() {
        view = null
    }

    function test_banners_data() {
        return [
            { tag: "display", banner: "displayNoticeBanner", timer: "displayNoticeTimer", property: "displayNotice",
              interval: 6000, bottom: 72, dismiss: "dismissDisplayNotice" },
            { tag: "dual screen", banner: "dualScreenNoticeBanner", timer: "dualScreenNoticeTimer", property: "dualScreenNotice",
              interval: 8000, bottom: 116, dismiss: "dismissDualScreenNotice" }
        ]
    }

    // A text that changes on a standing banner keeps the first countdown: the banner goes
    // one interval after it first appeared.
    function test_banners(data) {
        const banner = find(data.banner)
        const timer = find(data.timer)
        compare(timer.interval, data.interval)
        verify(!banner.visible)
        timer.interval = 1000
        sessionViewModel[data.property] = "first <b>reason</b>"
        verify(banner.visible)
        compare(banner.mapToItem(view, 0, banner.height).y, view.height - data.bottom)
        compare(findChild(banner, "noticeText").text, "first <b>reason</b>")
        compare(findChild(banner, "noticeText").textFormat, Text.PlainText)
        const shownAt = Date.now()
        wait(700)
        sessionViewModel[data.property] = "second"
        // A restarted countdown would keep it up until about 1700 ms.
        tryCompare(banner, "visible", false, 1500 - (Date.now() - shownAt))
        compare(sessionViewModel.callsNamed(data.dismiss).length, 1)
        verify(Date.now() - shownAt >= 1000)

        // Cleared elsewhere: the next banner gets a fresh countdown.
        sessionViewModel[data.property] = "third"
        wait(500)
        sessionViewModel[data.property] = ""
        verify(!timer.running)
        sessionViewModel[data.property] = "fourth"
        verify(timer.running)
    }

    function test_dual_banner_hides_while_the_second_window_is_used() {
        sessionViewModel.dualScreenNotice = "lost"
        verify(find("dualScreenNoticeBanner").visible)
        sessionViewModel.setDualScreenActive(true)
        verify(!find("dualScreenNoticeBanner").visible)
        verify(!find("dualScreenNoticeTimer").running)
    }

    function test_copy_hint_comes_back_with_every_copy() {
        const hint = find("pasteHint")
        const timer = find("pasteHintTimer")
        compare(timer.interval, 5000)
        timer.interval = 150
        sessionViewModel.copyFiles(3)
        verify(hint.visible)
        compare(findChild(hint, "noticeText").text, AppLocale.s("pasteHintCopied", "en").arg(3))
        // Under the collapsed handle.
        const handle = find("sessionToolbarHandle")
        compare(hint.y, handle.y + handle.height + 6)
        tryCompare(hint, "visible", false)
        verify(view.pasteHintDismissed)
        // The same three files copied again: the count did not change, the hint returns.
        sessionViewModel.copyFiles(3)
        verify(hint.visible)
        verify(timer.running)
        // The pending items dropped: hidden.
        sessionViewModel.copyFiles(0)
        verify(!hint.visible)
    }

    function test_transfer_start_notice() {
        const notice = find("pasteTransferNotice")
        const timer = find("pasteTransferNoticeTimer")
        compare(timer.interval, 2000)
        sessionViewModel.copyFiles(2)
        verify(find("pasteHint").visible)
        // Ctrl+V: the copy hint goes at once and the start notice shows.
        sessionViewModel.pendingPasteItemCount = 0
        sessionViewModel.filePastePhase = 1
        verify(!find("pasteHint").visible)
        verify(notice.visible)
        // A transfer shorter than the notice ends it.
        sessionViewModel.filePastePhase = 0
        verify(!notice.visible)
        verify(!timer.running)
        timer.interval = 100
        sessionViewModel.filePastePhase = 1
        verify(notice.visible)
        tryCompare(notice, "visible", false)
        compare(sessionViewModel.filePastePhase, 1)
    }

    function test_manual_paste_hint_and_its_close_button() {
        const hint = find("manualPasteHint")
        verify(!hint.visible)
        sessionViewModel.filePastePhase = 3
        sessionViewModel.filePasteMessage = "clipboardTooLarge"
        verify(!hint.visible)
        sessionViewModel.filePasteMessage = "filePasteManualHint"
        verify(hint.visible)
        const close = find("manualPasteHintClose")
        compare(close.text, AppLocale.s("filePasteManualHintClose", "en"))
        mouseClick(close)
        compare(sessionViewModel.callsNamed("dismissManualPasteHint").length, 1)
        compare(sessionViewModel.callsNamed("sendMouseButton").length, 0)
    }

    function test_clicks_on_notices_reach_the_picture_data() {
        return [
            { tag: "display banner", item: "displayNoticeBanner", set: { displayNotice: "failed" } },
            { tag: "dual banner", item: "dualScreenNoticeBanner", set: { dualScreenNotice: "failed" } },
            { tag: "copy hint", item: "pasteHint", set: { pendingPasteItemCount: 2 } },
            { tag: "manual hint text", item: "manualPasteHint", set: { filePastePhase: 3, filePasteMessage: "filePasteManualHint" }, left: true }
        ]
    }

    function test_clicks_on_notices_reach_the_picture(data) {
        for (const key in data.set)
            sessionViewModel[key] = data.set[key]
        if (data.set.pendingPasteItemCount)
            sessionViewModel.copyFiles(data.set.pendingPasteItemCount)
        const item = find(data.item)
        verify(item.visible)
        // The bars under the handle lie over the picture only when it reaches the top:
        // give the picture the whole view.
        sessionViewModel.currentImage = koTestPictures.picture(960, 620)
        const x = data.left ? 20 : item.width / 2
        mouseClick(item, x, item.height / 2)
        const presses = sessionViewModel.callsNamed("sendMouseButton")
        compare(presses.length, 2, data.item)
    }
}
