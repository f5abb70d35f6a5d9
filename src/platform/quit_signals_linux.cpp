#include "platform/quit_signals.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <system_error>

#include "platform/thread_start.h"

namespace koc::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kSignals);

// The pipe's write end while an instance exists, else -1. Lock-free, so the handler may read it.
std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The first quit signal the instance's handler saw, 0 before it; the handler sets it once.
std::atomic<int> g_firstSignal{0};

// Wakes the deadline thread: posted by the handler on the first signal and by the destructor.
sem_t g_wake;

// What each signal did before the instance, and whether the instance handles it (a signal
// that was ignored is left alone); put back by its destructor. GUI thread only.
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

void onQuitSignal(int sig) {
    const int saved = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        // The pipe is non-blocking: when it is full, enough requests are already waiting.
        (void)!::write(fd, &byte, 1);
        int none = 0;
        if (g_firstSignal.compare_exchange_strong(none, sig)) ::sem_post(&g_wake);
    }
    errno = saved;
}

void restoreDispositions() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

// Installs the handler for each signal that is not ignored; false when the system refuses
// one (those installed before it are marked, for restoreDispositions).
bool installDispositions() {
    struct sigaction action {};
    action.sa_handler = &onQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals) sigaddset(&action.sa_mask, sig);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0) return false;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) return false;
        g_installed[i] = true;
    }
    return true;
}

}  // namespace

QuitSignals::QuitSignals(Handler onSignal, std::chrono::milliseconds limit, Handler onOverdue)
    : onSignal_(std::move(onSignal)), limit_(limit), onOverdue_(std::move(onOverdue)) {
    int fds[2];
    if (g_writeFd.load() >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_firstSignal.store(0);
    ::sem_init(&g_wake, 0, 0);
    try {
        deadline_ = startThread([this] { keepDeadline(); });
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    readFd_ = fds[0];
    g_writeFd.store(fds[1]);
    if (!installDispositions()) {
        restoreDispositions();
        stopping_.store(true);
        ::sem_post(&g_wake);
        deadline_.join();
        ::close(g_writeFd.exchange(-1));
        ::close(readFd_);
        readFd_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    notifier_.reset();
    restoreDispositions();
    // The teardown got here: no deadline is kept any more. Should it have just passed, the
    // deadline thread is ending the process and the join does not return.
    stopping_.store(true);
    ::sem_post(&g_wake);
    deadline_.join();
    // No handler writes any more: the pipe can go.
    ::close(g_writeFd.exchange(-1));
    ::close(readFd_);
}

void QuitSignals::drain() {
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(readFd_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            if (onSignal_) onSignal_(bytes[i]);
    }
}

void QuitSignals::keepDeadline() {
    nameThisThread("quit-deadline");
    while (::sem_wait(&g_wake) != 0) {
    }  // EINTR only
    if (stopping_.load()) return;
    const int sig = g_firstSignal.load();
    timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
    deadline.tv_sec += static_cast<time_t>(limit / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(limit % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    for (;;) {
        if (::sem_clockwait(&g_wake, CLOCK_MONOTONIC, &deadline) == 0) {
            if (stopping_.load()) return;
        } else if (errno == ETIMEDOUT) {
            break;
        }
    }
    // Overdue. Should onOverdue hang as well (a lock the stuck teardown holds), the process
    // ends without it.
    const int code = 128 + sig;
    try {
        std::thread backstop = startThread([code] {
            std::this_thread::sleep_for(kOverdueReturnLimit);
            ::_exit(code);
        });
        backstop.detach();
    } catch (const std::system_error&) {
    }
    if (onOverdue_) onOverdue_(sig);
    ::_exit(code);
}

const char* QuitSignals::name(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "?";
    }
}

}  // namespace koc::platform
