#pragma once
// The WebRTC data-channel transport in its least form: the cross-network mode is off in this
// version, so no offer is ever staged and connect fails at once. The event-dispatch thread,
// the shared state and the callbacks are real, so the session transport switch can build,
// wire and close it exactly as it would a working one.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "session/transport.h"

namespace koc::crossnet {

class RtcTransport : public ITransport {
public:
    // Starts the event-dispatch thread; throws std::system_error when it cannot start.
    RtcTransport();
    ~RtcTransport() override;
    RtcTransport(const RtcTransport&) = delete;
    RtcTransport& operator=(const RtcTransport&) = delete;

    // -1: no cross-network offer has been staged (nothing in this version stages one).
    int connect(const std::string& host, std::uint16_t port) override;
    void close() override;
    // -1: no data channel is open.
    int send(const std::uint8_t* data, std::size_t length, bool flag) override;
    void setOnData(DataCallback callback) override;
    void setOnState(StateCallback callback) override;
    bool isConnected() override;
    std::uint8_t kind() override { return 3; }

    // Shared with the event thread so that it never outlives what it reads.
    struct State {
        std::mutex lock;  // guards everything below
        std::condition_variable wake;
        struct Event {
            bool isState = false;
            ConnState state = ConnState::Closed;
            std::vector<std::uint8_t> data;
        };
        std::deque<Event> events;
        DataCallback onData;
        StateCallback onState;
        bool channelOpen = false;
        bool shuttingDown = false;
    };

private:
    std::shared_ptr<State> state_;
    std::thread eventThread_;
};

// Routes the WebRTC library's log through the program's filter; once per process. Without
// the library in this version there is nothing to route.
void installRtcLogFilter();

}  // namespace koc::crossnet
