import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// The pages and overlays against the real controller and the device simulator: the display
// menu switches the device's display, a refused switch raises the banner in the language of
// the moment, the HEVC switch waits for the next connection, and the language is stored.
TestCase {
    name: "LivePages"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    readonly property string code: "13572468"

    function find(name, root) {
        const item = findChild(root === undefined ? shell.contentItem : root, name)
        verify(item, name)
        return item
    }

    // A session with a simulator started with `options`; the window shows the session view.
    function connect(options) {
        const port = koDevice.start(code, options)
        verify(port > 0, koDevice.output())
        if (!shell) {
            shell = createTemporaryObject(mainComponent, null)
            shell.requestActivate()
            tryCompare(shell, "active", true)
        }
        sessionViewModel.host = "127.0.0.1"
        sessionViewModel.port = String(port)
        sessionViewModel.pairingCode = code
        sessionViewModel.connectToServer()
        tryCompare(sessionViewModel, "authenticated", true, 15000)
        tryCompare(sessionViewModel, "videoFrameReady", true, 15000)
        const loader = find("sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)
        return loader.item
    }

    function disconnect() {
        if (sessionViewModel.authenticated) {
            sessionViewModel.disconnectFromServerAsync()
            tryCompare(sessionViewModel, "authenticated", false, 10000)
        }
        tryCompare(sessionViewModel, "disconnecting", false, 10000)
    }

    function openDisplayMenu(view) {
        view.toolbarLocked = true
        view.revealToolbar()
        const button = find("toolbarDisplay", view)
        tryCompare(button, "visible", true, 5000)
        mouseClick(button)
        const menu = find("displayMenu", view)
        tryCompare(menu, "opened", true)
        grabImage(shell.contentItem)
        return menu
    }

    function init() {
        shell = null
        sessionViewModel.preferHevc = false
    }

    function cleanup() {
        disconnect()
        koDevice.stop()
        sessionViewModel.preferHevc = false
    }

    function test_a_row_click_switches_the_display() {
        const view = connect(["--displays", "2"])
        tryCompare(sessionViewModel, "displaySelectionAvailable", true, 5000)
        compare(sessionViewModel.currentDisplayId, 0)
        const menu = openDisplayMenu(view)
        mouseClick(find("displayRow_1", menu.contentItem))
        tryCompare(menu, "visible", false)
        tryCompare(sessionViewModel, "displaySwitching", false, 5000)
        compare(sessionViewModel.currentDisplayId, 1)
        compare(sessionViewModel.currentDisplayName, "Display 2")
        verify(!find("displayNoticeBanner", view).visible)
    }

    function test_a_refused_switch_raises_the_banner_in_the_current_language_data() {
        return [{ tag: "zh", lang: "zh" }, { tag: "en", lang: "en" }]
    }

    function test_a_refused_switch_raises_the_banner_in_the_current_language(data) {
        AppLocale.language = data.lang
        const view = connect(["--displays", "2", "--refuse-display-switch", "busy"])
        tryCompare(sessionViewModel, "displaySelectionAvailable", true, 5000)
        const menu = openDisplayMenu(view)
        mouseClick(find("displayRow_1", menu.contentItem))
        const banner = find("displayNoticeBanner", view)
        tryCompare(banner, "visible", true, 5000)
        compare(find("noticeText", banner).text,
                AppLocale.s("displaySwitchFailed", data.lang).arg(AppLocale.s("displayReasonBusy", data.lang)))
        compare(sessionViewModel.currentDisplayId, 0)
        // The standing banner follows a language switch.
        const other = data.lang === "zh" ? "en" : "zh"
        AppLocale.language = other
        compare(find("noticeText", banner).text,
                AppLocale.s("displaySwitchFailed", other).arg(AppLocale.s("displayReasonBusy", other)))
    }

    // The screen-share text the controller keeps since AUTH_OK follows a language switch.
    function test_language_switch_after_authentication_changes_the_screen_share_text() {
        AppLocale.language = "zh"
        const view = connect([])
        const label = find("screenShareStatusText", view)
        const keys = ["screenShareWaiting", "screenShareStarted"]
        const key = keys.find(k => label.text === AppLocale.s(k, "zh"))
        verify(key !== undefined, label.text)
        AppLocale.language = "en"
        // The device may report "started" in between: either way the text is English now.
        tryVerify(() => keys.some(k => label.text === AppLocale.s(k, "en")), 2000, label.text)
        compare(sessionViewModel.screenShareStatus, label.text)
    }

    function test_hevc_switched_on_mid_session_waits_for_the_next_connection() {
        AppLocale.language = "en"
        connect(["--video", "hevc"])
        tryCompare(sessionViewModel, "negotiatedCodec", "H.264", 5000)
        shell.activePage = 3
        tryVerify(() => find("settingsPageLoader").item !== null)
        const hevc = find("settingSwitch_2", find("settingsPageLoader").item)
        verify(!hevc.checked)
        mouseClick(hevc)
        verify(sessionViewModel.preferHevc)
        wait(300)
        compare(sessionViewModel.negotiatedCodec, "H.264")
        disconnect()
        shell.activePage = 0
        connect(["--video", "hevc"])
        tryCompare(sessionViewModel, "negotiatedCodec", "HEVC", 5000)
    }

    function test_the_language_lands_in_the_settings_file() {
        AppLocale.language = "zh"
        shell = createTemporaryObject(mainComponent, null)
        shell.activePage = 3
        tryVerify(() => find("settingsPageLoader").item !== null)
        const page = find("settingsPageLoader").item
        mouseClick(find("languageEn", page))
        compare(AppLocale.language, "en")
        verify(/\[locale\][^\[]*language=en/.test(koSettingsFile.text()), koSettingsFile.text())
        mouseClick(find("languageZh", page))
        verify(/\[locale\][^\[]*language=zh/.test(koSettingsFile.text()), koSettingsFile.text())
    }
}
