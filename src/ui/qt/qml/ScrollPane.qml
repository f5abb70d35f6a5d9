import QtQuick
import QtQuick.Controls
import KoWinClient

// A vertically scrolling view whose scroll bar stands whenever the content is taller than
// the view, not only under the pointer, so a reader sees that more follows below the edge.
// Its content lays out in `contentRoom`: the available width less the bar and a gap, kept
// free whether the bar shows or not, so the content's width never hangs on its own height.
ScrollView {
    id: pane

    readonly property bool overflowing: contentHeight > availableHeight + 1
    readonly property real contentRoom: availableWidth - ScrollBar.vertical.width - 6

    clip: true
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical: ScrollBar {
        id: bar
        parent: pane
        x: pane.mirrored ? 0 : pane.width - width
        y: pane.topPadding
        height: pane.availableHeight
        policy: pane.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        // The style's bar lingers for half a second after it stops being needed; while a
        // dialog opens, its content is briefly taller than it settles, and the bar would
        // flash. Here it goes at once when the content fits, and fades only after scrolling.
        contentItem: Rectangle {
            id: handle
            implicitWidth: bar.interactive ? 6 : 2
            implicitHeight: bar.interactive ? 6 : 2
            radius: width / 2
            color: bar.pressed ? bar.palette.dark : bar.palette.mid
            opacity: bar.policy === ScrollBar.AlwaysOn || (bar.active && bar.size < 1) ? 0.75 : 0
            Behavior on opacity {
                // Only the way out is animated; the bar appears at once.
                enabled: bar.size < 1 && handle.opacity > 0
                SequentialAnimation {
                    PauseAnimation { duration: 450 }
                    NumberAnimation { duration: 200 }
                }
            }
        }
    }
}
