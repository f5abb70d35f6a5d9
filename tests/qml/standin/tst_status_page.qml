import QtQuick
import QtTest
import KoWinClient

// The status page: the ten metric cards in two columns, what they read before and during a
// session, and the device line below them.
TestCase {
    name: "StatusPage"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    TextMetrics {
        id: metrics
    }

    property var shell: null

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function card(index) {
        const item = findChild(shell.contentItem, "statusCard_" + index)
        verify(item, "card " + index)
        return item
    }

    function valueOf(index) {
        return findChild(card(index), "statusValue").text
    }

    function openPage(width) {
        shell = createTemporaryObject(mainComponent, null, { width: width === undefined ? 1080 : width })
        shell.activePage = 2
        tryVerify(() => findChild(shell.contentItem, "statusPageLoader").item !== null)
        return findChild(shell.contentItem, "statusPageLoader").item
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
    }

    // A session view still being built must not outlive its window.
    function cleanup() {
        if (sessionViewModel.authenticated)
            tryCompare(findChild(shell.contentItem, "sessionViewLoader"), "status", Loader.Ready)
    }

    function test_without_a_session_every_card_waits_for_the_connection() {
        // Statistics left over from elsewhere do not show without a session.
        sessionViewModel.fps = 60
        sessionViewModel.rttMs = 4
        sessionViewModel.mediaChannel = "UDP"
        sessionViewModel.setFrameInfo(1920, 1080, 1000)
        const page = openPage()
        compare(findChild(shell.contentItem, "secondaryPageTitle").text, t("navStatus"))
        for (let i = 0; i < 10; ++i)
            compare(valueOf(i), t("waitConnect"), "card " + i)
        compare(findChild(page, "statusDeviceLine").text, t("connectForStatus"))
    }

    function test_authenticated_before_the_frame_information() {
        const page = openPage()
        sessionViewModel.negotiatedCodec = "H.264"
        sessionViewModel.authenticated = true
        compare(valueOf(0), "TCP")
        compare(valueOf(5), "H.264")
        for (const i of [1, 6, 7, 9])
            compare(valueOf(i), t("waitData"), "card " + i)
        compare(valueOf(4), t("waitData"))
        compare(valueOf(8), "—")
        // The cards say what they show to assistive technology.
        compare(card(5).Accessible.name, t("metricCodec") + ": H.264")
        compare(card(1).Accessible.name, t("metricFps") + ": " + t("waitData"))

        sessionViewModel.setFrameInfo(1280, 720, 900)
        sessionViewModel.fps = 30
        compare(valueOf(1), "30 FPS")
        compare(valueOf(9), "1280 × 720")
        compare(findChild(page, "statusDeviceLine").text, "Remote device")
    }

    // The device names itself: markup in its name is shown as characters.
    function test_device_name_is_plain_text() {
        const page = openPage()
        sessionViewModel.authenticated = true
        sessionViewModel.serverName = "<b>Lab</b> %1"
        const line = findChild(page, "statusDeviceLine")
        compare(line.text, "<b>Lab</b> %1")
        metrics.font = line.font
        metrics.text = line.text
        verify(Math.abs(line.contentWidth - metrics.advanceWidth) < 2, line.contentWidth + " vs " + metrics.advanceWidth)
    }

    function test_two_columns_data() {
        return [{ tag: "860", width: 860 }, { tag: "1920", width: 1920 }]
    }

    function test_two_columns(data) {
        const page = openPage(data.width)
        const expected = (page.width - 12) / 2
        for (let i = 0; i < 10; i += 2) {
            const left = card(i)
            const right = card(i + 1)
            compare(left.width, expected)
            compare(right.width, expected)
            compare(left.y, right.y, "row " + i / 2)
            compare(left.x, 0)
            compare(right.x, expected + 12)
            if (i > 0)
                verify(left.y > card(i - 2).y)
        }
    }

    function test_language_switch_translates_labels_and_values() {
        openPage()
        sessionViewModel.authenticated = true
        compare(valueOf(6), AppLocale.s("waitData", "en"))
        AppLocale.language = "zh"
        compare(valueOf(6), AppLocale.s("waitData", "zh"))
        compare(card(6).Accessible.name, AppLocale.s("metricFrame", "zh") + ": " + AppLocale.s("waitData", "zh"))
        compare(findChild(shell.contentItem, "secondaryPageTitle").text, AppLocale.s("navStatus", "zh"))
        compare(findChild(shell.contentItem, "secondaryPageScroll").Accessible.name,
                AppLocale.s("navStatus", "zh") + AppLocale.s("pageContent", "zh"))
    }
}
