#pragma once
// The input-script runner of the test harness: plays a JSON array of steps (click, wheel,
// keyCombo, sleep, waitUdp) against the session and checks after every input step that a new
// frame reached the screen. Every outcome is a "[AutoTestInput]" line in the program log;
// a failure ends the run with exit code 5.
//
// The runner is a state machine without timers or clocks of its own: its owner calls step()
// with the wall-clock time and re-runs it after the delay that step() asks for. GUI thread.

#include <QJsonArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/shell/autotest_present.h"

namespace koc {

// What the runner drives. GUI thread.
class AutoTestInputTarget {
public:
    virtual ~AutoTestInputTarget() = default;
    // The controller and the main window still exist and the controller is authenticated.
    virtual bool sessionReady() const = 0;
    // "UDP" while the media travel over the UDP path, "TCP" otherwise.
    virtual QString mediaChannel() const = 0;
    // Button 0 is the left button. Coordinates are device screen pixels.
    virtual void sendMouseButton(int x, int y, int button, bool down) = 0;
    // Moves the pointer to (x, y), then turns the wheel there by delta.
    virtual void sendMouseWheel(int x, int y, int delta) = 0;
    // keyCode is a device key code.
    virtual void sendKey(int keyCode, bool down) = 0;
};

inline constexpr int kAutoTestFailureExitCode = 5;

// Reads the script at `path`: the top level must be an array. On failure writes
// "error=open_failed" or "error=invalid_json" and returns nothing.
std::optional<QJsonArray> readAutoTestScript(const QString& path);

class AutoTestInputRunner {
public:
    struct Next {
        enum Kind { Rerun, Finished, Failed } kind = Rerun;
        int delayMs = 0;  // Rerun: call step() again after this many milliseconds
    };

    AutoTestInputRunner(QJsonArray script, AutoTestInputTarget& target,
                        std::shared_ptr<const AutoTestPresentCounters> counters);

    // Prepares the first run; a script that begins with "waitUdp" waits up to 45 s for it.
    void start(std::int64_t nowMs);
    // One run of the state machine at wall-clock time nowMs (Unix epoch milliseconds).
    Next step(std::int64_t nowMs);

private:
    enum class Phase { Dispatch, Sleep, WaitPresent, WaitUdp };

    Next dispatch(std::int64_t now);
    Next finish();
    bool sendKeyCombo(const QJsonValue& keys);
    QString typeAt(qsizetype i) const;

    QJsonArray script_;
    AutoTestInputTarget& target_;
    std::shared_ptr<const AutoTestPresentCounters> counters_;
    qsizetype index_ = 0;
    Phase phase_ = Phase::Dispatch;
    std::int64_t deadline_ = 0;
    int actionIndex_ = -1;
    int pauseMs_ = 1000;
    std::int64_t dispatchTime_ = 0;
    std::uint64_t swappedAtDispatch_ = 0;
    bool presentSeen_ = false;
};

}  // namespace koc
