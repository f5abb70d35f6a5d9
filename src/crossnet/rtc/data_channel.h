#pragma once
// One data channel (RFC 8831) of a peer connection: ordered and reliable, opened in band with
// the establishment protocol. Its callbacks run on the peer connection's worker thread, one
// at a time and in order, with no lock of the stack held; any method may be called from any
// thread, also from inside a callback.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace koc::rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

struct DataChannelInit {
    bool unordered = false;
    std::string protocol;
};

class PeerCore;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    DataChannel(std::weak_ptr<PeerCore> core, std::string label, std::string protocol);
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant)> callback);
    void onBufferedAmountLow(std::function<void()> callback);
    void setBufferedAmountLowThreshold(std::size_t amount) { lowThreshold_.store(amount); }

    // Bytes handed to send() that the association has not taken yet.
    std::size_t bufferedAmount() const { return buffered_.load(); }
    bool isOpen() const { return open_.load(); }
    bool isClosed() const { return closed_.load(); }
    const std::string& label() const { return label_; }
    const std::string& protocol() const { return protocol_; }
    std::optional<std::uint16_t> stream() const;
    // The far side's limit on one message.
    std::size_t maxMessageSize() const;

    // Queues one message. True when it left at once, false when it waits in the buffer.
    // Throws std::runtime_error when the channel is not open, std::invalid_argument when the
    // message is larger than maxMessageSize().
    bool send(message_variant message);
    bool send(const std::byte* data, std::size_t size);
    void close();

private:
    friend class PeerCore;
    bool sendPayload(std::uint32_t ppid, const std::uint8_t* data, std::size_t size);
    // Worker thread.
    void deliverOpen();
    void deliverClosed();
    void deliverError(const std::string& text);
    void deliverMessage(message_variant message);
    void deliverBufferedAmountLow();
    void clearCallbacks();

    const std::weak_ptr<PeerCore> core_;
    const std::string label_;
    const std::string protocol_;
    std::atomic<int> stream_{-1};
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> closedReported_{false};
    std::atomic<std::size_t> buffered_{0};
    std::atomic<std::size_t> lowThreshold_{0};

    mutable std::mutex callbackMutex_;  // guards the callbacks below
    std::function<void()> onOpen_;
    std::function<void()> onClosed_;
    std::function<void(std::string)> onError_;
    std::function<void(message_variant)> onMessage_;
    std::function<void()> onBufferedAmountLow_;
};

}  // namespace koc::rtc
