/*
 * Plays a JSON array of input actions against a session as a state machine that returns instead of
 * blocking. The caller loads the script, calls start once, then calls step with the current time,
 * again after delayMs as long as it returns Rerun. An action sent by dispatch normally passes once
 * the count of swapped frames grows; a wait that times out or an unusable entry ends the run as
 * Failed. The phases share deadline_, whose meaning follows phase_. index_ is the next entry to
 * read, so actionIndex_ keeps the one being awaited.
 */
#include "app/shell/autotest_input.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "controller/input/key_mapping.h"

namespace koc {

namespace {

constexpr int kPollMs = 50;
constexpr std::int64_t kFirstUdpWaitMs = 45000;
constexpr std::int64_t kUdpWaitAfterActionMs = 15000;
constexpr int kMinPresentWaitMs = 3000;
constexpr int kMaxKeys = 8;

// A step field as an int: missing, not a number, or not a whole number within the signed
// 32-bit range reads `fallback`; anything else is clamped to [low, high].
int field(const QJsonObject& step, const char* name, int fallback, int low, int high) {
    const QJsonValue value = step.value(QLatin1String(name));
    int result = fallback;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The range is tested before the cast because converting a double that does not fit an int
        // is undefined. For "ms", 1.5 reads the fallback 1000 and 90000 is clamped to 60000.
        if (std::trunc(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max()) {
            result = static_cast<int>(d);
        }
    }
    return std::clamp(result, low, high);
}

unsigned long long u64(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

std::optional<QJsonArray> readAutoTestScript(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        appLog(stderr, "[AutoTestInput] error=open_failed\n");
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        appLog(stderr, "[AutoTestInput] error=invalid_json\n");
        return std::nullopt;
    }
    return document.array();
}

AutoTestInputRunner::AutoTestInputRunner(QJsonArray script, AutoTestInputTarget& target,
                                         std::shared_ptr<const AutoTestPresentCounters> counters)
    : script_(std::move(script)), target_(target), counters_(std::move(counters)) {}

// An entry that is not an object, or has no string type, yields an empty string, which dispatch
// rejects as an invalid action.
QString AutoTestInputRunner::typeAt(qsizetype i) const {
    return script_.at(i).toObject().value(QLatin1String("type")).toString();
}

// Only a leading waitUdp is taken here. Later in the script it is accepted just behind an action;
// after a sleep or another waitUdp, dispatch reads it as an invalid action.
void AutoTestInputRunner::start(std::int64_t nowMs) {
    if (!script_.isEmpty() && typeAt(0) == QLatin1String("waitUdp")) {
        phase_ = Phase::WaitUdp;
        deadline_ = nowMs + kFirstUdpWaitMs;
        index_ = 1;
    }
}

AutoTestInputRunner::Next AutoTestInputRunner::finish() {
    appLog(stderr, "[AutoTestInput] done actions=%d submitted=%llu swapped=%llu\n",
           static_cast<int>(index_), u64(counters_->submittedFrames.load()), u64(counters_->swappedFrames.load()));
    return {Next::Finished, 0};
}

AutoTestInputRunner::Next AutoTestInputRunner::step(std::int64_t now) {
    // Tested before the end check, so a session lost during the last wait fails the run instead of
    // finishing it.
    if (!target_.sessionReady()) {
        appLog(stderr, "[AutoTestInput] error=session_not_ready\n");
        return {Next::Failed, 0};
    }
    // The end check comes before the phase: a script ending in "sleep" or "waitUdp" ends as
    // soon as that step has been read.
    if (index_ >= script_.size() && phase_ != Phase::WaitPresent) return finish();

    switch (phase_) {
    case Phase::WaitUdp:
        if (target_.mediaChannel() != QLatin1String("UDP")) {
            if (now > deadline_) {
                appLog(stderr, "[AutoTestInput] error=udp_timeout\n");
                return {Next::Failed, 0};
            }
            return {Next::Rerun, kPollMs};
        }
        phase_ = Phase::Dispatch;
        appLog(stderr, "[AutoTestInput] udp_active\n");
        break;
    case Phase::Sleep:
        // The delay is capped at kPollMs so that a lost session is noticed early: 120 ms left
        // gives delays of 50, 50 and 20 ms.
        if (now < deadline_) return {Next::Rerun, static_cast<int>(std::min<std::int64_t>(deadline_ - now, kPollMs))};
        phase_ = Phase::Dispatch;
        break;
    case Phase::WaitPresent: {
        const std::uint64_t swapped = counters_->swappedFrames.load();
        // Two stages: first wait for a new swapped frame, then reuse deadline_ for the pause that
        // follows it.
        if (!presentSeen_) {
            if (swapped > swappedAtDispatch_) {
                appLog(stderr, "[AutoTestInput] passed index=%d newSwapped=%llu firstWaitMs=%lld\n", actionIndex_,
                       u64(swapped - swappedAtDispatch_), static_cast<long long>(now - dispatchTime_));
                presentSeen_ = true;
                deadline_ = now + pauseMs_;
                return {Next::Rerun, pauseMs_};
            }
            if (now > deadline_) {
                appLog(stderr, "[AutoTestInput] error=no_new_present index=%d submitted=%llu swapped=%llu\n",
                       actionIndex_, u64(counters_->submittedFrames.load()), u64(swapped));
                return {Next::Failed, 0};
            }
            return {Next::Rerun, kPollMs};
        }
        if (now < deadline_) return {Next::Rerun, static_cast<int>(std::min<std::int64_t>(deadline_ - now, kPollMs))};
        presentSeen_ = false;
        // The end check above skips this phase, so it is repeated here; without it dispatch would
        // read past the last entry.
        if (index_ >= script_.size()) return finish();
        phase_ = Phase::Dispatch;
        break;
    }
    case Phase::Dispatch:
        break;
    }
    return dispatch(now);
}

AutoTestInputRunner::Next AutoTestInputRunner::dispatch(std::int64_t now) {
    const QJsonObject step = script_.at(index_).toObject();
    const QString type = step.value(QLatin1String("type")).toString();
    const int index = static_cast<int>(index_);
    const bool action = type == QLatin1String("click") || type == QLatin1String("wheel") ||
                        type == QLatin1String("keyCombo");

    if (type == QLatin1String("sleep")) {
        deadline_ = now + field(step, "ms", 1000, 0, 60000);
        phase_ = Phase::Sleep;
        ++index_;
        return {Next::Rerun, 0};
    }
    if (!action) {
        appLog(stderr, "[AutoTestInput] error=invalid_action index=%d\n", index);
        return {Next::Failed, 0};
    }

    actionIndex_ = index;
    // Read before the input is sent, so that a frame caused by it counts as new. A later swap
    // passes the check whatever caused it.
    swappedAtDispatch_ = counters_->swappedFrames.load();
    dispatchTime_ = now;
    pauseMs_ = field(step, "pauseMs", 1000, 50, 30000);
    // The wait lasts at least 3 s however short the pause: pauseMs 1000 allows 3000 ms, pauseMs
    // 5000 allows 5000 ms.
    deadline_ = now + std::max(pauseMs_, kMinPresentWaitMs);

    const int x = field(step, "x", 1620, 0, 16383);
    const int y = field(step, "y", 1080, 0, 16383);
    if (type == QLatin1String("wheel")) {
        const int delta = field(step, "delta", 0, -1200, 1200);
        target_.sendMouseWheel(x, y, delta);
        appLog(stderr, "[AutoTestInput] index=%d type=wheel delta=%d x=%d y=%d\n", index, delta, x, y);
    } else if (type == QLatin1String("click")) {
        target_.sendMouseButton(x, y, 0, true);
        target_.sendMouseButton(x, y, 0, false);
        appLog(stderr, "[AutoTestInput] index=%d type=click x=%d y=%d\n", index, x, y);
    } else if (!sendKeyCombo(step.value(QLatin1String("keys")))) {
        appLog(stderr, "[AutoTestInput] error=invalid_action index=%d\n", index);
        return {Next::Failed, 0};
    }

    phase_ = Phase::WaitPresent;
    presentSeen_ = false;
    // Moves on only now because sendKeyCombo logs index_ as the current action.
    ++index_;
    // A "waitUdp" right after an action replaces that action's present check.
    if (index_ < script_.size() && typeAt(index_) == QLatin1String("waitUdp")) {
        // This action's pauseMs is then skipped too, and the limit is 15 s, not the 45 s of a
        // leading waitUdp.
        phase_ = Phase::WaitUdp;
        deadline_ = now + kUdpWaitAfterActionMs;
        ++index_;
    }
    return {Next::Rerun, 0};
}

bool AutoTestInputRunner::sendKeyCombo(const QJsonValue& keys) {
    const QJsonArray list = keys.toArray();
    // The upper limit also keeps the loop below inside codes.
    if (list.isEmpty() || list.size() > kMaxKeys) return false;
    int codes[kMaxKeys];
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Every key is translated before the first is sent, so an unknown one fails the combo
        // without leaving earlier keys held down.
        codes[i] = qtKeyToDeviceKeyCode(list.at(i).toInt(0));
        if (codes[i] < 0) return false;
    }
    const int count = static_cast<int>(list.size());
    for (int i = 0; i < count; ++i) target_.sendKey(codes[i], true);
    // Releases run backwards, so the first key is held around the others: A down, B down, B up, A
    // up.
    for (int i = count - 1; i >= 0; --i) target_.sendKey(codes[i], false);
    appLog(stderr, "[AutoTestInput] index=%d type=keyCombo count=%d\n", static_cast<int>(index_), count);
    return true;
}

}  // namespace koc
