/*
 * Plays the network under a session in memory. send() stores each line and passes it to an
 * optional responder, which can answer through inject(); connect(), close() and lose() report
 * through the state callback. One mutex guards the flags, the stored lines and the callbacks. It
 * is released before a callback runs, because callbacks may call back into this object and the
 * mutex is not recursive.
 */
#pragma once
// A transport that records every send and lets a test play the device: bytes it injects
// reach the session as if the receive thread had delivered them.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "session/transport.h"

namespace koc::test {

class FakeTransport : public ITransport {
public:
    // Delivered from inside connect(), before it returns (the device's first words).
    std::string bytesOnConnect;
    // A value other than 0 is returned by connect() as it is, with no state change or callback.
    // Like bytesOnConnect it is read without the lock, so set it before another thread can
    // connect.
    int connectResult = 0;

    int connect(const std::string&, std::uint16_t) override {
        if (connectResult != 0) return connectResult;
        {
            std::lock_guard lock(m_);
            connected_ = true;
        }
        // Connected is reported before the first bytes are delivered, so the state callback has
        // run by the time data arrives.
        state(ConnState::Connected);
        if (!bytesOnConnect.empty()) inject(bytesOnConnect);
        return 0;
    }
    void close() override {
        bool was;
        {
            std::lock_guard lock(m_);
            // Remembering the old value makes a second close(), or one after lose(), silent.
            was = connected_;
            connected_ = false;
        }
        if (was) state(ConnState::Closed);
    }
    int send(const std::uint8_t* data, std::size_t length, bool) override {
        std::function<void(const std::string&)> responder;
        std::string line(reinterpret_cast<const char*>(data), length);
        {
            std::lock_guard lock(m_);
            if (!connected_ || failSends_) return -1;
            // The session's 2-second PING would make exact comparisons depend on timing.
            if (line.rfind("PING|", 0) == 0) return static_cast<int>(length);
            sent_.push_back(line);
            cv_.notify_all();
            // Copied under the lock, so setResponder() may replace it while this copy runs.
            responder = responder_;
        }
        if (responder) responder(line);  // the device answering, on the sender's thread
        return static_cast<int>(length);
    }
    // Called with every line written, after it was recorded.
    void setResponder(std::function<void(const std::string&)> r) {
        std::lock_guard lock(m_);
        responder_ = std::move(r);
    }
    // While on, send() returns -1 and records nothing, PING included, but the transport still
    // counts as connected.
    void failSends(bool on) {
        std::lock_guard lock(m_);
        failSends_ = on;
    }
    void setOnData(DataCallback c) override {
        std::lock_guard lock(m_);
        onData_ = std::move(c);
    }
    void setOnState(StateCallback c) override {
        std::lock_guard lock(m_);
        onState_ = std::move(c);
    }
    bool isConnected() override {
        std::lock_guard lock(m_);
        return connected_;
    }
    std::uint8_t kind() override { return 0; }

    // Runs the data callback on the caller's thread and does not look at connected_, so a test can
    // deliver bytes after a close. With no callback set the bytes are dropped, not kept for later.
    void inject(const std::string& bytes) {
        DataCallback c;
        {
            std::lock_guard lock(m_);
            c = onData_;
        }
        if (c) c(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    void injectLine(const std::string& type, const std::string& body) { inject(type + "|" + body + "\n"); }
    void state(ConnState s) {
        StateCallback c;
        {
            std::lock_guard lock(m_);
            c = onState_;
        }
        if (c) c(s);
    }
    // Unlike close(), this reports on each call, even when already disconnected.
    void lose() {
        {
            std::lock_guard lock(m_);
            connected_ = false;
        }
        state(ConnState::Lost);
    }

    // Returns a copy, since other threads may go on sending while the test reads it.
    std::vector<std::string> sent() {
        std::lock_guard lock(m_);
        return sent_;
    }
    // Sent lines that start with "type|".
    std::vector<std::string> sentOfType(const std::string& type) {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& s : sent_)
            if (s.rfind(type + "|", 0) == 0) out.push_back(s);
        return out;
    }
    // Counts the lines stored since the last clearSent(), not since this call, so it returns at
    // once if enough are already there. PING lines are not stored and cannot be waited for.
    bool waitForSent(const std::string& type, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& s : sent_) n += s.rfind(type + "|", 0) == 0;
            return n >= count;
        });
    }
    void clearSent() {
        std::lock_guard lock(m_);
        sent_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool failSends_ = false;
    std::function<void(const std::string&)> responder_;
    std::vector<std::string> sent_;
    DataCallback onData_;
    StateCallback onState_;
};

}  // namespace koc::test
