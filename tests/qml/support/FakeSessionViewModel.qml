import QtQuick

// Stands in for the session controller: the properties the main window reads, with the
// controller's defaults, and invokables that only record their calls in `calls`.
// Signals that the controller shares between several properties are declared here and
// emitted by the helpers below, as the controller emits them.
QtObject {
    id: vm

    property var calls: []

    property string host
    property string port
    property string pairingCode
    property string statusText
    property bool connectionFailed
    property bool busy
    property bool disconnecting
    property bool connected
    property bool authenticated
    property int remoteCursorShape
    property string serverName
    property bool emulator
    property int screenWidth
    property int screenHeight
    property bool audioSupported
    property bool audioOn
    property bool muted
    property int avDriftMs
    property bool avDriftValid
    property bool frameInfoReady
    property int frameWidth
    property int frameHeight
    property int frameSize
    property bool videoFrameReady
    property var currentImage
    property int fps
    property int rttMs
    property string mediaChannel
    property string negotiatedCodec
    property int udpLoss
    property int udpRtt
    property bool videoStalled
    property string screenShareStatus
    property bool screenShareRetryVisible
    property bool screenShareRetryBusy
    property bool clipboardSync
    property bool privacyShieldSupported
    property bool privacyShieldOn
    property var displays
    property string currentDisplayName
    property double currentDisplayId
    property bool displaySelectionAvailable
    property bool displaySwitching
    property string displayNotice
    property var localDisplays
    property string dualPrimaryLocalDisplayId
    property string dualSecondaryLocalDisplayId
    property bool dualScreenEnabled
    property bool dualScreenActive
    property string dualScreenNotice
    property bool dualScreenPictureReady
    property int dualScreenWidth
    property int dualScreenHeight
    property bool preferHevc
    property int pendingFileCount
    property int pendingPasteItemCount
    property int filePastePhase
    property int filePasteProgress
    property string filePasteMessage
    property var fileHintArgs
    property int receivePhase
    property int receiveProgress
    property int receiveCount
    property string receiveMessage
    property var fileTransferTasks
    property int pendingOfferCount
    property double pendingOfferBytes
    property string pendingOfferHint
    property bool receiveTargetBusy
    property bool crossNetworkMode
    property string backendMode
    property string coordinatorUrl
    property bool coordinatorUrlChangeAllowed
    property string accountStatus
    property string accountDisplayName
    property string accountQrDataUrl
    property bool accountAuthenticated
    property var accountDevices
    property string crossNetworkConnectionStatus
    property bool versionNoticeVisible
    property string versionNoticeKind
    property string versionNoticeReason
    readonly property string clientVersion: "1.6.1"
    property string serverVersion
    property string minimumClientVersion
    property string recommendedClientVersion
    readonly property string minimumServerVersion: "1.2.0"
    readonly property string recommendedServerVersion: "1.3.0"
    readonly property bool crossNetworkFileTransferSupported: false

    // The controller's state after construction; `reset()` returns every property to it.
    readonly property var defaults: ({
        host: "127.0.0.1",
        versionNoticeVisible: false,
        versionNoticeKind: "",
        versionNoticeReason: "",
        serverVersion: "Unknown",
        minimumClientVersion: "Unknown",
        recommendedClientVersion: "Unknown",
        port: "8888",
        pairingCode: "",
        statusText: "Ready to connect",
        connectionFailed: false,
        busy: false,
        disconnecting: false,
        connected: false,
        authenticated: false,
        remoteCursorShape: Qt.ArrowCursor,
        serverName: "Remote device",
        emulator: false,
        screenWidth: 1920,
        screenHeight: 1080,
        audioSupported: false,
        audioOn: false,
        muted: false,
        avDriftMs: 0,
        avDriftValid: false,
        frameInfoReady: false,
        frameWidth: 0,
        frameHeight: 0,
        frameSize: 0,
        videoFrameReady: false,
        fps: 0,
        rttMs: -1,
        mediaChannel: "TCP",
        negotiatedCodec: "--",
        udpLoss: 0,
        udpRtt: -1,
        videoStalled: false,
        screenShareStatus: "",
        screenShareRetryVisible: false,
        screenShareRetryBusy: false,
        clipboardSync: true,
        privacyShieldSupported: false,
        privacyShieldOn: false,
        displays: [],
        currentDisplayName: "",
        currentDisplayId: 0,
        displaySelectionAvailable: false,
        displaySwitching: false,
        displayNotice: "",
        localDisplays: [],
        dualPrimaryLocalDisplayId: "",
        dualSecondaryLocalDisplayId: "",
        dualScreenEnabled: false,
        dualScreenActive: false,
        dualScreenNotice: "",
        dualScreenPictureReady: false,
        dualScreenWidth: 0,
        dualScreenHeight: 0,
        preferHevc: false,
        pendingFileCount: 0,
        pendingPasteItemCount: 0,
        filePastePhase: 0,
        filePasteProgress: 0,
        filePasteMessage: "",
        fileHintArgs: [],
        receivePhase: 0,
        receiveProgress: 0,
        receiveCount: 0,
        receiveMessage: "",
        fileTransferTasks: [],
        pendingOfferCount: 0,
        pendingOfferBytes: 0,
        pendingOfferHint: "",
        receiveTargetBusy: false,
        crossNetworkMode: false,
        // Without an account provider, as the controller is in this version.
        backendMode: "localHttp",
        coordinatorUrl: "",
        coordinatorUrlChangeAllowed: false,
        accountStatus: "signed_out",
        accountDisplayName: "",
        accountQrDataUrl: "",
        accountAuthenticated: false,
        accountDevices: [],
        crossNetworkConnectionStatus: "idle"
    })

    // The lists of maps the controller offers, which tests fill through `maps`.
    readonly property var mapLists: ["displays", "localDisplays", "fileTransferTasks", "accountDevices"]

    // `entries` as the controller returns a list of maps (see the test main).
    function maps(entries) {
        return koNativeLists.maps(entries).list
    }

    function reset() {
        accountService = null
        endpoints = {}
        for (const name in defaults)
            vm[name] = mapLists.indexOf(name) >= 0 ? maps(defaults[name]) : defaults[name]
        // A QImage, which only native code can make (the test main provides it).
        currentImage = koTestPictures.none()
        calls = []
    }

    signal frameInfoChanged()
    signal versionNoticeChanged()

    // As the controller's setVersionNotice: a visible notice is replaced only by a rejection.
    function raiseVersionNotice(kind, reason) {
        if (versionNoticeVisible && (kind !== "rejected" || versionNoticeKind === "rejected"))
            return
        versionNoticeKind = kind
        versionNoticeReason = reason
        versionNoticeVisible = true
        versionNoticeChanged()
    }
    function dismissVersionNotice() {
        record("dismissVersionNotice", arguments)
        if (!versionNoticeVisible)
            return
        versionNoticeVisible = false
        versionNoticeChanged()
    }
    // As a new connection attempt does.
    function hideVersionNoticeForAttempt() {
        versionNoticeVisible = false
        versionNoticeKind = ""
        versionNoticeReason = ""
        versionNoticeChanged()
    }
    signal dualScreenChanged()

    function record(name, args) {
        calls = calls.concat([{ name: name, args: Array.prototype.slice.call(args) }])
    }
    function callsNamed(name) {
        return calls.filter(c => c.name === name)
    }
    function clearCalls() {
        calls = []
    }

    function setFrameInfo(width, height, size) {
        frameWidth = width
        frameHeight = height
        frameSize = size
        frameInfoReady = width > 0 && height > 0
        frameInfoChanged()
    }
    function setDualScreenActive(active) {
        dualScreenActive = active
        dualScreenChanged()
    }
    // A local copy of `count` items: the controller announces every copy, also one of the
    // same files again, with one pendingFileCountChanged after both counts are set.
    function copyFiles(count) {
        pendingPasteItemCount = count
        if (pendingFileCount === count)
            pendingFileCountChanged()
        else
            pendingFileCount = count
    }

    // The account state of a controller that owns a provider: `service` (the test main's
    // koAccount) holds a real one on a fake coordination service. Its readers follow the
    // provider, the sign-in calls reach it, a disconnect in cross-network mode cancels its
    // connection and the coordinator address is applied to it, as the controller does.
    property var accountService: null
    function attachAccount(service) {
        accountService = service
        accountStatus = Qt.binding(() => service.provider.status)
        accountDisplayName = Qt.binding(() => service.provider.accountDisplayName)
        accountQrDataUrl = Qt.binding(() => service.qrDataUrl)
        accountAuthenticated = Qt.binding(() => service.provider.authenticated)
        accountDevices = Qt.binding(() => service.provider.devices)
        crossNetworkConnectionStatus = Qt.binding(() => service.provider.connectionStatus)
        coordinatorUrlChangeAllowed = Qt.binding(() => !vm.busy && !vm.connected)
    }
    // The controller keeps the trimmed address, and one per backend mode.
    property var endpoints: ({})
    onCoordinatorUrlChanged: {
        const url = coordinatorUrl.trim()
        if (url !== coordinatorUrl) {
            coordinatorUrl = url
            return
        }
        endpoints[backendMode] = url
        if (accountService)
            accountService.provider.setCoordinatorUrl(url)
    }
    onBackendModeChanged: coordinatorUrl = endpoints[backendMode] || ""
    function loginKavoroAccount() {
        record("loginKavoroAccount", arguments)
        if (accountService)
            accountService.provider.beginLogin()
    }
    function cancelKavoroLogin() {
        record("cancelKavoroLogin", arguments)
        if (accountService)
            accountService.provider.cancelLogin()
    }
    function logoutKavoroAccount() {
        record("logoutKavoroAccount", arguments)
        if (accountService)
            accountService.provider.logout()
    }
    function requestCrossNetworkConnection(deviceId) {
        record("requestCrossNetworkConnection", arguments)
        if (accountService)
            accountService.provider.requestConnection(deviceId)
    }

    function connectToServer() { record("connectToServer", arguments) }
    function disconnectFromServerAsync() {
        record("disconnectFromServerAsync", arguments)
        if (accountService && crossNetworkMode)
            accountService.provider.cancelConnection()
    }
    function setVideoSurface(item) { record("setVideoSurface", arguments) }
    function sendMouseMove(x, y) { record("sendMouseMove", arguments) }
    function sendMouseButton(x, y, button, down) { record("sendMouseButton", arguments) }
    function sendMouseWheel(x, y, deltaY) { record("sendMouseWheel", arguments) }
    function sendKeyEvent(key, down, text, modifiers) { record("sendKeyEvent", arguments) }
    function setRemoteCursorAreaActive(active) { record("setRemoteCursorAreaActive", arguments) }
    function requestScreenShareRetry() { record("requestScreenShareRetry", arguments) }
    function requestDualScreenExit() { record("requestDualScreenExit", arguments) }
    function attachDualScreenWindow(window) { record("attachDualScreenWindow", arguments) }
    function attachDualScreenSurface(item) { record("attachDualScreenSurface", arguments) }
    function sendDualMouseMove(x, y) { record("sendDualMouseMove", arguments) }
    function sendDualMouseButton(x, y, button, down) { record("sendDualMouseButton", arguments) }
    function sendDualMouseWheel(x, y, deltaY) { record("sendDualMouseWheel", arguments) }
    function togglePrimaryWindowFullscreen() { record("togglePrimaryWindowFullscreen", arguments) }
    function toggleMute() { record("toggleMute", arguments); muted = !muted }
    function togglePrivacyShield() { record("togglePrivacyShield", arguments) }
    function ignorePendingOffer() { record("ignorePendingOffer", arguments) }
    function cancelFilePaste() { record("cancelFilePaste", arguments) }
    function dismissManualPasteHint() { record("dismissManualPasteHint", arguments) }
    function selectDisplay(id) { record("selectDisplay", arguments) }
    function setDualPrimaryLocalDisplay(id) { record("setDualPrimaryLocalDisplay", arguments) }
    function setDualSecondaryLocalDisplay(id) { record("setDualSecondaryLocalDisplay", arguments) }
    // The controller clears the notice it was asked to dismiss.
    function dismissDisplayNotice() { record("dismissDisplayNotice", arguments); displayNotice = "" }
    function dismissDualScreenNotice() { record("dismissDualScreenNotice", arguments); dualScreenNotice = "" }
}
