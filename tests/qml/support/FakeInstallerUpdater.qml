import QtQuick

// Stands in for the installer updater: its state, progress and the two signals, with helpers
// that move a download along as the updater reports it.
QtObject {
    id: updater

    property bool active: false
    property double receivedBytes: 0
    property double totalBytes: -1
    property string keptInstallerPath: ""
    property var starts: []

    signal failed(string reason)
    signal installerStarted()
    signal progressChanged()

    function start(installerUrl, checksumUrl, version, rawTag, expectedFileName) {
        if (active)
            return
        starts = starts.concat([installerUrl])
        receivedBytes = 0
        totalBytes = -1
        progressChanged()
        active = true
    }
    function cancel() {
        if (!active)
            return
        active = false
        failed("cancelled")
    }

    function progress(received, total) {
        receivedBytes = received
        totalBytes = total
        progressChanged()
    }
    function fail(reason, kept) {
        active = false
        keptInstallerPath = kept || ""
        failed(reason)
    }
    function launch() {
        active = false
        installerStarted()
    }

    function reset() {
        active = false
        receivedBytes = 0
        totalBytes = -1
        keptInstallerPath = ""
        starts = []
    }
}
