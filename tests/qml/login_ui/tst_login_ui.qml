import QtQuick
import QtTest
import KoWinClient

// The account and host library dialogs, reachable only with the debug login interface on (this
// run sets koDebugLoginUiEnabled): their entry buttons, every state, and the real host library
// on the test's settings store.
TestCase {
    name: "LoginUi"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function child(parent, name) {
        const found = findChild(parent, name)
        verify(found, name)
        return found
    }

    function init() {
        verify(koDebugLoginUiEnabled)
        sessionViewModel.reset()
        kavoroAccountLogin.reset()
        AppLocale.language = "en"
        // An empty library for every test.
        for (let i = hostLibrary.count - 1; i >= 0; --i)
            verify(hostLibrary.removeHost(hostLibrary.data(hostLibrary.index(i, 0), 257)))
        hostLibrary.clearError()
        shell = createTemporaryObject(mainComponent, null, { width: 860, height: 620 })
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function openAccount() {
        const entry = child(shell.contentItem, "kavoroAccountEntryButton")
        verify(entry.visible)
        mouseClick(entry)
        const dialog = child(shell, "kavoroAccountDialog")
        tryVerify(() => dialog.opened)
        return dialog
    }

    function test_account_dialog_not_configured() {
        const dialog = openAccount()
        compare(dialog.width, 520)
        compare(child(dialog, "kavoroAccountStatus").text, t("kavoroAccountStatus_not_configured"))
        const action = child(dialog, "kavoroAccountActionButton")
        verify(action.visible)
        verify(!action.enabled)
        verify(Qt.colorEqual(child(dialog, "kavoroAccountActionBackground").color, Theme.border))
        tryVerify(() => child(dialog, "kavoroAccountCloseButton").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        tryVerify(() => child(shell.contentItem, "kavoroAccountEntryButton").activeFocus)
    }

    function test_account_dialog_states_data() {
        return [{ tag: "signed out", state: "signed_out", status: false, busy: false, action: "kavoroAccountLogin" },
                { tag: "waiting", state: "waiting_for_browser", status: true, busy: true, action: "kavoroAccountCancel" },
                { tag: "signed in", state: "signed_in", status: true, busy: false, action: "kavoroAccountLogout" },
                { tag: "failed", state: "failed", status: true, busy: false, action: "kavoroAccountLogin" },
                { tag: "cancelled", state: "cancelled", status: true, busy: false, action: "kavoroAccountLogin" }]
    }

    function test_account_dialog_states(data) {
        kavoroAccountLogin.available = true
        kavoroAccountLogin.state = data.state
        const dialog = openAccount()
        const status = child(dialog, "kavoroAccountStatus")
        compare(status.visible, data.status)
        compare(child(dialog, "kavoroAccountBusy").visible, data.busy)
        const action = child(dialog, "kavoroAccountActionButton")
        compare(action.text, t(data.action))
        verify(action.enabled)
        if (data.state === "failed")
            verify(Qt.colorEqual(status.color, "#9e2b24"))
        tryVerify(() => action.activeFocus)
        if (data.state === "signed_in")
            compare(child(shell.contentItem, "kavoroAccountEntryButton").text, t("kavoroAccountEntrySignedIn"))
        // Closing while a sign-in runs cancels it.
        dialog.close()
        tryVerify(() => !dialog.visible)
        compare(kavoroAccountLogin.state, data.busy ? "cancelled" : data.state)
    }

    function test_hidden_with_cross_network_mode() {
        const entry = child(shell.contentItem, "hostLibraryEntryButton")
        verify(entry.visible)
        sessionViewModel.crossNetworkMode = true
        verify(!entry.visible)
    }

    // The list row of the library's row `index` (delegates live in the list's content item).
    function rowAt(dialog, index) {
        const name = "hostRow_" + hostLibrary.data(hostLibrary.index(index, 0), 257)
        const rows = child(dialog, "hostProfileList").contentItem.children
        for (let i = 0; i < rows.length; ++i) {
            if (rows[i].objectName === name)
                return rows[i]
        }
        return null
    }

    function openLibrary() {
        const entry = child(shell.contentItem, "hostLibraryEntryButton")
        mouseClick(entry)
        const dialog = child(shell, "hostLibraryDialog")
        tryVerify(() => dialog.opened)
        return dialog
    }

    function test_empty_library_offers_add_and_the_entry_counts() {
        const entry = child(shell.contentItem, "hostLibraryEntryButton")
        compare(entry.text, t("hostLibraryEntry").arg(0))
        const dialog = openLibrary()
        verify(dialog.width <= 640 && dialog.height <= 580)
        verify(child(dialog, "hostLibraryEmpty").visible)
        tryVerify(() => child(dialog, "hostAddButton").activeFocus)
        verify(!child(dialog, "hostImportLastButton").enabled)
        verify(hostLibrary.saveHost("", "Office", "kop", "10.0.0.2", "8888"))
        compare(entry.text, t("hostLibraryEntry").arg(1))
        AppLocale.language = "zh"
        compare(entry.text, AppLocale.s("hostLibraryEntry", "zh").arg(1))
    }

    function test_add_edit_and_remove_through_the_editor() {
        const dialog = openLibrary()
        mouseClick(child(dialog, "hostAddButton"))
        compare(dialog.page, 1)
        const name = child(dialog, "hostNameEditor")
        const port = child(dialog, "hostPortEditor")
        compare(port.text, "8888")
        tryVerify(() => name.activeFocus)
        name.text = "Office"
        child(dialog, "hostAddressEditor").text = "office.local"
        // A port out of range keeps the editor with the library's word.
        for (const bad of ["", "0", "65536"]) {
            port.text = bad
            mouseClick(child(dialog, "hostSaveButton"))
            compare(dialog.page, 1)
            compare(child(dialog, "hostLibraryError").text, t("hostError_invalid_port"))
        }
        port.text = "8888"
        mouseClick(child(dialog, "hostSaveButton"))
        compare(dialog.page, 0)
        compare(hostLibrary.count, 1)
        verify(!child(dialog, "hostLibraryError").visible)

        const id = hostLibrary.data(hostLibrary.index(0, 0), 257)
        dialog.beginEdit(id)
        compare(dialog.page, 1)
        compare(name.text, "Office")
        name.text = "Office PC"
        dialog.saveEditor()
        compare(hostLibrary.hostById(id).name, "Office PC")

        dialog.beginDelete(id, "Office PC")
        compare(dialog.page, 2)
        compare(child(dialog, "hostDeleteQuestion").text, t("hostLibraryDeleteQuestion") + "\nOffice PC")
        tryVerify(() => child(dialog, "deleteHostCancelButton").activeFocus)
        mouseClick(child(dialog, "hostConfirmRemoveButton"))
        compare(dialog.page, 0)
        compare(hostLibrary.count, 0)
        // Escape from the editor closes; the next opening starts on the list without error.
        dialog.beginAdd()
        dialog.saveEditor()
        verify(child(dialog, "hostLibraryError").visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        tryVerify(() => child(shell.contentItem, "hostLibraryEntryButton").activeFocus)
        openLibrary()
        compare(dialog.page, 0)
        verify(!child(dialog, "hostLibraryError").visible)
    }

    function test_choosing_a_host_fills_the_connect_form() {
        verify(hostLibrary.saveHost("", "Office", "kop", "10.0.0.2", "8888"))
        verify(hostLibrary.saveHost("", "Mac", "macos", "mac.local", "5900"))
        sessionViewModel.host = " 10.0.0.2 "
        sessionViewModel.port = "8888"
        sessionViewModel.pairingCode = "12345678"
        const dialog = openLibrary()
        tryVerify(() => child(dialog, "hostProfileList").activeFocus)
        const office = rowAt(dialog, 0)
        const mac = rowAt(dialog, 1)
        verify(!child(mac, "hostUseButton").enabled)
        verify(child(mac, "hostViewOnly").visible)
        verify(child(mac, "hostEditButton").enabled)
        verify(!child(office, "hostViewOnly").visible)
        // The same endpoint keeps the typed code.
        mouseClick(child(office, "hostUseButton"))
        tryVerify(() => !dialog.visible)
        compare(sessionViewModel.host, "10.0.0.2")
        compare(sessionViewModel.pairingCode, "12345678")
        tryVerify(() => child(shell.contentItem, "hostField").activeFocus)
        // Another endpoint clears it.
        sessionViewModel.port = "9999"
        openLibrary()
        tryVerify(() => rowAt(dialog, 0) !== null)
        mouseClick(child(rowAt(dialog, 0), "hostUseButton"))
        tryVerify(() => !dialog.visible)
        compare(sessionViewModel.port, "8888")
        compare(sessionViewModel.pairingCode, "")
    }
}
