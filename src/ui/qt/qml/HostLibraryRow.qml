import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// One saved host in the host library dialog: the host button (only "kop" hosts can be taken
// into the connect form), then Edit and Remove. Bound to one model row of "hostLibrary".
Rectangle {
    id: row
    objectName: "hostRow_" + hostId

    required property string hostId
    required property string name
    required property string protocol
    required property string address
    required property int port
    required property bool canConnect
    property var dialog

    height: 88
    radius: 10
    color: Theme.panelRaised
    border.color: Theme.border

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 7

        Button {
            id: hostButton
            objectName: "hostUseButton"
            Layout.fillWidth: true
            Layout.fillHeight: true
            enabled: row.canConnect
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: row.canConnect
                ? row.dialog.t("hostLibraryUse") + " " + row.name + ", " + row.address + ":" + row.port
                : row.name + ". " + row.dialog.t("hostProtocolViewOnly")
            onClicked: row.dialog.selectHost(row.hostId)
            background: Rectangle {
                radius: 8
                color: hostButton.activeFocus ? "#edf5ff" : hostButton.hovered ? Theme.fieldHover : "transparent"
                border.width: hostButton.activeFocus ? 2 : 0
                border.color: Theme.accent
            }
            contentItem: ColumnLayout {
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.name
                    textFormat: Text.PlainText
                    color: Theme.textStrong
                    font.weight: Font.DemiBold
                    // Names and addresses the user typed: any length, cut on purpose.
                    readonly property bool elisionIntended: true
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: row.address + ":" + row.port + " · " + row.dialog.protocolLabel(row.protocol)
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.pixelSize: 12
                    readonly property bool elisionIntended: true
                    elide: Text.ElideMiddle
                }
                Label {
                    objectName: "hostViewOnly"
                    Layout.fillWidth: true
                    visible: !row.canConnect
                    text: row.dialog.t("hostProtocolViewOnly")
                    color: Theme.muted
                    font.pixelSize: 11
                    elide: Text.ElideRight
                }
            }
        }
        ActionButton {
            objectName: "hostEditButton"
            text: row.dialog.t("hostLibraryEdit")
            enabled: row.dialog.hosts.storageWritable
            Accessible.name: text + " " + row.name
            onClicked: row.dialog.beginEdit(row.hostId)
        }
        ActionButton {
            objectName: "hostRemoveButton"
            text: row.dialog.t("hostLibraryRemove")
            enabled: row.dialog.hosts.storageWritable
            Accessible.name: text + " " + row.name
            onClicked: row.dialog.beginDelete(row.hostId, row.name)
        }
    }
}
