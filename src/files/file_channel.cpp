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
        rxChunk_.reset();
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

// The framing copies each byte once: a frame's payload goes straight from the transport's
// buffer into the chunk that the writer then takes as it is; only lines and frame headers
// that a read cut in two wait in rxBuffer_, and never more than one of them.
void FileChannel::onData(const std::uint8_t* data, std::size_t length) {
    while (length > 0 && !parseStopped_) {
        if (rxChunk_) {
            const std::size_t take = std::min<std::size_t>(length, rxHeader_.length - rxChunk_->size());
            rxChunk_->insert(rxChunk_->end(), data, data + take);
            data += take;
            length -= take;
            if (rxChunk_->size() == rxHeader_.length) deliverChunk();
            continue;
        }
        if (rxBuffer_.empty()) {
            const std::size_t used = takeFrameStart(data, length);
            if (used > 0) {
                data += used;
                length -= used;
                continue;
            }
            rxBuffer_.assign(reinterpret_cast<const char*>(data), length);
            dropOverlongLine();
            return;
        }
        // Complete the line or header an earlier read began, with no byte past its end.
        const auto* held = reinterpret_cast<const std::uint8_t*>(rxBuffer_.data());
        std::size_t take;
        if (rxBuffer_.size() < 4 && std::memcmp(held, "CLFT", rxBuffer_.size()) == 0) {
            take = 1;  // a frame's magic or a line's start: the next byte tells
        } else if (startsWithClftMagic(held, rxBuffer_.size())) {
            take = std::min(length, kClftHeaderBytes - rxBuffer_.size());
        } else {
            const void* nl = std::memchr(data, '\n', length);
            take = nl ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data) + 1 : length;
        }
        rxBuffer_.append(reinterpret_cast<const char*>(data), take);
        data += take;
        length -= take;
        // What takeFrameStart dispatches is a copy: the buffer may be cleared after it.
        if (takeFrameStart(reinterpret_cast<const std::uint8_t*>(rxBuffer_.data()), rxBuffer_.size()) > 0)
            rxBuffer_.clear();
        else
            dropOverlongLine();
    }
}

std::size_t FileChannel::takeFrameStart(const std::uint8_t* base, std::size_t avail) {
    if (startsWithClftMagic(base, avail)) {
        if (avail < kClftHeaderBytes) return 0;
        rxHeader_ = readClftHeader(base);
        if (rxHeader_.length > kClftMaxPayload) {
            parseStopped_ = true;
            failChannel(-16);
            return avail;
        }
        rxChunk_ = std::make_shared<std::vector<std::uint8_t>>();
        rxChunk_->reserve(rxHeader_.length);
        if (rxHeader_.length == 0) deliverChunk();
        return kClftHeaderBytes;
    }
    const void* nl = std::memchr(base, '\n', avail);
    if (!nl) return 0;
    const std::size_t lineLength = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - base);
    std::string line(reinterpret_cast<const char*>(base), lineLength);
    if (!line.empty()) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) dispatchLine(std::move(line), "{}");
        else dispatchLine(line.substr(0, bar), line.substr(bar + 1));
    }
    return lineLength + 1;
}

void FileChannel::dropOverlongLine() {
    if (rxBuffer_.size() <= kMaxLineBytes) return;
    rxBuffer_.clear();
    failChannel(-16);
}

void FileChannel::deliverChunk() {
    std::shared_ptr<const std::vector<std::uint8_t>> chunk = std::move(rxChunk_);
    rxChunk_.reset();
    (void)onChunk(std::to_string(rxHeader_.fileId), rxHeader_.offset, std::move(chunk));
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
