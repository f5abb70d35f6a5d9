import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The toolbar's second row: the status metrics (tab 0) or a one-line summary of the current
// file transfer (tab 1).
Item {
    id: drawer

    required property Item view
    required property var shell

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    height: view.drawerVisible ? 56 : 0
    Behavior on height {
        NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
    }
    visible: view.drawerVisible
    opacity: visible ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: 110 }
    }
    clip: true

    Flickable {
        id: statusMetricStrip
        objectName: "statusMetricStrip"
        anchors.fill: parent
        visible: drawer.view.drawerTab === 0
        contentWidth: metricRow.width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        Accessible.name: drawer.t("toolbarStatus")

        Row {
            id: metricRow
            height: parent.height
            spacing: 6
            Repeater {
                model: drawer.shell.statusMetricKeys
                delegate: Rectangle {
                    id: tile
                    required property int index
                    required property string modelData
                    readonly property string label: drawer.t(modelData)
                    readonly property string value: drawer.shell.statusMetricValue(index)
                    objectName: "metricTile_" + modelData
                    width: Math.max(76, Math.min(172, Math.max(labelText.implicitWidth, valueText.implicitWidth) + 18))
                    height: 48
                    anchors.verticalCenter: parent.verticalCenter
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
