import QtQuick
import QtTest
import KoWinClient

// The help page and the window's focus functions that reach into it after a prompt.
TestCase {
    name: "HelpPage"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function loader() {
        return findChild(shell.contentItem, "helpPageLoader")
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
        shell = createTemporaryObject(mainComponent, null)
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function test_no_page_before_the_first_visit() {
        compare(loader().item, null)
        // The prompt functions find no page and give it no focus.
        shell.activePage = 0
        shell.forceHelpFocus()
        wait(0)
        compare(loader().item, null)
        shell.restoreMainFocus()
        verify(findChild(shell.contentItem, "connectButton").activeFocus)
    }

    function test_sections_and_language() {
        shell.activePage = 4
        tryVerify(() => loader().item !== null)
        const page = loader().item
        for (let i = 1; i <= 5; ++i) {
            const text = findChild(findChild(page, "helpSection_" + i), "helpSectionText")
            compare(text.text, AppLocale.s("helpSection" + i + "Title", "en") + "\n" + AppLocale.s("helpSection" + i + "Body", "en"))
        }
        const button = findChild(page, "helpGuideButton")
        compare(button.text, AppLocale.s("clipboardGuideReview", "en"))
        verify(button.width >= 116)
        AppLocale.language = "zh"
        compare(button.text, AppLocale.s("clipboardGuideReview", "zh"))
        compare(findChild(findChild(page, "helpSection_3"), "helpSectionText").text,
                AppLocale.s("helpSection3Title", "zh") + "\n" + AppLocale.s("helpSection3Body", "zh"))
        // The page is taller than the window: the container scrolls it.
        const scroll = findChild(shell.contentItem, "secondaryPageScroll")
        compare(scroll.contentHeight, page.implicitHeight)
        verify(scroll.contentHeight > scroll.height)
    }

    function test_focus_functions_reach_the_guide_button() {
        shell.activePage = 4
        tryVerify(() => loader().item !== null)
        const button = findChild(loader().item, "helpGuideButton")
        loader().item.focusGuideButton()
        verify(button.activeFocus)
        findChild(shell.contentItem, "nav_navHelp").forceActiveFocus()
        shell.restoreMainFocus()
        verify(button.activeFocus)
        // One event-loop turn later, as after the guide's "learn more".
        findChild(shell.contentItem, "nav_navHelp").forceActiveFocus()
        shell.forceHelpFocus()
        verify(!button.activeFocus)
        tryVerify(() => button.activeFocus)
    }

    function test_guide_button_records_the_request() {
        shell.activePage = 4
        tryVerify(() => loader().item !== null)
        verify(!shell.clipboardGuideRequested)
        // Also during a session: the guide is not only for unconnected use.
        sessionViewModel.authenticated = true
        mouseClick(findChild(loader().item, "helpGuideButton"))
        verify(shell.clipboardGuideRequested)
        tryCompare(findChild(shell.contentItem, "sessionViewLoader"), "status", Loader.Ready)
    }
}
