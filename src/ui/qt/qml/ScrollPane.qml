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
    ScrollBar.vertical.policy: overflowing ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
}
