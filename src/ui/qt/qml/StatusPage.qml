import QtQuick
import KoWinClient

// Page 2: the ten session metrics as a two-column grid of cards and the device's name. It
// lays out the shell's metric texts and holds no state; every value re-evaluates with the
// controller property it is made from and with the language.
Column {
    id: statusPageScrollContent
    objectName: "statusPageScrollContent"

    required property var shell

    spacing: 12
    visible: shell.activePage === 2

    Component.onCompleted: shell.bootTrace.mark("状态页收尾")

    Grid {
        id: grid
        width: parent.width
        columns: 2
        columnSpacing: 12
        rowSpacing: 12

        Repeater {
            model: statusPageScrollContent.shell.statusMetricKeys.length
            delegate: Rectangle {
                id: card
                required property int index
                readonly property string label: AppLocale.s(statusPageScrollContent.shell.statusMetricKeys[index],
                                                             AppLocale.language)
                readonly property string value: statusPageScrollContent.shell.statusMetricValue(index)

                objectName: "statusCard_" + index
                width: (grid.width - grid.columnSpacing) / 2
                implicitHeight: 88
                // A value that wraps grows its card (and its row) instead of spilling out.
                height: Math.max(implicitHeight, cardContent.implicitHeight + 28)
                radius: 10
                color: "#ffffff"
                border.color: Theme.border
                Accessible.role: Accessible.Grouping
                Accessible.name: label + ": " + value

                Column {
                    id: cardContent
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 8
                    Text {
                        width: parent.width
                        text: card.label
                        color: Theme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "statusValue"
                        width: parent.width
                        text: card.value
                        textFormat: Text.PlainText
                        color: Theme.textStrong
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    Text {
        objectName: "statusDeviceLine"
        width: parent.width
        // The device names itself: its name is shown as it is, never as markup.
        text: sessionViewModel.authenticated ? sessionViewModel.serverName
                                             : AppLocale.s("connectForStatus", AppLocale.language)
        textFormat: Text.PlainText
        color: Theme.muted
        wrapMode: Text.Wrap
    }
}
