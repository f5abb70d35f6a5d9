import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// One transfer task of the Files page: title, status, progress, paths and times. It turns
// the task's words into text through the shell's file-task functions and formats nothing
// itself. Names and paths come from the device or the disk: they are shown as plain text,
// elided, and in full in their tool tips.
Rectangle {
    id: row

    required property var shell
    // One map of the controller's task list.
    required property var task
    // Whether a row of kind "batch" stands for this row's batch (then only that row cancels).
    required property bool hasBatchSummary

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }
    function asText(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    readonly property string name: asText(task.name)
    readonly property string kind: asText(task.kind)
    readonly property string direction: asText(task.direction)
    readonly property bool active: task.active === true
    readonly property int itemCount: Number(task.itemCount) > 0 ? Math.floor(Number(task.itemCount)) : 0
    readonly property int progress: Math.max(0, Math.min(100, Math.round(Number(task.progress) || 0)))
    readonly property string sourcePath: asText(task.sourcePath)
    readonly property string targetPath: asText(task.targetPath)
    readonly property string targetPathKind: asText(task.targetPathKind)
    readonly property bool showTarget: targetPath.length > 0 && targetPathKind !== "remotePublishedUriRedacted"
    readonly property bool showCancel: active && (kind === "batch" || !hasBatchSummary)

    readonly property string displayName: shell.fileTaskDisplayName(name, kind, itemCount)
    readonly property string directionLabel: shell.fileTaskDirectionLabel(direction)
    readonly property string kindLabel: shell.fileTaskKindLabel(kind)
    readonly property string statusLabel: shell.fileTaskResultLabel(asText(task.result), asText(task.phase), active)
    readonly property string sourceLabel: shell.fileTaskPathLabel(direction, true, asText(task.sourcePathKind))
    readonly property string targetLabel: shell.fileTaskPathLabel(direction, false, targetPathKind)

    implicitHeight: content.implicitHeight + 20
    radius: 9
    color: active ? "#eef6ff" : Theme.panelRaised
    border.color: active ? Theme.accent : Theme.border
    border.width: active ? 2 : 1
    Accessible.role: Accessible.Grouping
    Accessible.name: displayName + ". " + directionLabel + ". " + kindLabel + ". " + statusLabel
                     + (active ? ". " + progress + "%" : "")

    // A one-line text from outside: elided in the middle, whole in its tool tip.
    component OutsideText: Text {
        id: outside
        property string full: text
        // Names and paths can be of any length: cut on purpose, the layout guard lets it be.
        readonly property bool elisionIntended: true
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        maximumLineCount: 1
        HoverHandler { id: hover }
        PlainToolTip {
            visible: hover.hovered
            text: outside.full
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 10
        spacing: 5

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            OutsideText {
                objectName: "fileTaskTitle"
                Layout.fillWidth: true
                text: row.displayName
                full: row.name
                color: Theme.textStrong
                font.weight: Font.DemiBold
                Accessible.name: row.name
            }
            Text {
                text: row.directionLabel
                color: Theme.muted
                font.pixelSize: 11
            }
            Text {
                text: row.kindLabel
                color: Theme.muted
                font.pixelSize: 11
            }
            Text {
                visible: row.active
                text: row.t("fileTaskActive")
                color: Theme.accentStrong
                font.pixelSize: 11
                font.bold: true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "fileTaskStatus"
                Layout.fillWidth: true
                text: row.statusLabel
                textFormat: Text.PlainText
                color: row.active ? Theme.accentStrong : Theme.muted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "fileTaskSize"
                text: row.shell.fileTaskBytes(row.task.totalBytes)
                color: Theme.text
                font.pixelSize: 12
            }
            Text {
                objectName: "fileTaskItemCount"
                visible: row.kind === "batch" && row.itemCount > 0
                text: row.t("fileHistoryItemCount").arg(row.itemCount)
                color: Theme.muted
                font.pixelSize: 11
            }
            Text {
                objectName: "fileTaskPercent"
                visible: row.active
                text: row.progress + "%"
                color: Theme.accentStrong
                font.weight: Font.DemiBold
            }
            ActionButton {
                objectName: "cancelFileTask_" + row.asText(row.task.taskId)
                visible: row.showCancel
                text: row.t("filePasteCancel")
                Accessible.name: row.t("fileTaskCancelNamed").arg(row.displayName)
                // Cancels whatever paste or receive runs; the controller ignores it when idle.
                onClicked: sessionViewModel.cancelFilePaste()
            }
        }

        ProgressBar {
            objectName: "fileTaskProgress"
            Layout.fillWidth: true
            visible: row.active
            from: 0
            to: 100
            value: row.progress
            Accessible.name: row.name + ". " + row.progress + "%"
        }

        RowLayout {
            objectName: "fileTaskPaths"
            Layout.fillWidth: true
            visible: row.sourcePath.length > 0 || row.showTarget
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                visible: row.sourcePath.length > 0
                spacing: 4
                Text {
                    text: row.sourceLabel + ":"
                    color: Theme.muted
                    font.pixelSize: 10
                }
                OutsideText {
                    objectName: "fileTaskSource"
                    Layout.fillWidth: true
                    text: row.sourcePath
                    color: Theme.text
                    font.pixelSize: 10
                    Accessible.name: row.sourceLabel + ": " + row.sourcePath
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                visible: row.showTarget
                spacing: 4
                Text {
                    text: row.targetLabel + ":"
                    color: Theme.muted
                    font.pixelSize: 10
                }
                OutsideText {
                    objectName: "fileTaskTarget"
                    Layout.fillWidth: true
                    text: row.targetPath
                    color: Theme.text
                    font.pixelSize: 10
                    Accessible.name: row.targetLabel + ": " + row.targetPath
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            Text {
                objectName: "fileTaskStarted"
                Layout.fillWidth: true
                text: row.t("fileHistoryStarted").arg(row.shell.fileTaskTime(row.task.startedAt))
                color: Theme.muted
                font.pixelSize: 10
                elide: Text.ElideRight
            }
            Text {
                objectName: "fileTaskFinished"
                visible: !row.active && Number(row.task.finishedAt) > 0
                text: row.t("fileHistoryFinished").arg(row.shell.fileTaskTime(row.task.finishedAt))
                color: Theme.muted
                font.pixelSize: 10
            }
        }
    }
}
