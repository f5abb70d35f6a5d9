#pragma once
// The simulated device's server: listens on a loopback (or given) address, accepts clients,
// secures each with the pairing code's pre-shared key and hands their lines to hooks.
//
// Extension points for behaviour and media sources: add hooks before start(). Hooks run on
// the calling peer's thread, one peer at a time per thread but peers in parallel; a hook
// may send on any peer (SimPeer's senders are thread-safe) but must not stop the simulator.
//   - ready hooks: the client's link is up and SERVER_INFO (if configured) went out;
//   - line hooks: every text line the client sent, in order;
//   - closed hooks: the peer's connection ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device-sim/sim_config.h"
#include "device-sim/sim_peer.h"

namespace koc::sim {

class DeviceSim : private SimPeerHost {
public:
    explicit DeviceSim(DeviceSimConfig config);
    ~DeviceSim() override;  // stop()
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    void addReadyHook(PeerHook hook);
    void addLineHook(LineHook hook);
    void addClosedHook(PeerHook hook);
    // Raw-stream servers (DeviceSimConfig::rawStream): every received chunk.
    void addBytesHook(BytesHook hook);

    // A companion socket that must share the listener's port number (the UDP media path):
    // start() offers it each number it bound, and when `claim` refuses one, the listener moves
    // to a fresh number and offers that. Set before start().
    void setPortClaim(std::function<bool(std::uint16_t port)> claim);

    // Binds and starts accepting. False (and a log line) when the address cannot be bound, or
    // when no port number suits the claim within a few tries.
    [[nodiscard]] bool start();
    // Stops accepting, ends every peer and joins every thread. Idempotent.
    void stop();

    std::uint16_t port() const { return port_; }
    const DeviceSimConfig& config() const { return config_; }

    // The `index`-th client (in accept order) whose link came up; null on time-out.
    std::shared_ptr<SimPeer> waitForPeer(std::chrono::milliseconds timeout, std::size_t index = 0);
    // Number of clients accepted so far (links up or not).
    std::size_t acceptedCount() const;
    // The shared handle of a peer of this server (for work that outlives its hook); null
    // when it is not one of ours.
    std::shared_ptr<SimPeer> sharedPeer(const SimPeer* peer) const;

private:
    bool listenOn(std::uint16_t port);
    void acceptLoop();
    void peerReady(SimPeer& peer) override;
    void peerLine(SimPeer& peer, const session::ProtocolMessage& line) override;
    void peerClosed(SimPeer& peer) override;
    void peerBytes(SimPeer& peer, const std::uint8_t* data, std::size_t length) override;

    const DeviceSimConfig config_;
    std::vector<PeerHook> readyHooks_;  // fixed once start() ran
    std::vector<LineHook> lineHooks_;
    std::vector<PeerHook> closedHooks_;
    std::vector<BytesHook> bytesHooks_;
    std::function<bool(std::uint16_t)> portClaim_;

    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd that ends the accept loop
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::vector<std::shared_ptr<SimPeer>> peers_;  // accept order
    std::vector<std::shared_ptr<SimPeer>> ready_;  // order their links came up
    std::uint64_t nextId_ = 1;
    bool stopped_ = false;
};

// A pairing code of 8 decimal digits, as the client's form accepts, from the system's random
// source.
std::string makePairingCode();

}  // namespace koc::sim
