// FileChannel: life cycle, the receive loop and the reply queue.
#include "files/file_channel.h"
#include "files/file_receive_entry.h"

#include <chrono>
#include <cstring>
#include <unistd.h>

#include "base/log.h"
#include "files/clft_frame.h"
#include "files/flat_json.h"

namespace koc {
namespace {

// Replies a waiter may ask for; anything else the device sends is dropped, so a device that
// floods unknown lines cannot grow the queue.
bool isKnownReply(const std::string& type) {
    static const char* const kReplies[] = {
        "FILEAUTH_OK",        "CLIPFILE_DATA_READY", "CLIPFILE_ACK",       "CLIPFILE_ERROR",
        "CLIPFILE_TREE_PREPARED", "CLIPFILE_BATCH_READY", "CLIPFILE_DIR_ACK", "CLIPFILE_BATCH_DONE",
        "ERROR",
    };
    for (const char* known : kReplies)
        if (type == known) return true;
    return false;
}

}  // namespace

FileChannel::FileChannel(FileTimeouts timeouts) : timeouts_(timeouts) {}

FileChannel::~FileChannel() {
    close();
    transport_.setOnData(nullptr);
    transport_.setOnState(nullptr);
    if (receiveFd_ >= 0) ::close(receiveFd_);
    if (stagingFd_ >= 0) ::close(stagingFd_);
}

int FileChannel::open(const std::string& host, std::uint16_t port, const std::string& secret,
                      const std::string& token) {
    if (host.empty() || token.empty()) return -1;
    // Sticky: a cancel that came first wins, so nobody waits for a connection it stopped.
    if (cancelled_.load()) return -5;
    receiveFinished_.store(false);
    {
        std::lock_guard lock(queueMutex_);
        messageQueue_.clear();
    }
    transport_.setOnData([this](const std::uint8_t* bytes, std::size_t length) { onData(bytes, length); });
    transport_.setOnState([this](ConnState state) { onTransportState(state); });
    transport_.secret.assign(secret);
    if (transport_.connect(host, port) != 0) return -2;
    opened_.store(true);
    if (cancelled_.load()) {
        close();
        return -5;
    }
    (void)sendLine("FILEAUTH", "{\"token\":\"" + jsonEscape(token) + "\"}");
    std::string reply;
    if (waitForMessage("FILEAUTH_OK", &reply, timeouts_.authMs)) {
        authenticated_.store(true);
        return 0;
    }
    const bool wasCancelled = cancelled_.load();
    close();
    return wasCancelled ? -5 : -3;
}

void FileChannel::close() {
    authenticated_.store(false);
    transport_.close();  // stops the receive thread; onData runs no more after this
    failChannel(cancelled_.load() ? -18 : -20);
    receiveFinished_.store(true);
    {
        std::lock_guard lock(queueMutex_);
        messageQueue_.clear();
        rxBuffer_.clear();
    }
    queueCv_.notify_all();
}

void FileChannel::cancel() {
    // Sticky at once, so a sender stops before its next frame; the waiters wake only after
    // the abort lines went out, since a woken worker closes the connection and an abort sent
    // after that would never reach the device.
    cancelled_.store(true);
    abortCurrentTransfer(-18);
    std::string batch;
    {
        std::lock_guard lock(batchMutex_);
        batch = activeBatch_;
    }
    if (!batch.empty()) sendBounded("CLIPFILE_BATCH_ABORT", "{\"batch\":\"" + jsonEscape(batch) + "\"}");
    { std::lock_guard lock(queueMutex_); }
    queueCv_.notify_all();
}

void FileChannel::sendBounded(const std::string& type, const std::string& payload) {
    if (!opened_.load()) return;
    const std::string line = type + "|" + payload + "\n";
    // A device that stopped reading holds the write lock or the socket: shut the connection
    // down rather than wait on the calling (GUI) thread. sendWithin does so itself.
    (void)transport_.sendWithin(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
                                timeouts_.cancelSendMs);
}

int FileChannel::sendBytes(const std::uint8_t* data, std::size_t length) {
    const int sent = transport_.sendWithin(data, length, timeouts_.sendStallMs);
    return sent == static_cast<int>(length) ? 0 : -1;
}

int FileChannel::sendLine(const std::string& type, const std::string& payload) {
    const std::string line = type + "|" + payload + "\n";
    return sendBytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

void FileChannel::enqueueMessage(std::string type, std::string payload) {
    {
        std::lock_guard lock(queueMutex_);
        if (messageQueue_.size() >= kMaxQueuedReplies) messageQueue_.pop_front();
        messageQueue_.emplace_back(std::move(type), std::move(payload));
    }
    queueCv_.notify_all();
}

bool FileChannel::linkStands() { return authenticated_.load() || transport_.isConnected(); }

void FileChannel::wakeWaiters() {
    { std::lock_guard lock(queueMutex_); }
    queueCv_.notify_all();
}

bool FileChannel::waitForMessage(const std::string& type, std::string* payload, int timeoutMs) {
    std::unique_lock lock(queueMutex_);
    if (cancelled_.load()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first reply of the wanted type or an error ends the wait; others stay queued.
    const auto take = [&](bool& matched) {
        for (auto it = messageQueue_.begin(); it != messageQueue_.end(); ++it) {
            if (it->first == type || it->first == "CLIPFILE_ERROR" || it->first == "ERROR") {
                matched = it->first == type;
                if (payload) *payload = std::move(it->second);
                messageQueue_.erase(it);
                return true;
            }
        }
        return false;
    };
    for (;;) {
        bool matched = false;
        if (take(matched)) return matched;
        if (!linkStands()) return false;
        if (queueCv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return take(matched) && matched;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (cancelled_.load()) return false;
    }
}

void FileChannel::onTransportState(ConnState state) {
    if (state == ConnState::Connected) return;
    authenticated_.store(false);
    wakeWaiters();
}

void FileChannel::setCurrentTransfer(const std::string& id) {
    std::lock_guard lock(currentMutex_);
    currentTransferId_ = id;
    abortSent_.store(false);
}

void FileChannel::clearCurrentTransfer(const std::string& id) {
    std::lock_guard lock(currentMutex_);
    if (currentTransferId_ == id) currentTransferId_.clear();
}

void FileChannel::abortCurrentTransfer(int code) {
    std::string id;
    {
        std::lock_guard lock(currentMutex_);
        id = currentTransferId_;
    }
    bool expected = false;
    if (id.empty() || !abortSent_.compare_exchange_strong(expected, true)) return;
    sendBounded("CLIPFILE_ABORT", "{\"id\":\"" + id + "\",\"code\":" + std::to_string(code) + "}");
}

void FileChannel::failChannel(int code) {
    if (code == -16) {
        appLog(stderr, "[FileCh] channel failed: code=%d\n", code);
        std::lock_guard lock(receivesMutex_);
        for (const auto& [id, entry] : activeReceives_)
            (void)sendLine("CLIPFILE_ERROR", "{\"id\":\"" + id + "\",\"code\":-16}");
    }
    failActiveReceives(code == -18 ? ReceiveUpdateKind::Cancelled : ReceiveUpdateKind::Failed, code);
    {
        std::lock_guard lock(queueMutex_);
        receiveFinished_.store(true);
    }
    queueCv_.notify_all();
}

void FileChannel::onData(const std::uint8_t* data, std::size_t length) {
    if (parseStopped_) return;  // after a framing failure nothing more of this link is read
    rxBuffer_.append(reinterpret_cast<const char*>(data), length);
    std::size_t pos = 0;  // consumed bytes, cut from the front once per chunk
    for (;;) {
        const auto* base = reinterpret_cast<const std::uint8_t*>(rxBuffer_.data()) + pos;
        const std::size_t avail = rxBuffer_.size() - pos;
        if (startsWithClftMagic(base, avail)) {
            if (avail < kClftHeaderBytes) break;
            const ClftHeader header = readClftHeader(base);
            if (header.length > kClftMaxPayload) {
                parseStopped_ = true;
                rxBuffer_.clear();
                failChannel(-16);
                return;
            }
            if (avail < kClftHeaderBytes + header.length) break;
            (void)onChunk(std::to_string(header.fileId), header.offset, base + kClftHeaderBytes, header.length);
            pos += kClftHeaderBytes + header.length;
            continue;
        }
        const void* nl = std::memchr(base, '\n', avail);
        if (!nl) {
            if (avail > kMaxLineBytes) {
                rxBuffer_.clear();
                failChannel(-16);
                return;
            }
            break;
        }
        const std::size_t lineLength = static_cast<const std::uint8_t*>(nl) - base;
        std::string line(reinterpret_cast<const char*>(base), lineLength);
        pos += lineLength + 1;
        if (line.empty()) continue;
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) dispatchLine(std::move(line), "{}");
        else dispatchLine(line.substr(0, bar), line.substr(bar + 1));
    }
    rxBuffer_.erase(0, pos);
}

void FileChannel::dispatchLine(std::string type, std::string payload) {
    if (type == "CLIPFILE_BATCH_BEGIN") return onTreeBegin(payload);
    if (type == "CLIPFILE_DIR") return onTreeDirectory(payload);
    if (type == "CLIPFILE_BATCH_COMMIT") return onTreeCommit(payload);
    if (type == "CLIPFILE_BATCH_ABORT") return failActiveReceives(ReceiveUpdateKind::Cancelled, -18);
    if (type == "CLIPFILE_ADD") return onAdd(payload);
    if (type == "CLIPFILE_END") return onEnd(payload);
    if (type == "CLIPFILE_RDONE") {
        appLogVerbose(stderr, "[FileCh] RDONE: %s\n", logEscape(payload).c_str());
        return onReceiveDone(payload);
    }
    if (isKnownReply(type)) {
        enqueueMessage(std::move(type), std::move(payload));
        return;
    }
    appLogVerbose(stderr, "[FileCh] dropped line type=%s\n", logEscape(type).c_str());
}

}  // namespace koc
