// The three quit signals, raised for real in this process, reach the event loop as calls
// instead of ending the process, leave alone what was ignored, get their former dispositions
// back afterwards, and end the process when its teardown hangs past the limit.
#include "platform/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdio>
#include <thread>
#include <vector>

namespace koc::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kNoLimit = 3600s;

void spinUntil(const std::function<bool()>& done, int ms = 5000) {
    const QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void (*disposition(int sig))(int) {
    struct sigaction now {};
    EXPECT_EQ(::sigaction(sig, nullptr, &now), 0);
    return now.sa_handler;
}

TEST(QuitSignals, EachSignalBecomesOneCallFromTheEventLoopAndTheOldDispositionReturns) {
    const auto before = disposition(SIGTERM);
    std::vector<int> got;
    {
        QuitSignals quit([&](int signal) { got.push_back(signal); }, kNoLimit, {});
        ASSERT_TRUE(quit.active());
        EXPECT_FALSE(QuitSignals([](int) {}, kNoLimit, {}).active()) << "one instance per process";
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
    EXPECT_EQ(disposition(SIGTERM), before);
    EXPECT_STREQ(QuitSignals::name(SIGHUP), "SIGHUP");
}

// `nohup` ignores SIGHUP, a shell ignores SIGINT for what it starts in the background: those
// stay ignored, and SIGTERM still asks the program to end.
TEST(QuitSignals, SignalsIgnoredAtTheStartStayIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldHup {}, oldInt {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &oldHup), 0);
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
    std::vector<int> got;
    {
        QuitSignals quit([&](int signal) { got.push_back(signal); }, kNoLimit, {});
        ASSERT_TRUE(quit.active());
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        EXPECT_EQ(disposition(SIGINT), SIG_IGN);
        ASSERT_EQ(::raise(SIGHUP), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        ASSERT_EQ(::raise(SIGTERM), 0);
        spinUntil([&] { return !got.empty(); });
        spinUntil([] { return false; }, 200);  // time for calls that must not come
    }
    EXPECT_EQ(got, std::vector<int>{SIGTERM});
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    ASSERT_EQ(::sigaction(SIGHUP, &oldHup, nullptr), 0);
    ASSERT_EQ(::sigaction(SIGINT, &oldInt, nullptr), 0);
}

// Each row runs in a child process whose "teardown" never ends: after a quit signal its
// thread sleeps and never turns its event loop again, as a hung join would leave it.
TEST(QuitSignals, ATeardownThatHangsPastTheLimitEndsTheProcess) {
    struct Case {
        const char* what;
        bool overdueHangs;  // the last words block too (a lock the stuck teardown holds)
        const char* output;
    };
    for (const Case& c : {Case{"the last words are written", false, "overdue SIGTERM\n"},
                          Case{"the last words hang as well", true, "overdue SIGTERM\n"}}) {
        SCOPED_TRACE(c.what);
        const bool hangs = c.overdueHangs;
        EXPECT_EXIT(
            {
                QuitSignals quit([](int) {}, 300ms, [hangs](int signal) {
                    std::fprintf(stderr, "overdue %s\n", QuitSignals::name(signal));
                    std::fflush(stderr);
                    while (hangs) ::pause();
                });
                if (!quit.active()) std::_Exit(3);
                ::raise(SIGTERM);
                for (;;) std::this_thread::sleep_for(1h);
            },
            ::testing::ExitedWithCode(128 + SIGTERM), c.output);
    }
}

// Past the destructor the teardown is done: no deadline ends the process any more.
TEST(QuitSignals, ATeardownThatEndsInTimeIsNotCutShort) {
    EXPECT_EXIT(
        {
            {
                QuitSignals quit([](int) {}, 300ms, [](int) {
                    std::fprintf(stderr, "overdue\n");
                    std::fflush(stderr);
                });
                ::raise(SIGINT);
            }
            std::this_thread::sleep_for(1500ms);
            std::fprintf(stderr, "ended by itself\n");
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "ended by itself");
}

}  // namespace
}  // namespace koc::platform
