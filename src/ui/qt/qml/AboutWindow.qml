import QtQuick
import QtQuick.Controls
import QtQuick.Window
import KoWinClient

// The About window: modal to the main window, fixed size, centred on it.
Window {
    id: about

    width: 420
    height: 220
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    modality: Qt.WindowModal
    flags: Qt.Dialog
    color: Theme.panel
    title: AppLocale.s("aboutTitle", AppLocale.language)

    onVisibleChanged: {
        if (visible && transientParent) {
            x = transientParent.x + (transientParent.width - width) / 2
            y = transientParent.y + (transientParent.height - height) / 2
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 12
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/ui_zavo.png"
            sourceSize: Qt.size(64, 64)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: AppLocale.s("brandShort", AppLocale.language) + "  v" + Qt.application.version
            color: Theme.textStrong
            font.pixelSize: 16
            font.bold: true
        }
        ActionButton {
            anchors.horizontalCenter: parent.horizontalCenter
            primary: true
            text: AppLocale.s("close", AppLocale.language)
            onClicked: about.close()
        }
    }
}
