#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/autotest_input.h"
#include "support/captured_stderr.h"

namespace {

using koc::AutoTestInputRunner;
using Next = AutoTestInputRunner::Next;

// The session the runner drives: records what it was sent, with the runner's time of sending.
struct FakeSession : koc::AutoTestInputTarget {
    bool ready = true;
    QString channel = QStringLiteral("TCP");
    std::vector<std::string> sent;
    std::vector<std::int64_t> sentAt;
    const std::int64_t* clock = nullptr;

    bool sessionReady() const override { return ready; }
    QString mediaChannel() const override { return channel; }
    void sendMouseButton(int x, int y, int button, bool down) override {
        record("button " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(button) +
               (down ? " down" : " up"));
    }
    void sendMouseWheel(int x, int y, int delta) override {
        record("wheel " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(delta));
    }
    void sendKey(int code, bool down) override { record("key " + std::to_string(code) + (down ? " down" : " up")); }
    void record(std::string line) {
        sent.push_back(std::move(line));
        sentAt.push_back(*clock);
    }
};

// Plays a script on a fake clock: every re-run the runner asks for advances the clock by its
// delay. While `framesFlow` is set, every input the session receives puts a new frame on
// screen before the next run, as a live device's picture would.
struct Driver {
    FakeSession session;
    std::shared_ptr<koc::AutoTestPresentCounters> counters = std::make_shared<koc::AutoTestPresentCounters>();
    std::int64_t now = 1'700'000'000'000;
    std::int64_t startedAt = now;
    bool framesFlow = true;
    // Runs before every step with the time since the start; may change the session.
    std::function<void(Driver&, std::int64_t elapsed)> before;
    QByteArray log;

    Driver() { session.clock = &now; }

    Next::Kind run(const char* json) {
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        EXPECT_TRUE(doc.isArray()) << json;
        koc::test::CapturedStderr captured;
        AutoTestInputRunner runner(doc.array(), session, counters);
        runner.start(now);
        std::size_t seen = 0;
        Next next{Next::Rerun, 0};
        for (int guard = 0; guard < 100000 && next.kind == Next::Rerun; ++guard) {
            if (framesFlow && session.sent.size() > seen) {
                seen = session.sent.size();
                counters->swappedFrames.fetch_add(1);
                counters->submittedFrames.fetch_add(1);
            }
            if (before) before(*this, now - startedAt);
            next = runner.step(now);
            if (next.kind == Next::Rerun) now += next.delayMs;
        }
        log = captured.text();
        return next.kind;
    }
    std::int64_t elapsed() const { return now - startedAt; }
    std::int64_t sentAfter(std::size_t i) const { return session.sentAt.at(i) - startedAt; }
};

struct ScriptCase {
    const char* script;
    std::vector<std::string> sent;
    Next::Kind outcome;
    const char* lastLine;  // the runner's last log line
};

TEST(AutoTestInputRunner, PlaysScriptsAndClampsTheirFields) {
    // Device key codes: A 2017, Ctrl 2072, Shift 2047, Tab 2049.
    const ScriptCase cases[] = {
        {"[]", {}, Next::Finished, "done actions=0 submitted=0 swapped=0"},
        {R"([{"type":"click","x":100,"y":200},{"type":"keyCombo","keys":[16777249,65]}])",
         {"button 100 200 0 down", "button 100 200 0 up", "key 2072 down", "key 2017 down", "key 2017 up",
          "key 2072 up"},
         Next::Finished, "done actions=2 submitted=2 swapped=2"},
        {R"([{"type":"click","x":-5,"y":20000},{"type":"click","x":1.5,"y":"100"},{"type":"click","x":3e10}])",
         {"button 0 16383 0 down", "button 0 16383 0 up", "button 1620 1080 0 down", "button 1620 1080 0 up",
          "button 1620 1080 0 down", "button 1620 1080 0 up"},
         Next::Finished, "done actions=3 submitted=3 swapped=3"},
        {R"([{"type":"wheel","x":7,"y":8,"delta":5000},{"type":"wheel","delta":-120.5}])",
         {"wheel 7 8 1200", "wheel 1620 1080 0"}, Next::Finished, "done actions=2 submitted=2 swapped=2"},
        {R"([{"type":"keyCombo","keys":[65,66,67,68,69,70,71,72]}])",
         {"key 2017 down", "key 2018 down", "key 2019 down", "key 2020 down", "key 2021 down", "key 2022 down",
          "key 2023 down", "key 2024 down", "key 2024 up", "key 2023 up", "key 2022 up", "key 2021 up",
          "key 2020 up", "key 2019 up", "key 2018 up", "key 2017 up"},
         Next::Finished, "done actions=1 submitted=1 swapped=1"},
        // Misplaced or unknown steps.
        {R"([{"type":"waitPresent"}])", {}, Next::Failed, "error=invalid_action index=0"},
        {R"([{"type":"sleep","ms":0},{"x":1}])", {}, Next::Failed, "error=invalid_action index=1"},
        {R"([{"type":"click"},{"type":"sleep","ms":0},{"type":"waitUdp"}])",
         {"button 1620 1080 0 down", "button 1620 1080 0 up"}, Next::Failed, "error=invalid_action index=2"},
        {R"([{"type":"waitUdp"},{"type":"waitUdp"}])", {}, Next::Failed, "error=invalid_action index=1"},
        {R"([{"type":"Click"}])", {}, Next::Failed, "error=invalid_action index=0"},
        // Key lists: empty, too long, a key without a device code, a key that is no number.
        {R"([{"type":"keyCombo","keys":[]}])", {}, Next::Failed, "error=invalid_action index=0"},
        {R"([{"type":"keyCombo","keys":[65,65,65,65,65,65,65,65,65]}])", {}, Next::Failed,
         "error=invalid_action index=0"},
        {R"([{"type":"keyCombo","keys":[65,16777224]}])", {}, Next::Failed, "error=invalid_action index=0"},
        {R"([{"type":"keyCombo","keys":[65,"66"]}])", {}, Next::Failed, "error=invalid_action index=0"},
        {R"([{"type":"keyCombo","keys":65}])", {}, Next::Failed, "error=invalid_action index=0"},
        // A script that ends in a sleep or a waitUdp ends when that step has been read.
        {R"([{"type":"click","pauseMs":50},{"type":"sleep","ms":60000}])",
         {"button 1620 1080 0 down", "button 1620 1080 0 up"}, Next::Finished, "done actions=2 submitted=1 swapped=1"},
        {R"([{"type":"waitUdp"}])", {}, Next::Finished, "done actions=1 submitted=0 swapped=0"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.script);
        Driver d;
        d.session.channel = QStringLiteral("UDP");
        EXPECT_EQ(d.run(c.script), c.outcome);
        EXPECT_EQ(d.session.sent, c.sent);
        const QList<QByteArray> lines = d.log.trimmed().split('\n');
        EXPECT_TRUE(lines.last().endsWith(QByteArray("[AutoTestInput] ") + c.lastLine)) << d.log.constData();
    }
}

TEST(AutoTestInputRunner, EachActionLogsItsLineAndItsPassedCheck) {
    Driver d;
    d.before = [](Driver& self, std::int64_t) { self.counters->submittedFrames.store(self.counters->swappedFrames.load() * 2); };
    ASSERT_EQ(d.run(R"([{"type":"click","x":3,"y":4,"pauseMs":200},{"type":"wheel","x":1,"y":2,"delta":-120},{"type":"keyCombo","keys":[65]}])"),
              Next::Finished);
    const char* expected[] = {
        "[AutoTestInput] index=0 type=click x=3 y=4\n",
        "[AutoTestInput] passed index=0 newSwapped=1 firstWaitMs=0\n",
        "[AutoTestInput] index=1 type=wheel delta=-120 x=1 y=2\n",
        "[AutoTestInput] passed index=1 newSwapped=1 firstWaitMs=0\n",
        "[AutoTestInput] index=2 type=keyCombo count=1\n",
        "[AutoTestInput] passed index=2 newSwapped=1 firstWaitMs=0\n",
        "[AutoTestInput] done actions=3 submitted=6 swapped=3\n",
    };
    qsizetype at = 0;
    for (const char* line : expected) {
        const qsizetype found = d.log.indexOf(line, at);
        ASSERT_GE(found, 0) << line << "\n" << d.log.constData();
        at = found;
    }
    // Each action's pause runs after its frame was seen, then the next action goes out.
    EXPECT_EQ(d.sentAfter(2), 200);
    EXPECT_EQ(d.sentAfter(3), 1200);  // the wheel's default pause is 1000 ms
}

struct TimingCase {
    const char* script;
    bool framesFlow;
    int sendIndex;            // the send whose time is measured; -1: the end of the run
    std::int64_t expectedMs;  // since the start
    const char* failure;      // the failure line, or null when the run is not expected to fail
};

TEST(AutoTestInputRunner, WaitsAndDeadlines) {
    const TimingCase cases[] = {
        // No new frame: the check allows max(pauseMs, 3000) ms.
        {R"([{"type":"click","pauseMs":1000}])", false, -1, 3050, "error=no_new_present index=0 submitted=0 swapped=0"},
        {R"([{"type":"wheel","pauseMs":5000}])", false, -1, 5050, "error=no_new_present index=0 submitted=0 swapped=0"},
        // Pauses and sleeps are clamped.
        {R"([{"type":"click","pauseMs":10},{"type":"click"}])", true, 2, 50, nullptr},
        {R"([{"type":"click","pauseMs":99999},{"type":"click"}])", true, 2, 30000, nullptr},
        {R"([{"type":"sleep","ms":-1},{"type":"click"}])", true, 0, 0, nullptr},
        {R"([{"type":"sleep","ms":90000},{"type":"click"}])", true, 0, 60000, nullptr},
        {R"([{"type":"sleep","ms":123},{"type":"click"}])", true, 0, 123, nullptr},
        // UDP that never comes: 45 s as the first step, 15 s after an action (whose present
        // check is then skipped).
        {R"([{"type":"waitUdp"},{"type":"click"}])", true, -1, 45050, "error=udp_timeout"},
        {R"([{"type":"click"},{"type":"waitUdp"},{"type":"click"}])", false, -1, 15050, "error=udp_timeout"},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.script);
        Driver d;
        d.framesFlow = c.framesFlow;
        const Next::Kind kind = d.run(c.script);
        if (c.sendIndex < 0) {
            EXPECT_EQ(d.elapsed(), c.expectedMs);
        } else {
            ASSERT_GT(d.session.sentAt.size(), static_cast<std::size_t>(c.sendIndex));
            EXPECT_EQ(d.sentAfter(c.sendIndex), c.expectedMs);
        }
        EXPECT_EQ(kind, c.failure ? Next::Failed : Next::Finished);
        if (c.failure) {
            EXPECT_TRUE(d.log.trimmed().endsWith(QByteArray("[AutoTestInput] ") + c.failure)) << d.log.constData();
        }
    }
}

TEST(AutoTestInputRunner, UdpArrivingEndsTheWait) {
    Driver d;
    d.framesFlow = false;
    d.before = [](Driver& self, std::int64_t elapsed) {
        if (elapsed >= 700) self.session.channel = QStringLiteral("UDP");
    };
    // The click after the wait goes out once UDP is up; the click before it needs no frame.
    EXPECT_EQ(d.run(R"([{"type":"click"},{"type":"waitUdp"},{"type":"sleep","ms":10},{"type":"click"}])"),
              Next::Failed);
    EXPECT_TRUE(d.log.contains("[AutoTestInput] udp_active\n")) << d.log.constData();
    ASSERT_EQ(d.session.sent.size(), 4u);
    EXPECT_EQ(d.sentAfter(2), 710);
    EXPECT_TRUE(d.log.trimmed().endsWith("error=no_new_present index=3 submitted=0 swapped=0"));
}

TEST(AutoTestInputRunner, LosingTheSessionFailsAtTheNextRun) {
    Driver d;
    d.before = [](Driver& self, std::int64_t elapsed) {
        if (elapsed >= 5000) self.session.ready = false;
    };
    EXPECT_EQ(d.run(R"([{"type":"sleep","ms":60000},{"type":"click"}])"), Next::Failed);
    EXPECT_EQ(d.elapsed(), 5000);
    EXPECT_TRUE(d.log.trimmed().endsWith("[AutoTestInput] error=session_not_ready"));
    EXPECT_TRUE(d.session.sent.empty());
}

TEST(AutoTestScript, FilesThatAreNoScript) {
    QTemporaryDir dir;
    const auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QFile::WriteOnly));
        f.write(text);
        return f.fileName();
    };
    const struct {
        QString path;
        const char* line;  // null: readable
    } cases[] = {
        {dir.filePath("missing.json"), "[AutoTestInput] error=open_failed\n"},
        {write("object.json", R"({"type":"click"})"), "[AutoTestInput] error=invalid_json\n"},
        {write("text.json", "click 1 2"), "[AutoTestInput] error=invalid_json\n"},
        {write("trailing.json", "[] []"), "[AutoTestInput] error=invalid_json\n"},
        {write("ok.json", R"([{"type":"click"}])"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        koc::test::CapturedStderr captured;
        const auto script = koc::readAutoTestScript(c.path);
        EXPECT_EQ(script.has_value(), c.line == nullptr);
        if (c.line) {
            EXPECT_TRUE(captured.text().endsWith(c.line)) << captured.text().constData();
        }
    }
}

}  // namespace
