import QtQuick
import QtQuick.Controls
import QtTest
import KoWinClient

// The connect page: fields bound both ways to the controller, the three ways into a
// connection (none starts a second attempt), the status box and the compact layout.
TestCase {
    name: "ConnectPage"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function find(name) {
        const item = findChild(shell.contentItem, name)
        verify(item, name)
        return item
    }

    function type(text) {
        for (const c of text)
            keyClick(c)
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "zh"
        shell = createTemporaryObject(mainComponent, null)
        waitForRendering(shell.contentItem)
    }

    // With the cross-network interface off, as in this version: no mode tabs, no panel, even
    // for a controller in cross-network mode, and the LAN form stays usable.
    function test_cross_network_interface_hidden_while_switched_off() {
        verify(!koCrossNetworkEnabled)
        verify(!find("crossnetTabRow").visible)
        verify(!find("crossnetPanel").visible)
        verify(find("hostField").visible && find("connectButton").enabled)
        sessionViewModel.crossNetworkMode = true
        verify(!find("crossnetPanel").visible)
        verify(!find("crossnetTabRow").visible)
    }

    function test_fields_follow_the_controller_and_write_back() {
        const host = find("hostField")
        const port = find("portField")
        const code = find("codeField")
        compare(host.text, "127.0.0.1")
        compare(port.text, "8888")
        compare(code.text, "")

        // Typing goes straight to the controller, untrimmed and unchecked.
        host.forceActiveFocus()
        host.selectAll()
        keyClick(Qt.Key_Space)
        type("10.1.2.3")
        compare(sessionViewModel.host, " 10.1.2.3")
        port.forceActiveFocus()
        port.selectAll()
        type("80a")
        compare(sessionViewModel.port, "80a")

        // A value set elsewhere (a chosen saved host, the test harness) shows at once.
        sessionViewModel.host = "192.168.0.9"
        sessionViewModel.port = "9000"
        compare(host.text, "192.168.0.9")
        compare(port.text, "9000")
    }

    function test_code_field_is_masked_and_holds_at_most_eight() {
        const code = find("codeField")
        compare(code.echoMode, TextInput.Password)
        code.forceActiveFocus()
        type("1234567890")
        compare(code.text, "12345678")
        compare(sessionViewModel.pairingCode, "12345678")
        verify(code.displayText !== "12345678")
        // A longer code from elsewhere is cut to the field's limit and written back.
        sessionViewModel.pairingCode = "abcdefghij"
        compare(code.text, "abcdefgh")
        tryCompare(sessionViewModel, "pairingCode", "abcdefgh")
    }

    function test_enter_connects_only_from_the_code_field_and_only_when_idle() {
        find("hostField").forceActiveFocus()
        keyClick(Qt.Key_Return)
        find("portField").forceActiveFocus()
        keyClick(Qt.Key_Enter)
        compare(sessionViewModel.callsNamed("connectToServer").length, 0)

        find("codeField").forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(sessionViewModel.callsNamed("connectToServer").length, 1)

        sessionViewModel.busy = true
        keyClick(Qt.Key_Enter)
        compare(sessionViewModel.callsNamed("connectToServer").length, 1)
    }

    function test_buttons_connect_unless_busy() {
        const connect = find("connectButton")
        const last = find("lastConnectionButton")
        mouseClick(connect)
        mouseClick(last)
        compare(sessionViewModel.callsNamed("connectToServer").length, 2)

        sessionViewModel.busy = true
        compare(connect.enabled, false)
        compare(connect.text, AppLocale.s("connecting", "zh"))
        mouseClick(connect)
        mouseClick(last)
        compare(sessionViewModel.callsNamed("connectToServer").length, 2)
    }

    function test_last_connection_button_tests_the_untrimmed_host() {
        const last = find("lastConnectionButton")
        compare(last.text, AppLocale.s("lastConnection", "zh") + "  ·  127.0.0.1:8888")
        sessionViewModel.host = "   "
        verify(last.visible)
        sessionViewModel.host = ""
        verify(!last.visible)
    }

    function test_status_box_data() {
        return [
            { tag: "ready", sentence: "Ready to connect", failed: false, busy: false,
              box: "#edf4ff", text: "#5e7188", bold: false },
            { tag: "refused input", sentence: "Enter a valid port", failed: false, busy: false,
              box: "#edf4ff", text: "#5e7188", bold: false },
            { tag: "connecting", sentence: "Connecting to 127.0.0.1:8888...", failed: false, busy: true,
              box: "#edf4ff", text: "#2867c0", bold: false },
            { tag: "failed", sentence: "Pairing code rejected", failed: true, busy: false,
              box: "#fff1f0", text: "#9e2b24", bold: true }
        ]
    }

    function test_status_box(data) {
        sessionViewModel.statusText = data.sentence
        sessionViewModel.connectionFailed = data.failed
        sessionViewModel.busy = data.busy
        const box = find("statusBox")
        const label = find("homeConnectionStatusLabel")
        compare(label.text, shell.homeStatusText())
        verify(Qt.colorEqual(box.color, data.box), String(box.color))
        verify(Qt.colorEqual(label.color, data.text), String(label.color))
        compare(label.font.weight === Font.DemiBold, data.bold)
        compare(box.Accessible.name, label.text)
    }

    // A failure text in two lines grows the box instead of being cut.
    function test_status_box_grows_with_its_text() {
        const box = find("statusBox")
        const oneLine = box.height
        sessionViewModel.statusText = "Unable to reach server"
        sessionViewModel.connectionFailed = true
        waitForRendering(shell.contentItem)
        verify(box.height > oneLine, box.height + " > " + oneLine)
    }

    function test_compact_layout_below_740() {
        const field = find("hostField")
        shell.height = 740
        const normalTop = field.mapToItem(shell.contentItem, 0, 0).y
        shell.height = 739
        waitForRendering(shell.contentItem)
        const compactTop = field.mapToItem(shell.contentItem, 0, 0).y
        verify(compactTop < normalTop, compactTop + " < " + normalTop)
    }

    // The language button switches every visible text at once, and back.
    function test_language_switch_changes_texts_live() {
        const toggle = find("languageToggle")
        const connect = find("connectButton")
        const nav = find("nav_navHome")
        compare(toggle.text, "中文")
        compare(connect.text, AppLocale.s("connect", "zh"))
        compare(nav.label, AppLocale.s("navHome", "zh"))
        sessionViewModel.statusText = "Enter a server address"
        compare(find("homeConnectionStatusLabel").text, AppLocale.s("statusEnterHost", "zh"))

        mouseClick(toggle)
        compare(AppLocale.language, "en")
        compare(toggle.text, "EN")
        compare(connect.text, AppLocale.s("connect", "en"))
        verify(connect.text !== AppLocale.s("connect", "zh"))
        compare(nav.label, AppLocale.s("navHome", "en"))
        // In English the check sentences are shown as the controller wrote them.
        compare(find("homeConnectionStatusLabel").text, "Enter a server address")

        mouseClick(toggle)
        compare(AppLocale.language, "zh")
        compare(connect.text, AppLocale.s("connect", "zh"))
    }

    // Tab walks the page's controls; the connect button, like every other, shows its focus.
    function test_keyboard_focus_is_visible() {
        shell.requestActivate()
        tryCompare(shell, "active", true)
        const code = find("codeField")
        code.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Tab)
        const connect = find("connectButton")
        verify(connect.activeFocus)
        verify(find("connectFocusRing").visible)
        compare(connect.background.border.width, 3)
        const image = grabImage(shell.contentItem)
        const ring = find("connectFocusRing").mapToItem(shell.contentItem, 20, 1)
        verify(Qt.colorEqual(image.pixel(ring.x, ring.y), "#dbeafe"), "the ring is drawn")
        keyClick(Qt.Key_Tab)
        const last = find("lastConnectionButton")
        verify(last.activeFocus)
        verify(!find("connectFocusRing").visible)
        compare(last.background.border.width, 2)
    }
}
