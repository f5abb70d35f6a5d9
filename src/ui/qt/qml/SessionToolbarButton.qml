import QtQuick
import QtQuick.Controls
import KoWinClient

// The dark button of the session view (toolbar, drawer, notices). With a glyph it shows only
// the icon; its text then stays the accessible name and the tool tip.
Button {
    id: action

    property color labelColor: "#e2eaf3"
    property bool selected: false
    property bool danger: false
    property string glyph: ""
    property int glyphPixelSize: 14
    property real glyphRotation: 0
    property bool showToolTip: true

    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    ToolTip.visible: hovered && showToolTip
    ToolTip.text: Accessible.name
    ToolTip.delay: 500

    contentItem: Text {
        readonly property bool isGlyph: action.glyph.length > 0
        text: isGlyph ? action.glyph : action.text
        color: action.danger ? "#ffffff" : action.labelColor
        font.family: isGlyph ? Theme.iconFontFamily : action.font.family
        font.pixelSize: isGlyph ? action.glyphPixelSize : 11
        font.weight: (action.danger || action.selected) ? Font.DemiBold : Font.Medium
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        rotation: isGlyph ? action.glyphRotation : 0
        // Without this a disabled button would look like a live one.
        opacity: action.enabled ? 1 : 0.45
    }

    background: Rectangle {
        radius: 7
        color: action.danger ? (action.activeFocus ? "#a83249" : action.hovered ? "#8d3042" : "#762839")
             : action.selected ? "#24414b"
             : (action.activeFocus || action.hovered) ? "#334356" : "#263345"
        border.width: action.activeFocus ? 2 : 1
        border.color: action.activeFocus ? "#b9e9ff" : action.danger ? "#c45a70" : "#56677c"
    }
}
