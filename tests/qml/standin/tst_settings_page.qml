import QtQuick
import QtTest
import KoWinClient

// The settings page: each control shows its native property and writes the user's change
// back, the language segment, the keyboard order and the About entry.
TestCase {
    name: "SettingsPage"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    SignalSpy {
        id: languageSpy
        target: AppLocale
        signalName: "languageChanged"
    }

    property var shell: null
    property var page: null

    function find(name) {
        const item = findChild(page, name)
        verify(item, name)
        return item
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "zh"
        shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        shell.activePage = 3
        tryVerify(() => findChild(shell.contentItem, "settingsPageLoader").item !== null)
        page = findChild(shell.contentItem, "settingsPageLoader").item
        languageSpy.clear()
    }

    function test_first_run() {
        verify(find("languageZh").checked)
        verify(!find("languageEn").checked)
        verify(find("settingSwitch_1").checked)
        verify(!find("settingSwitch_2").checked)
        verify(!find("settingSwitch_3").checked)
        compare(find("dualScreenHint").text, AppLocale.s("settingDualScreenHint", "zh"))
        compare(findChild(shell.contentItem, "secondaryPageTitle").text, AppLocale.s("navSettings", "zh"))
    }

    function test_switch_writes_and_follows_data() {
        return [
            { tag: "clipboard", row: 1, property: "clipboardSync" },
            { tag: "hevc", row: 2, property: "preferHevc" },
            { tag: "dual screen", row: 3, property: "dualScreenEnabled" }
        ]
    }

    function test_switch_writes_and_follows(data) {
        const control = find("settingSwitch_" + data.row)
        const before = sessionViewModel[data.property]
        mouseClick(control)
        compare(sessionViewModel[data.property], !before)
        compare(control.checked, !before)
        // After the user's toggle the switch still shows the native value when it changes
        // elsewhere (the toolbar's clipboard button, say).
        sessionViewModel[data.property] = before
        compare(control.checked, before)
        sessionViewModel[data.property] = !before
        compare(control.checked, !before)
        // The track is drawn in the checked colour.
        verify(Qt.colorEqual(findChild(control, "switchTrack").color, control.checked ? Theme.accentStrong : "#c6cfdb"))
    }

    function test_dual_screen_hint_follows_the_setting() {
        mouseClick(find("settingSwitch_3"))
        compare(find("dualScreenHint").text, AppLocale.s("settingDualScreenHintOn", "zh"))
        sessionViewModel.dualScreenEnabled = false
        compare(find("dualScreenHint").text, AppLocale.s("settingDualScreenHint", "zh"))
    }

    function test_language_buttons() {
        const zh = find("languageZh")
        const en = find("languageEn")
        // The checked language does nothing.
        mouseClick(zh)
        compare(languageSpy.count, 0)
        verify(zh.checked)
        mouseClick(en)
        compare(AppLocale.language, "en")
        verify(en.checked && !zh.checked)
        compare(findChild(shell.contentItem, "secondaryPageTitle").text, AppLocale.s("navSettings", "en"))
        compare(find("aboutButton").text, AppLocale.s("aboutTitle", "en"))
        // A change from elsewhere moves the check back.
        AppLocale.language = "zh"
        verify(zh.checked && !en.checked)
        compare(find("languageEn").text, "English")
        compare(find("languageZh").text, "中文")
    }

    function test_tab_order_and_focus_frames() {
        const order = ["languageZh", "languageEn", "settingSwitch_1", "settingSwitch_2", "settingSwitch_3", "aboutButton"]
        find(order[0]).forceActiveFocus(Qt.TabFocusReason)
        for (let i = 1; i < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            verify(find(order[i]).activeFocus, order[i] + " after " + order[i - 1])
        }
        compare(find("aboutButton").background.border.width, 2)
        find("settingSwitch_2").forceActiveFocus(Qt.TabFocusReason)
        compare(findChild(find("settingSwitch_2"), "switchTrack").border.width, 3)
        // Space toggles the focused switch like a click.
        keyClick(Qt.Key_Space)
        verify(sessionViewModel.preferHevc)
    }

    function test_about_button_opens_the_about_window() {
        const about = find("aboutButton")
        compare(about.Accessible.name, AppLocale.s("aboutTitle", "zh") + ". " + AppLocale.s("aboutSummary", "zh"))
        mouseClick(about)
        verify(shell.aboutWindowInstance)
        verify(shell.aboutWindowInstance.visible)
        shell.aboutWindowInstance.close()
    }
}
