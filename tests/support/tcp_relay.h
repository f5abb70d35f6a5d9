#pragma once
// A TCP relay on 127.0.0.1 between one client and a target port: what either side sends is
// passed to the other until freeze() is called. From then on it reads nothing from either
// side and sends nothing, but keeps both connections open: the link of a middlebox that
// stopped forwarding, where each end's kernel still acknowledges what reaches it.
//
// Threads: the test thread constructs, freezes and destroys it; one thread of its own
// accepts the client, connects to the target and forwards.

#include <atomic>
#include <cstdint>
#include <thread>

namespace koc::test {

class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t targetPort);
    ~TcpRelay();  // stops the thread and closes every socket
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }  // where the client connects; 0 on failure
    // Stops forwarding both ways; the connections stay open. Any thread.
    void freeze() { frozen_.store(true); }
    // Bytes passed on so far, both ways.
    std::uint64_t forwarded() const { return forwarded_.load(); }

private:
    void run();

    const std::uint16_t target_;
    int listener_ = -1;
    int wake_ = -1;  // an eventfd that ends the thread's waits
    std::uint16_t port_ = 0;
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace koc::test
