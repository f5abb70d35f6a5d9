#pragma once
// The simulated device's answers to the session controls a client sends once authenticated:
// display selection, privacy shield, screen-share retry, UDP tuning and clipboard text in
// both directions, plus the messages a device sends on its own (cursor style, screen-share
// state, clipboard text, the file-transfer token).
//
// Install it on a DeviceSim before start(). Its line hook runs on each peer's thread; every
// public function is thread-safe. What the client asked for stays readable from the peer's
// own line record (SimPeer::lines); this object adds what it understood of it (the clipboard
// texts it applied, the shield state). Each clipboard text that arrives whole is logged with its
// length and a digest, never the text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device-sim/sim_peer.h"
#include "device-sim/sim_server_info.h"

namespace koc::sim {

class DeviceSim;

// How the device answers one kind of request.
enum class ControlAnswer {
    Reply,   // as a working device does
    Fail,    // a negative answer (the reason or message of the options)
    Silent,  // no answer at all
};

struct SessionControlsOptions {
    // SELECT_DISPLAY: DISPLAY_CHANGED for a listed display, "invalid" for an unknown id.
    std::vector<SimDisplay> displays;
    ControlAnswer selectDisplay = ControlAnswer::Reply;
    std::string selectDisplayFailReason = "busy";  // with Fail; empty sends no "reason"

    // SET_PRIVACY_SHIELD: PRIVACY_SHIELD_STATE with the new state (Fail: "supported" false).
    ControlAnswer privacyShield = ControlAnswer::Reply;

    // SCREEN_SHARE_RETRY_REQ: SCREEN_SHARE_RETRY_RESULT, then on success SCREEN_SHARE_STATUS
    // "waitingConsent".
    ControlAnswer screenShareRetry = ControlAnswer::Reply;
    std::string screenShareRetryFailMessage;  // with Fail; empty sends no "message"

    // Incoming clipboard text (CLIPTEXT_BEGIN / CHUNK / END): "ready", then "applied".
    // Fail answers END with "error" and the reason below; Silent never acknowledges BEGIN.
    ControlAnswer clipboardText = ControlAnswer::Reply;
    std::string clipboardTextFailReason = "writeFailed";
};

class SessionControls {
public:
    explicit SessionControls(SessionControlsOptions options = {});
    SessionControls(const SessionControls&) = delete;
    SessionControls& operator=(const SessionControls&) = delete;

    // Adds the line hook; `this` must outlive the simulator's peers.
    void install(DeviceSim& sim);

    // Clipboard texts the device applied (CLIPTEXT_END that matched, or legacy CLIPSET), in order.
    std::vector<std::string> appliedClipboardTexts() const;
    bool waitForClipboardTexts(std::size_t count, std::chrono::milliseconds timeout) const;
    // The shield state the device holds after the last SET_PRIVACY_SHIELD.
    bool privacyShieldOn() const;

    // Messages a device sends on its own. False when the connection is gone.
    static bool sendCursorStyle(SimPeer& peer, std::string_view style);
    static bool sendScreenShareStatus(SimPeer& peer, std::string_view state);
    static bool sendPrivacyShieldState(SimPeer& peer, bool supported, bool on);
    static bool sendClipData(SimPeer& peer, std::string_view text);
    // A clipboard text in the chunked form: BEGIN, CHUNKs of at most 16384 bytes, END. The
    // client's acknowledgements arrive as CLIPTEXT_ACK lines in the peer's record.
    static bool sendClipText(SimPeer& peer, std::string_view id, std::string_view text);
    static bool sendFileToken(SimPeer& peer, std::string_view token, std::int64_t port);

private:
    struct IncomingText {
        std::string id;
        std::string text;
        std::uint64_t expected = 0;
        bool active = false;
    };

    void onLine(SimPeer& peer, const session::ProtocolMessage& line);
    void onSelectDisplay(SimPeer& peer, std::string_view body);
    void onSetPrivacyShield(SimPeer& peer, std::string_view body);
    void onScreenShareRetry(SimPeer& peer);
    void onClipTextBegin(SimPeer& peer, std::string_view body);
    void onClipTextChunk(SimPeer& peer, std::string_view body);
    void onClipTextEnd(SimPeer& peer, std::string_view body);
    void recordApplied(std::string text);

    const SessionControlsOptions options_;
    mutable std::mutex lock_;  // guards everything below
    mutable std::condition_variable changed_;
    std::vector<std::string> applied_;
    IncomingText incoming_;  // one transfer at a time, as on a device
    bool shieldOn_ = false;
};

}  // namespace koc::sim
