/*
 * Checks that timing marks are held back until the flush, keep the time at which they were made,
 * and are written in verbose mode only. The profiler's state lasts for the whole process, so the
 * parent test starts one child with verbose logging and one without. The child makes its marks and
 * flushes under captured stderr, and perfLines turns the text into records that it compares with
 * the expected phases and sleeps.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>
#include <chrono>
#include <thread>

#include "base/profiler.h"
#include "support/captured_stderr.h"
#include "support/child_process.h"

namespace {

// Times in whole milliseconds: seg since the previous record, total up to this one.
struct PerfLine {
    QString phase;
    long long seg, cpu, total;
};

// Text that does not fit the pattern is skipped, so a malformed line shows up as a missing record.
// Minus signs are accepted on purpose: a negative time then reaches the checks instead of
// vanishing.
std::vector<PerfLine> perfLines(const QByteArray& text) {
    static const QRegularExpression re(
        QStringLiteral("\\[Perf\\] phase=\"([^\"]*)\" seg=(-?\\d+)ms cpu=(-?\\d+)ms total=(-?\\d+)ms\n"));
    std::vector<PerfLine> lines;
    for (auto it = re.globalMatch(QString::fromUtf8(text)); it.hasNext();) {
        const auto m = it.next();
        lines.push_back({m.captured(1), m.captured(2).toLongLong(), m.captured(3).toLongLong(), m.captured(4).toLongLong()});
    }
    return lines;
}

// Fresh process per run: the profiler's state is once per process. KOC_EXPECT_VERBOSE tells
// whether the parent turned verbose logging on.
TEST(DISABLED_ProfilerChild, MarksAreKeptUntilTheLogIsReady) {
    const bool verbose = qgetenv("KOC_EXPECT_VERBOSE") == "1";
    koc::test::CapturedStderr captured;
    // Must leave no record, since nothing has been started; the list of expected phases has no
    // entry for it.
    koc::perfMark("before start");
    koc::perfStart();
    // A second start must change nothing, or the entry record would appear twice.
    koc::perfStart();
    koc::perfMark("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    koc::perfMark("b");
    // A null phase must be ignored: it adds no record and does not crash.
    koc::perfMark(nullptr);
    ASSERT_TRUE(perfLines(captured.text()).empty()) << "nothing is written before the flush";
    // Time passes between mark b and the flush, so that a record stamped at the flush would be
    // told apart from one stamped at its mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    koc::perfFlush();
    // A mark made after the first flush must come out exactly once. Whether it is written at once
    // or by the second flush is left open.
    koc::perfMark("c");
    koc::perfFlush();

    const auto lines = perfLines(captured.text());
    // Quiet mode must drop the marks altogether, even after two flushes.
    if (!verbose) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 4u) << captured.text().constData();
    // The first phase comes from perfStart itself and covers the time from process creation to the
    // entry of main().
    const QStringList expected = {"进程创建 -> main() 入口", "a", "b", "c"};
    long long previousTotal = 0;
    long long cpuSum = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].phase, expected[static_cast<int>(i)]);
        // The previous total starts at 0, so the first seg equals its own total. Totals of 5, 5,
        // 25 and 55, for example, need segs of 5, 0, 20 and 30.
        EXPECT_EQ(lines[i].seg, lines[i].total - previousTotal) << "seg is against the previous record";
        EXPECT_GE(lines[i].cpu, 0);
        previousTotal = lines[i].total;
        cpuSum += lines[i].cpu;
    }
    EXPECT_GE(lines[0].total, 0);
    // A sleep lasts at least as long as asked but may last longer on a busy machine, so only lower
    // bounds are checked.
    EXPECT_GE(lines[2].total - lines[1].total, 20);
    // b keeps the time of its mark, not that of the flush 30 ms later.
    EXPECT_GE(lines[3].total - lines[2].total, 30);
    EXPECT_GE(cpuSum, 0);
}

TEST(Profiler, PerfLinesOnlyInVerboseMode) {
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose);
        // The quiet run names the variable without "=", which unsets it, so a value inherited from
        // the caller's shell cannot turn verbose logging on.
        const auto child = koc::test::runTestInChild(
            QStringLiteral("DISABLED_ProfilerChild.MarksAreKeptUntilTheLogIsReady"),
            {verbose ? QStringLiteral("KO_LOG_VERBOSE=1") : QStringLiteral("KO_LOG_VERBOSE"),
             QStringLiteral("KOC_EXPECT_VERBOSE=") + (verbose ? "1" : "0")});
        EXPECT_EQ(child.exitCode, 0) << child.output.constData();
        // Proves that the child ran its one test; a filter without a match would exit with 0 as
        // well.
        EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.constData();
    }
}

}  // namespace
