// The three quit signals, raised for real in this process, reach the event loop as calls
// instead of ending the process, and get their former dispositions back afterwards.
#include "platform/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <vector>

namespace koc::platform {
namespace {

void spinUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

TEST(QuitSignals, EachSignalBecomesOneCallFromTheEventLoopAndTheOldDispositionReturns) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    std::vector<int> got;
    {
        QuitSignals quit([&](int signal) { got.push_back(signal); });
        ASSERT_TRUE(quit.active());
        EXPECT_FALSE(QuitSignals([](int) {}).active()) << "one instance per process";
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            ASSERT_EQ(::raise(sig), 0);
            EXPECT_TRUE(got.empty() || got.back() != sig) << "called from the loop, not from the handler";
            spinUntil([&] { return !got.empty() && got.back() == sig; });
        }
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGTERM), 0);
        spinUntil([&] { return got.size() >= 5; });
    }
    EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGTERM}));
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_STREQ(QuitSignals::name(SIGHUP), "SIGHUP");
}

}  // namespace
}  // namespace koc::platform
