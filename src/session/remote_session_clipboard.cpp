// RemoteSession: the clipboard-text thread (outgoing transfers and the incoming watchdog).

#include <chrono>

#include "base/json.h"
#include "session/remote_session.h"

namespace koc::session {
namespace {

using namespace std::chrono_literals;
// The idle wake doubles as the watchdog's period: an expired incoming transfer is noticed up to a
// second late, or later still while an outgoing transfer occupies the thread.
constexpr auto kIdleWake = 1s;
constexpr auto kAckWait = 10s;
constexpr auto kChunkGap = 2ms;
// The idle limit restarts with every accepted chunk; the total limit does not, so chunks arriving
// every 9 s pass the first but still end once 60 s are exceeded.
constexpr auto kIncomingIdleLimit = 10s;
constexpr auto kIncomingTotalLimit = 60s;

}  // namespace

// Advancing clipGeneration_ is what makes a running transfer see itself as superseded. The mailbox
// holds one text, so a text still waiting is replaced and gets no CLIPTEXT_RESULT.
std::uint64_t RemoteSession::postClipText(std::string text, std::string id) {
    const std::uint64_t generation = clipGeneration_.fetch_add(1) + 1;
    std::lock_guard lock(clipLock_);
    clipPostedGeneration_ = generation;
    clipText_ = std::move(text);
    clipId_ = std::move(id);
    clipPending_ = true;
    clipAckError_.clear();
    // The idle loop and every wait inside a running transfer share this condition variable, so one
    // notify serves both.
    clipWake_.notify_all();
    return generation;
}

void RemoteSession::setClipTextReceiveEnabled(bool on) {
    clipTextReceiveEnabled_.store(on);
    if (on) return;
    // Advanced before the notify below, so a transfer woken by it already finds itself superseded.
    clipGeneration_.fetch_add(1);
    {
        std::lock_guard lock(clipLock_);
        clipPending_ = false;
        clipText_.clear();
        clipId_.clear();
        // A waiting transfer looks at the error before it looks at supersession, so it reports
        // "unsupported" rather than "cancelled".
        clipAckError_ = "unsupported";
        clipWake_.notify_all();
    }
    std::string droppedId;
    {
        std::lock_guard lock(incomingClipLock_);
        if (incoming_.active) {
            droppedId = incoming_.id;
            resetIncomingClipText(incoming_);
        }
    }
    // Sent after incomingClipLock_ is released, because send reaches the transport.
    if (!droppedId.empty()) sendClipAckError(droppedId, "unsupported");
}

// Every wait on the thread also tests clipStop_, so a transfer in progress gives up too. The join
// needs clipLock_ free, and must not be reached from the clipboard thread itself.
void RemoteSession::stopClipboardThread() {
    {
        std::lock_guard lock(clipLock_);
        clipStop_ = true;
        clipWake_.notify_all();
    }
    if (clipThread_.joinable()) clipThread_.join();
}

void RemoteSession::clipboardTextLoop() {
    std::unique_lock lock(clipLock_);
    for (;;) {
        clipWake_.wait_for(lock, kIdleWake, [&] { return clipStop_ || clipPending_; });
        if (clipStop_) return;
        // A wake without pending text is either the timeout or a notify meant for a transfer. The
        // lock is dropped because the watchdog may send.
        if (!clipPending_) {
            lock.unlock();
            runIncomingWatchdog();
            lock.lock();
            continue;
        }
        std::string text = std::move(clipText_);
        std::string id = std::move(clipId_);
        // Read under the same lock as the text. Loading clipGeneration_ here instead could pair
        // this text with a newer post's number and hide that it was superseded.
        const std::uint64_t generation = clipPostedGeneration_;
        clipText_.clear();
        clipPending_ = false;
        lock.unlock();
        runOutgoingClipText(text, id, generation);
        lock.lock();
    }
}

// Runs one transfer to its end: BEGIN, wait for "ready", paced chunks, END, wait for "applied".
// Each exit goes through report, so a text that gets here yields exactly one CLIPTEXT_RESULT.
void RemoteSession::runOutgoingClipText(const std::string& text, const std::string& id, std::uint64_t generation) {
    auto report = [&](const char* state, const std::string& reason) {
        reportClipTextResult(id, generation, state, reason);
    };
    if (text.size() > kClipTextMaxBytes) return report("error", "tooLarge");
    if (!isValidUtf8(text)) return report("error", "invalidData");
    const std::uint32_t limit = clipTextLimit_.load();
    const std::string idMember = "{\"id\":\"" + id + "\"";
    // Limit 0 means chunked transfer was not agreed in AUTH_OK. The whole text then goes in one
    // CLIPSET line with no acknowledgement awaited, hence "legacyUnconfirmed".
    if (limit == 0) {
        const std::string line = formatMessageLine("CLIPSET", idMember + ",\"text\":" + jsonQuoted(text) + "}");
        // Measured on the finished line, since JSON escaping can make it longer than the text.
        if (line.size() > kLegacyClipLineMaxBytes) return report("error", "tooLarge");
        const bool sent = transport_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true) ==
                          static_cast<int>(line.size());
        return sent ? report("sent", "legacyUnconfirmed") : report("error", "disconnected");
    }
    if (text.size() > limit) return report("error", "tooLarge");

    auto superseded = [&] { return clipGeneration_.load() != generation; };
    auto cancel = [&] { (void)send("CLIPTEXT_CANCEL", idMember + "}"); };
    {
        // Must precede BEGIN: the receive thread may handle the answer at once, ignores
        // acknowledgements for any other id, and a later reset could erase a "ready" already
        // recorded.
        std::lock_guard lock(clipLock_);
        outgoingClipId_ = id;
        clipAckReady_ = clipAckApplied_ = false;
        clipAckError_.clear();
    }
    if (!send("CLIPTEXT_BEGIN", idMember + ",\"size\":" + std::to_string(text.size()) + "}"))
        return report("error", "disconnected");

    // A transfer that a newer text or a disconnect superseded reports "cancelled": its
    // outcome is not the device's silence (a timeout) nor a failed write.
    std::string error;
    {
        std::unique_lock lock(clipLock_);
        const bool woke = clipWake_.wait_for(
            lock, kAckWait, [&] { return clipAckReady_ || !clipAckError_.empty() || superseded() || clipStop_; });
        if (!woke) clipAckError_ = "timeout";
        error = clipAckError_;
        if (error.empty() && (superseded() || clipStop_)) error = "cancelled";
    }
    if (!error.empty()) {
        cancel();
        return report("error", error);
    }

    // Offsets count raw bytes, not base64 characters. An empty text skips the loop, so END follows
    // BEGIN directly.
    for (std::size_t offset = 0; offset < text.size(); offset += kClipChunkBytes) {
        bool stop = superseded();
        if (!stop) {
            const std::string data = encodeBase64(std::string_view(text).substr(offset, kClipChunkBytes));
            stop = !send("CLIPTEXT_CHUNK",
                         idMember + ",\"offset\":" + std::to_string(offset) + ",\"data\":\"" + data + "\"}");
        }
        if (!stop) {
            std::unique_lock lock(clipLock_);
            // Here the timeout is the normal case: wait_for returns false after the 2 ms gap and
            // the next chunk follows, while true means the transfer must stop.
            stop = clipWake_.wait_for(lock, kChunkGap, [&] { return clipStop_ || superseded() || !clipAckError_.empty(); });
            error = clipAckError_;
        }
        if (stop) {
            cancel();
            return report("error", error.empty() ? "cancelled" : error);
        }
    }

    if (!send("CLIPTEXT_END", idMember + "}")) return report("error", "disconnected");
    std::unique_lock lock(clipLock_);
    const bool woke = clipWake_.wait_for(
        lock, kAckWait, [&] { return clipAckApplied_ || !clipAckError_.empty() || superseded() || clipStop_; });
    const bool applied = clipAckApplied_ && clipAckError_.empty() && !superseded() && !clipStop_;
    error = clipAckError_;
    const bool wasSuperseded = superseded();
    // Released before reporting, because the owner's callback may call postClipText, which takes
    // clipLock_.
    lock.unlock();
    if (applied) return report("applied", "writeFailed");
    if (!error.empty()) return report("error", error);
    if (!woke) return report("error", "timeout");
    report("error", wasSuperseded ? "cancelled" : "writeFailed");
}

// The result reaches the owner through the ordinary message callback, on this thread; the
// generation tells it which post the result belongs to.
void RemoteSession::reportClipTextResult(const std::string& id, std::uint64_t generation, const char* state,
                                         const std::string& reason) {
    std::string body = "{\"id\":";
    appendJsonQuoted(body, id);
    body += ",\"generation\":" + std::to_string(generation) + ",\"state\":";
    appendJsonQuoted(body, state);
    body += ",\"reason\":";
    appendJsonQuoted(body, reason);
    body += "}";
    deliverSynthetic("CLIPTEXT_RESULT", std::move(body));
}

// Test and reset share one lock hold, so no chunk can be accepted between them. The id is copied
// out first for the answer sent after unlocking.
void RemoteSession::runIncomingWatchdog() {
    std::string expiredId;
    {
        std::lock_guard lock(incomingClipLock_);
        const auto now = std::chrono::steady_clock::now();
        if (incoming_.active &&
            (now - incoming_.lastActivity > kIncomingIdleLimit || now - incoming_.started > kIncomingTotalLimit)) {
            expiredId = incoming_.id;
            resetIncomingClipText(incoming_);
        }
    }
    if (!expiredId.empty()) sendClipAckError(expiredId, "timeout");
}

}  // namespace koc::session
