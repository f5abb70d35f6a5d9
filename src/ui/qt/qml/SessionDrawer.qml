import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The toolbar's second row: the status metrics (tab 0) or a one-line summary of the current
// file transfer (tab 1). The metrics take as many rows of tiles as the bar's width needs.
Item {
    id: drawer

    required property Item view
    required property var shell

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // The height the row opens to: one line of 56 px for the transfer line; for the status
    // strip, its rows of tiles and 4 px above and below them.
    readonly property real openHeight: view.drawerTab === 0 ? Math.max(56, statusMetricStrip.implicitHeight + 8) : 56

    height: view.drawerVisible ? openHeight : 0
    Behavior on height {
        NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
    }
    visible: view.drawerVisible
    opacity: visible ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: 110 }
    }
    clip: true

    // Every tile whole, at any width of the bar: the tiles stand in as few rows as hold them,
    // the same number to a row, in columns that share the strip's width.
    Item {
        id: statusMetricStrip
        objectName: "statusMetricStrip"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 4
        height: implicitHeight
        implicitHeight: grid.rows * tileHeight + (grid.rows - 1) * spacing
        visible: drawer.view.drawerTab === 0
        Accessible.name: drawer.t("toolbarStatus")

        readonly property int spacing: 6
        readonly property int tileHeight: 48
        // Each tile's width for its texts (at least 76 px), by the tile's place in the list.
        property var naturalWidths: []
        function setNaturalWidth(index, width) {
            if (naturalWidths[index] === width)
                return
            const widths = naturalWidths.slice()
            widths[index] = width
            naturalWidths = widths
        }
        // The fewest rows whose columns, each as wide as its widest tile, fit the strip; the
        // width left over goes to the columns in equal parts.
        readonly property var grid: {
            const count = drawer.shell.statusMetricKeys.length
            for (let rows = 1; rows <= count; ++rows) {
                const perRow = Math.ceil(count / rows)
                const columns = []
                for (let i = 0; i < count; ++i)
                    columns[i % perRow] = Math.max(columns[i % perRow] || 0, naturalWidths[i] || 76)
                const used = columns.reduce((sum, w) => sum + w, 0) + (perRow - 1) * spacing
                if (used <= width || rows === count) {
                    const extra = Math.max(0, (width - used) / perRow)
                    return { rows: Math.ceil(count / perRow), perRow: perRow,
                             columns: columns.map(w => w + extra) }
                }
            }
            return { rows: 1, perRow: 1, columns: [width] }
        }

        Repeater {
            model: drawer.shell.statusMetricKeys
            delegate: Rectangle {
                id: tile
                required property int index
                required property string modelData
                readonly property string label: drawer.t(modelData)
                readonly property string value: drawer.shell.statusMetricValue(index)
                readonly property real naturalWidth: Math.max(76, Math.max(labelText.implicitWidth, valueText.implicitWidth) + 18)
                readonly property int column: index % statusMetricStrip.grid.perRow
                objectName: "metricTile_" + modelData
                onNaturalWidthChanged: statusMetricStrip.setNaturalWidth(index, naturalWidth)
                Component.onCompleted: statusMetricStrip.setNaturalWidth(index, naturalWidth)
                x: {
                    let left = 0
                    for (let c = 0; c < column; ++c)
                        left += statusMetricStrip.grid.columns[c] + statusMetricStrip.spacing
                    return Math.round(left)
                }
                y: Math.floor(index / statusMetricStrip.grid.perRow) * (statusMetricStrip.tileHeight + statusMetricStrip.spacing)
                width: Math.floor(statusMetricStrip.grid.columns[column])
                height: statusMetricStrip.tileHeight
                radius: 8
                color: "#27374a"
                border.color: "#536980"
                border.width: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: label + ": " + value
                Column {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    anchors.topMargin: 5
                    anchors.bottomMargin: 4
                    spacing: 1
                    Text {
                        id: labelText
                        width: parent.width
                        text: tile.label
                        color: "#adbed2"
                        font.pixelSize: 9
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        id: valueText
                        width: parent.width
                        text: tile.value
                        color: "#f1f5fa"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
            }
        }
    }

    RowLayout {
        id: transferLine
        objectName: "transferLine"
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 8
        visible: drawer.view.drawerTab === 1
        Accessible.name: drawer.t("toolbarFiles")

        Text {
            objectName: "transferSummary"
            Layout.fillWidth: true
            text: sessionViewModel.crossNetworkMode ? drawer.t("crossnetNoFiles") : drawer.view.compactFileSummary
            // Carries the device's file names: plain text, never markup.
            textFormat: Text.PlainText
            color: sessionViewModel.pendingOfferCount > 0 ? "#f5d98f" : "#e7edf5"
            font.pixelSize: 12
            // File names of any length: cut in the middle on purpose.
            readonly property bool elisionIntended: true
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        Rectangle {
            id: drawerTransferProgress
            objectName: "drawerTransferProgress"
            visible: drawer.view.transferActive
            Layout.preferredWidth: 84
            Layout.minimumWidth: 64
            Layout.preferredHeight: 8
            radius: 4
            color: "#101c29"
            border.color: "#5a6f88"
            border.width: 1
            Accessible.role: Accessible.ProgressBar
            Accessible.name: drawer.t("toolbarFiles") + " " + drawer.view.transferProgress + "%"
            Rectangle {
                readonly property real fraction: Math.max(0, Math.min(100, drawer.view.transferProgress)) / 100
                width: parent.width * fraction
                height: parent.height
                radius: 4
                color: "#4fd07a"
                visible: fraction > 0
            }
        }
        SessionToolbarButton {
            objectName: "toolbarIgnoreOffer"
            visible: sessionViewModel.pendingOfferCount > 0 && !drawer.view.transferActive
            Layout.preferredWidth: 66
            Layout.minimumWidth: 56
            Layout.preferredHeight: 34
            text: drawer.t("ignore")
            showToolTip: false
            onClicked: sessionViewModel.ignorePendingOffer()
        }
        SessionToolbarButton {
            objectName: "toolbarCancelTransfer"
            visible: drawer.view.transferActive
            Layout.preferredWidth: 64
            Layout.minimumWidth: 56
            Layout.preferredHeight: 34
            danger: true
            text: drawer.t("filePasteCancel")
            Accessible.name: drawer.view.activeCancelTaskLabel.length > 0
                             ? drawer.view.activeCancelTaskLabel + ". " + text : text
            showToolTip: false
            onClicked: sessionViewModel.cancelFilePaste()
        }
    }
}
