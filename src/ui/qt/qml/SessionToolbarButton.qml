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

    // The label's width at 11 px. The button's own size is taken from it, not from the label
    // at its fitted size, so fitting the label never feeds back into the width it fits to.
    TextMetrics {
        id: labelAt11
        font.family: action.font.family
        font.weight: (action.danger || action.selected) ? Font.DemiBold : Font.Medium
        font.pixelSize: 11
        text: action.glyph.length > 0 ? "" : action.text
    }
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            leftPadding + rightPadding + Math.ceil(labelAt11.advanceWidth))

    ToolTip.visible: hovered && showToolTip
    ToolTip.text: Accessible.name
    ToolTip.delay: 500

    contentItem: Text {
        id: label
        objectName: "toolbarButtonLabel"
        readonly property bool isGlyph: action.glyph.length > 0
        // The label at the normal 11 px; a wider one takes a smaller step (down to 9 px) so it
        // fits the button on one line, and only past that wraps.
        readonly property int fittedPixelSize: labelAt11.advanceWidth <= action.availableWidth ? 11
            : Math.max(9, Math.floor(11 * action.availableWidth / Math.max(1, labelAt11.advanceWidth)))
        text: isGlyph ? action.glyph : action.text
        color: action.danger ? "#ffffff" : action.labelColor
        font.family: isGlyph ? Theme.iconFontFamily : action.font.family
        font.pixelSize: isGlyph ? action.glyphPixelSize : fittedPixelSize
        font.weight: (action.danger || action.selected) ? Font.DemiBold : Font.Medium
        wrapMode: isGlyph ? Text.NoWrap : Text.WordWrap
        maximumLineCount: 2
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
