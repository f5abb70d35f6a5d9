/*
 * These tests run TcpTransport against a simulated device on loopback, with real sockets and,
 * where a secret is set, a TLS handshake keyed by the pairing code. They cover connecting,
 * failing, sending, losing the peer and closing, including closing from inside the transport's own
 * callbacks. Events from the receive thread are awaited through TransportRecorder or a condition
 * variable, while results of connect() and close() are checked right after the call. The usual
 * order is to attach callbacks and set the secret first, then connect.
 */
#include "session/tcp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sim_fixture.h"
#include "support/captured_stderr.h"

namespace koc {
namespace {

using namespace koc::test;

// A device that expects kCode and offers both suites unless a test narrows the list.
sim::DeviceSimConfig tlsDevice(std::vector<int> suites = {0x00AA, 0xC035}) {
    sim::DeviceSimConfig c;
    c.pairingCode = kCode;
    c.cipherSuites = std::move(suites);
    return c;
}

// A loopback port that refuses connections: bound and held without listening, so that no test
// running beside this one can take the number and listen on it meanwhile.
class ClosedPort {
public:
    // The port in the address stays 0, so the kernel picks a free one at bind().
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The chosen number is known only after bind, so it is read back from the socket, in
        // network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(TcpTransport, EachCipherSuiteAloneCarriesBytesBothWays) {
    struct Case {
        int suite;
        const char* name;
    };
    // Each round starts a device that offers a single suite, so a successful handshake proves that
    // this suite works and not that the other one stepped in.
    for (const Case c : {Case{0x00AA, "TLS-DHE-PSK-WITH-AES-128-GCM-SHA256"},
                         Case{0xC035, "TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA"}}) {
        SCOPED_TRACE(c.name);
        auto device = startSim(tlsDevice({c.suite}));
        TcpTransport t;
        TransportRecorder rec;
        rec.attach(t);
        t.secret = kCode;
        ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
        EXPECT_EQ(t.failureKind(), TcpFailureKind::None);
        EXPECT_TRUE(t.isConnected());
        // Checked without waiting: Connected has to be reported by the time connect() returns.
        EXPECT_EQ(rec.states(), std::vector<ConnState>{ConnState::Connected});
        auto peer = device->waitForPeer(kWait);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->cipherSuite(), c.name);

        const std::string line = "HELLO|{\"n\":1}\n";
        EXPECT_EQ(t.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true),
                  static_cast<int>(line.size()));
        EXPECT_TRUE(peer->waitForLines("HELLO", 1, kWait));
        ASSERT_TRUE(peer->sendLine("BACK", "{}"));
        // "BACK|{}\n" is 8 bytes. TCP may deliver them in several pieces, so the test waits for
        // the total and not for one callback.
        ASSERT_TRUE(rec.waitForBytes(8));
        EXPECT_EQ(rec.bytes(), "BACK|{}\n");
        t.close();
        EXPECT_FALSE(t.isConnected());
    }
}

TEST(TcpTransport, FailedConnectsTellWhy) {
    auto wrongCode = startSim(tlsDevice());
    auto closesMidway = [] {
        auto c = tlsDevice();
        c.handshakeFault = sim::HandshakeFault::CloseMidHandshake;
        return startSim(c);
    }();
    // Lives until the end of the test, which keeps its number reserved while the rows below use
    // it.
    const ClosedPort refusing;
    // kinds holds each acceptable reason. A wrong code has two, since the client may see either a
    // failed handshake or the peer hanging up. The result is coarser: -1 for failures before TLS
    // and -3 for failures during it.
    struct Case {
        const char* what;
        std::string host;
        std::uint16_t port;
        std::string secret;
        int result;
        std::vector<TcpFailureKind> kinds;
    };
    const Case cases[] = {
        {"unresolvable name", "no-such-host.invalid", 9, kCode, -1, {TcpFailureKind::Resolve}},
        {"refused port", "127.0.0.1", refusing.port(), kCode, -1, {TcpFailureKind::Connect}},
        {"wrong pairing code", "127.0.0.1", wrongCode->port(), "WRONG123", -3,
         {TcpFailureKind::TlsHandshake, TcpFailureKind::HandshakeClosed}},
        {"peer closes during the handshake", "127.0.0.1", closesMidway->port(), kCode, -3,
         {TcpFailureKind::HandshakeClosed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpTransport t;
        TransportRecorder rec;
        rec.attach(t);
        t.secret = c.secret;
        EXPECT_EQ(t.connect(c.host, c.port), c.result);
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), t.failureKind()), c.kinds.end())
            << static_cast<int>(t.failureKind());
        EXPECT_FALSE(t.isConnected());
        // A connection that never came up reports no state at all, neither Lost nor Closed; the
        // caller learns of it from the result alone.
        EXPECT_TRUE(rec.states().empty());
        const std::uint8_t byte = 'x';
        EXPECT_EQ(t.send(&byte, 1, true), -1);
    }
}

// The device takes the connection but stays silent in the handshake, so only the transport's own
// time limit can end connect(). Running out of time counts as TlsHandshake, unlike a peer that
// hangs up, which gives HandshakeClosed.
TEST(TcpTransport, SilentPeerFailsAtTheHandshakeLimit) {
    auto c = tlsDevice();
    c.handshakeFault = sim::HandshakeFault::Silent;
    auto device = startSim(c);
    TcpTransport t;
    t.secret = kCode;
    EXPECT_EQ(t.connect("127.0.0.1", device->port()), -3);
    EXPECT_EQ(t.failureKind(), TcpFailureKind::TlsHandshake);
}

TEST(TcpTransport, PlainModeWithAnEmptySecret) {
    auto device = startSim(sim::DeviceSimConfig{});
    // The secret is left unset, which selects the plain connection; the device then has no cipher
    // suite to name.
    TcpTransport t;
    TransportRecorder rec;
    rec.attach(t);
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    auto peer = device->waitForPeer(kWait);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->cipherSuite(), "");
    const std::string line = "PING|\n";
    EXPECT_EQ(t.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true), 6);
    EXPECT_TRUE(peer->waitForLines("PING", 1, kWait));
    peer->stop();
    // The loss is noticed by the reader some time after stop(), hence the wait before
    // isConnected() is checked.
    EXPECT_TRUE(rec.waitForState(ConnState::Lost));
    EXPECT_FALSE(t.isConnected());
}

TEST(TcpTransport, CloseNotifyEndsTheConnectionAsLostWithoutAnErrorLine) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    TransportRecorder rec;
    rec.attach(t);
    t.secret = kCode;
    // Capturing starts before connect() so that output from the whole life of the connection is
    // examined.
    CapturedStderr log;
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    auto peer = device->waitForPeer(kWait);
    ASSERT_TRUE(peer);
    // An orderly TLS shutdown by the peer is still a loss to the owner, since the owner did not
    // ask for it. It is no read error, though, so the log must not show one.
    peer->closeGracefully();
    ASSERT_TRUE(rec.waitForState(ConnState::Lost));
    EXPECT_FALSE(t.isConnected());
    t.close();  // after a loss: nothing more to report
    EXPECT_EQ(rec.states(), (std::vector<ConnState>{ConnState::Connected, ConnState::Lost}));
    EXPECT_FALSE(log.text().contains("SSL_read failed"));
}

TEST(TcpTransport, CloseReportsClosedFromTheReaderAndFromClose) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    TransportRecorder rec;
    rec.attach(t);
    t.secret = kCode;
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    t.close();
    // The reader reports Closed as it ends and close() reports it once more, so three entries are
    // expected. Both come before close() returns, which is why no wait is needed. Listeners must
    // cope with the repeat.
    EXPECT_EQ(rec.states(), (std::vector<ConnState>{ConnState::Connected, ConnState::Closed, ConnState::Closed}));
    t.close();  // idempotent
    EXPECT_EQ(rec.states().size(), 3u);
}

TEST(TcpTransport, ReconnectReportsClosedForTheOldConnectionFirst) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    TransportRecorder rec;
    rec.attach(t);
    t.secret = kCode;
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    const auto states = rec.states();
    // At least Connected, one Closed and the new Connected. The exact number of Closed reports is
    // left open, but the last entry must belong to the new connection and none may be Lost.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), ConnState::Connected);
    EXPECT_EQ(states.back(), ConnState::Connected);
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnState::Lost), 0);
    // Index 1 is the device's second peer; index 0 is the connection that was replaced.
    auto second = device->waitForPeer(kWait, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->sendLine("NEW", ""));
    // "NEW|\n" is 5 bytes.
    EXPECT_TRUE(rec.waitForBytes(5));
}

TEST(TcpTransport, CloseFromInsideTheDataCallbackThenReconnect) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    t.secret = kCode;
    std::mutex m;
    std::condition_variable cv;
    std::vector<ConnState> states;
    int chunks = 0;
    t.setOnState([&](ConnState s) {
        std::lock_guard lock(m);
        states.push_back(s);
        cv.notify_all();
    });
    t.setOnData([&](const std::uint8_t*, std::size_t) {
        {
            // The lock ends before close() is called: close() can run the state callback, which
            // takes the same mutex, and std::mutex is not recursive.
            std::lock_guard lock(m);
            ++chunks;
        }
        t.close();  // on the receive thread: must not deadlock
        cv.notify_all();
    });
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    auto first = device->waitForPeer(kWait);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->sendLine("BYE", ""));
    {
        std::unique_lock lock(m);
        // Just one Closed is expected here, unlike a close() from outside, which gives two. The
        // wait covers both counters because the callback runs on another thread.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return chunks == 1 && states.size() == 2; }));
        EXPECT_EQ(states, (std::vector<ConnState>{ConnState::Connected, ConnState::Closed}));
    }
    EXPECT_FALSE(t.isConnected());

    // The detached reader of the first connection must not report anything against this one.
    t.setOnData({});
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    EXPECT_TRUE(first->waitClosed(kWait));
    auto second = device->waitForPeer(kWait, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->sendLine("STILL", ""));
    // By now the first peer has seen its connection end, so a late action of the old reader would
    // show as a closed second peer or an extra state.
    EXPECT_TRUE(second->isOpen());
    EXPECT_TRUE(t.isConnected());
    std::lock_guard lock(m);
    EXPECT_EQ(states, (std::vector<ConnState>{ConnState::Connected, ConnState::Closed, ConnState::Connected}));
}

TEST(TcpTransport, StateCallbackMayCloseTheTransport) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    t.secret = kCode;
    // Written here and by the reader while close() joins it: never at the same time.
    std::vector<ConnState> states;
    // This runs inside connect(), on the calling thread. connect() still returns 0, since the
    // connection was made, so callers have to ask isConnected() to know whether it is still up.
    t.setOnState([&](ConnState s) {
        states.push_back(s);
        if (s == ConnState::Connected) t.close();
    });
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    EXPECT_FALSE(t.isConnected());
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), ConnState::Connected);
    EXPECT_EQ(states.back(), ConnState::Closed);
}

TEST(TcpTransport, SendEdgesAndTheObserver) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    t.secret = kCode;
    const std::uint8_t byte = 'x';
    EXPECT_EQ(t.send(&byte, 1, true), -1);  // not connected
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    std::vector<std::pair<std::string, std::size_t>> seen;
    // The observer gets the text before the first '|' as the type, the full line length including
    // the newline, and a duration that may be 0 but not negative.
    t.setSendObserver([&](const std::string& type, std::size_t n, std::int64_t us) {
        EXPECT_GE(us, 0);
        seen.emplace_back(type, n);
    });
    // An empty send succeeds with 0 and is not observed, as the list below shows.
    EXPECT_EQ(t.send(&byte, 0, true), 0);
    const std::string line = "MMOVE|{\"x\":1}\n";
    // No '|' at all, so this counts as binary: it is sent but not observed.
    const std::string frame = "AMFR-binary-no-bar";
    const std::string late = "0123456789abcdef|x\n";  // '|' beyond index 15
    for (const auto& s : {line, frame, late})
        EXPECT_EQ(t.send(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), true), static_cast<int>(s.size()));
    // Three sends, one entry. In late, sixteen characters come first, so its '|' sits at index 16
    // and is not found.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"MMOVE", line.size()}}));
}

// Several threads send while the device streams bytes back; every line arrives whole.
TEST(TcpTransport, ConcurrentSendsWhileThePeerStreams) {
    auto device = startSim(tlsDevice());
    TcpTransport t;
    TransportRecorder rec;
    rec.attach(t);
    t.secret = kCode;
    ASSERT_EQ(t.connect("127.0.0.1", device->port()), 0);
    auto peer = device->waitForPeer(kWait);
    ASSERT_TRUE(peer);
    constexpr int kThreads = 4, kLines = 200;
    std::atomic<bool> streaming{true};
    // Keeps the receive path busy during the sends. It ends when the flag drops or when sendBytes
    // fails because the connection is gone.
    std::thread streamer([&] {
        const std::vector<std::uint8_t> blob(8000, 'z');
        while (streaming.load() && peer->sendBytes(blob)) {
        }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i)
        senders.emplace_back([&, i] {
            for (int n = 0; n < kLines; ++n) {
                // Each thread has its own type, T0 to T3, and numbers its lines, so both mixed-up
                // bytes and reordering within a thread would show.
                const std::string line = "T" + std::to_string(i) + "|{\"n\":" + std::to_string(n) + "}\n";
                EXPECT_EQ(t.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true),
                          static_cast<int>(line.size()));
            }
        });
    for (auto& s : senders) s.join();
    for (int i = 0; i < kThreads; ++i) {
        const std::string type = "T" + std::to_string(i);
        ASSERT_TRUE(peer->waitForLines(type, kLines, kWait));
        const auto lines = peer->linesOfType(type);
        for (int n = 0; n < kLines; ++n) EXPECT_EQ(lines[n].payload, "{\"n\":" + std::to_string(n) + "}");
    }
    // 100000 bytes is more than twelve blobs of 8000, so data kept flowing to the client as well.
    EXPECT_TRUE(rec.waitForBytes(100000));
    // The flag drops before close(), and the join comes last: closing also ends a sendBytes that
    // is waiting for the client to read.
    streaming.store(false);
    t.close();
    streamer.join();
}

// Six transports, one per thread, handshake with the same device at once, which exercises whatever
// TLS state they share. Each counts as good only if the 4 bytes of "HI|\n" were sent too.
TEST(TcpTransport, ParallelHandshakes) {
    auto device = startSim(tlsDevice());
    constexpr int kClients = 6;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            TcpTransport t;
            t.secret = kCode;
            if (t.connect("127.0.0.1", device->port()) == 0) {
                const std::string line = "HI|\n";
                if (t.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true) == 4) ++ok;
            }
            t.close();
        });
    for (auto& c : clients) c.join();
    // Compared after the joins, when no thread can still add to the count.
    EXPECT_EQ(ok.load(), kClients);
}

}  // namespace
}  // namespace koc
