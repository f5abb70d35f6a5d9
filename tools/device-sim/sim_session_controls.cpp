/*
 * Plays the device's side of the session controls: display choice, privacy shield, screen-share
 * retry and clipboard. install() hooks onLine into the simulator, which passes each client line to
 * a handler by its type; the options decide whether a handler replies, fails or stays silent. A
 * clipboard transfer runs through begin, chunks and end, collecting in incoming_, the one slot
 * shared by all peers, and a complete text moves to applied_, where waiters find it. lock_ guards
 * this state and is released before a line is sent. The send functions push device messages
 * without a request.
 */
#include "device-sim/sim_session_controls.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "device-sim/device_sim.h"

namespace koc::sim {

namespace {

// Counted in raw bytes before encoding; a full chunk becomes 21848 base64 characters.
constexpr std::size_t kChunkBytes = 16384;

std::string base64(std::string_view bytes) {
    std::size_t length = 0;
    // With no buffer this call only reports the size needed, so its error result is ignored. Three
    // input bytes give 5 here, four characters and a zero, and 4 from the real call.
    mbedtls_base64_encode(nullptr, 0, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size());
    std::string out(length, '\0');
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &length,
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 0)
        return {};
    out.resize(length);  // the encoder counts the terminating zero in its first answer
    return out;
}

// Appends the decoded bytes to out, and leaves out untouched when the text is not valid base64.
bool unbase64(std::string_view text, std::string& out) {
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // The sizing call is expected to fail for want of a buffer, so only an invalid character
    // counts as an error here.
    if (mbedtls_base64_decode(nullptr, 0, &length, in, text.size()) == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return false;
    std::string bytes(length, '\0');
    if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &length, in,
                              text.size()) != 0)
        return false;
    bytes.resize(length);
    out += bytes;
    return true;
}

// One line per clipboard text that arrived whole: its length and the start of its SHA-256, so a
// test or a demo user can tell texts apart without the text itself ever reaching the log.
void logReceived(std::string_view text) {
    unsigned char digest[32] = {};
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
    // Eight digest bytes make 16 hex digits, plus the terminating zero. Each snprintf writes two
    // digits and a zero that the next one overwrites.
    char hex[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    appLog(stderr, "[DeviceSim] clipboard text received: %zu bytes, sha256 %s\n", text.size(), hex);
}

// An empty reason leaves the key out: id "7" and state "ready" give {"id":"7","state":"ready"}.
std::string ackBody(std::string_view id, std::string_view state, std::string_view reason = {}) {
    std::string body = "{\"id\":" + jsonQuoted(id) + ",\"state\":" + jsonQuoted(state);
    if (!reason.empty()) body += ",\"reason\":" + jsonQuoted(reason);
    return body + "}";
}

}  // namespace

SessionControls::SessionControls(SessionControlsOptions options) : options_(std::move(options)) {}

void SessionControls::install(DeviceSim& sim) {
    // The hook keeps a plain pointer to this object, which must therefore outlive the simulator's
    // use of it. It runs on the peers' threads, hence the locking in the handlers.
    sim.addLineHook([this](SimPeer& peer, const session::ProtocolMessage& line) { onLine(peer, line); });
}

void SessionControls::onLine(SimPeer& peer, const session::ProtocolMessage& line) {
    const std::string_view body = line.payload;
    if (line.type == "SELECT_DISPLAY") {
        onSelectDisplay(peer, body);
    } else if (line.type == "SET_PRIVACY_SHIELD") {
        onSetPrivacyShield(peer, body);
    } else if (line.type == "SCREEN_SHARE_RETRY_REQ") {
        onScreenShareRetry(peer);
    } else if (line.type == "CLIPTEXT_BEGIN") {
        onClipTextBegin(peer, body);
    } else if (line.type == "CLIPTEXT_CHUNK") {
        onClipTextChunk(peer, body);
    } else if (line.type == "CLIPTEXT_END") {
        onClipTextEnd(peer, body);
    } else if (line.type == "CLIPTEXT_CANCEL") {
        std::lock_guard<std::mutex> guard(lock_);
        // A cancel for any other id leaves the current transfer alone, and no acknowledgement is
        // sent.
        if (jsonString(body, "id") == incoming_.id) incoming_ = {};
    } else if (line.type == "CLIPSET") {
        // The whole text comes in one line, so it is applied at once, with no acknowledgement and
        // without consulting the clipboardText option.
        if (auto text = jsonString(body, "text")) {
            logReceived(*text);
            recordApplied(std::move(*text));
        }
    }
    // SET_UDP_TUNE and the input messages need no answer: the peer's record keeps them.
}

void SessionControls::onSelectDisplay(SimPeer& peer, std::string_view body) {
    if (options_.selectDisplay == ControlAnswer::Silent) return;
    const auto id = jsonInt64(body, "id");
    // A missing id matches no display, so it is answered like an unknown one.
    const auto display = std::find_if(options_.displays.begin(), options_.displays.end(),
                                      [&id](const SimDisplay& d) { return id && d.id == *id; });
    if (options_.selectDisplay == ControlAnswer::Fail || display == options_.displays.end()) {
        // An unknown display is reported as "invalid" even when failure is configured; the
        // configured reason is used only for a display that exists.
        const std::string reason =
            display == options_.displays.end() ? std::string("invalid") : options_.selectDisplayFailReason;
        std::string answer = "{\"ok\":false";
        if (!reason.empty()) answer += ",\"reason\":" + jsonQuoted(reason);
        peer.sendLine("DISPLAY_CHANGED", answer + "}");
        return;
    }
    peer.sendLine("DISPLAY_CHANGED", "{\"ok\":true,\"id\":" + std::to_string(display->id) +
                                         ",\"width\":" + std::to_string(display->width) +
                                         ",\"height\":" + std::to_string(display->height) +
                                         ",\"name\":" + jsonQuoted(display->name) + "}");
}

void SessionControls::onSetPrivacyShield(SimPeer& peer, std::string_view body) {
    // A missing or unreadable "on" counts as off.
    const bool on = jsonBool(body, "on").value_or(false);
    // Silent still counts as supported: the new state is stored for privacyShieldOn(), just not
    // answered. With Fail the stored state stays as it was and the answer says unsupported and
    // off.
    const bool supported = options_.privacyShield != ControlAnswer::Fail;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (supported) shieldOn_ = on;
    }
    if (options_.privacyShield == ControlAnswer::Silent) return;
    sendPrivacyShieldState(peer, supported, supported && on);
}

void SessionControls::onScreenShareRetry(SimPeer& peer) {
    switch (options_.screenShareRetry) {
    case ControlAnswer::Silent:
        return;
    case ControlAnswer::Fail: {
        std::string answer = "{\"success\":false";
        if (!options_.screenShareRetryFailMessage.empty())
            answer += ",\"message\":" + jsonQuoted(options_.screenShareRetryFailMessage);
        peer.sendLine("SCREEN_SHARE_RETRY_RESULT", answer + "}");
        return;
    }
    case ControlAnswer::Reply:
        // The result goes first, then the status the share has moved to. Nothing here advances it
        // further; later states go out through sendScreenShareStatus.
        peer.sendLine("SCREEN_SHARE_RETRY_RESULT", "{\"success\":true,\"message\":\"\"}");
        sendScreenShareStatus(peer, "waitingConsent");
        return;
    }
}

void SessionControls::onClipTextBegin(SimPeer& peer, std::string_view body) {
    const auto id = jsonString(body, "id");
    const auto size = jsonInt64(body, "size");
    // Without an id there is nothing to address an acknowledgement to, so the line is dropped.
    if (!id) return;
    if (!size || *size < 0) {
        peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "error", "invalidData"));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Replaces an unfinished transfer, whose later chunks then fail the id check and are
        // ignored. A begin with a bad size has already returned and leaves the running transfer
        // intact.
        incoming_ = {*id, {}, static_cast<std::uint64_t>(*size), true};
    }
    if (options_.clipboardText == ControlAnswer::Silent) return;
    peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "ready"));
}

void SessionControls::onClipTextChunk(SimPeer& peer, std::string_view body) {
    const auto id = jsonString(body, "id");
    const auto offset = jsonInt64(body, "offset");
    const auto data = jsonString(body, "data");
    if (!id || !offset || !data) return;
    bool broken = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!incoming_.active || incoming_.id != *id) return;
        // Chunks must arrive in order without gaps: after 16384 bytes the next offset has to be
        // 16384. A negative offset turns into a huge unsigned value and fails the same test. The
        // announced size is checked after decoding, when the real length is known.
        if (static_cast<std::uint64_t>(*offset) != incoming_.text.size() || !unbase64(*data, incoming_.text) ||
            incoming_.text.size() > incoming_.expected) {
            // Clearing the slot makes the remaining chunks of this transfer fall through silently,
            // so the client gets one error and not one per chunk.
            incoming_ = {};
            broken = true;
        }
    }
    if (broken) peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "error", "invalidData"));
}

void SessionControls::onClipTextEnd(SimPeer& peer, std::string_view body) {
    const auto id = jsonString(body, "id");
    if (!id) return;
    std::string text;
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!incoming_.active || incoming_.id != *id) return;
        // Only a shortfall can fail here, as a chunk that overruns the size has already ended the
        // transfer. With size 0, begin followed directly by end is complete.
        complete = incoming_.text.size() == incoming_.expected;
        text = std::move(incoming_.text);
        incoming_ = {};
    }
    if (!complete) {
        peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "error", "incomplete"));
        return;
    }
    logReceived(text);
    // The refusal comes only after the whole text has arrived; it is logged but not added to
    // applied_.
    if (options_.clipboardText == ControlAnswer::Fail) {
        peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "error", options_.clipboardTextFailReason));
        return;
    }
    // Recorded before the acknowledgement, so whoever sees "applied" can already find the text in
    // appliedClipboardTexts().
    recordApplied(std::move(text));
    peer.sendLine("CLIPTEXT_ACK", ackBody(*id, "applied"));
}

void SessionControls::recordApplied(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    applied_.push_back(std::move(text));
    changed_.notify_all();
}

std::vector<std::string> SessionControls::appliedClipboardTexts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return applied_;
}

// count is the total since construction, not the number of new texts, because applied_ only grows.
bool SessionControls::waitForClipboardTexts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return applied_.size() >= count; });
}

bool SessionControls::privacyShieldOn() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shieldOn_;
}

bool SessionControls::sendCursorStyle(SimPeer& peer, std::string_view style) {
    return peer.sendLine("CURSOR_STYLE", "{\"style\":" + jsonQuoted(style) + "}");
}

bool SessionControls::sendScreenShareStatus(SimPeer& peer, std::string_view state) {
    return peer.sendLine("SCREEN_SHARE_STATUS", "{\"state\":" + jsonQuoted(state) + "}");
}

bool SessionControls::sendPrivacyShieldState(SimPeer& peer, bool supported, bool on) {
    return peer.sendLine("PRIVACY_SHIELD_STATE", std::string("{\"supported\":") + (supported ? "true" : "false") +
                                                     ",\"on\":" + (on ? "true" : "false") + "}");
}

// Sends the text whole in one line, in contrast to the chunked sendClipText.
bool SessionControls::sendClipData(SimPeer& peer, std::string_view text) {
    return peer.sendLine("CLIPDATA", "{\"text\":" + jsonQuoted(text) + "}");
}

// Sends begin, chunks and end in one go without waiting for the client's acknowledgements, and
// gives up at the first failed line. Offsets count raw bytes: 40000 bytes go out at 0, 16384 and
// 32768, the last chunk holding 7232. An empty text sends only begin and end.
bool SessionControls::sendClipText(SimPeer& peer, std::string_view id, std::string_view text) {
    const std::string quotedId = jsonQuoted(id);
    if (!peer.sendLine("CLIPTEXT_BEGIN", "{\"id\":" + quotedId + ",\"size\":" + std::to_string(text.size()) + "}"))
        return false;
    for (std::size_t offset = 0; offset < text.size(); offset += kChunkBytes) {
        const std::string data = base64(text.substr(offset, kChunkBytes));
        // The data needs no JSON escaping because the base64 alphabet has no quotes or
        // backslashes.
        if (!peer.sendLine("CLIPTEXT_CHUNK", "{\"id\":" + quotedId + ",\"offset\":" + std::to_string(offset) +
                                                 ",\"data\":\"" + data + "\"}"))
            return false;
    }
    return peer.sendLine("CLIPTEXT_END", "{\"id\":" + quotedId + "}");
}

// Port 0 directs the file connection to the control port, where SimPeer recognises it by its
// FILEAUTH line.
bool SessionControls::sendFileToken(SimPeer& peer, std::string_view token, std::int64_t port) {
    return peer.sendLine("FILETOKEN", "{\"token\":" + jsonQuoted(token) + ",\"port\":" + std::to_string(port) + "}");
}

}  // namespace koc::sim
