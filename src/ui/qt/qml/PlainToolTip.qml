import QtQuick
import QtQuick.Controls
import KoWinClient

// A tool tip whose text is shown exactly as given: names and paths that come from the device
// or the disk are never read as markup (an "<img src=...>" would otherwise be fetched).
ToolTip {
    id: tip

    delay: 500
    // Long paths wrap instead of running off the window.
    width: Math.min(implicitWidth, 480)
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        color: tip.palette.toolTipText
        wrapMode: Text.Wrap
    }
}
