/*
 * The fixture drives a RemoteSession through a FakeTransport and keeps what the session reports in
 * a MessageLog. SetUp hooks the log in before a test connects, connectTo queues the SERVER_INFO
 * line and connects, and authenticate goes on to inject AUTH_OK. The log guards its lists with one
 * mutex and wakes waiters on each new entry, so tests may read it while callbacks arrive on
 * another thread.
 */
#pragma once
// A RemoteSession over a FakeTransport, with the owner's callbacks recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "session/remote_session.h"

namespace koc::test {

// A run of members without braces, so that it can be spliced into both bodies below; AUTH_OK has
// to repeat the version fields of SERVER_INFO.
inline const std::string kVersionFields =
    R"("versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1")";
inline const std::string kServerInfo = R"({"name":"dev","width":1280,"height":720,"clipText":1,"clipTextMax":65536,)" +
                                       kVersionFields + "}";
inline const std::string kAuthOk = R"({"codec":"h264","cursorStyle":1,"clipText":1,"clipTextMax":65536,)" +
                                   kVersionFields + R"(,"versionStatus":"compatible","versionReason":"none"})";

class MessageLog {
public:
    // Both callbacks capture this log by pointer, so it must outlive the session.
    void attach(session::RemoteSession& s) {
        s.setOnMessage([this](const session::ProtocolMessage& m) {
            std::lock_guard lock(m_);
            messages_.push_back(m);
            cv_.notify_all();
        });
        s.setOnStateChanged([this](ConnState st, const std::string& text) {
            std::lock_guard lock(m_);
            states_.emplace_back(st, text);
            cv_.notify_all();
        });
    }
    // Returns copies, which stay valid after the lock is released and later messages arrive.
    std::vector<session::ProtocolMessage> ofType(const std::string& type) {
        std::lock_guard lock(m_);
        std::vector<session::ProtocolMessage> out;
        for (const auto& msg : messages_)
            if (msg.type == type) out.push_back(msg);
        return out;
    }
    std::vector<std::string> types() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& msg : messages_) out.push_back(msg.type);
        return out;
    }
    // Counts everything logged since the last clear(), so a message that came before the call
    // satisfies it at once. Returns false when the timeout passes first.
    bool waitFor(const std::string& type, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                          [&](const auto& msg) { return msg.type == type; })) >= count;
        });
    }
    std::vector<std::pair<ConnState, std::string>> states() {
        std::lock_guard lock(m_);
        return states_;
    }
    // Drops messages only; the state history stays.
    void clear() {
        std::lock_guard lock(m_);
        messages_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<session::ProtocolMessage> messages_;
    std::vector<std::pair<ConnState, std::string>> states_;
};

// A session that has sent AUTH to a fake device which announced `serverInfo`.
class FakeSessionTest : public ::testing::Test {
protected:
    // Declared in this order so that the session, whose end reports reach the log, goes first.
    FakeTransport transport;
    MessageLog log;
    session::RemoteSession session{transport};

    void SetUp() override { log.attach(session); }

    int connectTo(const std::string& serverInfo) {
        // Must be set before connect(), as the fake delivers these bytes on connecting.
        transport.bytesOnConnect = "SERVER_INFO|" + serverInfo + "\n";
        session.setPairingCode("K7PX3M9Q");
        return session.connect("device", 8888);
    }
    // A failed ASSERT leaves only this helper, not the calling test. On success the handshake's
    // traffic is wiped, so tests count from zero.
    void authenticate(const std::string& serverInfo = kServerInfo, const std::string& authOk = kAuthOk) {
        ASSERT_EQ(connectTo(serverInfo), 0);
        transport.injectLine("AUTH_OK", authOk);
        ASSERT_TRUE(session.isAuthenticated());
        transport.clearSent();
        log.clear();
    }
};

}  // namespace koc::test
