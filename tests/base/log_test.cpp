/*
 * Checks the log functions: the time prefix, whole lines under many writing threads, and the
 * switch that lets verbose lines and Qt's debug and info messages through. The first two tests
 * write to a temporary file and match what readAll gets back. The switch is read once per process,
 * so each of its values needs a process of its own: the last test starts a child for each value,
 * and the disabled test does the checking there. Parent and child agree through two environment
 * variables, one setting the switch and one saying what it must read.
 */
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/captured_stderr.h"
#include "support/child_process.h"

namespace {

// The rewind is needed twice over: it goes back to the start, and C demands a reposition between
// writing and reading on one stream. The file stays open; the caller closes it.
std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST(AppLog, ConcurrentWritersProduceWholeLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long lines give a line written in several pieces more room to be split by another thread.
    const std::string filler(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The writer number is copied because the loop changes it while threads already run. The
        // rest is captured by reference, which holds since all threads are joined before the
        // locals go.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) koc::appLog(f, "[Test] writer=%d line=%03d %s\n", t, i, filler.c_str());
        });
    }
    for (auto& w : writers) w.join();

    const QString text = QString::fromStdString(readAll(f));
    std::fclose(f);
    // Anchored at both ends, so two lines run together or one cut short fail to match. One digit
    // for the writer and three for the line number limit the test to 10 threads and 1000 lines
    // each.
    const QRegularExpression line(QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)\\] \\[Test\\] writer=(\\d) line=(\\d{3}) x{300}$"));
    std::set<std::pair<int, int>> seen;
    // Splitting after the final newline yields an empty last piece, which would upset the count
    // below.
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    for (const QString& l : lines) {
        const auto m = line.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        EXPECT_LT(m.captured(1).toInt(), 24);
        EXPECT_LT(m.captured(2).toInt(), 60);
        // Second 60 is let through because a leap second may show it.
        EXPECT_LT(m.captured(3).toInt(), 61);
        seen.insert({m.captured(5).toInt(), m.captured(6).toInt()});
    }
    EXPECT_EQ(lines.size(), kThreads * kLines);
    // The two counts work together: 3200 lines and 3200 different pairs mean that no line was lost
    // and none was written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(AppLog, FormatStartingWithNewlineLeavesThePrefixAlone) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    koc::appLog(f, "\n[App] started\n");
    const QString text = QString::fromStdString(readAll(f));
    std::fclose(f);
    // The prefix and its space stay in front of the leading newline, so the first line holds the
    // time alone and the text starts on the second.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \n\\[App\\] started\n$")).match(text).hasMatch())
        << text.toStdString();
}

// Runs in a child whose KO_LOG_VERBOSE the parent chose; KOC_EXPECT_VERBOSE says what the
// switch must read.
TEST(DISABLED_VerboseChild, SwitchIsReadOnceAndGatesVerboseLines) {
    const bool expected = qgetenv("KOC_EXPECT_VERBOSE") == "1";
    // This first call fixes the answer for the process, so it must come before the variable is
    // flipped to the opposite value below.
    ASSERT_EQ(koc::verboseLoggingEnabled(), expected);
    ::setenv("KO_LOG_VERBOSE", expected ? "0" : "1", 1);
    EXPECT_EQ(koc::verboseLoggingEnabled(), expected) << "the switch must be cached";

    // Turns on Qt's own debug and info output, so that a line missing below is due to the switch
    // and not to Qt's filter.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    qInstallMessageHandler(&koc::qtMessageHandler);
    QByteArray text;
    {
        // The text is taken inside the block, while the capture still exists; the checks run after
        // it has ended.
        koc::test::CapturedStderr captured;
        koc::appLogVerbose(stderr, "[Test] verbose line %d\n", 7);
        qWarning("x");
        qCritical("bad %s", "thing");
        qDebug("dbg");
        qInfo("info");
        text = captured.text();
    }
    // A null handler puts Qt's default one back.
    qInstallMessageHandler(nullptr);
    // Warnings and critical messages must appear whatever the switch says. The leading "] " ties
    // each match to the end of the time prefix.
    EXPECT_TRUE(text.contains("] [Qt][WARNING] x\n")) << text.constData();
    EXPECT_TRUE(text.contains("] [Qt][CRITICAL] bad thing\n")) << text.constData();
    EXPECT_EQ(text.contains("] [Test] verbose line 7\n"), expected) << text.constData();
    // Debug messages carry the INFO label too, and both kinds follow the switch.
    EXPECT_EQ(text.contains("] [Qt][INFO] dbg\n"), expected) << text.constData();
    EXPECT_EQ(text.contains("] [Qt][INFO] info\n"), expected) << text.constData();
}

TEST(AppLog, VerboseSwitchFromTheEnvironment) {
    // A name without "=" leaves the variable unset. The rows pin down the rule: unset, empty or a
    // text starting with 0 means off, while other texts, even "false", mean on.
    const std::pair<const char*, bool> cases[] = {
        {"KO_LOG_VERBOSE", false},  // unset
        {"KO_LOG_VERBOSE=", false},     {"KO_LOG_VERBOSE=0", false}, {"KO_LOG_VERBOSE=0abc", false},
        {"KO_LOG_VERBOSE=1", true},     {"KO_LOG_VERBOSE=yes", true}, {"KO_LOG_VERBOSE=false", true},
    };
    for (const auto& [env, verbose] : cases) {
        SCOPED_TRACE(env);
        const auto child = koc::test::runTestInChild(
            QStringLiteral("DISABLED_VerboseChild.SwitchIsReadOnceAndGatesVerboseLines"),
            {QString::fromLatin1(env), QStringLiteral("KOC_EXPECT_VERBOSE=") + (verbose ? "1" : "0")});
        EXPECT_TRUE(child.finished);
        EXPECT_EQ(child.exitCode, 0) << child.output.constData();
        // A filter that matches no test also exits with 0, so the exit code alone would not show
        // that the child ran its test.
        EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.constData();
    }
}

}  // namespace
