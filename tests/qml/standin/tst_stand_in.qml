import QtQuick
import QtTest

// The recording stand-in must not drift from the real controller: every property and
// invokable it offers the documents exists, under the same name, on the real one.
TestCase {
    name: "StandIn"

    readonly property var helpers: ["calls", "defaults", "reset", "record", "callsNamed", "clearCalls",
        "setFrameInfo", "setDualScreenActive", "copyFiles", "maps", "mapLists", "objectName", "objectNameChanged",
        "raiseVersionNotice", "hideVersionNoticeForAttempt", "accountService", "attachAccount", "endpoints"]

    function test_stand_in_matches_the_controller() {
        const real = koControllerInterface
        verify(real.properties.length > 50)
        const missing = []
        for (const name in sessionViewModel) {
            if (helpers.indexOf(name) >= 0)
                continue
            // Change signals QML makes for the stand-in's own properties.
            if (name.endsWith("Changed") && name.slice(0, -7) in sessionViewModel && real.methods.indexOf(name) < 0)
                continue
            const isFunction = typeof sessionViewModel[name] === "function"
            const known = isFunction ? real.methods.indexOf(name) >= 0 : real.properties.indexOf(name) >= 0
            if (!known)
                missing.push(name)
        }
        compare(missing, [])
    }

    // The other stand-ins' members that only tests use.
    readonly property var otherHelpers: ({
        updateChecker: ["dismissedDay", "automaticChecks", "automaticCheckAt", "manualChecks", "dismissals", "upgradeRequests",
                        "manualDuringCheck", "finish", "reset"],
        installerUpdater: ["starts", "progress", "fail", "launch", "reset"],
        clipboardOnboarding: ["marks", "reset"],
        kavoroAccountLogin: ["calls", "reset"]
    })

    function test_other_stand_ins_match_their_objects() {
        const stands = { updateChecker: updateChecker, installerUpdater: installerUpdater,
                         clipboardOnboarding: clipboardOnboarding, kavoroAccountLogin: kavoroAccountLogin }
        for (const objectName in stands) {
            const real = koNativeInterfaces[objectName]
            const stand = stands[objectName]
            const missing = []
            for (const name in stand) {
                if (otherHelpers[objectName].indexOf(name) >= 0 || name === "objectName" || name === "objectNameChanged")
                    continue
                if (name.endsWith("Changed") && name.slice(0, -7) in stand && real.methods.indexOf(name) < 0)
                    continue
                const isFunction = typeof stand[name] === "function"
                const known = isFunction ? real.methods.indexOf(name) >= 0 : real.properties.indexOf(name) >= 0
                if (!known)
                    missing.push(name)
            }
            compare(missing, [], objectName)
        }
    }
}
