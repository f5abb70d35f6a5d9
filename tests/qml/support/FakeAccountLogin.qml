import QtQuick

// Stands in for the desktop sign-in: its state words and the three calls, so the account
// dialog can be shown in every state (the real one is never configured in this version).
QtObject {
    id: login

    property bool available: false
    property string state: "not_configured"
    readonly property bool busy: state === "starting" || state === "waiting_for_browser"
                                 || state === "exchanging" || state === "verifying"
    readonly property bool signedIn: state === "signed_in"
    property var calls: []

    function login() {
        calls = calls.concat(["login"])
        if (!available) {
            state = "not_configured"
            return
        }
        if (busy || signedIn)
            return
        state = "starting"
    }
    function cancel() {
        calls = calls.concat(["cancel"])
        if (busy)
            state = "cancelled"
    }
    function logout() {
        calls = calls.concat(["logout"])
        state = "signed_out"
    }

    function reset() {
        available = false
        state = "not_configured"
        calls = []
    }
}
