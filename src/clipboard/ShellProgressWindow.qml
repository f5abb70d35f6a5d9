import QtQuick
import QtQuick.Controls.Basic

// The receive's progress window; its owner sets every property and listens to cancelPressed.
Rectangle {
    id: root
    objectName: "shellProgressRoot"
    property string line: ""
    property string cancelText: ""
    property real progress: 0      // 0..1; below 0 while the total is not known
    property bool cancelled: false
    signal cancelPressed()

    implicitWidth: 440
    implicitHeight: 150
    color: "#f4f5f7"

    Column {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 14

        Text {
            objectName: "shellProgressLine"
            width: parent.width
            text: root.line
            elide: Text.ElideRight
            font.pixelSize: 14
            color: "#1f2329"
        }
        ProgressBar {
            objectName: "shellProgressBar"
            width: parent.width
            from: 0
            to: 1
            value: Math.max(0, Math.min(1, root.progress))
            indeterminate: root.progress < 0
        }
        Button {
            objectName: "shellProgressCancel"
            anchors.right: parent.right
            text: root.cancelText
            enabled: !root.cancelled
            onClicked: root.cancelPressed()
        }
    }
}
