import QtQuick
import QtQuick.Controls
import QtTest
import KoWinClient

// The connect page's mode tabs and cross-network panel with the cross-network interface on
// (this run sets koCrossNetworkEnabled). The stand-in controller reads a real account provider
// on the fake coordination service (koAccount), so every state the panel shows is one the
// provider reached over loopback HTTP. Each state is kept as a picture in both languages.
TestCase {
    name: "CrossNetworkPanel"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function child(name) {
        const found = findChild(shell.contentItem, name)
        verify(found, name)
        return found
    }

    function init() {
        verify(koCrossNetworkEnabled)
        sessionViewModel.reset()
        koAccount.reset()
        sessionViewModel.attachAccount(koAccount)
        AppLocale.language = "en"
        shell = createTemporaryObject(mainComponent, null, { width: 1100, height: 940 })
        shell.requestActivate()
        tryCompare(shell, "active", true)
    }

    function shoot(name) {
        waitForRendering(shell.contentItem)
        const image = grabImage(shell.contentItem)
        image.save(koTestArtefactDir + "/crossnet-" + name + "-" + AppLocale.language + ".png")
        return image
    }

    function openPanel() {
        mouseClick(child("crossnetAccountTab"))
        verify(sessionViewModel.crossNetworkMode)
        const panel = child("crossnetPanel")
        tryVerify(() => panel.visible)
        return panel
    }

    // Types the fake service's address wrapped in blanks and finishes with Return.
    function enterService() {
        const field = child("coordinatorUrlField")
        field.forceActiveFocus()
        field.text = "  " + koAccount.endpoint + "  "
        keyClick(Qt.Key_Return)
        compare(sessionViewModel.coordinatorUrl, koAccount.endpoint)
        compare(field.text, koAccount.endpoint)
    }

    // Opens `picker` and clicks its entry `index`, as a user chooses; `shot` names a picture
    // of the open list.
    function choose(picker, index, shot) {
        mouseClick(picker)
        tryVerify(() => picker.popup.opened)
        if (shot)
            shoot(shot)
        const entry = picker.popup.contentItem.itemAtIndex(index)
        verify(entry)
        mouseClick(entry)
        tryVerify(() => !picker.popup.visible)
    }

    function test_tabs_switch_between_the_lan_form_and_the_panel() {
        const lan = child("crossnetLanTab")
        const account = child("crossnetAccountTab")
        verify(child("crossnetTabRow").visible)
        verify(lan.checked && !account.checked)
        verify(Qt.colorEqual(lan.background.color, Theme.accentStrong))
        verify(Qt.colorEqual(account.background.color, Theme.panelRaised))
        verify(Qt.colorEqual(lan.contentItem.color, "#ffffff"))
        verify(!child("crossnetPanel").visible)

        openPanel()
        verify(account.checked && !lan.checked)
        verify(Qt.colorEqual(account.background.color, Theme.accentStrong))
        verify(Qt.colorEqual(lan.contentItem.color, Theme.text))
        for (const name of ["hostField", "portField", "codeField", "connectButton", "statusBox", "lastConnectionButton"])
            verify(!child(name).visible, name)
        // Clicking the checked tab again keeps its mode.
        mouseClick(account)
        verify(sessionViewModel.crossNetworkMode)
        verify(account.checked)

        // Apart from the last click, so the two do not make a double click.
        wait(Qt.styleHints.mouseDoubleClickInterval + 50)
        mouseClick(lan)
        verify(!sessionViewModel.crossNetworkMode)
        verify(lan.checked && !account.checked)
        verify(!child("crossnetPanel").visible)
        verify(child("hostField").visible && child("connectButton").visible)
    }

    function test_panel_states_data() {
        return [{ tag: "en", language: "en" }, { tag: "zh", language: "zh" }]
    }

    // From no service to a cancelled request, every step through the real provider.
    function test_panel_states(data) {
        AppLocale.language = data.language
        openPanel()
        const status = child("crossnetAccountStatus")
        const login = child("crossnetLoginButton")
        const qrCancel = child("crossnetLoginCancelButton")
        const qr = child("crossnetQrImage")
        const picker = child("crossnetDevicePicker")
        const request = child("crossnetRequestButton")
        const connection = child("crossnetConnectionStatus")
        const requestCancel = child("crossnetConnectionCancelButton")
        compare(child("crossnetNoFiles").text, t("crossnetNoFiles"))

        // No service address: the provider cannot sign in.
        compare(status.text, t("kavoro_credentials_not_configured"))
        verify(!login.enabled)
        verify(!qrCancel.visible && !qr.visible && !picker.visible && !requestCancel.visible)
        compare(connection.text, t("crossnetConnectionStatus_idle"))
        shoot("not-configured")

        enterService()
        compare(status.text, t("crossnetAccountStatus_signed_out"))
        verify(login.enabled)
        shoot("signed-out")

        // The QR code the service created, shown at the normal size.
        mouseClick(login)
        tryCompare(sessionViewModel, "accountStatus", "waiting_for_scan", 5000)
        compare(status.text, t("crossnetAccountStatus_waiting_for_scan"))
        compare(koAccount.callCount("create_qr"), 1)
        verify(qr.visible && qrCancel.visible)
        tryCompare(qr, "status", Image.Ready)
        compare(qr.width, 168)
        compare(qr.height, 168)
        const picture = shoot("waiting-for-scan")
        // Inside the top-left finder square of the code: dark, so the picture was drawn.
        const corner = qr.mapToItem(shell.contentItem, 168 * 7.5 / 37, 168 * 7.5 / 37)
        verify(Qt.colorEqual(picture.pixel(corner.x, corner.y), "#000000"), "finder square drawn")
        // The compact measures: the smaller code, the page scrolls to it.
        shell.height = 720
        tryCompare(qr, "width", 132)
        shoot("waiting-for-scan-compact")
        shell.height = 940

        // The scan is approved: the PC registers and the account's devices arrive. Only the
        // online VavezozOS device can be asked.
        koAccount.scanApproved = true
        tryCompare(sessionViewModel, "accountAuthenticated", true, 8000)
        tryVerify(() => picker.count === 1, 5000)
        verify(!child("crossnetLoginRow").visible && !qr.visible)
        compare(child("crossnetSignedIn").text, t("crossnetSignedIn").arg("Ada Lovelace"))
        compare(picker.displayText, t("crossnetNoDevice"))
        compare(picker.currentIndex, -1)
        verify(!request.enabled)
        verify(!requestCancel.visible)
        shoot("signed-in")

        choose(picker, 0, "device-list")
        compare(picker.displayText, "Living-room tablet")
        verify(request.enabled)
        shoot("device-chosen")

        mouseClick(request)
        compare(sessionViewModel.callsNamed("requestCrossNetworkConnection")[0].args, ["tab-1"])
        tryCompare(sessionViewModel, "crossNetworkConnectionStatus", "waiting_for_target_approval", 5000)
        compare(koAccount.lastTarget(), "tab-1")
        tryCompare(sessionViewModel, "crossNetworkConnectionStatus", "waiting_for_target_approval", 5000)
        compare(connection.text, t("crossnetConnectionStatus_waiting_for_target_approval"))
        verify(requestCancel.visible)
        shoot("waiting-for-approval")

        // A refresh of the same list keeps the choice.
        const lists = koAccount.callCount("list_devices")
        koAccount.provider.refreshDevices()
        tryVerify(() => koAccount.callCount("list_devices") > lists, 5000)
        wait(50)
        compare(picker.displayText, "Living-room tablet")

        mouseClick(requestCancel)
        compare(sessionViewModel.callsNamed("disconnectFromServerAsync").length, 1)
        compare(sessionViewModel.crossNetworkConnectionStatus, "cancelled")
        compare(connection.text, t("crossnetConnectionStatus_cancelled"))
        shoot("request-cancelled")

        // The chosen device goes offline: nothing is chosen and nothing can be asked.
        koAccount.devices = [{ deviceId: "tab-1", name: "Living-room tablet", platform: "vavezoz", online: false }]
        koAccount.provider.refreshDevices()
        tryVerify(() => picker.count === 0, 5000)
        compare(picker.displayText, t("crossnetNoDevice"))
        verify(!request.enabled)

        mouseClick(child("crossnetLogoutButton"))
        compare(sessionViewModel.accountStatus, "signed_out")
        verify(child("crossnetLoginRow").visible && !picker.visible)
        compare(status.text, t("crossnetAccountStatus_signed_out"))
    }

    function test_sign_in_cancelled_and_refused_data() {
        return [{ tag: "en", language: "en" }, { tag: "zh", language: "zh" }]
    }

    function test_sign_in_cancelled_and_refused(data) {
        AppLocale.language = data.language
        openPanel()
        enterService()
        const status = child("crossnetAccountStatus")
        const qr = child("crossnetQrImage")
        mouseClick(child("crossnetLoginButton"))
        tryCompare(sessionViewModel, "accountStatus", "waiting_for_scan", 5000)
        mouseClick(child("crossnetLoginCancelButton"))
        compare(sessionViewModel.accountStatus, "login_cancelled")
        verify(!qr.visible && !child("crossnetLoginCancelButton").visible)
        compare(status.text, t("crossnetAccountStatus_login_cancelled"))
        tryVerify(() => koAccount.callCount("cancel_qr") === 1, 5000)
        shoot("login-cancelled")

        koAccount.createQr = false
        mouseClick(child("crossnetLoginButton"))
        tryCompare(sessionViewModel, "accountStatus", "login_unavailable", 5000)
        compare(status.text, t("crossnetAccountStatus_login_unavailable"))
        verify(!qr.visible)
        shoot("login-unavailable")
    }

    function test_backend_picker_and_address() {
        openPanel()
        enterService()
        const picker = child("coordinatorModePicker")
        const field = child("coordinatorUrlField")
        const help = child("crossnetServiceHelp")
        compare(picker.displayText, t("backendModeLocal"))
        compare(field.placeholderText, "http://127.0.0.1:18767")
        compare(help.text, t("crossnetServiceHelp"))

        // Each mode keeps its own address; the field shows the one the controller holds.
        choose(picker, 1)
        compare(sessionViewModel.backendMode, "cloudFunction")
        compare(field.text, "")
        compare(field.placeholderText, "https://")
        compare(help.text, t("crossnetCloudHelp"))
        compare(child("crossnetAccountStatus").text, t("kavoro_credentials_not_configured"))
        verify(!child("crossnetLoginButton").enabled)
        choose(picker, 0)
        compare(sessionViewModel.backendMode, "localHttp")
        compare(field.text, koAccount.endpoint)

        // Neither can change while a connection is busy; nor can a sign-in start.
        sessionViewModel.busy = true
        verify(!picker.enabled && !field.enabled)
        verify(!child("crossnetLoginButton").enabled)
    }

    // The provider's state is its own: the documents cannot write it.
    function test_provider_properties_refuse_writes_from_qml() {
        const provider = koAccount.provider
        const writes = { status: "signed_in", accountDisplayName: "Mallory", qrUrl: "https://evil.test/",
                         coordinatorUrlChangeAllowed: false, authenticated: true, connectionStatus: "connected",
                         connectionId: "C-planted", qrImage: null,
                         devices: [{ deviceId: "planted", name: "Planted", platform: "vavezoz", online: true }] }
        for (const name in writes) {
            const before = provider[name]
            let refused = false
            try {
                provider[name] = writes[name]
            } catch (e) {
                refused = e instanceof TypeError
            }
            verify(refused, name)
            if (name !== "qrImage")
                compare(provider[name], before, name)
        }
    }
}
