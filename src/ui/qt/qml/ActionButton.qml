import QtQuick
import QtQuick.Controls
import KoWinClient

// The button of the light pages and dialogs: normal, filled primary, or quiet (no fill or
// frame at rest).
Button {
    id: actionButton

    property bool primary: false
    property bool quiet: false

    implicitWidth: Math.max(primary ? 138 : 0, implicitContentWidth + 28)
    implicitHeight: 42
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        text: actionButton.text
        font.pixelSize: 13
        font.weight: actionButton.primary ? Font.DemiBold : Font.Normal
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !actionButton.enabled ? Theme.muted
             : actionButton.primary ? "#ffffff"
             : actionButton.quiet ? Theme.muted
             : Theme.accentStrong
    }

    background: Rectangle {
        radius: 10
        color: !actionButton.enabled ? Theme.panelRaised
             : actionButton.primary && actionButton.down ? Theme.accentLight
             : actionButton.primary && actionButton.hovered ? Theme.accent
             : actionButton.primary ? Theme.accentStrong
             : actionButton.down ? "#dceaff"
             : actionButton.hovered ? Theme.fieldHover
             : actionButton.quiet ? "transparent"
             : Theme.panel
        border.width: actionButton.activeFocus ? 2 : 1
        border.color: actionButton.activeFocus ? Theme.accent
                    : (actionButton.primary || actionButton.quiet) ? "transparent"
                    : Theme.border
    }
}
