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

    // Opens the first-run clipboard guide when nothing else is in the way; the guide itself
    // arrives with the dialogs.
    function tryPresentClipboardGuide() {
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
