// The SCTP transport's start when usrsctp gives it no socket: the association's start line
// comes first and the bind error (EBADF) after it, as for any failed bind. usrsctp is made to
// refuse the socket by standing in for its socket call in this test program.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <usrsctp.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "crossnet/rtc/sctp_transport.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace {
std::atomic<bool> refuseSocket{false};
}

// Every call of this program reaches usrsctp's own, unless a test asks for a refusal.
extern "C" struct socket* usrsctp_socket(int domain, int type, int protocol,
                                         int (*receive)(struct socket*, union sctp_sockstore, void*, size_t,
                                                        struct sctp_rcvinfo, int, void*),
                                         int (*send)(struct socket*, uint32_t, void*), uint32_t threshold,
                                         void* info) {
    using Real = struct socket* (*)(int, int, int, decltype(receive), decltype(send), uint32_t, void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "usrsctp_socket"));
    if (refuseSocket.load()) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(domain, type, protocol, receive, send, threshold, info);
}

namespace koc::rtc::test {
namespace {

TEST(SctpStart, WithoutASocketTheStartLineComesBeforeTheBindError) {
    LogCapture logs;
    std::mutex mutex;
    std::vector<SctpTransport::State> states;
    SctpTransport::Callbacks callbacks;
    callbacks.onState = [&](SctpTransport::State s) {
        std::lock_guard lock(mutex);
        states.push_back(s);
    };
    SctpTransport transport(16384, callbacks);
    refuseSocket = true;
    const bool started = transport.start();
    refuseSocket = false;
    EXPECT_FALSE(started);
    const auto lines = logs.lines();
    const auto start = positions(lines, "KO_SAFE_SCTP_PHASE=association_start");
    const auto bind = positions(lines, "KO_SAFE_SCTP_ERROR phase=bind code=9");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(bind.size(), 1u);
    EXPECT_LT(start[0], bind[0]);
    std::lock_guard lock(mutex);
    EXPECT_EQ(states, (std::vector<SctpTransport::State>{SctpTransport::State::Connecting, SctpTransport::State::Failed}));
}

}  // namespace
}  // namespace koc::rtc::test
