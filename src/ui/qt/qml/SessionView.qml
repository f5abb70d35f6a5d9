import QtQuick
import QtQuick.Controls
import KoWinClient
import "shell.js" as Shell

// The session view over the video surface while a session is authenticated: turns the local
// mouse and keyboard into remote input and carries the toolbar state. Created by the shell's
// Loader at authentication and destroyed with it, so every session starts from a fresh view.
Item {
    id: sessionView

    required property var shell
    required property Item surface

    // Toolbar state; the shell resets it on page and authentication changes.
    property bool toolbarVisible: false
    property bool toolbarLocked: false
    property bool drawerVisible: false
    property int drawerTab: 0
    property bool displayMenuOpen: false

    // Transfer state derived from the controller, shared by the toolbar and the notices.
    readonly property bool pasteTransferring: sessionViewModel.filePastePhase === 1
                                              || sessionViewModel.filePastePhase === 2
    readonly property real pasteProgressRatio: pasteTransferring
        ? Math.max(0, Math.min(100, sessionViewModel.filePasteProgress)) / 100 : 0
    readonly property var activeTransferTask: {
        const tasks = sessionViewModel.fileTransferTasks || []
        let firstActive = null
        for (let i = 0; i < tasks.length; ++i) {
            if (!tasks[i].active)
                continue
            if (tasks[i].kind === "batch")
                return tasks[i]
            if (!firstActive)
                firstActive = tasks[i]
        }
        return firstActive
    }
    readonly property bool transferActive: activeTransferTask !== null || pasteTransferring
        || sessionViewModel.receivePhase === 1 || sessionViewModel.receivePhase === 4
    readonly property int transferProgress: activeTransferTask ? activeTransferTask.progress
        : sessionViewModel.receivePhase === 1 ? sessionViewModel.receiveProgress
        : sessionViewModel.filePasteProgress
    readonly property string activeTransferFirstName: {
        const task = activeTransferTask
        if (!task)
            return ""
        if (task.name && task.name.length > 0)
            return task.name
        const tasks = sessionViewModel.fileTransferTasks || []
        for (let i = 0; i < tasks.length; ++i) {
            const other = tasks[i]
            if (other.batchId === task.batchId && other.kind !== "batch" && other.name && other.name.length > 0)
                return other.name
        }
        return shell.fileTaskDisplayName(task.name, task.kind, task.itemCount)
    }
    readonly property string compactFileSummary: transferSummary()

    // The paste bars under the handle. The copy hint shows for 5000 ms after each local copy
    // and hides at once when a transfer starts; the transfer-start notice stands 2000 ms at
    // most, and never past the transfer's end.
    property bool pasteHintDismissed: false
    property bool pasteTransferNoticeVisible: false
    readonly property bool pasteHintShown: sessionViewModel.pendingPasteItemCount > 0 && !pasteHintDismissed
                                           && !pasteTransferring
    readonly property string activeCancelTaskLabel: cancelTaskLabel()

    visible: shell.activePage === 0
    focus: true
    activeFocusOnTab: true

    function revealToolbar() {
        toolbarVisible = true
        if (sessionViewModel.pendingOfferCount > 0 || pasteTransferring || sessionViewModel.receivePhase === 1) {
            drawerTab = 1
            drawerVisible = true
        } else {
            drawerVisible = false
        }
        if (!toolbarLocked)
            toolbarHideTimer.restart()
    }

    function showToolbarTab(tab) {
        toolbarVisible = true
        drawerTab = tab
        drawerVisible = true
        if (!toolbarLocked)
            toolbarHideTimer.restart()
    }

    function collapseToolbar() {
        if (toolbarLocked)
            return
        drawerVisible = false
        toolbarVisible = false
        toolbarHideTimer.stop()
    }

    function collapseDrawer() {
        drawerVisible = false
        if (!toolbarLocked)
            toolbarHideTimer.restart()
    }

    function toggleLocked() {
        toolbarLocked = !toolbarLocked
        if (toolbarLocked)
            toolbarHideTimer.stop()
        else
            toolbarHideTimer.restart()
    }

    function restartHideTimer() {
        toolbarHideTimer.restart()
    }

    // The timer waits while the display menu is open and starts its 5000 ms anew on closing.
    onDisplayMenuOpenChanged: {
        if (displayMenuOpen)
            toolbarHideTimer.stop()
        else if (toolbarVisible && !toolbarLocked)
            toolbarHideTimer.restart()
    }

    onPasteHintShownChanged: pasteHintShown ? pasteHintTimer.restart() : pasteHintTimer.stop()
    onPasteTransferringChanged: {
        pasteTransferNoticeVisible = pasteTransferring
        if (pasteTransferring)
            pasteTransferNoticeTimer.restart()
        else
            pasteTransferNoticeTimer.stop()
    }
    Component.onCompleted: {
        if (pasteHintShown)
            pasteHintTimer.restart()
    }

    Connections {
        target: sessionViewModel
        // Sent for every local copy, also of the same files again: each copy shows the hint
        // for a full 5000 ms.
        function onPendingFileCountChanged() {
            if (sessionViewModel.pendingPasteItemCount <= 0)
                return
            sessionView.pasteHintDismissed = false
            pasteHintTimer.restart()
        }
    }

    Timer {
        id: pasteHintTimer
        objectName: "pasteHintTimer"
        interval: 5000
        onTriggered: sessionView.pasteHintDismissed = true
    }

    Timer {
        id: pasteTransferNoticeTimer
        objectName: "pasteTransferNoticeTimer"
        interval: 2000
        onTriggered: sessionView.pasteTransferNoticeVisible = false
    }

    function fmtBytes(n) {
        return Shell.bytesText(n)
    }

    function transferSummary() {
        const lang = AppLocale.language
        const t = key => AppLocale.s(key, lang)
        const vm = sessionViewModel
        if (vm.pendingOfferCount > 0)
            return t("fileOfferCompact").arg(vm.pendingOfferCount).arg(fmtBytes(vm.pendingOfferBytes))
        const task = activeTransferTask
        if (task && task.kind === "batch")
            return Shell.fillArgs(t("fileActiveBatchCompact"), [activeTransferFirstName, Math.max(0, task.itemCount - 1),
                                  fmtBytes(task.totalBytes), task.progress])
        if (task)
            return Shell.fillArgs(t("fileActiveSingleCompact"), [shell.fileTaskDisplayName(task.name, task.kind, task.itemCount),
                                  fmtBytes(task.totalBytes), task.progress])
        if (vm.receivePhase === 1)
            return t("fileReceiveCompact").arg(vm.receiveCount).arg(vm.receiveProgress)
        if (vm.filePastePhase === 1)
            return t("fileSendCompact").arg(vm.pendingFileCount).arg(vm.filePasteProgress)
        if (vm.filePastePhase === 2)
            return t("fileSendWaiting")
        if (vm.receivePhase > 1) {
            // "fileReceiveDone" counts the files; the other outcome texts take no argument.
            const m = t(vm.receiveMessage)
            return m.indexOf("%1") >= 0 ? m.arg(vm.receiveCount) : m
        }
        if (vm.filePastePhase === 3) {
            const k = vm.filePasteMessage
            const a = vm.fileHintArgs || []
            if (k === "clipboardTooLarge" && a.length === 3)
                return t(k).arg(fmtBytes(Number(a[0]))).arg(fmtBytes(Number(a[1]))).arg(t(a[2]))
            if (k === "clipboardSyncFailedDetail" && a.length === 2)
                return t(k).arg(fmtBytes(Number(a[0]))).arg(t(a[1]))
            if ((k === "fileTreePublishedTo" || k === "receiveTargetChanged" || k === "fileItemsPublishedTo")
                    && a.length === 1)
                return t(k).arg(a[0])
            return t(k)
        }
        return t("fileQueueEmptyCompact")
    }

    function cancelTaskLabel() {
        const lang = AppLocale.language
        const vm = sessionViewModel
        const receiving = vm.receivePhase === 1
        const sending = vm.filePastePhase === 1 || vm.filePastePhase === 2
        if (!receiving && !sending)
            return ""
        const direction = receiving ? "download" : "upload"
        const phases = receiving ? ["preparing", "transferring", "verifying"]
                                 : ["preparing", "transferring", "verifying", "staged", "pasteRequested", "manualPaste"]
        const tasks = vm.fileTransferTasks || []
        for (let i = 0; i < tasks.length; ++i) {
            if (tasks[i].direction === direction && phases.indexOf(tasks[i].phase) >= 0)
                return AppLocale.s(receiving ? "cancelReceiveTask" : "cancelSendTask", lang).arg(tasks[i].fileName)
        }
        return AppLocale.s(receiving ? "cancelReceiveGeneric" : "cancelSendGeneric", lang)
    }

    // Keys go to the device, all of them: none moves the focus or fires a window shortcut.
    Keys.onShortcutOverride: event => event.accepted = true
    Keys.onPressed: event => {
        sessionViewModel.sendKeyEvent(event.key, true, event.text, event.modifiers)
        event.accepted = true
    }
    Keys.onReleased: event => {
        event.accepted = true
        // X11 reports auto-repeat as release/press pairs; the device expects repeated presses
        // and one release, as the key was really held.
        if (event.isAutoRepeat)
            return
        sessionViewModel.sendKeyEvent(event.key, false, "", event.modifiers)
    }

    Timer {
        id: toolbarHideTimer
        objectName: "toolbarHideTimer"
        interval: 5000
        onTriggered: {
            if (sessionView.toolbarLocked)
                return
            if (toolbar.hovered)
                restart()
            else
                sessionView.collapseToolbar()
        }
    }

    // The letterbox margins: clicks outside the picture collapse the toolbar and send nothing.
    MouseArea {
        objectName: "marginClickArea"
        anchors.fill: parent
        z: 0.5
        acceptedButtons: Qt.LeftButton
        onClicked: sessionView.collapseToolbar()
    }

    MouseArea {
        id: inputArea
        objectName: "inputArea"
        z: 1
        readonly property bool videoReady: sessionView.surface !== null && sessionView.surface.visible
        readonly property bool emulatorFallback: sessionViewModel.emulator && !videoReady
        readonly property rect content: sessionView.surface ? sessionView.surface.contentRect : Qt.rect(0, 0, 0, 0)

        x: videoReady && !emulatorFallback ? sessionView.surface.x + content.x : 0
        y: videoReady && !emulatorFallback ? sessionView.surface.y + content.y : 0
        width: emulatorFallback ? sessionView.width : videoReady ? content.width : 0
        height: emulatorFallback ? sessionView.height : videoReady ? content.height : 0
        visible: emulatorFallback || videoReady
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        hoverEnabled: true
        cursorShape: (sessionViewModel.dualScreenActive || !containsMouse) ? Qt.ArrowCursor
                                                                            : sessionViewModel.remoteCursorShape

        function remoteX(px) {
            return Shell.toRemote(px, width, sessionViewModel.screenWidth)
        }
        function remoteY(py) {
            return Shell.toRemote(py, height, sessionViewModel.screenHeight)
        }
        function buttonCode(button) {
            return button === Qt.LeftButton ? 0 : button === Qt.RightButton ? 1 : 2
        }

        // The position where the pointer comes onto the picture (from the toolbar, say) is
        // the device's first move; no move event follows the entry by itself.
        onEntered: {
            sessionViewModel.setRemoteCursorAreaActive(true)
            sessionViewModel.sendMouseMove(remoteX(mouseX), remoteY(mouseY))
        }
        onExited: sessionViewModel.setRemoteCursorAreaActive(false)
        onVisibleChanged: sessionViewModel.setRemoteCursorAreaActive(visible && containsMouse)
        onPositionChanged: mouse => {
            sessionViewModel.setRemoteCursorAreaActive(true)
            sessionViewModel.sendMouseMove(remoteX(mouse.x), remoteY(mouse.y))
        }
        onPressed: mouse => {
            sessionView.collapseToolbar()
            sessionView.forceActiveFocus(Qt.MouseFocusReason)
            sessionViewModel.sendMouseButton(remoteX(mouse.x), remoteY(mouse.y), buttonCode(mouse.button), true)
        }
        onReleased: mouse => {
            sessionViewModel.sendMouseButton(remoteX(mouse.x), remoteY(mouse.y), buttonCode(mouse.button), false)
        }
        onWheel: wheel => {
            sessionViewModel.sendMouseWheel(remoteX(wheel.x), remoteY(wheel.y), wheel.angleDelta.y)
        }
    }

    FrameWaitPanel {
        shell: sessionView.shell
        z: 2
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 520)
    }

    SessionToolbar {
        id: toolbar
        view: sessionView
        shell: sessionView.shell
    }

    DisplayMenu {
        view: sessionView
        shell: sessionView.shell
        anchorButton: toolbar.displayButton
    }

    SessionNotices {
        view: sessionView
        handle: toolbar.handle
    }

    Rectangle {
        objectName: "disconnectingOverlay"
        anchors.fill: parent
        z: 40
        color: "#b3141b24"
        visible: sessionViewModel.disconnecting
        Text {
            anchors.centerIn: parent
            text: AppLocale.s("disconnecting", AppLocale.language)
            color: "#eef4fb"
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }
}
