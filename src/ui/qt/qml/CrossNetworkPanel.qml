import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The connect card's cross-network part: the coordination service (backend and address), the
// account sign-in by QR code, the account's devices and the connection request. It keeps no
// state of its own but the device the user picked; everything else is the controller's
// cross-network state, which stays at its defaults while no account provider exists.
ColumnLayout {
    id: panel

    // The connect page: its text lookup and its compact measures.
    required property var page

    readonly property bool cloud: sessionViewModel.backendMode === "cloudFunction"
    readonly property bool serviceGiven: sessionViewModel.coordinatorUrl.trim().length > 0
    readonly property bool signedIn: sessionViewModel.accountAuthenticated
    // The devices a connection can be asked of: the account's VavezozOS devices that are online.
    readonly property var targets: Array.prototype.filter.call(sessionViewModel.accountDevices || [],
        device => device.platform === "vavezoz" && device.online === true)
    // The picked device's id. Kept by id, so a refresh of the list keeps the choice while the
    // device is still listed, and drops it when the device went away.
    property string chosenDeviceId: ""
    readonly property int chosenIndex: targets.findIndex(device => device.deviceId === chosenDeviceId)

    spacing: 8

    function t(key) {
        return page.t(key)
    }

    component PickerLook: ComboBox {
        id: picker
        Layout.fillWidth: true
        Layout.preferredHeight: 42
        focusPolicy: Qt.StrongFocus
        contentItem: Text {
            leftPadding: 12
            rightPadding: 30
            text: picker.displayText
            color: Theme.textStrong
            font.pixelSize: 14
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 9
            color: picker.activeFocus ? Theme.fieldFocus : Theme.field
            border.width: 1
            border.color: picker.activeFocus ? Theme.accent : Theme.borderStrong
        }
        Accessible.name: displayText
    }

    component Note: Text {
        Layout.fillWidth: true
        color: Theme.muted
        font.pixelSize: 11
        wrapMode: Text.WordWrap
    }

    Text {
        text: panel.t("crossnetServiceLabel")
        color: Theme.accentLight
        font.pixelSize: 11
        font.bold: true
    }

    PickerLook {
        id: coordinatorModePicker
        objectName: "coordinatorModePicker"
        enabled: sessionViewModel.coordinatorUrlChangeAllowed
        model: [panel.t("backendModeLocal"), panel.t("backendModeCloud")]
        currentIndex: panel.cloud ? 1 : 0
        onActivated: index => {
            sessionViewModel.backendMode = index === 1 ? "cloudFunction" : "localHttp"
            // The picker shows the mode the controller kept, which may refuse the change.
            currentIndex = Qt.binding(() => panel.cloud ? 1 : 0)
            coordinatorUrlField.text = Qt.binding(() => sessionViewModel.coordinatorUrl)
        }
    }

    TextField {
        id: coordinatorUrlField
        objectName: "coordinatorUrlField"
        Layout.fillWidth: true
        Layout.preferredHeight: 42
        enabled: sessionViewModel.coordinatorUrlChangeAllowed
        text: sessionViewModel.coordinatorUrl
        placeholderText: panel.cloud ? "https://" : "http://127.0.0.1:18767"
        placeholderTextColor: "#6e82a8"
        color: Theme.textStrong
        font.pixelSize: 14
        leftPadding: 12
        rightPadding: 12
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        Accessible.role: Accessible.EditableText
        Accessible.name: panel.t("crossnetServiceLabel")
        onEditingFinished: {
            sessionViewModel.coordinatorUrl = text
            // Shows what the controller kept (trimmed, or the old address when it refused).
            text = Qt.binding(() => sessionViewModel.coordinatorUrl)
        }
        background: Rectangle {
            radius: 9
            color: coordinatorUrlField.activeFocus ? Theme.fieldFocus : Theme.field
            border.width: 1
            border.color: coordinatorUrlField.activeFocus ? Theme.accent : Theme.borderStrong
        }
    }

    Note {
        objectName: "crossnetServiceHelp"
        text: panel.t(panel.cloud ? "crossnetCloudHelp" : "crossnetServiceHelp")
    }

    RowLayout {
        objectName: "crossnetLoginRow"
        visible: !panel.signedIn
        Layout.fillWidth: true
        spacing: 10
        ActionButton {
            objectName: "crossnetLoginButton"
            primary: true
            text: panel.t("crossnetLogin")
            enabled: !sessionViewModel.busy && panel.serviceGiven
            onClicked: sessionViewModel.loginKavoroAccount()
        }
        ActionButton {
            objectName: "crossnetLoginCancelButton"
            visible: sessionViewModel.accountQrDataUrl.length > 0
            text: panel.t("crossnetCancel")
            onClicked: sessionViewModel.cancelKavoroLogin()
        }
        Text {
            objectName: "crossnetAccountStatus"
            Layout.fillWidth: true
            text: panel.serviceGiven ? panel.t("crossnetAccountStatus_" + sessionViewModel.accountStatus)
                                     : panel.t("kavoro_credentials_not_configured")
            color: Theme.muted
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
        }
    }

    Image {
        objectName: "crossnetQrImage"
        visible: !panel.signedIn && sessionViewModel.accountQrDataUrl.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: panel.page.measure(132, 132, 168)
        Layout.preferredHeight: panel.page.measure(132, 132, 168)
        source: sessionViewModel.accountQrDataUrl
        cache: false
        fillMode: Image.PreserveAspectFit
        Accessible.role: Accessible.Graphic
        Accessible.name: panel.t("crossnetAccountStatus_waiting_for_scan")
    }

    RowLayout {
        objectName: "crossnetSignedInRow"
        visible: panel.signedIn
        Layout.fillWidth: true
        spacing: 10
        Text {
            objectName: "crossnetSignedIn"
            Layout.fillWidth: true
            text: panel.t("crossnetSignedIn").arg(sessionViewModel.accountDisplayName)
            color: Theme.textStrong
            font.pixelSize: 14
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        ActionButton {
            objectName: "crossnetLogoutButton"
            text: panel.t("crossnetLogout")
            onClicked: sessionViewModel.logoutKavoroAccount()
        }
    }

    PickerLook {
        id: crossnetDevicePicker
        objectName: "crossnetDevicePicker"
        visible: panel.signedIn
        model: panel.targets
        textRole: "name"
        valueRole: "deviceId"
        // A new list moves the box to its first entry by itself; it is put back on the user's
        // choice, which is what it shows and what a request asks for.
        currentIndex: panel.chosenIndex
        onModelChanged: currentIndex = Qt.binding(() => panel.chosenIndex)
        displayText: panel.chosenIndex < 0 ? panel.t("crossnetNoDevice") : panel.targets[panel.chosenIndex].name
        onActivated: index => {
            panel.chosenDeviceId = panel.targets[index].deviceId
            currentIndex = Qt.binding(() => panel.chosenIndex)
        }
    }

    ActionButton {
        objectName: "crossnetRequestButton"
        visible: panel.signedIn
        Layout.fillWidth: true
        primary: true
        text: panel.t("crossnetRequest")
        enabled: !sessionViewModel.busy && panel.chosenIndex >= 0
        onClicked: sessionViewModel.requestCrossNetworkConnection(panel.chosenDeviceId)
    }

    Text {
        objectName: "crossnetConnectionStatus"
        Layout.fillWidth: true
        text: panel.t("crossnetConnectionStatus_" + sessionViewModel.crossNetworkConnectionStatus)
        color: Theme.muted
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }

    ActionButton {
        objectName: "crossnetConnectionCancelButton"
        visible: panel.signedIn && sessionViewModel.crossNetworkConnectionStatus !== "idle"
        Layout.fillWidth: true
        text: panel.t("crossnetCancel")
        onClicked: sessionViewModel.disconnectFromServerAsync()
    }

    Note {
        objectName: "crossnetNoFiles"
        text: panel.t("crossnetNoFiles")
    }
}
