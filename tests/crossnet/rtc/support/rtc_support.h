#pragma once
// Helpers of the stack's tests: a sink that keeps the stack's log records, a latch to wait
// for callbacks, the offer/answer exchange between two peer connections of ours, and a UDP
// relay on loopback that stands between them and can drop, duplicate, reorder or cut.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crossnet/rtc/log.h"
#include "crossnet/rtc/peer_connection.h"

namespace koc::rtc::test {

// Installs a Verbose logger that keeps every record while it lives; removes it after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // The records that contain `marker`, in order.
    std::vector<std::string> matching(const std::string& marker) const;
    // Waits until `count` records containing `marker` have arrived.
    bool waitFor(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 std::size_t count = 1) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_;
};

// Indexes of the records that contain `marker`, in log order.
std::vector<std::size_t> positions(const std::vector<std::string>& lines, const std::string& marker);

// Something that becomes true once; any thread sets it, the test waits.
class Latch {
public:
    void set();
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool isSet();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Loopback-only configuration, with short ICE times for tests.
Configuration loopbackConfig();

// Keeps only the candidates on 127.0.0.1 (nothing may reach the machine's other addresses)
// and, when `to` is set, writes `to` in place of each of them.
std::string rewriteCandidates(const std::string& sdp, std::optional<std::pair<std::string, std::uint16_t>> to = {});

// Sets the local description and waits for gathering to complete; the SDP text.
std::string completeLocalDescription(PeerConnection& pc, Description::Type type);

class UdpRelay;

// Points the relay's side `side` (0 offerer, 1 answerer) at the first candidate of `sdp`, and
// returns `sdp` with its loopback candidates rewritten to the relay port the other side uses.
std::string routeThrough(UdpRelay& relay, int side, const std::string& sdp);

// Runs the exchange: offer from `offerer`, answer from `answerer`, both through `relay`
// when given. Returns false when a description did not complete.
bool negotiate(PeerConnection& offerer, PeerConnection& answerer, UdpRelay* relay = nullptr);

// Stands between two endpoints on 127.0.0.1: what one side sends to its relay port goes out
// of the other relay port to the other side. Faults apply to both directions.
class UdpRelay {
public:
    UdpRelay();
    ~UdpRelay();
    std::uint16_t portFacing(int side) const;  // the port that side `side` (0 or 1) sends to
    void setTarget(int side, std::uint16_t port);  // where packets for side `side` go
    std::atomic<int> dropPercent{0};
    std::atomic<int> duplicatePercent{0};
    std::atomic<bool> reorder{false};
    std::atomic<bool> cut{false};
    // Drops DTLS application-data records (content type 23), which carry every SCTP packet,
    // and lets STUN and the DTLS handshake through: an association can start but never finish.
    std::atomic<bool> dropApplicationData{false};
    std::atomic<std::uint64_t> forwarded{0};

private:
    void run();
    int sockets_[2] = {-1, -1};
    std::uint16_t ports_[2] = {0, 0};
    std::atomic<std::uint16_t> targets_[2] = {0, 0};
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace koc::rtc::test

namespace koc::rtc::test {

// A STUN server for tests on one loopback address ("127.0.0.2", "::1", ...): answers Binding
// requests with the sender's address (or `mapped` when set), with an error code, or not at
// all.
class TestStunServer {
public:
    enum class Mode { Answer, Error, Silent };
    explicit TestStunServer(const char* host, Mode mode = Mode::Answer, unsigned errorCode = 0);
    ~TestStunServer();
    std::uint16_t port() const { return port_; }
    std::atomic<int> requests{0};
    // Requests after this many go unanswered, whatever the mode.
    std::atomic<int> answerFirst{std::numeric_limits<int>::max()};

private:
    void run();
    const Mode mode_;
    const unsigned errorCode_;
    int socket_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace koc::rtc::test
