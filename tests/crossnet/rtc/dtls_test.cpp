// The DTLS transport between two ends wired back to back in memory: the phase lines of a
// real handshake in their order, one reader delivering records in order under load both
// ways, a rejected fingerprint and the fatal alert it causes, a silent peer, a clean close,
// and which library results count as "try again".
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crossnet/rtc/dtls_transport.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

struct End {
    std::shared_ptr<Certificate> certificate = Certificate::generate();
    std::unique_ptr<DtlsTransport> transport;
    Latch connected, failed, closed;
    std::mutex mutex;
    std::vector<std::string> received;
};

// Two transports whose datagrams go straight to each other, unless `silent` drops them.
struct BackToBack {
    End client, server;
    std::atomic<bool> silent{false};

    explicit BackToBack(bool clientAcceptsServer = true, bool serverAcceptsClient = true) {
        auto wire = [this](End& self, End& peer, bool client, bool accepts) {
            DtlsTransport::Callbacks cb;
            cb.lowerSend = [this, &peer](const std::uint8_t* d, std::size_t n) {
                if (!silent && peer.transport)
                    peer.transport->incoming(d, n);
            };
            std::string expected = peer.certificate->fingerprint();
            cb.verifier = [expected, accepts](const std::string& f) { return accepts && f == expected; };
            cb.onState = [&self](DtlsTransport::State s) {
                if (s == DtlsTransport::State::Connected)
                    self.connected.set();
                if (s == DtlsTransport::State::Failed)
                    self.failed.set();
                if (s == DtlsTransport::State::Disconnected)
                    self.closed.set();
            };
            cb.onMessage = [&self](const std::uint8_t* d, std::size_t n) {
                std::lock_guard lock(self.mutex);
                self.received.emplace_back(reinterpret_cast<const char*>(d), n);
            };
            self.transport = std::make_unique<DtlsTransport>(self.certificate, client, std::move(cb));
        };
        wire(client, server, true, clientAcceptsServer);
        wire(server, client, false, serverAcceptsClient);
    }
    ~BackToBack() {
        // Stop both threads before either object goes: each sends into the other.
        client.transport->stop();
        server.transport->stop();
    }
    void start() {
        ASSERT_TRUE(server.transport->start());
        ASSERT_TRUE(client.transport->start());
    }
};

// Waits up to a second for the first record to reach `end`.
void waitForData(End& end) {
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(end.mutex);
            if (!end.received.empty())
                return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Dtls, AHandshakeWritesItsPhasesInOrderAndCarriesData) {
    LogCapture logs;
    BackToBack pair;
    pair.start();
    ASSERT_TRUE(pair.client.connected.wait());
    ASSERT_TRUE(pair.server.connected.wait());
    auto lines = logs.lines();
    EXPECT_EQ(positions(lines, "KO_SAFE_DTLS_PHASE=handshake_start").size(), 2u);
    EXPECT_EQ(positions(lines, "KO_SAFE_DTLS_PHASE=fingerprint_ok").size(), 2u);
    auto finished = positions(lines, "DTLS handshake finished");
    auto complete = positions(lines, "KO_SAFE_DTLS_PHASE=handshake_complete");
    ASSERT_EQ(complete.size(), 2u);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_LT(positions(lines, "KO_SAFE_DTLS_PHASE=fingerprint_ok")[0], complete[0]);
    EXPECT_TRUE(logs.matching("KO_SAFE_DTLS_ERROR").empty());
    // Each transport writes its completion line after its own "finished" line; the two
    // transports log from their own threads, so their lines may interleave.
    for (std::size_t k = 0; k < finished.size(); ++k)
        EXPECT_LT(finished[k], complete[k]);
    const char text[] = "over the wire";
    EXPECT_TRUE(pair.client.transport->send(reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1));
    waitForData(pair.server);
    std::lock_guard lock(pair.server.mutex);
    ASSERT_EQ(pair.server.received.size(), 1u);
    EXPECT_EQ(pair.server.received[0], "over the wire");
}

// Many small records both ways at once, 64 MiB in all, sent right from the handshake's end:
// each side's records reach onMessage on one thread only (not the one that delivered their
// datagrams), one at a time and in the order they were sent.
TEST(Dtls, RecordsReachTheUpperLayerOnOneThreadInOrder) {
    constexpr std::uint64_t kRecords = 32 * 1024;  // of 1 KiB, each way
    constexpr std::uint64_t kWindow = 512;          // in flight, well below the receive queue
    struct Side {
        std::shared_ptr<Certificate> certificate = Certificate::generate();
        std::unique_ptr<DtlsTransport> transport;
        Latch connected;
        std::atomic<int> inside{0};
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> overlapped{false}, disordered{false}, onTheFeedersThread{false}, onTwoThreads{false};
        std::mutex mutex;
        std::thread::id reader, feeder;  // under mutex
    } a, b;
    auto wire = [](Side& self, Side& peer, bool client) {
        DtlsTransport::Callbacks cb;
        cb.lowerSend = [&peer](const std::uint8_t* d, std::size_t n) {
            if (peer.transport)
                peer.transport->incoming(d, n);
        };
        cb.verifier = [expected = peer.certificate->fingerprint()](const std::string& f) { return f == expected; };
        cb.onState = [&self](DtlsTransport::State s) {
            if (s == DtlsTransport::State::Connected)
                self.connected.set();
        };
        cb.onMessage = [&self](const std::uint8_t* d, std::size_t n) {
            if (self.inside.fetch_add(1) != 0)
                self.overlapped = true;
            {
                std::lock_guard lock(self.mutex);
                const auto me = std::this_thread::get_id();
                if (self.reader == std::thread::id())
                    self.reader = me;
                if (self.reader != me)
                    self.onTwoThreads = true;
                if (me == self.feeder)
                    self.onTheFeedersThread = true;
            }
            std::uint64_t seq = 0;
            if (n >= sizeof seq)
                std::memcpy(&seq, d, sizeof seq);
            if (seq != self.next.load())
                self.disordered = true;
            self.next = seq + 1;
            self.inside.fetch_sub(1);
        };
        self.transport = std::make_unique<DtlsTransport>(self.certificate, client, std::move(cb));
    };
    wire(a, b, true);
    wire(b, a, false);
    ASSERT_TRUE(b.transport->start());
    ASSERT_TRUE(a.transport->start());
    auto sendAll = [kRecords, kWindow](Side& self, Side& peer) {
        {
            std::lock_guard lock(peer.mutex);
            peer.feeder = std::this_thread::get_id();  // its datagrams reach the peer on this thread
        }
        if (!self.connected.wait())
            return;
        std::vector<std::uint8_t> record(1024, 0x5A);
        for (std::uint64_t i = 0; i < kRecords; ++i) {
            while (i - peer.next.load() > kWindow)
                std::this_thread::yield();
            std::memcpy(record.data(), &i, sizeof i);
            if (!self.transport->send(record.data(), record.size()))
                return;
        }
    };
    std::thread toB(sendAll, std::ref(a), std::ref(b)), toA(sendAll, std::ref(b), std::ref(a));
    toB.join();
    toA.join();
    for (Side* side : {&a, &b}) {
        for (int i = 0; i < 2000 && side->next.load() < kRecords; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(side->next.load(), kRecords);
        EXPECT_FALSE(side->overlapped);
        EXPECT_FALSE(side->disordered);
        EXPECT_FALSE(side->onTwoThreads);
        EXPECT_FALSE(side->onTheFeedersThread);
    }
    a.transport->stop();
    b.transport->stop();
}

TEST(Dtls, ARejectedFingerprintStopsTheHandshakeOnBothSides) {
    LogCapture logs;
    BackToBack pair(/*clientAcceptsServer=*/false);
    pair.start();
    EXPECT_TRUE(pair.client.failed.wait());
    EXPECT_TRUE(pair.server.failed.wait());  // the client's fatal alert ends the server's handshake
    EXPECT_EQ(logs.matching("KO_SAFE_DTLS_VERIFY_ERROR code=-9984").size(), 1u);
    EXPECT_TRUE(logs.matching("KO_SAFE_DTLS_PHASE=handshake_complete").empty());
    auto errors = logs.matching("KO_SAFE_DTLS_ERROR phase=handshake code=");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(logs.matching("KO_SAFE_DTLS_ERROR phase=handshake code=" +
                            std::to_string(MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE)).size(), 1u);
}

TEST(Dtls, ASilentPeerWritesNoErrorLine) {
    LogCapture logs;
    BackToBack pair;
    pair.silent = true;
    pair.start();
    std::this_thread::sleep_for(1500ms);  // the first retransmission has gone out unanswered
    EXPECT_FALSE(pair.client.connected.isSet());
    EXPECT_TRUE(logs.matching("KO_SAFE_DTLS_ERROR").empty());
    const char byte = 1;
    EXPECT_FALSE(pair.client.transport->send(reinterpret_cast<const std::uint8_t*>(&byte), 1));  // still connecting
    EXPECT_TRUE(logs.matching("phase=write").empty());
}

TEST(Dtls, AClosingPeerEndsTheReadLoopWithoutAnError) {
    LogCapture logs;
    BackToBack pair;
    pair.start();
    ASSERT_TRUE(pair.client.connected.wait());
    ASSERT_TRUE(pair.server.connected.wait());
    pair.server.transport->stop();  // sends its close notify
    EXPECT_TRUE(pair.client.closed.wait());
    EXPECT_FALSE(logs.matching("DTLS connection cleanly closed").empty());
    EXPECT_TRUE(logs.matching("KO_SAFE_DTLS_ERROR phase=read").empty());
}

TEST(Dtls, OnlyRepeatAndWaitResultsAreTransient) {
    struct Case {
        int code;
        bool handshaking;
        bool transient;
    } cases[] = {
        {MBEDTLS_ERR_SSL_WANT_READ, true, true},
        {MBEDTLS_ERR_SSL_WANT_WRITE, false, true},
        {MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS, true, true},
        {MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS, true, true},
        {MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, false, true},
        {MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, true, false},  // a close notify ends a handshake
        {-0x7B00, true, false},                            // a bad server key exchange in this library
        {MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, true, false},
        {-0x7100, false, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(DtlsTransport::isTransient(c.code, c.handshaking), c.transient) << c.code;
}

TEST(Dtls, JunkDatagramsAreIgnored) {
    LogCapture logs;
    BackToBack pair;
    pair.start();
    ASSERT_TRUE(pair.client.connected.wait());
    ASSERT_TRUE(pair.server.connected.wait());
    std::vector<std::uint8_t> junk(300, 0xAB);
    junk[0] = 23;  // an application-data record header with a garbage body
    junk[1] = 0xFE;
    junk[2] = 0xFD;
    for (int i = 0; i < 20; ++i)
        pair.server.transport->incoming(junk.data(), junk.size());
    const char text[] = "still fine";
    EXPECT_TRUE(pair.client.transport->send(reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1));
    waitForData(pair.server);
    std::lock_guard lock(pair.server.mutex);
    EXPECT_EQ(pair.server.received, std::vector<std::string>{"still fine"});
    EXPECT_EQ(pair.server.transport->state(), DtlsTransport::State::Connected);
}

}  // namespace
}  // namespace koc::rtc::test
