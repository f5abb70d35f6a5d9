#pragma once
// One client connected to the simulated device: its socket, its reader thread, and the
// record of every text line it sent. Shared-owned by the simulator and any test or media
// source holding it; every public function is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device-sim/sim_config.h"
#include "session/framing.h"
#include "session/secure_socket.h"

namespace koc::sim {

class SimPeer;
using LineHook = std::function<void(SimPeer& peer, const session::ProtocolMessage& line)>;
using PeerHook = std::function<void(SimPeer& peer)>;
using BytesHook = std::function<void(SimPeer& peer, const std::uint8_t* data, std::size_t length)>;

// What a peer calls back into; implemented by the simulator. Called on the peer's thread.
class SimPeerHost {
public:
    virtual ~SimPeerHost() = default;
    virtual void peerReady(SimPeer& peer) = 0;  // handshake done, SERVER_INFO sent
    virtual void peerLine(SimPeer& peer, const session::ProtocolMessage& line) = 0;
    virtual void peerClosed(SimPeer& peer) = 0;
    // Raw-stream peers only: one received chunk, unsplit.
    virtual void peerBytes(SimPeer& peer, const std::uint8_t* data, std::size_t length) = 0;
};

class SimPeer {
public:
    SimPeer(int fd, const DeviceSimConfig& config, std::uint64_t id);
    ~SimPeer();  // stop() and join
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    // Starts the peer's thread: handshake, SERVER_INFO, then reading lines. `host` must
    // outlive the thread (the simulator stops its peers before it goes).
    void start(SimPeerHost& host);

    // Writes "type|payload\n". False when the connection is gone.
    bool sendLine(std::string_view type, std::string_view payload);
    // Writes raw bytes (a media record, or deliberately bad data), cut into the configured
    // pieces; concurrent senders never interleave inside one call.
    bool sendBytes(const std::uint8_t* data, std::size_t length);
    bool sendBytes(const std::vector<std::uint8_t>& data) { return sendBytes(data.data(), data.size()); }

    // Ends the connection gracefully (TLS close-notify first when secured).
    void closeGracefully();
    // Wakes the thread and drops the connection without a goodbye; joins unless called on
    // the peer's own thread.
    void stop();

    std::uint64_t id() const { return id_; }
    // The origin of the device's media clock for this client (its connection's acceptance):
    // its video and audio are stamped from here, so both run on one clock.
    std::chrono::steady_clock::time_point clockOrigin() const { return clockOrigin_; }
    bool isOpen() const { return open_.load(); }
    std::string cipherSuite() const;

    // Every text line received so far, in order.
    std::vector<session::ProtocolMessage> lines() const;
    std::vector<session::ProtocolMessage> linesOfType(std::string_view type) const;
    // Waits until `count` lines of `type` have arrived; false on time-out.
    bool waitForLines(std::string_view type, std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitClosed(std::chrono::milliseconds timeout) const;

private:
    void run(SimPeerHost& host);
    bool handshake();
    bool write(const std::uint8_t* data, std::size_t length);

    const DeviceSimConfig config_;
    const std::uint64_t id_;
    const std::chrono::steady_clock::time_point clockOrigin_ = std::chrono::steady_clock::now();
    int fd_;  // owned by io_ once created; kept for shutdown before that
    std::unique_ptr<session::SecureSocket> io_;
    std::atomic<bool> running_{true};
    std::atomic<bool> open_{false};
    std::mutex threadLock_;  // guards thread_ (stop may run on any thread, also during start)
    std::thread thread_;

    mutable std::mutex lock_;  // guards lines_, closed_, cipherSuite_
    mutable std::condition_variable changed_;
    std::vector<session::ProtocolMessage> lines_;
    bool closed_ = false;
    std::string cipherSuite_;
};

}  // namespace koc::sim
