import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import KoWinClient
import "shell.js" as Shell

// The main window: page state, window-state rules, the work area holding the side rail, the
// pages, the video surface and the session view, and the text functions the pages share.
// Everything here runs on the GUI thread; native state is read only through the context
// properties "sessionViewModel" and "AppLocale".
ApplicationWindow {
    id: rootWindow

    visible: true
    width: 1080
    height: 760
    minimumWidth: 860
    minimumHeight: 620
    // Fixed on purpose: the title does not follow the interface language.
    title: "萨维远程桌面 · PC 主控端"
    color: "#eef3f8"

    property int activePage: 0
    property bool filesPageVisited: false
    property bool statusPageVisited: false
    property bool settingsPageVisited: false
    property bool helpPageVisited: false
    property string lastAdjustedRemoteSize: ""
    property bool restoreFullScreenAfterMinimize: false
    property int previousVisibility: Window.Windowed
    readonly property int navigationRailWidth: 204
    readonly property var statusMetricKeys: ["metricMedia", "metricFps", "metricTcpRtt",
        "metricUdpRtt", "metricLoss", "metricCodec", "metricFrame", "metricAudio",
        "metricDrift", "metricResolution"]

    // The About window once created (showAboutWindow); the prompts read it to see whether
    // it is visible.
    property var aboutWindowInstance: null
    readonly property bool fullScreen: visibility === Window.FullScreen

    // -- text functions ---------------------------------------------------------------------

    function tr(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // A text the controller keeps as key and arguments and looks up at each reading (its
    // status, screen-share and notice texts): a binding that passes it through here reads it
    // again when the language changes.
    function keptText(text) {
        AppLocale.language
        return text
    }

    function statusMetricValue(index) {
        const lang = AppLocale.language
        const t = key => AppLocale.s(key, lang)
        const vm = sessionViewModel
        if (!vm.authenticated)
            return t("waitConnect")
        switch (index) {
        case 0:
            return vm.mediaChannel
        case 1:
            if (!vm.frameInfoReady)
                return t("waitData")
            if (vm.fps > 0)
                return vm.fps + " FPS"
            return vm.videoStalled ? t("fpsStalled") : t("fpsBelowOne")
        case 2:
            return vm.rttMs >= 0 ? vm.rttMs + " ms" : t("waitData")
        case 3:
            return vm.udpRtt >= 0 ? vm.udpRtt + " ms" : t("waitData")
        case 4:
            return vm.mediaChannel === "UDP" ? vm.udpLoss + "%" : t("waitData")
        case 5:
            return vm.negotiatedCodec
        case 6:
            if (!vm.frameInfoReady)
                return t("waitData")
            return vm.videoStalled ? t("stalled") : t("normal")
        case 7:
            if (!vm.frameInfoReady)
                return t("waitData")
            if (!vm.audioSupported)
                return t("audioUnsupported")
            if (vm.audioOn)
                return vm.muted ? t("audioMuted") : t("audioOn")
            return t("audioOff")
        case 8:
            return vm.avDriftValid ? Shell.driftText(vm.avDriftMs) : "—"
        case 9:
            return vm.frameInfoReady ? vm.frameWidth + " × " + vm.frameHeight : t("waitData")
        }
        return "—"
    }

    // Sentences the controller writes, mapped in every language.
    readonly property var statusKeysAll: ({
        "Server address could not be resolved": "statusAddressResolutionFailed",
        "Unable to reach server": "statusServerUnreachable",
        "Secure connection could not be initialized": "statusSecureSetupFailed",
        "Secure handshake failed": "statusSecureHandshakeFailed",
        "Device closed connection during secure handshake": "statusDeviceClosedDuringHandshake",
        "Device did not respond": "statusDeviceNoResponse",
        "Device closed connection before authentication": "statusDeviceClosedBeforeAuth",
        "Connection interrupted": "statusConnectionInterrupted",
        "Session ended by remote device": "statusSessionEndedByPeer",
        "Pairing code rejected": "statusPairingCodeRejected",
        "Device busy with RDP session": "statusServerBusyRdp",
        "Device busy with another session": "statusServerBusyOther",
        "Connection could not be prepared": "statusConnectionPrepareFailed",
        "Connection failed": "statusConnectionFailed",
        "Ready to connect": "readyBadge",
        "Version requirements not met": "statusVersionRequirementsNotMet"
    })
    // Sentences that are plain enough in English and are translated only into Chinese.
    readonly property var statusKeysZh: ({
        "Enter a server address": "statusEnterHost",
        "Enter a valid port": "statusInvalidPort",
        "Pairing code must be 8 digits": "statusInvalidCode",
        "Disconnected": "statusDisconnected",
        "Connected - waiting for authentication": "statusAuthenticating",
        "Connected and authenticated": "statusConnected"
    })

    function homeStatusText() {
        const lang = AppLocale.language
        const sentence = sessionViewModel.statusText
        const key = statusKeysAll[sentence]
        if (key !== undefined)
            return AppLocale.s(key, lang)
        if (lang !== "zh")
            return sentence
        const zhKey = statusKeysZh[sentence]
        if (zhKey !== undefined)
            return AppLocale.s(zhKey, "zh")
        const connecting = "Connecting to "
        if (sentence.startsWith(connecting)) {
            // The Chinese text brings its own ellipsis: drop the sentence's "..." so it is not doubled.
            let target = sentence.substring(connecting.length)
            if (target.endsWith("..."))
                target = target.substring(0, target.length - 3)
            return AppLocale.s("statusConnecting", "zh").arg(target)
        }
        return sentence
    }

    function localDisplayIndex(id) {
        const displays = sessionViewModel.localDisplays
        for (let i = 0; i < displays.length; ++i) {
            if (displays[i].id === id)
                return i
        }
        return -1
    }

    function localDisplayLabel(display) {
        if (!display)
            return ""
        const lang = AppLocale.language
        let label = AppLocale.s("localDisplayNumber", lang).arg(display.index)
        if (display.primary)
            label += " · " + AppLocale.s("localDisplayPrimary", lang)
        let name = String(display.model || "").trim()
        if (name.length === 0)
            name = String(display.manufacturer || "").trim()
        if (name.length > 0)
            label += " · " + name
        return label + " · " + display.width + "×" + display.height
    }

    function fileTaskTime(epochMs) {
        if (!(epochMs > 0))
            return ""
        return Qt.formatDateTime(new Date(epochMs), "yyyy-MM-dd HH:mm")
    }

    function fileTaskBytes(value) {
        return Shell.bytesText(value)
    }

    function fileTaskKindLabel(kind) {
        return tr("fileKind_" + kind)
    }

    function fileTaskDisplayName(name, kind, itemCount) {
        if (name && name.length > 0)
            return name
        if (kind === "batch")
            return tr("fileTaskBatchDefault").arg(itemCount)
        return tr("fileTaskUnnamed")
    }

    function fileTaskDirectionLabel(direction) {
        return tr(direction === "upload" ? "fileDirection_upload" : "fileDirection_download")
    }

    function fileTaskPathLabel(direction, source, pathKind) {
        if (pathKind === "remotePublishedUriRedacted")
            return ""
        if (pathKind === "localReceiveCache")
            return tr("filePath_receiveCache")
        if (pathKind === "localReceiveDirectory")
            return tr("filePath_savedTo")
        return tr(source ? "filePath_source" : "filePath_target")
    }

    function fileTaskResultLabel(result, phase, active) {
        if (!active && result && result.length > 0) {
            const key = "fileTaskResult_" + result
            const text = tr(key)
            return text === key ? tr("fileTaskResult_generic") : text
        }
        return tr("fileTaskPhase_" + phase)
    }

    // -- window rules -----------------------------------------------------------------------

    function ensureWindowedWhenUnAuthenticated() {
        if (sessionViewModel.authenticated)
            return
        // A later restore from the taskbar must not come back full screen.
        restoreFullScreenAfterMinimize = false
        if (visibility === Window.FullScreen)
            visibility = Window.Windowed
        forceWindowedTimer.restart()
    }

    function adjustWindowToRemoteAspect() {
        const vm = sessionViewModel
        if (!vm.authenticated || !vm.frameInfoReady || vm.frameWidth <= 0 || vm.frameHeight <= 0
                || vm.dualScreenActive || visibility !== Window.Windowed)
            return
        const sizeKey = vm.frameWidth + "x" + vm.frameHeight
        if (sizeKey === lastAdjustedRemoteSize)
            return
        const area = WindowArea.availableGeometry(rootWindow)
        const fit = Shell.fitToRemote(vm.frameWidth, vm.frameHeight,
                                      { x: x, y: y, width: width, height: height }, area)
        width = fit.width
        height = fit.height
        x = fit.x
        y = fit.y
        lastAdjustedRemoteSize = sizeKey
    }

    function showAboutWindow() {
        if (!aboutWindowInstance) {
            const created = aboutWindowComponent.createObject(rootWindow, { transientParent: rootWindow })
            if (created)
                aboutWindowInstance = created
        }
        if (aboutWindowInstance)
            aboutWindowInstance.show()
    }

    // -- prompts ----------------------------------------------------------------------------
    // The main window raises two prompts by itself, the update dialog and the clipboard guide,
    // one at a time and never over a session (a guide the user asked for aside), the guide
    // first. Owed prompts are flags, judged again (queued) whenever a blocker may have gone.

    property bool updatePromptPending: false
    property bool manualUpdatePromptPending: false
    property bool updateDialogAction: false
    property string updateDialogError: ""
    readonly property bool clipboardGuidePending: clipboardOnboarding.required
    // The clipboard guide was asked for (the Help page's button); cleared when it closes.
    property bool clipboardGuideRequested: false
    readonly property bool clipboardGuideVisible: clipboardGuideLoader.item !== null
                                                  && clipboardGuideLoader.item.guide.visible
    // The Help window once created (showHelpWindow); nothing opens it in this version.
    property var helpWindowInstance: null
    // Stacking of the dialogs that may stand over each other: the later one is on top.
    property int promptLayer: 0

    function aboutWindowVisible() {
        return aboutWindowInstance !== null && aboutWindowInstance.visible
    }

    function helpWindowVisible() {
        return helpWindowInstance !== null && helpWindowInstance.visible
    }

    function sessionActive() {
        return sessionViewModel.authenticated || sessionViewModel.busy || sessionViewModel.connected
    }

    function nextPromptLayer() {
        promptLayer += 1
        return promptLayer
    }

    function clearUpdatePrompt() {
        updatePromptPending = false
        manualUpdatePromptPending = false
    }

    // Whatever holds an update prompt back, the About window aside.
    function updateBlockedBesidesAbout() {
        return sessionActive() || clipboardGuidePending || clipboardGuideRequested || clipboardGuideVisible
               || helpWindowVisible()
    }

    function presentUpdatePrompt() {
        if (updateDialog.visible)
            return
        if (clipboardGuidePending || clipboardGuideRequested)
            return
        if (!updateChecker.resultSuccess || !updateChecker.hasUpdate) {
            clearUpdatePrompt()
            return
        }
        if (!manualUpdatePromptPending && updateChecker.dismissedToday()) {
            clearUpdatePrompt()
            return
        }
        if (updateBlockedBesidesAbout() || aboutWindowVisible()) {
            updatePromptPending = true
            return
        }
        updatePromptPending = false
        updateDialogAction = false
        updateDialog.open()
    }

    function reevaluatePendingUpdate() {
        if (clipboardGuidePending || clipboardGuideRequested || clipboardGuideVisible)
            return
        if (!updatePromptPending || !updateChecker.resultSuccess || !updateChecker.hasUpdate)
            return
        if (!manualUpdatePromptPending && updateChecker.dismissedToday())
            return
        if (sessionActive() || aboutWindowVisible() || helpWindowVisible())
            return
        presentUpdatePrompt()
    }

    function onUpdateCheckFinished(manual, success, hasUpdate) {
        if (success && hasUpdate) {
            manualUpdatePromptPending = manual
            updatePromptPending = manual || !updateChecker.dismissedToday()
            if (!updatePromptPending)
                return
            if (manual && aboutWindowInstance !== null) {
                // The About window makes way only for a dialog that opens at once; otherwise
                // it stays with a word of what was found, and the prompt stays owed.
                if (!updateBlockedBesidesAbout())
                    aboutWindowInstance.close()
                else
                    aboutWindowInstance.updateFeedback = tr("updateTitle")
            }
            presentUpdatePrompt()
            return
        }
        clearUpdatePrompt()
        if (manual && aboutWindowInstance !== null)
            aboutWindowInstance.updateFeedback = success ? tr("updateLatest").arg(updateChecker.currentVersion)
                                                         : tr("updateFailed")
    }

    function openReleasePage() {
        if (Qt.openUrlExternally(updateChecker.releaseUrl)) {
            updateDialogAction = true
            updateDialog.close()
        } else {
            updateDialogError = tr("updateOpenFailed")
        }
    }

    function canPresentClipboardGuide() {
        return (clipboardGuideRequested || !sessionActive()) && !updateDialog.visible
               && !versionNoticeDialog.visible && !aboutWindowVisible() && !helpWindowVisible()
    }

    function tryPresentClipboardGuide() {
        if (!clipboardGuidePending && !clipboardGuideRequested)
            return
        if (!canPresentClipboardGuide())
            return
        clipboardGuideLoader.active = true
        const holder = clipboardGuideLoader.item
        if (clipboardGuideLoader.status === Loader.Ready && holder && !holder.guide.visible)
            holder.guide.open()
    }

    // Asks for the guide: it opens one event-loop turn later, as soon as no other prompt is
    // visible, also during a session.
    function showClipboardGuide() {
        clipboardGuideRequested = true
        Qt.callLater(tryPresentClipboardGuide)
    }

    function reevaluatePendingPrompts() {
        tryPresentClipboardGuide()
        reevaluatePendingUpdate()
    }

    function onClipboardGuideDismissed(showFullHelp) {
        clipboardGuideRequested = false
        if (showFullHelp) {
            activePage = 4
            forceHelpFocus()
        } else {
            restoreMainFocus()
        }
        Qt.callLater(reevaluatePendingPrompts)
    }

    // Where the keyboard goes back to when a prompt closes: the Help page's guide button on
    // page 4 (when the page exists), the connect button on page 0.
    function restoreMainFocus() {
        if (activePage === 4)
            focusHelpGuideButton()
        else if (activePage === 0)
            connectPage.connectButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    // After the guide's "learn more": the page switch lands first, then the focus.
    function forceHelpFocus() {
        Qt.callLater(focusHelpGuideButton)
    }

    function focusHelpGuideButton() {
        const help = secondaryPage.helpPageLoader.item
        if (help)
            help.focusGuideButton()
    }

    function showHelpWindow() {
        if (!helpWindowInstance) {
            const created = helpWindowComponent.createObject(rootWindow, { transientParent: rootWindow })
            if (created)
                helpWindowInstance = created
        }
        if (helpWindowInstance)
            helpWindowInstance.show()
    }

    function openAccountDialog() {
        kavoroAccountDialog.open()
    }

    function openHostLibraryDialog() {
        hostLibraryDialog.openList()
    }

    onVisibilityChanged: vis => {
        if (vis === Window.FullScreen && !sessionViewModel.authenticated) {
            ensureWindowedWhenUnAuthenticated()
            previousVisibility = vis
            return
        }
        // Only Minimized -> Windowed brings full screen back: a full-screen window that is
        // minimised passes through a short Windowed state on the way down.
        if (restoreFullScreenAfterMinimize && previousVisibility === Window.Minimized
                && vis === Window.Windowed) {
            if (sessionViewModel.authenticated)
                fullScreenRestoreTimer.restart()
            else
                restoreFullScreenAfterMinimize = false
        } else if (vis === Window.FullScreen) {
            restoreFullScreenAfterMinimize = false
        }
        previousVisibility = vis
        if (vis === Window.Windowed)
            Qt.callLater(adjustWindowToRemoteAspect)
    }

    onActivePageChanged: {
        if (activePage === 1)
            filesPageVisited = true
        else if (activePage === 2)
            statusPageVisited = true
        else if (activePage === 3)
            settingsPageVisited = true
        else if (activePage === 4)
            helpPageVisited = true
        const view = sessionViewLoader.item
        if (activePage !== 0 && view) {
            view.drawerVisible = false
            view.toolbarVisible = false
        }
    }

    onClosing: close => {
        console.log("[AppExit] Main.qml onClosing")
        if (sessionViewModel.dualScreenActive)
            sessionViewModel.requestDualScreenExit()
        close.accepted = true
        // The dual-screen window is a top-level window of its own: without an explicit quit
        // the process would outlive the main window while it is shown.
        Qt.quit()
    }

    Component.onCompleted: {
        bootTrace.mark("根对象完成(onCompleted)")
        Qt.callLater(tryPresentClipboardGuide)
    }

    // Start-up trace: console lines that the program log keeps in verbose mode only.
    property alias bootTrace: bootTraceObject
    QtObject {
        id: bootTraceObject
        readonly property double startMs: Date.now()
        function mark(name) {
            if (!koDebugLogging)
                return
            console.log("[Perf][QML] " + name + " sinceRootCreate=" + (Date.now() - startMs) + "ms")
        }
    }

    DualScreenWindow {
        id: dualScreenWindow
    }

    Component {
        id: aboutWindowComponent
        AboutWindow {
            Component.onCompleted: bootTrace.mark("关于对话框收尾")
        }
    }

    Component {
        id: helpWindowComponent
        HelpWindow {
            Component.onCompleted: bootTrace.mark("帮助对话框收尾")
        }
    }

    Timer {
        id: automaticUpdateCheckTimer
        interval: 1500
        running: true
        onTriggered: {
            if (!updateChecker.manualCheckStarted)
                updateChecker.checkAutomatically()
        }
    }

    Connections {
        target: updateChecker
        function onCheckFinished(manual, success, hasUpdate) {
            rootWindow.onUpdateCheckFinished(manual, success, hasUpdate)
        }
    }

    Connections {
        target: sessionViewModel
        function onAuthenticatedChanged() {
            Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
        function onBusyChanged() {
            Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
        function onConnectedChanged() {
            Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
    }

    Connections {
        target: rootWindow.aboutWindowInstance
        function onVisibleChanged() {
            if (!rootWindow.aboutWindowVisible())
                Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
    }

    Connections {
        target: rootWindow.helpWindowInstance
        function onVisibleChanged() {
            if (!rootWindow.helpWindowVisible())
                Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
    }

    UpdateDialog {
        id: updateDialog
        checker: updateChecker
        updater: installerUpdater
        errorText: rootWindow.updateDialogError

        onAboutToShow: z = rootWindow.nextPromptLayer()
        onDismissRequested: {
            if (installerUpdater.active)
                installerUpdater.cancel()
            close()
        }
        onReleasePageRequested: rootWindow.openReleasePage()
        onInstallRequested: {
            rootWindow.updateDialogError = ""
            if (updateChecker.automaticInstallAvailable)
                updateChecker.requestUpgrade()
            else
                rootWindow.openReleasePage()
        }
        onClosed: {
            if (!rootWindow.updateDialogAction) {
                updateChecker.dismissForToday()
                rootWindow.clearUpdatePrompt()
                if (installerUpdater.active)
                    installerUpdater.cancel()
            }
            rootWindow.updateDialogError = ""
            // A version notice below takes the keyboard back.
            if (versionNoticeDialog.visible)
                versionNoticeDialog.focusCloseButton()
            Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }

        Connections {
            target: installerUpdater
            function onFailed(reason) {
                if (reason === "elevationCancelled") {
                    rootWindow.updateDialogError = rootWindow.tr("updateElevationCancelled")
                    updateChecker.dismissForToday()
                } else if (reason === "launchFailed") {
                    // The checked package stays for an install by hand; say where.
                    const kept = installerUpdater.keptInstallerPath
                    rootWindow.updateDialogError = rootWindow.tr("updateLaunchFailed")
                            + (kept ? "\n" + rootWindow.tr("updateKeptPackage").arg(kept).arg(kept) : "")
                } else {
                    rootWindow.updateDialogError = rootWindow.tr("updateDownloadFailed")
                }
            }
            function onInstallerStarted() {
                rootWindow.updateDialogAction = true
                updateChecker.dismissForToday()
            }
        }
    }

    // Created on the guide's first presentation and kept for every later one.
    Loader {
        id: clipboardGuideLoader
        objectName: "clipboardGuideLoader"
        active: false
        asynchronous: false
        sourceComponent: Component {
            Item {
                readonly property alias guide: guide
                ClipboardGuide {
                    id: guide
                    onboarding: clipboardOnboarding
                    rootWindowRef: rootWindow
                    onDismissed: showFullHelp => rootWindow.onClipboardGuideDismissed(showFullHelp)
                }
            }
        }
        onLoaded: Qt.callLater(rootWindow.tryPresentClipboardGuide)
    }

    VersionNoticeDialog {
        id: versionNoticeDialog
        rootWindowRef: rootWindow
        onAboutToShow: z = rootWindow.nextPromptLayer()
        onVisibleChanged: {
            if (!visible)
                Qt.callLater(rootWindow.reevaluatePendingPrompts)
        }
    }

    AccountDialog {
        id: kavoroAccountDialog
        rootWindowRef: rootWindow
        entryButton: connectPage.kavoroAccountEntryButton
    }

    HostLibraryDialog {
        id: hostLibraryDialog
        rootWindowRef: rootWindow
        hostField: connectPage.hostField
        entryButton: connectPage.hostLibraryEntryButton
    }

    Connections {
        target: sessionViewModel
        function onAuthenticatedChanged() {
            const view = sessionViewLoader.item
            if (view) {
                view.toolbarLocked = false
                view.toolbarVisible = false
                view.drawerVisible = false
            }
            if (!sessionViewModel.authenticated) {
                rootWindow.ensureWindowedWhenUnAuthenticated()
                rootWindow.lastAdjustedRemoteSize = ""
            } else {
                Qt.callLater(rootWindow.adjustWindowToRemoteAspect)
            }
        }
        function onFrameInfoChanged() {
            Qt.callLater(rootWindow.adjustWindowToRemoteAspect)
        }
        function onDualScreenChanged() {
            if (!sessionViewModel.dualScreenActive)
                return
            // Once the dual screen runs the main window is full screen, and the secondary
            // pages offer no way to minimise it.
            if (rootWindow.activePage !== 0)
                rootWindow.activePage = 0
            Qt.callLater(rootWindow.revealToolbarForDualScreen)
        }
    }

    function revealToolbarForDualScreen() {
        const view = sessionViewLoader.item
        if (sessionViewModel.dualScreenActive && activePage === 0 && view)
            view.revealToolbar()
    }

    Timer {
        id: forceWindowedTimer
        interval: 150
        onTriggered: {
            // Catches a full-screen state that the system re-applies after the first correction.
            if (!sessionViewModel.authenticated && rootWindow.visibility === Window.FullScreen)
                rootWindow.visibility = Window.Windowed
        }
    }

    Timer {
        id: fullScreenRestoreTimer
        interval: 150
        onTriggered: {
            if (!rootWindow.restoreFullScreenAfterMinimize)
                return
            rootWindow.restoreFullScreenAfterMinimize = false
            if (!sessionViewModel.authenticated) {
                if (rootWindow.visibility === Window.FullScreen)
                    rootWindow.visibility = Window.Windowed
            } else if (rootWindow.visibility === Window.Windowed) {
                rootWindow.visibility = Window.FullScreen
            }
        }
    }

    // Holds F11, the way out of full screen and maximised while no session runs. Disabled
    // during a session so that F11 reaches the session view and the device.
    Item {
        id: windowedEscapeHost
        anchors.fill: parent
        z: -1
        visible: false
        Shortcut {
            sequence: "F11"
            enabled: !sessionViewModel.authenticated
            context: Qt.WindowShortcut
            onActivated: rootWindow.visibility = Window.Windowed
        }
    }

    Item {
        id: workArea
        anchors.fill: parent
        anchors.leftMargin: rootWindow.fullScreen ? 0 : rootWindow.navigationRailWidth

        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: "#dcecff" }
                GradientStop { position: 0.5; color: "#eef3f8" }
                GradientStop { position: 1.0; color: "#f8fafc" }
            }
        }

        SideRail {
            x: -rootWindow.navigationRailWidth
            y: 0
            width: rootWindow.navigationRailWidth
            height: parent.height
            visible: !rootWindow.fullScreen
            shell: rootWindow
        }

        SecondaryPages {
            id: secondaryPage
            anchors.fill: parent
            z: 30
            visible: rootWindow.activePage > 0
            shell: rootWindow
        }

        ConnectPage {
            id: connectPage
            anchors.fill: parent
            visible: rootWindow.activePage === 0 && !sessionViewModel.authenticated
            shell: rootWindow
        }

        Rectangle {
            id: sessionBackdrop
            anchors.fill: parent
            color: "#000000"
            visible: rootWindow.activePage === 0 && sessionViewModel.authenticated
        }

        // Created once with the window and registered before any connection, so the render
        // probing is done when a session starts; sessions only change its frames.
        VideoSurface {
            id: videoSurface
            objectName: "videoSurface"
            anchors.fill: parent
            visible: rootWindow.activePage === 0 && sessionViewModel.authenticated
                     && sessionViewModel.videoFrameReady && !sessionViewModel.emulator
            image: sessionViewModel.currentImage
            Component.onCompleted: {
                sessionViewModel.setVideoSurface(videoSurface)
                bootTrace.mark("显示面注册完成")
            }
        }

        Loader {
            id: sessionViewLoader
            objectName: "sessionViewLoader"
            anchors.fill: parent
            active: sessionViewModel.authenticated
            asynchronous: true
            sourceComponent: Component {
                SessionView {
                    shell: rootWindow
                    surface: videoSurface
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            z: 39
            color: "#000000"
            visible: rootWindow.activePage === 0 && sessionViewModel.authenticated
                     && sessionViewLoader.status !== Loader.Ready
            Text {
                anchors.centerIn: parent
                text: rootWindow.tr("waitPipeline")
                color: "#8a94a6"
                font.pixelSize: 14
            }
        }
    }
}
