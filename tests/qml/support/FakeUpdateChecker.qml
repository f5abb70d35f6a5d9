import QtQuick

// Stands in for the update checker: the members the main window and its dialogs use, with the
// checker's rules for the two check calls, and helpers that end a check as the checker does.
QtObject {
    id: checker

    property bool checking: false
    property bool manualCheckStarted: false
    property bool resultSuccess: false
    property bool hasUpdate: false
    property string latestVersion: ""
    property string releaseNotes: ""
    property string releaseUrl: ""
    property bool automaticInstallAvailable: false
    readonly property string currentVersion: "1.6.1"

    // Test state: whether today counts as dismissed, and what was called.
    property bool dismissedDay: false
    property int automaticChecks: 0
    property double automaticCheckAt: 0  // Date.now() of the automatic check; 0 before it
    property int manualChecks: 0
    property int dismissals: 0
    property int upgradeRequests: 0
    property bool manualDuringCheck: false

    signal checkFinished(bool manual, bool success, bool hasUpdate)
    signal installRequested(string installerUrl, string checksumUrl, string version, string rawTag,
                            string expectedFileName)

    function checkAutomatically() {
        if (automaticChecks > 0 || manualCheckStarted)
            return
        automaticChecks += 1
        automaticCheckAt = Date.now()
        if (!checking)
            checking = true
    }
    function checkManually() {
        manualCheckStarted = true
        manualChecks += 1
        manualDuringCheck = true
        if (!checking)
            checking = true
    }
    function dismissedToday() { return dismissedDay }
    function dismissForToday() {
        dismissedDay = true
        dismissals += 1
    }
    function requestUpgrade() {
        upgradeRequests += 1
        if (automaticInstallAvailable)
            installRequested("https://files.invalid/setup.exe", "https://files.invalid/setup.exe.sha256",
                             latestVersion, "v" + latestVersion, "setup.exe")
    }

    // Ends the running check with a release (`version` empty: none found) or a failure.
    function finish(success, version, notes, installable) {
        const manual = manualDuringCheck
        checking = false
        manualDuringCheck = false
        resultSuccess = success
        latestVersion = success ? version : ""
        releaseNotes = success ? (notes || "") : ""
        automaticInstallAvailable = success && !!installable
        hasUpdate = success && version.length > 0 && version !== currentVersion
        checkFinished(manual, success, hasUpdate)
    }

    function reset() {
        checking = false
        manualCheckStarted = false
        resultSuccess = false
        hasUpdate = false
        latestVersion = ""
        releaseNotes = ""
        releaseUrl = ""
        automaticInstallAvailable = false
        dismissedDay = false
        automaticChecks = 0
        automaticCheckAt = 0
        manualChecks = 0
        dismissals = 0
        upgradeRequests = 0
        manualDuringCheck = false
    }
}
