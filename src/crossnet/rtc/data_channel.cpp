/*
 * Turns calls on a channel into messages for the peer core, and events from the core into user
 * callbacks. All sends meet in one checked path that tests the open flag and the size limit before
 * the bytes are handed over. Each deliver method copies its callback under callbackMutex_ and runs
 * the copy once the lock is released, so a callback may replace callbacks or call the channel
 * again. The core is held weakly, so a channel that outlives it still answers.
 */
#include "crossnet/rtc/data_channel.h"

#include <stdexcept>

#include "crossnet/rtc/dcep.h"
#include "crossnet/rtc/peer_core.h"

namespace koc::rtc {

DataChannel::DataChannel(std::weak_ptr<PeerCore> core, std::string label, std::string protocol)
    : core_(std::move(core)), label_(std::move(label)), protocol_(std::move(protocol)) {}

void DataChannel::onOpen(std::function<void()> callback) {
    std::lock_guard lock(callbackMutex_);
    onOpen_ = std::move(callback);
}
void DataChannel::onClosed(std::function<void()> callback) {
    std::lock_guard lock(callbackMutex_);
    onClosed_ = std::move(callback);
}
void DataChannel::onError(std::function<void(std::string)> callback) {
    std::lock_guard lock(callbackMutex_);
    onError_ = std::move(callback);
}
void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    std::lock_guard lock(callbackMutex_);
    onMessage_ = std::move(callback);
}
void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
    std::lock_guard lock(callbackMutex_);
    onBufferedAmountLow_ = std::move(callback);
}

// The number is kept as an int so that -1 can stand for no stream; it is read once so that the
// test and the result agree.
std::optional<std::uint16_t> DataChannel::stream() const {
    int s = stream_.load();
    if (s < 0)
        return std::nullopt;
    return std::uint16_t(s);
}

std::size_t DataChannel::maxMessageSize() const {
    auto core = core_.lock();
    return core ? core->remoteMaxMessageSize() : Description::kDefaultMaxMessageSize;
}

bool DataChannel::sendPayload(std::uint32_t ppid, const std::uint8_t* data, std::size_t size) {
    if (!open_.load())
        throw std::runtime_error("DataChannel is closed");
    if (size > maxMessageSize())
        throw std::invalid_argument("Message size exceeds limit");
    // The core can go away, or refuse the message, after the open test above. The caller then gets
    // the same exception as for a closed channel.
    auto core = core_.lock();
    static const std::uint8_t zero = 0;
    bool empty = size == 0;  // an empty message travels as one byte on its own payload protocol
    if (!core || !core->sendMessage(std::uint16_t(stream_.load()), ppid, empty ? &zero : data, empty ? 1 : size))
        throw std::runtime_error("DataChannel is closed");
    // The count covers the whole channel, so false can also come from earlier messages still
    // waiting. This message was accepted either way.
    return buffered_.load() == 0;
}

bool DataChannel::send(message_variant message) {
    // The payload protocol number alone tells the far side text from binary, and empty from a real
    // one-byte message.
    if (auto* b = std::get_if<binary>(&message))
        return sendPayload(b->empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary,
                           reinterpret_cast<const std::uint8_t*>(b->data()), b->size());
    const auto& s = std::get<std::string>(message);
    return sendPayload(s.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString,
                       reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool DataChannel::send(const std::byte* data, std::size_t size) {
    return sendPayload(size == 0 ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary,
                       reinterpret_cast<const std::uint8_t*>(data), size);
}

void DataChannel::close() {
    // With no core left to do the closing, only the flags change here, and the exchange makes a
    // repeated call do nothing.
    if (auto core = core_.lock())
        core->closeChannel(*this);
    else if (!closed_.exchange(true))
        open_.store(false);
}

void DataChannel::deliverOpen() {
    // A late open must not revive a closed channel, and a second one must not run onOpen again.
    if (closed_.load() || open_.exchange(true))
        return;
    std::function<void()> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = onOpen_;
    }
    if (cb)
        cb();
}

void DataChannel::deliverClosed() {
    // closed_ may be set before the closing is reported, so a flag of its own keeps onClosed to
    // one run.
    if (closedReported_.exchange(true))
        return;
    std::function<void()> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = onClosed_;
    }
    if (cb)
        cb();
    clearCallbacks();  // nothing follows Closed; frees what the callbacks captured
}

void DataChannel::deliverError(const std::string& text) {
    std::function<void(std::string)> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = onError_;
    }
    if (cb)
        cb(text);
}

void DataChannel::deliverMessage(message_variant message) {
    // Messages that were still on their way when the channel closed are dropped.
    if (closed_.load())
        return;
    std::function<void(message_variant)> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = onMessage_;
    }
    if (cb)
        cb(std::move(message));
}

void DataChannel::deliverBufferedAmountLow() {
    std::function<void()> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = onBufferedAmountLow_;
    }
    if (cb)
        cb();
}

void DataChannel::clearCallbacks() {
    std::lock_guard lock(callbackMutex_);
    onOpen_ = nullptr;
    onClosed_ = nullptr;
    onError_ = nullptr;
    onMessage_ = nullptr;
    onBufferedAmountLow_ = nullptr;
}

}  // namespace koc::rtc
