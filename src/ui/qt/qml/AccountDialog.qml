import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Sign-in with a Kavoro ID through the desktop browser, how far it has come, and the note that
// saved hosts stay on this PC. Reads only "kavoroAccountLogin"; its sign-in button exists only
// while the debug login interface is on.
Dialog {
    id: account
    objectName: "kavoroAccountDialog"

    // Where the focus goes back when the dialog closes.
    property Item entryButton
    property QtObject rootWindowRef

    readonly property var login: kavoroAccountLogin
    readonly property string statusText: t("kavoroAccountStatus_" + login.state)

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(520, (rootWindowRef ? rootWindowRef.width : 520) - 48)
    title: t("kavoroAccountTitle")
    standardButtons: Dialog.NoButton
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: 16
        color: Theme.panel
        border.color: Theme.border
    }

    onOpened: Qt.callLater(() => {
        if (account.login.available)
            actionButton.forceActiveFocus(Qt.PopupFocusReason)
        else
            closeButton.forceActiveFocus(Qt.PopupFocusReason)
    })
    onClosed: {
        if (login.busy)
            login.cancel()
        if (entryButton)
            entryButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    contentItem: ColumnLayout {
        spacing: 14

        Label {
            Layout.fillWidth: true
            text: account.t("kavoroAccountIntro")
            color: Theme.text
            wrapMode: Text.Wrap
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: kavoroSyncInfo.implicitHeight + 24
            radius: 10
            color: Theme.panelRaised
            border.color: Theme.border
            ColumnLayout {
                id: kavoroSyncInfo
                anchors.fill: parent
                anchors.margins: 12
                spacing: 5
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: account.t("kavoroAccountSyncLabel")
                        color: Theme.textStrong
                        font.weight: Font.DemiBold
                    }
                    Label {
                        text: account.t("kavoroAccountSyncUnavailable")
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: account.t("kavoroAccountLocalOnly")
                    color: Theme.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            BusyIndicator {
                objectName: "kavoroAccountBusy"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                visible: account.login.busy
                running: account.login.busy
                Accessible.name: account.statusText
            }
            Label {
                objectName: "kavoroAccountStatus"
                Layout.fillWidth: true
                visible: account.login.state !== "signed_out"
                text: account.statusText
                color: account.login.state === "failed" ? "#9e2b24" : Theme.muted
                wrapMode: Text.Wrap
                Accessible.name: text
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item {
                Layout.fillWidth: true
            }
            // The shared button, filled, in the sign-in button's own colours.
            ActionButton {
                id: actionButton
                objectName: "kavoroAccountActionButton"
                primary: true
                visible: koDebugLoginUiEnabled
                enabled: account.login.signedIn || account.login.busy || account.login.available
                text: account.t(account.login.signedIn ? "kavoroAccountLogout"
                                : account.login.busy ? "kavoroAccountCancel" : "kavoroAccountLogin")
                background: Rectangle {
                    objectName: "kavoroAccountActionBackground"
                    radius: 9
                    color: !actionButton.enabled ? Theme.border
                         : actionButton.activeFocus || actionButton.hovered ? Theme.accent : Theme.accentStrong
                    border.width: actionButton.activeFocus ? 2 : 0
                    border.color: Theme.textStrong
                }
                onClicked: {
                    if (account.login.signedIn)
                        account.login.logout()
                    else if (account.login.busy)
                        account.login.cancel()
                    else
                        account.login.login()
                }
            }
            ActionButton {
                id: closeButton
                objectName: "kavoroAccountCloseButton"
                text: account.t("close")
                onClicked: account.close()
            }
        }
    }
}
