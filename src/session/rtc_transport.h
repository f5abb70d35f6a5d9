#pragma once
// The WebRTC data-channel transport of the cross-network mode: an ITransport whose bytes
// travel over one data channel ("control-v1") of a peer connection of our stack, on the
// offering side. The mode is off in this version: nothing stages an offer, so connect fails
// at once; the event thread, the shared state and the log filter are live all the same.
//
// Threads: the owner's threads call the ITransport operations; the stack's threads run the
// peer-connection and channel handlers, which only record and queue; one event thread of the
// transport delivers received bytes and states to the owner, in order, with no lock held.
//
// Every handler and queued event carries the attempt's epoch (and generation): close() moves
// the epoch on, so nothing of an abandoned attempt reaches the owner. `sendMutex` is taken
// before `mutex`, never after it; appLog's mutex is taken with neither held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crossnet/rtc/peer_connection.h"
#include "session/rtc_log_filter.h"
#include "session/rtc_stun_servers.h"
#include "session/transport.h"

namespace koc::crossnet {

class RtcTransport : public ITransport {
public:
    struct Options {
        std::vector<StunServerEntry> allowedStunServers = builtInStunServers();
        std::optional<std::string> bindAddress;  // numeric; unset binds every address
        rtc::AgentTiming iceTiming;
        // How long connect waits for the channel to open, and send for the channel's buffer
        // to drain to the resume mark; milliseconds::max() waits for as long as it takes.
        std::chrono::milliseconds connectWait = std::chrono::seconds(120);
        std::chrono::milliseconds sendWait = std::chrono::seconds(15);
        // Makes an attempt's peer connection; empty: the stack's own. What it (or the data
        // channel's creation) throws ends the attempt as a failed connection.
        std::function<std::shared_ptr<rtc::PeerConnection>(const rtc::Configuration&)> makePeerConnection;
    };

    struct RtcEvent {
        std::int32_t kind = 0;  // 0 data, 1 state
        std::uint64_t epoch = 0;
        std::vector<std::uint8_t> bytes;
        ConnState state = ConnState::Closed;
    };

    // Shared by the transport, its event thread and (weakly) every handler of the stack.
    struct State {
        std::mutex mutex;      // guards every field below except sendMutex
        std::mutex sendMutex;  // held by one send() from start to end
        std::condition_variable wake;
        bool shutdown = false;
        bool open = false;
        bool peerConnected = false;
        bool iceConnected = false;
        bool pairReported = false;
        bool pairUnavailableReported = false;
        bool ended = false;
        bool lostReported = false;
        std::uint64_t epoch = 1;
        std::uint64_t generation = 0;
        std::thread::id eventThreadId;
        std::uint64_t callbacksInFlight = 0;
        std::uint64_t pendingBytes = 0;
        std::deque<RtcEvent> events;
        DataCallback onData;
        StateCallback onState;
        std::function<void(std::uint64_t generation, const std::string& type, const std::string& sdp)> onOffer;
        std::function<void(std::uint64_t generation, const std::string& phase)> onPhase;
        std::shared_ptr<rtc::PeerConnection> peer;
        std::shared_ptr<rtc::DataChannel> channel;
        bool offerStaged = false;
        std::uint64_t stagedGeneration = 0;
        std::vector<StunServerEntry> stagedStunServers;
        bool gatheringHandled = false;
        Options options;  // fixed at construction
    };

    // Starts the event thread; throws std::system_error when it cannot start.
    RtcTransport();
    explicit RtcTransport(Options options);
    ~RtcTransport() override;
    RtcTransport(const RtcTransport&) = delete;
    RtcTransport& operator=(const RtcTransport&) = delete;

    // 0 once the staged offer's channel is open (within connectWait), -1 otherwise. host and port
    // are not used: the staged offer says where to connect.
    int connect(const std::string& host, std::uint16_t port) override;
    // Ends the current attempt; any thread, also inside the owner's callbacks (then without
    // waiting for them).
    void close() override;
    // `length` once every 16 KiB chunk is with the channel, -1 otherwise.
    int send(const std::uint8_t* data, std::size_t length, bool flag) override;
    void setOnData(DataCallback callback) override;
    void setOnState(StateCallback callback) override;
    bool isConnected() override;
    std::uint8_t kind() override { return 3; }

    // A new attempt: its peer connection, data channel and local offer (handed to onOffer
    // once gathering is complete). Closes the previous attempt.
    bool beginOffer(std::uint64_t generation, const std::vector<StunServerEntry>& servers);
    bool isBuiltInStunServer(const std::string& host, std::uint16_t port) const;

    // The shared state, for the owner that stages offers, sets the hooks and applies the
    // far side's answer to `peer`.
    std::shared_ptr<State> state() const { return state_; }

private:
    bool createPeer(std::uint64_t generation, const std::vector<StunServerEntry>& servers);
    // The stack failed to make attempt `epoch`'s peer connection or data channel: closes what
    // was made and tells the owner as of a failed connection (state 5, "peer_failed").
    void failAttempt(std::uint64_t generation, std::uint64_t epoch);

    std::shared_ptr<State> state_;
    std::thread eventThread_;
};

// The checks of a local offer before it is handed over: at most 24576 bytes, 1 to 64
// candidate lines, each a UDP host, srflx or prflx candidate (exposed for tests).
bool isValidLocalSdp(const std::string& sdp);
std::string candidateLineKey(const std::string& line);
const char* candidateTypeName(rtc::Candidate::Type type);
// "[v6]:port" or "v4:port" in verbose mode, the scope word and the port otherwise; empty
// when the candidate has no usable address.
std::string candidateEndpoint(rtc::Candidate candidate);

}  // namespace koc::crossnet
