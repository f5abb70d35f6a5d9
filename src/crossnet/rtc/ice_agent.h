#pragma once
// The ICE agent (RFC 8445, full ICE over UDP, one component): one UDP socket, host and
// server-reflexive candidates, a table of STUN entries shared by server requests and
// connectivity checks, nomination by the controlling side, keepalive and consent.
//
// Threads: the owner creates the agent and calls its operations from any thread; the
// connection thread runs the socket, the timers and every callback; a resolver thread looks
// server names up when a host is not numeric. The connection lock (`mutex_`) guards all
// state; it is released during each name lookup and is never held while a callback runs.
// The agent writes the STUN diagnostic lines of its server list through the stack's logger.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crossnet/rtc/address.h"
#include "crossnet/rtc/candidate.h"
#include "crossnet/rtc/stun.h"

namespace koc::rtc {

// One STUN server of the agent's list: a host name or numeric address and a UDP port, 0
// standing for 3478. In a configuration record the host belongs to the caller.
struct StunServer {
    const char* host = nullptr;
    std::uint16_t port = 0;
};

// Name lookup for UDP: the IPv4 and IPv6 addresses of `host` in the resolver's order, empty
// when there are none. The default asks the system resolver.
using Resolver = std::function<std::vector<Address>(const std::string& host, const std::string& service)>;
std::vector<Address> systemResolve(const std::string& host, const std::string& service);

// Retransmission and liveness times; the defaults suit the Internet, tests shorten them.
struct AgentTiming {
    int paceMs = 50;                  // between two entries' first requests
    int minRtoMs = 500;               // first retransmission time-out, doubled each time
    int maxRtoMs = 1600;
    int serverRetransmissions = 4;    // a server that stays silent fails after these
    int checkRetransmissions = 7;
    int serverKeepaliveMs = 15000;    // while no nominated pair is selected
    int pairKeepaliveMs = 2500;       // consent checks on the selected pair
    int disconnectedAfterMs = 10000;  // nothing received from the selected pair
    int failedAfterMs = 30000;
    int checkTimeoutMs = 30000;       // no pair succeeded this long after the remote description
};

enum class AgentState { Disconnected, Gathering, Connecting, Connected, Completed, Failed };

struct AgentConfig {
    // The single server, honoured only when the list is empty.
    const char* stunServerHost = nullptr;
    std::uint16_t stunServerPort = 0;
    // Up to four servers; null when the count is 0.
    const StunServer* stunServers = nullptr;
    std::size_t stunServersCount = 0;
    // A numeric address to bind; null binds every address of both families.
    const char* bindAddress = nullptr;
    std::uint16_t localPortRangeBegin = 0;
    std::uint16_t localPortRangeEnd = 0;

    // All run on the connection thread (or the resolver thread for gathering progress).
    std::function<void(AgentState)> onStateChanged;
    std::function<void(const Candidate&)> onCandidate;
    std::function<void()> onGatheringDone;
    std::function<void(const std::uint8_t*, std::size_t)> onRecv;

    Resolver resolver;  // empty: systemResolve
    AgentTiming timing;
    // Fills the bytes from the system's secure random source, as getrandom(2) does: the count
    // written, or -1 with errno set. Empty: getrandom.
    std::function<long(void*, std::size_t)> randomSource;
};

class IceAgent {
public:
    static constexpr std::size_t kMaxServers = 4;
    static constexpr std::size_t kMaxEntries = 98;
    static constexpr std::size_t kMaxServerEntries = 8;  // per resolution, over the whole list
    static constexpr std::size_t kMaxRemoteCandidates = 32;
    static constexpr std::size_t kMaxHostLength = 256;

    // Null on a malformed list, a host of 256 characters or more, a socket that cannot be
    // bound or a random source that keeps failing (each logged).
    static std::unique_ptr<IceAgent> create(const AgentConfig& config);
    ~IceAgent();  // stop(), then closes the socket
    // Ends the connection thread and waits for the resolver thread; no callback runs after it.
    // Not from a callback of this agent.
    void stop();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    void setControlling(bool controlling);
    std::string localUfrag() const { return localUfrag_; }
    std::string localPassword() const { return localPassword_; }
    std::vector<Candidate> localCandidates() const;

    // Starts the connection thread: host candidates, then server resolution.
    bool gatherCandidates();
    // The far side's credentials; checks start with its candidates.
    void setRemoteCredentials(const std::string& ufrag, const std::string& password);
    // A resolved UDP candidate of the far side; false when it is unusable or the table is full.
    bool addRemoteCandidate(const Candidate& candidate);

    // Sends one datagram to the selected pair; -1 when there is none or sending failed.
    int send(const std::uint8_t* data, std::size_t length);
    AgentState state() const;
    // The selected pair, when there is one.
    bool selectedPair(Candidate& local, Candidate& remote) const;

    // The agent's copy of its list (tests read it back).
    struct ServerCopy {
        std::optional<std::string> host;
        std::uint16_t port = 0;
    };
    const std::vector<ServerCopy>& serverList() const { return servers_; }
    // The retransmission time-out of each STUN server entry, in registration order (tests
    // read it back: it follows the answers to the entry's keepalives).
    std::vector<int> serverTimeoutsMs() const;
    // Passes of the connection loop so far, each one bookkeeping and one wait; an idle agent
    // makes few of them (tests count them to see that the loop sleeps).
    std::uint64_t loopPasses() const { return loopPasses_.load(std::memory_order_relaxed); }

private:
    enum class EntryType { Server, Check };
    enum class EntryState { Pending, Succeeded, Keepalive, Failed };
    struct Entry {
        EntryType type = EntryType::Server;
        EntryState state = EntryState::Pending;
        Address address;
        stun::TransactionId transaction{};
        int pair = -1;
        std::chrono::steady_clock::time_point next;
        int sendsLeft = 0;  // the first request and its retransmissions still to go
        // Doubled by each retransmission of a pending request and by each keepalive whose
        // predecessor went unanswered (up to maxRtoMs); an answer sets it back to minRtoMs.
        int rtoMs = 0;
        bool answered = false;  // server entries: the last request sent has had its answer
        bool nominating = false;
    };
    enum class PairState { Pending, Succeeded, Failed };
    struct Pair {
        Candidate remote;
        // Our address as the far side saw it in the answer to this pair's check (integrity
        // checked): the local end of the pair once it succeeded.
        std::optional<Address> local;
        std::uint64_t priority = 0;
        PairState state = PairState::Pending;
        bool nominated = false;
        int entry = -1;
    };
    using Clock = std::chrono::steady_clock;
    using Deferred = std::vector<std::function<void()>>;

    explicit IceAgent(const AgentConfig& config);
    bool openSocket(const char* bindAddress, std::uint16_t rangeBegin, std::uint16_t rangeEnd);
    void connectionLoop();
    void resolveServers();
    void gatherHostCandidates(Deferred& out);
    void handleDatagram(const std::uint8_t* data, std::size_t length, const Address& from, Deferred& out);
    void handleRequest(const stun::Message& m, const std::uint8_t* data, std::size_t length,
                       const Address& from, Deferred& out);
    void handleResponse(const stun::Message& m, const std::uint8_t* data, std::size_t length,
                        const Address& from, Deferred& out);
    void bookkeeping(Clock::time_point now, Deferred& out);
    // Sends the entry's request and makes it due again one time-out later. False when the
    // datagram could not be sent.
    bool sendEntry(Entry& entry, Clock::time_point now);
    // Doubles the entry's retransmission time-out, up to maxRtoMs.
    void backOff(Entry& entry);
    void failEntry(std::size_t index, Deferred& out);
    void rearm(Entry& entry, Clock::time_point due);
    // A fresh transaction id; without one the agent fails at its next bookkeeping.
    void newTransaction(Entry& entry);
    void addLocalReflexive(Candidate::Type type, const Address& mapped, const Address& server, Deferred& out);
    int addPair(const Candidate& remote);
    int registerServerEntry(const Address& address, Clock::time_point due);
    void updateGathering(Deferred& out);
    void updateSelection(Deferred& out);
    void changeState(AgentState state, Deferred& out);
    void wake();
    std::uint32_t localPriorityFor(int family) const;
    bool sendTo(const std::uint8_t* data, std::size_t length, const Address& to);
    static void runDeferred(Deferred& out);

    AgentConfig config_;                 // callbacks, resolver, timing; list pointers cleared
    std::vector<ServerCopy> servers_;    // the agent's own copy of the list
    std::optional<std::string> singleHost_;
    const bool revealAddresses_;         // diagnostic lines name addresses only in verbose mode

    int socket_ = -1;
    int wakeFd_ = -1;
    int socketFamily_ = AF_INET6;
    bool boundToOne_ = false;  // bound to one address: that address is the only host candidate
    Address boundAddress_;
    std::string localUfrag_;
    std::string localPassword_;
    std::uint64_t tiebreaker_ = 0;

    mutable std::mutex mutex_;  // the connection lock: guards everything below
    bool controlling_ = false;
    bool stop_ = false;
    bool gathering_ = false;
    bool resolutionDone_ = false;
    bool gatheringDoneReported_ = false;
    bool randomFailed_ = false;  // the random source gave up: the agent fails
    AgentState state_ = AgentState::Disconnected;
    std::string remoteUfrag_;
    std::string remotePassword_;
    std::optional<Clock::time_point> remoteSetAt_;
    std::vector<Candidate> local_;
    std::vector<Pair> pairs_;
    std::vector<Entry> entries_;
    int selected_ = -1;
    bool nominatedSelected_ = false;
    Clock::time_point lastReceived_;
    Clock::time_point nextPairKeepalive_;

    std::atomic<std::uint64_t> loopPasses_{0};  // written by the connection thread only
    std::thread connectionThread_;
    std::thread resolverThread_;
};

}  // namespace koc::rtc
