// Our stack against an independent WebRTC implementation running under node on loopback:
// we offer, it answers; the channel opens, messages come back as sent, 64 MiB arrive with the
// same SHA-256, and closing our channel closes its side too.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <random>

#include "crossnet/rtc/support/node_peer.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

// Drives one data channel through its whole life against the node peer: the offer and answer are
// exchanged first, then a text and a binary echo, a hashed bulk transfer and the close. Channel
// callbacks feed an inbox under a mutex, and the test thread takes replies from it one by one, so
// each step waits for its reply before the next begins. The hex helper turns the local digest into
// the text the peer reports.
std::string hex(const unsigned char* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so 0xA7 becomes "a7" and a 32-byte digest gives 64 characters.
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

TEST(IndependentPeer, OpensEchoesCarries64MebibytesAndCloses) {
    NodePeer peer;
    ASSERT_TRUE(peer.start()) << "node and the locked test peer are installed by scripts/install-deps.sh";
    PeerConnection offerer(loopbackConfig());
    auto channel = offerer.createDataChannel("control-v1");
    Latch opened;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<message_variant> inbox;
    channel->onOpen([&] { opened.set(); });
    channel->onMessage([&](message_variant m) {
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(m));
        arrived.notify_all();
    });
    auto next = [&](std::chrono::milliseconds timeout) -> std::optional<message_variant> {
        std::unique_lock lock(mutex);
        // The predicate covers a message that arrived before the wait began; an empty result means
        // the timeout passed with nothing in the inbox.
        if (!arrived.wait_for(lock, timeout, [&] { return !inbox.empty(); }))
            return std::nullopt;
        auto m = std::move(inbox.front());
        inbox.erase(inbox.begin());
        return m;
    };

    std::string offer = rewriteCandidates(completeLocalDescription(offerer, Description::Type::Offer));
    std::string answerText = peer.answer(offer);
    ASSERT_FALSE(answerText.empty());
    auto answer = Description::parse(answerText, Description::Type::Answer);
    ASSERT_TRUE(answer);
    for (const auto& c : answer->candidates())
        ASSERT_EQ(c.hostText(), "127.0.0.1");  // nothing but loopback may be tried
    offerer.setRemoteDescription(*answer);
    ASSERT_TRUE(opened.wait(20s));

    channel->send(std::string("hello"));
    auto echoed = next(10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(std::get<std::string>(*echoed), "hello");
    binary full(16384);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = std::byte(i * 13);
    channel->send(full);
    echoed = next(10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(std::get<binary>(*echoed), full);

    constexpr std::size_t kTotal = 64u << 20;
    // Announces the byte count, "hash:67108864", ahead of the data; the peer's single reply is
    // then its digest.
    channel->send(std::string("hash:") + std::to_string(kTotal));
    channel->setBufferedAmountLowThreshold(256 * 1024);
    std::mutex lowMutex;
    std::condition_variable low;
    channel->onBufferedAmountLow([&] {
        // Taking the mutex keeps the notification from slipping in between the sender's check of
        // bufferedAmount and its sleep.
        std::lock_guard lock(lowMutex);
        low.notify_all();
    });
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts_ret(&sha, 0);
    std::mt19937 random(3);
    binary chunk(16384);
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        for (auto& b : chunk)
            b = std::byte(random());
        std::unique_lock lock(lowMutex);
        // Holds the sender back while more than 1 MiB is queued, so the 4096 chunks don't pile up
        // in memory.
        low.wait_for(lock, 5s, [&] { return channel->bufferedAmount() <= (1u << 20); });
        // Released before send, so the low-buffer callback can take the mutex meanwhile.
        lock.unlock();
        channel->send(chunk);
        mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    }
    unsigned char digest[32];
    mbedtls_sha256_finish_ret(&sha, digest);
    mbedtls_sha256_free(&sha);
    auto result = next(60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<std::string>(*result), "sha256:" + hex(digest, 32));

    // The channel closes while the connection is still up, so the peer's "closed" line answers the
    // channel's close and not the connection's.
    channel->close();
    EXPECT_EQ(peer.readLine(10s), "closed");
    offerer.close();
}

}  // namespace
}  // namespace koc::rtc::test
