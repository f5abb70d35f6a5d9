import QtQuick
import QtQuick.Controls
import QtTest
import KoWinClient

// The display menu under the toolbar's display button: the remote display list, its switch
// request, and the dual-screen placement face.
TestCase {
    name: "DisplayMenu"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    property var view: null
    property var menu: null

    function find(name, root) {
        const item = findChild(root === undefined ? view : root, name)
        verify(item, name)
        return item
    }

    readonly property var twoDisplays: [
        { id: 0, name: "Built-in", width: 2560, height: 1600, primary: true },
        { id: 2, name: "", width: 1920, height: 1080, primary: false }
    ]
    readonly property var threeMonitors: [
        { id: "HDMI-1", index: 1, primary: true, model: "View 27", manufacturer: "", width: 2560, height: 1440 },
        { id: "DP-2", index: 2, primary: false, model: "", manufacturer: "Acme", width: 1920, height: 1080 },
        { id: "DP-3", index: 3, primary: false, model: "", manufacturer: "", width: 1280, height: 1024 }
    ]

    function startSession(displays) {
        sessionViewModel.displays = sessionViewModel.maps(displays)
        sessionViewModel.currentDisplayId = 0
        sessionViewModel.currentDisplayName = "Built-in"
        sessionViewModel.displaySelectionAvailable = displays.length >= 2
        shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
        sessionViewModel.authenticated = true
        const loader = findChild(shell.contentItem, "sessionViewLoader")
        tryCompare(loader, "status", Loader.Ready)
        view = loader.item
        sessionViewModel.currentImage = koTestPictures.picture(480, 270)
        sessionViewModel.videoFrameReady = true
        menu = find("displayMenu")
        view.toolbarLocked = true
        view.revealToolbar()
        sessionViewModel.clearCalls()
    }

    function openMenu() {
        mouseClick(find("toolbarDisplay"))
        tryCompare(menu, "opened", true)
        // Drawing once lays the rows out.
        grabImage(shell.contentItem)
    }

    function row(id) {
        return find("displayRow_" + id, menu.contentItem)
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
    }

    function cleanup() {
        view = null
        menu = null
    }

    function test_hidden_with_one_display() {
        startSession([twoDisplays[0]])
        verify(!find("toolbarDisplay").visible)
    }

    function test_rows_current_and_unnamed() {
        startSession(twoDisplays)
        openMenu()
        compare(menu.width, 520)
        compare(find("displayMenuHeader", menu.contentItem).text, AppLocale.s("displayCurrent", "en").arg("Built-in"))
        compare(find("displayRowName", row(0)).text, "Built-in")
        compare(find("displayRowName", row(2)).text, AppLocale.s("displayUnnamed", "en").arg(2))
        compare(find("displayRowSize", row(2)).text, "1920×1080")
        verify(Qt.colorEqual(row(0).color, "#24414b"))
        verify(Qt.colorEqual(row(2).color, "transparent"))
        verify(find("displayRowCheck", row(0)).visible)
        verify(!find("displayRowCheck", row(2)).visible)
        // The menu sits centred under the button, 8 px below it.
        const button = find("toolbarDisplay")
        const at = menu.background.mapToItem(button, 0, 0)
        compare(at.y, button.height + 8)
        verify(Math.abs(at.x + menu.width / 2 - button.width / 2) <= 1)
    }

    function test_click_closes_then_asks_to_switch() {
        startSession(twoDisplays)
        openMenu()
        let callsWhenClosed = -1
        const watch = () => { if (!view.displayMenuOpen) callsWhenClosed = sessionViewModel.callsNamed("selectDisplay").length }
        view.displayMenuOpenChanged.connect(watch)
        mouseClick(row(2))
        view.displayMenuOpenChanged.disconnect(watch)
        compare(callsWhenClosed, 0, "the menu closes before the switch is asked for")
        tryCompare(menu, "visible", false)
        compare(sessionViewModel.callsNamed("selectDisplay").map(c => c.args), [[2]])
    }

    function test_inert_while_switching() {
        startSession(twoDisplays)
        openMenu()
        sessionViewModel.displaySwitching = true
        mouseClick(row(2))
        compare(sessionViewModel.callsNamed("selectDisplay").length, 0)
        verify(menu.visible)
        verify(!find("toolbarDisplay").enabled)
    }

    function test_closing_by_button_escape_and_outside_press() {
        startSession(twoDisplays)
        openMenu()
        // The button toggles: its own press does not close and reopen the menu.
        mouseClick(find("toolbarDisplay"))
        tryCompare(menu, "visible", false)
        verify(!view.displayMenuOpen)
        openMenu()
        keyClick(Qt.Key_Escape)
        tryCompare(menu, "visible", false)
        verify(!view.displayMenuOpen)
        openMenu()
        mouseClick(view, view.width / 2, view.height - 40)
        tryCompare(menu, "visible", false)
        verify(!view.displayMenuOpen)
        openMenu()
        // The toolbar hiding takes the menu with it.
        view.toolbarLocked = false
        view.collapseToolbar()
        tryCompare(menu, "visible", false)
    }

    function test_list_changes_under_the_open_menu() {
        startSession(twoDisplays)
        openMenu()
        sessionViewModel.displays = sessionViewModel.maps([twoDisplays[0], twoDisplays[1],
            { id: 5, name: "<b>Side</b>", width: 800, height: 600, primary: false }])
        compare(find("displayRowName", row(5)).text, "<b>Side</b>")
        compare(find("displayRowName", row(5)).textFormat, Text.PlainText)
        sessionViewModel.currentDisplayId = 5
        verify(Qt.colorEqual(row(5).color, "#24414b"))
        sessionViewModel.displays = sessionViewModel.maps([])
        verify(!findChild(menu.contentItem, "displayRow_0"))
        verify(menu.visible)
    }

    function test_dual_page_follows_the_mode_live() {
        startSession(twoDisplays)
        openMenu()
        const pages = menu.contentItem
        compare(pages.objectName, "displayMenuPages")
        compare(pages.currentIndex, 0)
        sessionViewModel.setDualScreenActive(true)
        compare(pages.currentIndex, 1)
        verify(menu.visible)
        compare(find("toolbarDisplay").text, AppLocale.s("toolbarScreenLayout", "en"))
        sessionViewModel.setDualScreenActive(false)
        compare(pages.currentIndex, 0)
    }

    function test_placement_combos() {
        sessionViewModel.localDisplays = sessionViewModel.maps(threeMonitors)
        sessionViewModel.dualPrimaryLocalDisplayId = "HDMI-1"
        sessionViewModel.dualSecondaryLocalDisplayId = "VGA-9"
        startSession(twoDisplays)
        sessionViewModel.setDualScreenActive(true)
        openMenu()
        const primary = find("primaryPlacementCombo", menu.contentItem)
        const secondary = find("secondaryPlacementCombo", menu.contentItem)
        compare(primary.currentIndex, 0)
        compare(primary.displayText, shell.localDisplayLabel(sessionViewModel.localDisplays[0]))
        // A mapped monitor that is not present selects nothing.
        compare(secondary.currentIndex, -1)
        compare(secondary.displayText, "")
        compare(primary.Accessible.name, AppLocale.s("dualPrimaryPlacement", "en"))

        // Choosing by the pointer in the drop-down list.
        mouseClick(primary)
        tryCompare(primary.popup, "opened", true)
        const entry = primary.popup.contentItem.itemAtIndex(1)
        verify(entry)
        compare(entry.contentItem.text, shell.localDisplayLabel(sessionViewModel.localDisplays[1]))
        mouseClick(entry)
        compare(sessionViewModel.callsNamed("setDualPrimaryLocalDisplay").map(c => c.args), [["DP-2"]])
        verify(menu.visible, "choosing keeps the menu open")
        // The selection shows the controller's mapping, not the pick, until the mapping moves.
        compare(primary.currentIndex, 0)
        sessionViewModel.dualPrimaryLocalDisplayId = "DP-2"
        sessionViewModel.dualSecondaryLocalDisplayId = "HDMI-1"
        compare(primary.currentIndex, 1)
        compare(secondary.currentIndex, 0)

        // By the keyboard.
        secondary.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(sessionViewModel.callsNamed("setDualSecondaryLocalDisplay").map(c => c.args), [["DP-2"]])
        compare(secondary.currentIndex, 0)
    }
}
