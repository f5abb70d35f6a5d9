import QtQuick
import KoWinClient

// Stands in for a secondary page until that page is built: its title on the light
// background, so navigation and page creation can be seen and tested.
Item {
    id: placeholder

    required property var shell
    required property string titleKey
    required property string traceMark

    Component.onCompleted: shell.bootTrace.mark(traceMark)

    Text {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 32
        text: AppLocale.s(placeholder.titleKey, AppLocale.language)
        color: Theme.textStrong
        font.pixelSize: 26
        font.bold: true
    }
}
