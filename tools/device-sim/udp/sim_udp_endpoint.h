#pragma once
// SimUdpEndpoint: the simulated device's UDP socket. One IPv4 socket on 127.0.0.1 serves every
// UDP session, told apart by session id: it answers probes, learns each session's client
// address from its first authenticated datagram, answers heartbeats, repair and status
// requests through that session's SimUdpSender, keeps the newest receiver report, and sends
// media to the client with the faults a test asks for. Media leaves paced, at most
// pacingBytesPerSecond, so a large key frame is spread out as a device's sender does
// instead of filling the client's socket in one burst.
//
// Threads: a receive thread and a pacing thread of its own; every public call may come from
// any thread and is serialised by one mutex (the senders are not thread-safe). Lock order:
// mutex_, then paceMutex_.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/udp/sim_udp_sender.h"

namespace koc::sim {

// Faults on media datagrams, and with everyDatagram on the answers to the client's own
// datagrams too (echoes, repairs, status replies; never probe replies).
struct SimUdpFaults {
    double loss = 0;          // share of media datagrams dropped
    double burst = 0;         // chance per media datagram that a run of burstLength losses starts
    int burstLength = 8;
    double reorder = 0;       // share of media datagrams held back behind the next reorderDepth
    int reorderDepth = 3;
    double duplicate = 0;     // share of media datagrams sent twice
    bool everyDatagram = false;
    bool stall = false;       // nothing sent, nothing answered
    bool answerProbes = true;
    // Probe replies leave from a socket of their own bound to this IPv4 address (any port)
    // instead of the endpoint's; empty: from the endpoint's socket.
    std::string probeReplyFrom;
    unsigned probeIndexMask = ~0u;  // bit i-1 set: probe request i (1..32) is answered
    int probeDelayMs = 0;           // each probe reply leaves this much later
    bool echoHeartbeats = true;
    bool answerRepairs = true;
};

class SimUdpEndpoint {
public:
    SimUdpEndpoint();
    ~SimUdpEndpoint();
    SimUdpEndpoint(const SimUdpEndpoint&) = delete;
    SimUdpEndpoint& operator=(const SimUdpEndpoint&) = delete;

    // Binds address:port (an IPv4 address; port 0 = any) and starts the receive thread.
    [[nodiscard]] bool start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    void stop();
    std::uint16_t port() const { return port_; }

    // A new session with fresh random id, token and salt under `key` (simUdpKey of the code);
    // with `salt`, that one instead (a device that repeats another session's salt).
    SimUdpMaterial openSession(const Bytes32& key, const std::optional<Bytes32>& salt = std::nullopt);
    void closeSession(std::uint64_t sessionId);
    // The open session's id, token, salt and key; none once it is closed.
    std::optional<SimUdpMaterial> material(std::uint64_t sessionId) const;

    void setFaults(const SimUdpFaults& faults);
    // Media pacing; 0 sends every datagram at once.
    void setPacingRate(std::uint64_t bytesPerSecond);
    static constexpr std::uint64_t kDefaultPacingBytesPerSecond = 40'000'000;
    // Media to the session's client; false while its address is unknown or the session is gone.
    bool sendVideo(std::uint64_t sessionId, std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                   std::size_t size, unsigned parityPercent);
    bool sendAudio(std::uint64_t sessionId, std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                   std::size_t size, bool redundant);
    // Any bytes to the session's client, unchanged, from this endpoint's socket.
    bool sendRaw(std::uint64_t sessionId, const Bytes& datagram);
    // Seals `plaintext` as `type` in the session and sends it (hostile or crafted datagrams).
    bool sendSealed(std::uint64_t sessionId, std::uint8_t type, const Bytes& plaintext, std::optional<std::uint32_t> seq = {});

    bool clientKnown(std::uint64_t sessionId) const;
    std::optional<sockaddr_in> clientAddress(std::uint64_t sessionId) const;
    std::optional<SimReceiverReport> lastReport(std::uint64_t sessionId) const;
    std::uint64_t heartbeatsSeen(std::uint64_t sessionId) const;
    std::uint64_t repairRequestsSeen(std::uint64_t sessionId) const;
    std::uint64_t chunksResent(std::uint64_t sessionId) const;
    std::uint64_t probesAnswered() const { return probes_.load(); }
    // Datagrams the faults dropped.
    std::uint64_t droppedByFaults() const { return droppedByFaults_.load(); }

private:
    struct Session {
        std::unique_ptr<SimUdpSender> sender;
        std::optional<sockaddr_in> client;
    };
    struct Paced {
        std::uint64_t dueUs = 0;
        sockaddr_in to{};
        Bytes datagram;
    };
    struct Held {
        int overtakers = 0;  // media datagrams still to pass it
        sockaddr_in to{};
        Bytes datagram;
    };
    void receiveLoop();
    void paceLoop();
    void handle(const std::uint8_t* d, std::size_t n, const sockaddr_in& from);
    bool sendTo(const sockaddr_in& to, const Bytes& d);
    bool sendMedia(Session& s, std::vector<Bytes>&& datagrams);
    // The faults, then the pacing queue (caller holds mutex_).
    void sendFaulty(const sockaddr_in& to, std::vector<Bytes>&& datagrams);
    // Queues one media datagram behind the others (caller holds mutex_).
    void pace(const sockaddr_in& to, Bytes&& d);

    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;  // guards sessions_, faults_, rng_, burstLeft_, held_, nextDueUs_
    std::map<std::uint64_t, Session> sessions_;
    SimUdpFaults faults_;
    std::mt19937_64 rng_;
    int burstLeft_ = 0;
    std::vector<Held> held_;
    std::uint64_t nextDueUs_ = 0;
    std::atomic<std::uint64_t> pacingRate_{kDefaultPacingBytesPerSecond};
    std::atomic<bool> stalled_{false};
    std::atomic<std::uint64_t> probes_{0}, droppedByFaults_{0};

    std::thread paceThread_;
    std::mutex paceMutex_;  // guards paced_, paceStop_
    std::condition_variable paceWake_;
    std::deque<Paced> paced_;
    bool paceStop_ = false;
};

}  // namespace koc::sim
