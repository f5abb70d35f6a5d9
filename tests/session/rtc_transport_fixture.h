#pragma once
// Helpers of the RTC transport's tests: loopback options, a far side of our own stack that
// answers the staged offer (through the test relay) and can send, stop reading or close, and
// recorders of the states and bytes the owner is given.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crossnet/rtc/support/rtc_support.h"
#include "session/rtc_transport.h"

namespace koc::crossnet::rtctest {

using namespace std::chrono_literals;
using rtc::test::Latch;

inline RtcTransport::Options loopbackOptions() {
    RtcTransport::Options o;
    o.allowedStunServers = {};
    o.bindAddress = "127.0.0.1";
    o.iceTiming = rtc::test::loopbackConfig().iceTiming;
    return o;
}

// Waits up to `timeout` for `condition`, polled every 5 ms; its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The far side: accepts the transport's channel, records what arrives, can echo. Any other
// channel opened towards it is kept in `other`.
struct Far {
    std::shared_ptr<rtc::DataChannel> channel;
    std::shared_ptr<rtc::DataChannel> other;
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::size_t bytes = 0;
    bool echo = false;
    Latch opened, otherOpened;
    // Last, so that it goes first: its worker, which runs the callbacks below, is stopped
    // before anything they touch is destroyed.
    rtc::PeerConnection pc{rtc::test::loopbackConfig()};
    Far() {
        pc.onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
            // Accepted channels open just after this callback: send only once they have.
            if (dc->label() != "control-v1") {
                other = dc;
                dc->onOpen([this] { otherOpened.set(); });
                return;
            }
            channel = dc;
            dc->onOpen([this] { opened.set(); });
            dc->onMessage([this, weak = std::weak_ptr<rtc::DataChannel>(dc)](rtc::message_variant m) {
                auto& b = std::get<rtc::binary>(m);
                {
                    std::lock_guard lock(mutex);
                    sizes.push_back(b.size());
                    bytes += b.size();
                }
                if (auto d = weak.lock(); d && echo)
                    d->send(std::move(m));
            });
        });
    }
    std::size_t received() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    // One message of `size` bytes of `fill` to the transport; false when the channel refused it.
    bool send(std::size_t size, std::uint8_t fill) {
        try {
            return channel && (channel->send(rtc::binary(size, std::byte(fill))), true);
        } catch (...) {
            return false;
        }
    }
};

// The attempt's peer connection, as the owner that applies answers reaches it.
inline std::shared_ptr<rtc::PeerConnection> attemptPeer(RtcTransport& transport) {
    auto s = transport.state();
    std::lock_guard lock(s->mutex);
    return s->peer;
}

inline std::shared_ptr<rtc::DataChannel> attemptChannel(RtcTransport& transport) {
    auto s = transport.state();
    std::lock_guard lock(s->mutex);
    return s->channel;
}

inline std::uint64_t currentEpoch(RtcTransport& transport) {
    auto s = transport.state();
    std::lock_guard lock(s->mutex);
    return s->epoch;
}

// Stages an offer of `generation` with no STUN server and the given offer hook.
inline void stageOffer(RtcTransport& transport, std::uint64_t generation,
                       std::function<void(std::uint64_t, const std::string&, const std::string&)> onOffer) {
    auto s = transport.state();
    std::lock_guard lock(s->mutex);
    s->offerStaged = true;
    s->stagedGeneration = generation;
    s->stagedStunServers = {};
    s->onOffer = std::move(onOffer);
}

// Stages an offer and installs an offer hook that lets `far` answer it through `relay`.
// `mangle`, when set, changes the answer's text first; an answer that then does not parse
// is not applied, as an owner could not apply it either.
inline void stageAndAnswer(RtcTransport& transport, Far& far, rtc::test::UdpRelay& relay, std::uint64_t generation,
                           std::function<std::string(std::string)> mangle = {}) {
    std::weak_ptr<RtcTransport::State> weak = transport.state();
    stageOffer(transport, generation,
               [weak, &far, &relay, mangle](std::uint64_t, const std::string& type, const std::string& sdp) {
                   ASSERT_EQ(type, "offer");
                   far.pc.setRemoteDescription(*rtc::Description::parse(rtc::test::routeThrough(relay, 0, sdp),
                                                                        rtc::Description::Type::Offer));
                   std::string answer = rtc::test::routeThrough(
                       relay, 1, rtc::test::completeLocalDescription(far.pc, rtc::Description::Type::Answer));
                   if (mangle)
                       answer = mangle(answer);
                   auto st = weak.lock();
                   std::shared_ptr<rtc::PeerConnection> peer;
                   {
                       std::lock_guard l(st->mutex);
                       peer = st->peer;
                   }
                   if (auto parsed = rtc::Description::parse(answer, rtc::Description::Type::Answer); parsed && peer)
                       peer->setRemoteDescription(*parsed);
               });
}

// Stages and answers attempt `generation` and connects; true once both ends are open.
inline bool openTo(RtcTransport& transport, Far& far, rtc::test::UdpRelay& relay, std::uint64_t generation) {
    stageAndAnswer(transport, far, relay, generation);
    return transport.connect("", 0) == 0 && far.opened.wait();
}

struct StateLog {
    std::mutex mutex;
    std::vector<ConnState> states;
    Latch connected, lost, closed;
    void install(RtcTransport& t) {
        t.setOnState([this](ConnState s) {
            {
                std::lock_guard lock(mutex);
                states.push_back(s);
            }
            if (s == ConnState::Connected)
                connected.set();
            if (s == ConnState::Lost)
                lost.set();
            if (s == ConnState::Closed)
                closed.set();
        });
    }
    int count(ConnState s) {
        std::lock_guard lock(mutex);
        return int(std::count(states.begin(), states.end(), s));
    }
    std::vector<ConnState> all() {
        std::lock_guard lock(mutex);
        return states;
    }
};

// The bytes the owner is given, in order.
struct Inbox {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> pieces;
    void install(RtcTransport& t) {
        t.setOnData([this](const std::uint8_t* data, std::size_t size) {
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), data, data + size);
            pieces.push_back(size);
        });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
};

// The phase words given to the owner's hook.
struct PhaseLog {
    std::mutex mutex;
    std::vector<std::string> words;
    void install(RtcTransport& t) {
        auto s = t.state();
        std::lock_guard lock(s->mutex);
        s->onPhase = [this](std::uint64_t, const std::string& word) {
            std::lock_guard l(mutex);
            words.push_back(word);
        };
    }
    bool has(const std::string& word) {
        std::lock_guard lock(mutex);
        return std::find(words.begin(), words.end(), word) != words.end();
    }
};

}  // namespace koc::crossnet::rtctest
