#pragma once
// The system's requests that the program end: SIGTERM (`kill`, a session ending), SIGINT
// (Ctrl+C in its terminal) and SIGHUP (its terminal closed). Left alone they end the process
// on the spot, with no clean-up: the file mount stays behind as a dead folder and the device
// is never told. While a QuitSignals exists each of them becomes one call of `onSignal` on
// the thread that made it, from that thread's event loop, so the program can end the way it
// ends when its window is closed.
//
// A signal that was ignored when the instance was made (SIG_IGN: `nohup` ignores SIGHUP, a
// shell ignores SIGINT for the jobs it starts in the background) stays ignored: whoever
// started the program asked for that.
//
// The end is bounded: once `limit` has passed since the first quit signal and the instance
// still exists (the program's teardown hangs: a join, an unmount, a blocked read, or the
// event loop itself), `onOverdue(signal)` runs on a thread of the instance's own and the
// process then ends with _exit(128 + signal), as a shell reports a process a signal ended,
// without running destructors. Every other thread may be stuck anywhere then, holding any
// lock: `onOverdue` does only what must happen before the end (detach the file mount, write
// a log line), and should it not return within kOverdueReturnLimit the process ends all the
// same. Later quit signals change nothing of that deadline.
//
// The signal handler only writes the signal's number to a pipe and, for the first signal,
// posts a semaphore (both async-signal-safe, errno kept); a socket notifier on the pipe's
// other end wakes the event loop, which reads it and makes the call, and the semaphore wakes
// the thread that keeps the deadline. A signal that comes while the calls of earlier ones are
// still queued is called as well; what the program does with a repeated request is its own
// affair.
//
// Threads: construct and destroy on a thread with a Qt event loop (the GUI thread), with at
// most one instance in the process; the signals may arrive on any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace koc::platform {

class QuitSignals {
public:
    using Handler = std::function<void(int signal)>;

    static constexpr std::chrono::milliseconds kOverdueReturnLimit{2000};

    // Installs the handlers for the signals that are not ignored. When the pipe, the deadline
    // thread or a handler cannot be set up, active() is false and the signals keep their
    // former effect.
    QuitSignals(Handler onSignal, std::chrono::milliseconds limit, Handler onOverdue);
    // Puts back the dispositions the signals had before, ends the deadline thread (the
    // teardown got here in time) and closes the pipe.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    bool active() const { return notifier_ != nullptr; }

    // "SIGTERM", "SIGINT", "SIGHUP"; "?" for any other number.
    static const char* name(int signal);

private:
    void drain();
    void keepDeadline();  // the deadline thread

    Handler onSignal_;
    std::chrono::milliseconds limit_;
    Handler onOverdue_;
    int readFd_ = -1;
    std::atomic<bool> stopping_{false};  // set by the destructor before it wakes the deadline thread
    std::thread deadline_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace koc::platform
