import QtQuick
import QtTest
import KoWinClient
import "../../../src/ui/qt/qml/shell.js" as Shell

// The main window's text functions: status metrics, the status sentence, display and
// file-task labels, and the number formats behind them.
TestCase {
    name: "Texts"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null

    function t(key, lang) {
        return AppLocale.s(key, lang === undefined ? AppLocale.language : lang)
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "zh"
        shell = createTemporaryObject(mainComponent, null)
    }

    function test_metrics_without_session_wait_for_connection() {
        for (let i = 0; i < 10; ++i)
            compare(shell.statusMetricValue(i), t("waitConnect"), "metric " + i)
    }

    function test_metric_values_data() {
        return [
            { tag: "media", index: 0, state: { mediaChannel: "UDP" }, expect: "UDP" },
            { tag: "fps no frame info", index: 1, state: { frameInfoReady: false, fps: 30 }, key: "waitData" },
            { tag: "fps", index: 1, state: { frameInfoReady: true, fps: 59 }, expect: "59 FPS" },
            { tag: "fps stalled", index: 1, state: { frameInfoReady: true, fps: 0, videoStalled: true }, key: "fpsStalled" },
            { tag: "fps below one", index: 1, state: { frameInfoReady: true, fps: 0 }, key: "fpsBelowOne" },
            { tag: "tcp rtt", index: 2, state: { rttMs: 0 }, expect: "0 ms" },
            { tag: "tcp rtt unmeasured", index: 2, state: { rttMs: -1 }, key: "waitData" },
            { tag: "udp rtt", index: 3, state: { udpRtt: 12 }, expect: "12 ms" },
            { tag: "udp rtt unmeasured", index: 3, state: { udpRtt: -1 }, key: "waitData" },
            { tag: "loss on udp", index: 4, state: { mediaChannel: "UDP", udpLoss: 3 }, expect: "3%" },
            { tag: "loss on tcp", index: 4, state: { mediaChannel: "TCP", udpLoss: 3 }, key: "waitData" },
            { tag: "codec", index: 5, state: { negotiatedCodec: "HEVC" }, expect: "HEVC" },
            { tag: "frame normal", index: 6, state: { frameInfoReady: true }, key: "normal" },
            { tag: "frame stalled", index: 6, state: { frameInfoReady: true, videoStalled: true }, key: "stalled" },
            { tag: "audio unsupported", index: 7, state: { frameInfoReady: true }, key: "audioUnsupported" },
            { tag: "audio on", index: 7, state: { frameInfoReady: true, audioSupported: true, audioOn: true }, key: "audioOn" },
            { tag: "audio muted", index: 7, state: { frameInfoReady: true, audioSupported: true, audioOn: true, muted: true }, key: "audioMuted" },
            { tag: "audio off", index: 7, state: { frameInfoReady: true, audioSupported: true }, key: "audioOff" },
            { tag: "drift invalid", index: 8, state: { avDriftValid: false, avDriftMs: 40 }, expect: "—" },
            { tag: "drift -1500", index: 8, state: { avDriftValid: true, avDriftMs: -1500 }, expect: "-1.5 s" },
            { tag: "drift 1000", index: 8, state: { avDriftValid: true, avDriftMs: 1000 }, expect: "1.0 s" },
            { tag: "drift 999", index: 8, state: { avDriftValid: true, avDriftMs: 999 }, expect: "999 ms" },
            { tag: "drift -999", index: 8, state: { avDriftValid: true, avDriftMs: -999 }, expect: "-999 ms" },
            { tag: "resolution", index: 9, state: { frameInfoReady: true, frameWidth: 1920, frameHeight: 1080 }, expect: "1920 × 1080" },
            { tag: "resolution unknown", index: 9, state: { frameInfoReady: false }, key: "waitData" },
            { tag: "index out of range", index: 10, state: {}, expect: "—" },
            { tag: "negative index", index: -1, state: {}, expect: "—" }
        ]
    }

    function test_metric_values(data) {
        sessionViewModel.authenticated = true
        for (const name in data.state)
            sessionViewModel[name] = data.state[name]
        compare(shell.statusMetricValue(data.index), data.key ? t(data.key) : data.expect)
    }

    function test_status_sentence_data() {
        return [
            { tag: "failure zh", sentence: "Unable to reach server", lang: "zh", key: "statusServerUnreachable" },
            { tag: "failure en", sentence: "Unable to reach server", lang: "en", key: "statusServerUnreachable" },
            { tag: "ready en", sentence: "Ready to connect", lang: "en", key: "readyBadge" },
            { tag: "version en", sentence: "Version requirements not met", lang: "en", key: "statusVersionRequirementsNotMet" },
            { tag: "check zh", sentence: "Enter a server address", lang: "zh", key: "statusEnterHost" },
            { tag: "check en", sentence: "Enter a server address", lang: "en", expect: "Enter a server address" },
            { tag: "port zh", sentence: "Enter a valid port", lang: "zh", key: "statusInvalidPort" },
            { tag: "code zh", sentence: "Pairing code must be 8 digits", lang: "zh", key: "statusInvalidCode" },
            { tag: "authenticating zh", sentence: "Connected - waiting for authentication", lang: "zh", key: "statusAuthenticating" },
            { tag: "disconnected en", sentence: "Disconnected", lang: "en", expect: "Disconnected" },
            { tag: "disconnecting zh", sentence: "Disconnecting...", lang: "zh", expect: "Disconnecting..." },
            { tag: "case matters", sentence: "unable to reach server", lang: "zh", expect: "unable to reach server" },
            { tag: "connecting en", sentence: "Connecting to 10.0.0.2:8888...", lang: "en", expect: "Connecting to 10.0.0.2:8888..." },
            { tag: "connecting zh", sentence: "Connecting to 10.0.0.2:8888...", lang: "zh",
              expect: "正在连接 10.0.0.2:8888…" }
        ]
    }

    function test_status_sentence(data) {
        AppLocale.language = data.lang
        sessionViewModel.statusText = data.sentence
        compare(shell.homeStatusText(), data.key ? t(data.key, data.lang) : data.expect)
    }

    function test_local_displays() {
        sessionViewModel.localDisplays = sessionViewModel.maps([
            { id: "HDMI-1", index: 1, primary: true, model: "  ", manufacturer: "", width: 2560, height: 1440 },
            { id: "DP-2", index: 2, primary: false, model: "", manufacturer: " Acme ", width: 1920, height: 1080 },
            { id: "DP-3", index: 3, primary: false, model: "View 27", manufacturer: "Acme", width: 1280, height: 1024 }
        ])
        compare(shell.localDisplayIndex("DP-2"), 1)
        compare(shell.localDisplayIndex("VGA-9"), -1)
        const d = sessionViewModel.localDisplays
        compare(shell.localDisplayLabel(d[0]),
                t("localDisplayNumber").arg(1) + " · " + t("localDisplayPrimary") + " · 2560×1440")
        compare(shell.localDisplayLabel(d[1]), t("localDisplayNumber").arg(2) + " · Acme · 1920×1080")
        compare(shell.localDisplayLabel(d[2]), t("localDisplayNumber").arg(3) + " · View 27 · 1280×1024")
        compare(shell.localDisplayLabel(null), "")
    }

    function test_bytes_data() {
        return [
            { tag: "1023", value: 1023, expect: "1023 B" },
            { tag: "1024", value: 1024, expect: "1.0 KB" },
            { tag: "1536", value: 1536, expect: "1.5 KB" },
            { tag: "1 MiB", value: 1048576, expect: "1.0 MB" },
            { tag: "2 MiB text", value: "2097152", expect: "2.0 MB" },
            { tag: "1.5 GiB", value: 1610612736, expect: "1.5 GB" },
            { tag: "negative", value: -5, expect: "0 B" },
            { tag: "not a number", value: "abc", expect: "0 B" }
        ]
    }

    function test_bytes(data) {
        compare(shell.fileTaskBytes(data.value), data.expect)
        compare(Shell.bytesText(data.value), data.expect)
    }

    function test_file_task_labels() {
        compare(shell.fileTaskTime(0), "")
        compare(shell.fileTaskTime(-1), "")
        compare(shell.fileTaskTime(new Date(2026, 0, 2, 3, 4).getTime()), "2026-01-02 03:04")
        compare(shell.fileTaskKindLabel("dir"), t("fileKind_dir"))
        compare(shell.fileTaskDisplayName("a.txt", "file", 1), "a.txt")
        compare(shell.fileTaskDisplayName("", "batch", 5), t("fileTaskBatchDefault").arg(5))
        compare(shell.fileTaskDisplayName("", "file", 1), t("fileTaskUnnamed"))
        compare(shell.fileTaskDirectionLabel("upload"), t("fileDirection_upload"))
        compare(shell.fileTaskDirectionLabel("sideways"), t("fileDirection_download"))
        compare(shell.fileTaskPathLabel("download", false, "remotePublishedUriRedacted"), "")
        compare(shell.fileTaskPathLabel("download", true, "localReceiveCache"), t("filePath_receiveCache"))
        compare(shell.fileTaskPathLabel("upload", false, "localReceiveDirectory"), t("filePath_savedTo"))
        compare(shell.fileTaskPathLabel("upload", true, "remote"), t("filePath_source"))
        compare(shell.fileTaskPathLabel("download", false, "remote"), t("filePath_target"))
        compare(shell.fileTaskResultLabel("", "transferring", true), t("fileTaskPhase_transferring"))
        compare(shell.fileTaskResultLabel("success", "done", true), t("fileTaskPhase_done"))
        compare(shell.fileTaskResultLabel("", "queued", false), t("fileTaskPhase_queued"))
    }

    // A result word without a text of its own falls back to the generic result text.
    function test_unknown_result_falls_back() {
        AppLocale.language = "en"
        const known = shell.fileTaskResultLabel("success", "done", false)
        const unknown = shell.fileTaskResultLabel("no-such-result-word", "done", false)
        compare(unknown, t("fileTaskResult_generic"))
        verify(known !== "fileTaskResult_success")
    }

    // A binding over a text function follows the language and the controller at once.
    function test_bindings_follow_language_and_state() {
        sessionViewModel.authenticated = true
        sessionViewModel.rttMs = -1
        const probe = Qt.createQmlObject('import QtQuick; QtObject { property var shell; '
            + 'property string metric: shell.statusMetricValue(2); property string status: shell.homeStatusText() }',
            this)
        probe.shell = shell
        compare(probe.metric, t("waitData", "zh"))
        AppLocale.language = "en"
        compare(probe.metric, t("waitData", "en"))
        sessionViewModel.rttMs = 17
        compare(probe.metric, "17 ms")
        sessionViewModel.statusText = "Pairing code rejected"
        compare(probe.status, t("statusPairingCodeRejected", "en"))
        probe.destroy()
    }
}
