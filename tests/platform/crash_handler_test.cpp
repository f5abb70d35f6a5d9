/*
 * Crashes forked children by a write to a bad address, by abort and by endless recursion, then
 * checks both the signal that ended the child and the text it left on disk. The dump path sits in
 * a temporary home created before the fork, so parent and child agree on it. The ending alone
 * proves little, since an unhandled crash dies by the same signal; the dump's contents show that
 * the handler ran.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QRegularExpression>
#include <thread>
#include <cstdint>
#include <cstdlib>

#include "platform/crash_handler.h"
#include "platform/thread_start.h"
#include "support/temp_home.h"

namespace {

// Volatile, so the compiler cannot see the constant address and drop or rewrite the faulting
// store. The dump has to report this same value as its address.
volatile std::uintptr_t g_badAddress = 0x10;
// Stays false. As a volatile it is read again at each depth, so the compiler cannot conclude that
// the recursion has no end.
volatile bool g_stopRecursion = false;

[[noreturn]] void faultAtBadAddress() {
    *reinterpret_cast<volatile int*>(g_badAddress) = 1;
    std::abort();  // not reached
}

// Each frame keeps a page on the stack and uses it after the call, so no tail call folds it.
int overflowStack(int depth) {
    // One page per frame uses up a stack of 8 MiB in fewer than 2048 calls.
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (g_stopRecursion) return page[0];
    return overflowStack(depth + 1) + page[0];
}

// A missing dump reads as empty, so the text checks fail instead of the helper.
QByteArray readDump(const QString& path) {
    QFile f(path);
    return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
}

// Each death test forks a child that installs the handler and crashes; the parent reads the
// dump the child left behind.
TEST(CrashHandler, EachCrashRewritesTheDumpAndStillEndsBySignal) {
    koc::test::ScopedTempHome home;
    // These folders do not exist yet, so the test passes only if they are created on the way to
    // the dump.
    const QString dump = home.path() + "/not/yet/there/crash.dmp";

    EXPECT_EXIT(
        {
            if (!koc::platform::installCrashHandler(dump)) std::_Exit(3);
            faultAtBadAddress();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    QByteArray text = readDump(dump);
    EXPECT_TRUE(text.startsWith("KoWinClient crash dump\nsignal: 11 (SIGSEGV)\n")) << text.left(300).constData();
    EXPECT_TRUE(text.contains("\naddress: 0x10\n")) << text.left(300).constData();
    EXPECT_TRUE(text.contains("\nbacktrace:\n"));
    EXPECT_TRUE(text.contains("\nmaps:\n"));

    EXPECT_EXIT(
        {
            if (!koc::platform::installCrashHandler(dump)) std::_Exit(3);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    text = readDump(dump);
    EXPECT_TRUE(text.startsWith("KoWinClient crash dump\nsignal: 6 (SIGABRT)\n")) << text.left(300).constData();
    // Catches a shorter second dump written over the first without truncating it.
    EXPECT_FALSE(text.contains("SIGSEGV")) << "the second crash replaces the first dump";
}

// A full stack has no room for a handler's frame. Without an alternate stack the child would still
// die by SIGSEGV, but leave no dump.
TEST(CrashHandler, StackOverflowIsReportedFromTheAlternateStack) {
    koc::test::ScopedTempHome home;
    const QString dump = home.path() + "/crash.dmp";
    EXPECT_EXIT(
        {
            if (!koc::platform::installCrashHandler(dump)) std::_Exit(3);
            std::_Exit(overflowStack(0));
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(readDump(dump).startsWith("KoWinClient crash dump\nsignal: 11 (SIGSEGV)\n"));
}

// The same overflow on a thread other than the installing one: the dump is still written, and
// it names the worker, not the main thread.
TEST(CrashHandler, StackOverflowOnAWorkerThreadIsReported) {
    struct Case {
        const char* name;
        // Called inside the child, because threads of the parent do not survive a fork.
        std::thread (*start)();
    };
    const Case cases[] = {
        {"started by the program",
         [] { return koc::platform::startThread([] { std::_Exit(overflowStack(0)); }); }},
        {"a library's thread that arms itself",
         [] {
             return std::thread([] {
                 // An alternate signal stack belongs to one thread, so what the installing thread
                 // set up does not cover this one.
                 koc::platform::armCrashStackOnThisThread();
                 std::_Exit(overflowStack(0));
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        koc::test::ScopedTempHome home;
        const QString dump = home.path() + "/crash.dmp";
        EXPECT_EXIT(
            {
                if (!koc::platform::installCrashHandler(dump)) std::_Exit(3);
                c.start().join();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        const QString text = QString::fromLatin1(readDump(dump));
        EXPECT_TRUE(text.startsWith("KoWinClient crash dump\nsignal: 11 (SIGSEGV)\n")) << text.left(300).toStdString();
        // On Linux the main thread's id equals the process id, so different numbers mean that a
        // worker crashed.
        const auto pid = QRegularExpression("\npid: (\\d+)\n").match(text);
        const auto thread = QRegularExpression("\nthread: (\\d+)\n").match(text);
        ASSERT_TRUE(pid.hasMatch() && thread.hasMatch()) << text.left(300).toStdString();
        EXPECT_NE(pid.captured(1), thread.captured(1)) << "the dump was written by the main thread";
    }
}

}  // namespace
