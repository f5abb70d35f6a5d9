// RemoteSession: handling of every text message the device sends, on the receive thread.

#include <array>

#include "base/json.h"
#include "base/log.h"
#include "session/remote_session.h"
#include "session/steady_clock.h"

namespace koc::session {
namespace {

// Also keeps the smoothing in int32 range: 3 * s + 7 * current stays below 36 million.
constexpr std::int64_t kMaxPongSampleMs = 3600000;

}  // namespace

// Session state is updated before the message is delivered, and delivery happens with the mutex
// released, so the owner's callback sees the new state and may call back in. Types without a
// branch are passed on unchanged.
void RemoteSession::handleMessage(ProtocolMessage&& message) {
    const std::string& type = message.type;
    if (type == "SERVER_INFO") {
        {
            std::lock_guard lock(mutex_);
            // Only the first SERVER_INFO of an attempt is recorded in full and wakes waiters on
            // changed_. Later ones go through parseServerDisplays alone.
            if (!cancelled_ && !serverInfoReceived_) {
                recordServerInfo(message.payload, serverInfo_);
                serverInfoReceived_ = true;
                changed_.notify_all();
            } else if (!cancelled_) {
                parseServerDisplays(message.payload, serverInfo_);
            }
        }
        deliverMessage(message);
    } else if (type == "AUTH_OK") {
        handleAuthOk(message);
    } else if (type == "SESSION_ENDED") {
        if (authenticated_.load()) deliverMessage(message);
    } else if (type == "AUTH_FAIL") {
        if (crossNetMode_.load()) appLog(stderr, "[CrossNet] phase=auth_failed\n");
        {
            std::lock_guard lock(mutex_);
            endAttemptLocked();
        }
        deliverMessage(message);
    } else if (type == "ERROR") {
        const auto code = jsonInt64(message.payload, "code");
        const bool fatal = code && (*code == 401 || *code == 403 || *code == 426);
        {
            std::lock_guard lock(mutex_);
            // In an authenticated session with no AUTH pending, a code outside the three above, or
            // none, is only forwarded. The same error while AUTH awaits its answer ends the
            // attempt.
            if (fatal || authSent_ || !authenticated_.load()) endAttemptLocked();
        }
        deliverMessage(message);
    } else if (type == "CLIPTEXT_BEGIN") {
        handleClipTextBegin(message);
        deliverMessage(message);
    } else if (type == "CLIPTEXT_CHUNK") {
        handleClipTextChunk(message);
        deliverMessage(message);
    } else if (type == "CLIPTEXT_END") {
        handleClipTextEnd(message);  // delivers CLIPTEXT_COMPLETE first when complete
        deliverMessage(message);
    } else if (type == "CLIPTEXT_CANCEL") {
        handleClipTextCancel(message);
        deliverMessage(message);
    } else if (type == "CLIPTEXT_ACK") {
        handleClipTextAck(message);
        deliverMessage(message);
    } else if (type == "PONG") {
        handlePong(message);
        deliverMessage(message);
    } else if (type == "DISPLAY_CHANGED") {
        handleDisplayChanged(message);
        deliverMessage(message);
    } else if (type == "CURSOR_STYLE") {
        if (acceptCursorStyle(message)) deliverMessage(message);
    } else {
        deliverMessage(message);
    }
}

// Judges the device on a copy of the server info without the mutex, then commits the result under
// it. The owner sees AUTH_OK only if the commit succeeds; a refusal arrives as a synthetic
// VERSION_GATE message instead.
void RemoteSession::handleAuthOk(const ProtocolMessage& message) {
    ServerInfo info;
    {
        std::lock_guard lock(mutex_);
        // authSent_ is cleared on success, so a repeated or unrequested AUTH_OK is ignored.
        if (!authSent_ || cancelled_) return;
        info = serverInfo_;
    }
    const VersionGateResult gate = evaluateVersionGate(localVersionMetadata(), serverMetadataOf(info), info.versionMode);
    // Tested before the gate level, so an unacceptable payload ends the attempt whatever the gate
    // decided.
    if (!parseVersionStatus(message.payload, info)) {
        {
            std::lock_guard lock(mutex_);
            gateResult_ = makeRejectedGateResult(kVersionStatusInvalidServerMetadata);
            endAttemptLocked();
        }
        deliverSynthetic("VERSION_GATE", R"({"level":"rejected","reason":"serverMetadataMismatch"})");
        return;
    }
    if (gate.level == kGateLevelRejected) {
        {
            std::lock_guard lock(mutex_);
            gateResult_ = gate;
            endAttemptLocked();
        }
        deliverSynthetic("VERSION_GATE",
                         std::string(R"({"level":"rejected","reason":")") + versionStatusName(gate.status) + "\"}");
        return;
    }
    const std::string_view body = message.payload;
    {
        std::lock_guard lock(mutex_);
        // Checked again because the mutex was free during the evaluation, and the attempt may have
        // been cancelled or the connection lost meanwhile.
        if (!authSent_ || cancelled_ || !transport_.isConnected()) return;
        gateResult_ = gate;
        authSent_ = false;
        hevcActive_.store(jsonString(body, "codec") == std::optional<std::string>("hevc"));
        cursorStyleActive_.store(!crossNetMode_.load() && jsonNumberInt64(body, "cursorStyle") == 1);
        // Stays 0 unless both SERVER_INFO and AUTH_OK offer clipboard text. Otherwise the smallest
        // bound wins: 1000 in AUTH_OK and 500 in SERVER_INFO give 500, if kClipTextMaxBytes is
        // larger.
        std::uint32_t limit = 0;
        const auto clipText = jsonInt64(body, "clipText");
        const auto clipTextMax = jsonInt64(body, "clipTextMax");
        if (serverInfo_.clipText && clipText == 1 && clipTextMax && *clipTextMax >= 1)
            limit = static_cast<std::uint32_t>(std::min<std::int64_t>(
                {*clipTextMax, static_cast<std::int64_t>(kClipTextMaxBytes), serverInfo_.clipTextMax}));
        clipTextLimit_.store(limit);
        // Set after the settings above, so a thread that sees the session authenticated also finds
        // its codec, cursor and clipboard values in place.
        authenticated_.store(true);
        running_.store(true);
    }
    deliverMessage(message);
}

// Callers release incomingClipLock_ first, since this writes to the transport. The id comes from
// the device and is escaped; the reason is inserted as it stands, so it must be a plain literal.
void RemoteSession::sendClipAckError(const std::string& id, const char* reason) {
    (void)send("CLIPTEXT_ACK", "{\"id\":" + jsonQuoted(id) + ",\"state\":\"error\",\"reason\":\"" + reason + "\"}");
}

// Answers "ready" or an error; without an id there is nothing to address an answer to, so none is
// sent.
void RemoteSession::handleClipTextBegin(const ProtocolMessage& message) {
    const auto id = jsonString(message.payload, "id");
    const auto size = jsonInt64(message.payload, "size");
    const std::uint32_t limit = clipTextLimit_.load();
    const bool enabled = clipTextReceiveEnabled_.load();
    bool accepted = false;
    {
        std::lock_guard lock(incomingClipLock_);
        // beginIncomingClipText comes last in the chain, so a BEGIN failing an earlier test does
        // not touch a transfer in progress. Size 0 is allowed.
        accepted = id && size && *size >= 0 && limit != 0 && enabled && static_cast<std::uint64_t>(*size) <= limit &&
                   beginIncomingClipText(incoming_, *id, *size);
    }
    if (accepted)
        (void)send("CLIPTEXT_ACK", "{\"id\":" + jsonQuoted(*id) + ",\"state\":\"ready\"}");
    else if (id)
        sendClipAckError(*id, limit == 0 || !enabled ? "unsupported" : "invalidData");
}

void RemoteSession::handleClipTextChunk(const ProtocolMessage& message) {
    const auto id = jsonString(message.payload, "id");
    const auto offset = jsonInt64(message.payload, "offset");
    const auto data = jsonString(message.payload, "data");
    // A chunk with missing fields or another id is ignored, while a readable one that does not fit
    // ends the transfer.
    if (!id || !offset || *offset < 0 || !data) return;
    std::string resetId;
    {
        std::lock_guard lock(incomingClipLock_);
        if (!incoming_.active || incoming_.id != *id) return;
        std::string bytes;
        const std::uint64_t received = incoming_.text.size();
        // Chunks must arrive in order and without gaps: with 300 of 500 bytes received, only
        // offset 300 with 1 to 200 decoded bytes fits. This keeps the text within expected, so the
        // subtraction cannot wrap.
        if (static_cast<std::uint64_t>(*offset) == received && decodeClipTextChunk(*data, bytes) && !bytes.empty() &&
            bytes.size() <= incoming_.expected - received) {
            incoming_.text += bytes;
            incoming_.lastActivity = std::chrono::steady_clock::now();
        } else {
            resetId = incoming_.id;
            resetIncomingClipText(incoming_);
        }
    }
    if (!resetId.empty()) sendClipAckError(resetId, "invalidData");
}

// A complete text goes to the owner as CLIPTEXT_COMPLETE, and no acknowledgement is sent from
// here; a failed one is answered "incomplete".
void RemoteSession::handleClipTextEnd(const ProtocolMessage& message) {
    const auto id = jsonString(message.payload, "id");
    if (!id) return;
    bool complete = false;
    std::string text;
    {
        std::lock_guard lock(incomingClipLock_);
        if (!incoming_.active || incoming_.id != *id) return;
        // UTF-8 is checked only on the whole text, because a chunk border may split a character.
        if (incoming_.text.size() == incoming_.expected && isValidUtf8(incoming_.text)) {
            text = std::move(incoming_.text);
            incoming_.text.clear();
            incoming_.active = false;
            incoming_.expected = 0;
            incoming_.id.clear();
            complete = true;
        } else {
            resetIncomingClipText(incoming_);
        }
    }
    if (complete)
        deliverSynthetic("CLIPTEXT_COMPLETE", "{\"id\":" + jsonQuoted(*id) + ",\"text\":" + jsonQuoted(text) + "}");
    else
        sendClipAckError(*id, "incomplete");
}

void RemoteSession::handleClipTextCancel(const ProtocolMessage& message) {
    const auto id = jsonString(message.payload, "id");
    if (!id) return;
    std::lock_guard lock(incomingClipLock_);
    if (incoming_.active && incoming_.id == *id) resetIncomingClipText(incoming_);
}

// Receive-thread half of the outgoing transfer: it records the answer under clipLock_ and wakes
// the clipboard thread waiting in runOutgoingClipText.
void RemoteSession::handleClipTextAck(const ProtocolMessage& message) {
    const auto id = jsonString(message.payload, "id");
    const auto state = jsonString(message.payload, "state");
    if (!id || !state) return;
    std::lock_guard lock(clipLock_);
    // Drops late answers to an earlier transfer, which would otherwise end or confirm the current
    // one.
    if (*id != outgoingClipId_) return;
    if (*state == "ready") {
        clipAckReady_ = true;
    } else if (*state == "applied") {
        clipAckApplied_ = true;
    } else {
        // Any state other than "ready" or "applied" counts as an error.
        clipAckError_ = jsonString(message.payload, "reason").value_or("invalidData");
        if (clipAckError_.empty()) clipAckError_ = "invalidData";  // an empty reason must still end the wait
    }
    clipWake_.notify_all();
}

void RemoteSession::handlePong(const ProtocolMessage& message) {
    const auto ts = jsonInt64(message.payload, "ts");
    if (!ts) return;
    // Unsigned subtraction cannot overflow: a timestamp ahead of the clock wraps to a huge value
    // and is refused below.
    const std::uint64_t sample = static_cast<std::uint64_t>(steadyNowMs()) - static_cast<std::uint64_t>(*ts);
    if (sample >= static_cast<std::uint64_t>(kMaxPongSampleMs)) return;
    const std::int32_t s = static_cast<std::int32_t>(sample);
    std::int32_t current = srttMs_.load();
    std::int32_t next;
    do {
        // A negative value means no sample yet, so the first is taken as it is. Later ones weigh
        // 30 percent, rounded: 40 with a sample of 60 gives 465 / 10 = 46.
        next = current < 0 ? s : (3 * s + 7 * current + 5) / 10;
    } while (!srttMs_.compare_exchange_weak(current, next));
}

void RemoteSession::handleDisplayChanged(const ProtocolMessage& message) {
    const std::string_view body = message.payload;
    const auto ok = jsonBool(body, "ok");
    const auto id = jsonInt64(body, "id");
    const auto width = jsonInt64(body, "width");
    const auto height = jsonInt64(body, "height");
    // Sizes beyond what a display can be are refused like missing ones, so no truncated or
    // absurd size reaches later scaling.
    if (ok != true || !id || *id < 0 || !width || !isUsableScreenSide(*width) || !height ||
        !isUsableScreenSide(*height))
        return;
    // All fields were validated before this point, so display id and size change together or not
    // at all.
    std::lock_guard lock(mutex_);
    serverInfo_.currentDisplayId = *id;
    serverInfo_.width = static_cast<std::int32_t>(*width);
    serverInfo_.height = static_cast<std::int32_t>(*height);
}

// Passes a style only when AUTH_OK enabled the feature and the name is in the list, so the owner
// never has to handle an unknown style.
bool RemoteSession::acceptCursorStyle(const ProtocolMessage& message) const {
    if (!authenticated_.load() || !cursorStyleActive_.load()) return false;
    static constexpr std::array<std::string_view, 8> kStyles = {"arrow",   "hand",      "text",      "size-we",
                                                                "size-ns", "size-nwse", "size-nesw", "reset"};
    const auto style = jsonString(message.payload, "style");
    return style && std::find(kStyles.begin(), kStyles.end(), *style) != kStyles.end();
}

}  // namespace koc::session
