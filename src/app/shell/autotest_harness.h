#pragma once
// The test harness that `--autotest host port code` switches on: connects to the given device,
// shows the session full screen with the privacy shield off once authenticated, plays the
// input script 2 s after the first authentication, counts the frames that reach the screen,
// and ends the run after `--autotest-exit-ms`. Results are "[AutoTest...]" lines in the log;
// a script failure, or a port or pairing code the connection form would refuse, ends the run
// with exit code 5.
//
// GUI thread; every connection and timer is bound to the window, the controller or the
// application object, so nothing outlives what it uses.

class QQuickWindow;
class SessionViewModel;

namespace koc {

struct AutoTestOptions;

// Moves the window to screen `screenIndex` with that screen's geometry when 0 < index < the
// number of screens; any other index leaves it where the platform put it.
void moveToAutoTestScreen(QQuickWindow* window, int screenIndex);

// Arms the harness for a run in test mode (or, when the connection arguments are refused,
// only the end of the run with their error lines): the H.264 preference, the delayed connect, the
// present probes on every video surface the window holds now, the script start and the exit
// timer.
void setupAutoTestHarness(const AutoTestOptions& options, SessionViewModel* controller, QQuickWindow* window);

}  // namespace koc
