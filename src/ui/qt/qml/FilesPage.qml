import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Page 1: the files the device offers on its clipboard and the history of transfers both
// ways. It shows the controller's transfer state and decides nothing; its two buttons hand
// the user's choice to the controller as they are.
Column {
    id: page
    objectName: "filesPageScrollContent"

    required property var shell
    readonly property var tasks: sessionViewModel.fileTransferTasks || []
    // The batch ids that have a summary row of kind "batch", looked up by every row.
    readonly property var summarisedBatches: {
        const ids = {}
        for (let i = 0; i < tasks.length; ++i) {
            const task = tasks[i]
            if (task && task.kind === "batch" && task.batchId)
                ids[task.batchId] = true
        }
        return ids
    }
    readonly property bool transferBusy: sessionViewModel.receiveTargetBusy
        || sessionViewModel.filePastePhase === 1 || sessionViewModel.filePastePhase === 2
        || sessionViewModel.receivePhase === 1 || sessionViewModel.receivePhase === 4
    readonly property string offerHint: sessionViewModel.pendingOfferHint || ""

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    spacing: 14
    visible: shell.activePage === 1

    Component.onCompleted: shell.bootTrace.mark("文件页收尾")

    Rectangle {
        objectName: "fileCard"
        width: page.width
        implicitHeight: cardContent.implicitHeight + 32
        height: implicitHeight
        radius: 12
        color: "white"
        border.color: Theme.border

        ColumnLayout {
            id: cardContent
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 10

            Text {
                objectName: "fileOfferLine"
                Layout.fillWidth: true
                visible: sessionViewModel.pendingOfferCount > 0
                text: page.t("fileOfferPending").arg(sessionViewModel.pendingOfferCount)
                color: Theme.textStrong
                font.pixelSize: 16
                wrapMode: Text.Wrap
            }

            RowLayout {
                objectName: "fileEmptyState"
                Layout.fillWidth: true
                visible: page.tasks.length === 0 && sessionViewModel.pendingOfferCount === 0
                spacing: 14
                Text {
                    Layout.alignment: Qt.AlignTop
                    text: Theme.glyph(0xE8B7)
                    font.family: Theme.iconFontFamily
                    font.pixelSize: 26
                    color: Theme.accent
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        Layout.fillWidth: true
                        text: page.t("fileEmptyTitle")
                        color: Theme.textStrong
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Text {
                        Layout.fillWidth: true
                        text: page.t("fileEmptyExplanation")
                        color: Theme.muted
                        wrapMode: Text.Wrap
                    }
                }
            }

            RowLayout {
                objectName: "fileOfferHintRow"
                Layout.fillWidth: true
                visible: sessionViewModel.pendingOfferCount > 0
                spacing: 12
                Text {
                    id: offerHintLabel
                    objectName: "fileOfferHint"
                    Layout.fillWidth: true
                    // "Wait for the transfer" only while one really runs; any other hint always.
                    visible: page.offerHint.length > 0
                             && (page.offerHint !== "fileOfferWaitForTransfer" || page.transferBusy)
                    text: page.t(page.offerHint)
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }
                // Keeps the button at the right while the hint is hidden.
                Item {
                    Layout.fillWidth: true
                    visible: !offerHintLabel.visible
                }
                ActionButton {
                    objectName: "ignoreOfferButton"
                    text: page.t("ignore")
                    onClicked: sessionViewModel.ignorePendingOffer()
                }
            }

            ListView {
                id: fileHistoryList
                objectName: "fileTransferHistory"
                Layout.fillWidth: true
                visible: page.tasks.length > 0
                Layout.preferredHeight: visible ? Math.max(150, Math.min(520, contentHeight)) : 0
                clip: true
                spacing: 8
                model: page.tasks
                boundsBehavior: Flickable.StopAtBounds
                activeFocusOnTab: true
                Accessible.role: Accessible.List
                Accessible.name: page.t("fileHistoryTitle")
                // Past 520 px the list scrolls in itself; its bar then stands beside the rows.
                readonly property bool overflowing: contentHeight > height + 1
                ScrollBar.vertical: ScrollBar {
                    policy: fileHistoryList.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                // The keyboard focus on the list, over its edge (not scrolled with the rows).
                Rectangle {
                    parent: fileHistoryList
                    anchors.fill: parent
                    z: 10
                    radius: 9
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.accent
                    visible: fileHistoryList.activeFocus
                }
                delegate: FileTaskRow {
                    required property var modelData
                    width: ListView.view.width - (ListView.view.overflowing ? 14 : 0)
                    shell: page.shell
                    task: modelData
                    hasBatchSummary: !!(modelData.batchId && page.summarisedBatches[modelData.batchId])
                }
            }
        }
    }
}
