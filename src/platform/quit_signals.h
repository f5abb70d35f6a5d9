#pragma once
// The system's requests that the program end: SIGTERM (`kill`, a session ending), SIGINT
// (Ctrl+C in its terminal) and SIGHUP (its terminal closed). Left alone they end the process
// on the spot, with no clean-up: the file mount stays behind as a dead folder and the device
// is never told. While a QuitSignals exists each of them becomes one call of `onSignal` on
// the thread that made it, from that thread's event loop, so the program can end the way it
// ends when its window is closed.
//
// The signal handler only writes the signal's number to a pipe (async-signal-safe, errno
// kept); a socket notifier on the pipe's other end wakes the event loop, which reads it and
// makes the call. A signal that comes while the calls of earlier ones are still queued is
// called as well; what the program does with a repeated request is its own affair.
//
// Threads: construct and destroy on a thread with a Qt event loop (the GUI thread), with at
// most one instance in the process; the signals may arrive on any thread.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace koc::platform {

class QuitSignals {
public:
    using Handler = std::function<void(int signal)>;

    // Installs the handlers for the three signals. When the pipe or a handler cannot be set
    // up, active() is false and the signals keep their former effect.
    explicit QuitSignals(Handler onSignal);
    // Puts back the dispositions the signals had before and closes the pipe.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    bool active() const { return notifier_ != nullptr; }

    // "SIGTERM", "SIGINT", "SIGHUP"; "?" for any other number.
    static const char* name(int signal);

private:
    void drain();

    Handler onSignal_;
    int readFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace koc::platform
