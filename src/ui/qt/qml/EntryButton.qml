import QtQuick
import QtQuick.Controls
import KoWinClient

// A quiet entry into a dialog from the connect panel: accent caption on a light fill that
// darkens when hovered or focused.
Button {
    id: entry

    property color restColor: Theme.panelRaised

    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        text: entry.text
        color: Theme.accentStrong
        font.pixelSize: 13
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 8
        color: entry.activeFocus ? "#edf5ff" : entry.hovered ? "#f3f8ff" : entry.restColor
        border.width: entry.activeFocus ? 2 : 1
        border.color: entry.activeFocus ? Theme.accent : Theme.borderStrong
    }
}
