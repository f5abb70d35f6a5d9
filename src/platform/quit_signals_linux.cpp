#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace koc::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end while an instance exists, else -1. Lock-free, so the handler may read it.
std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// What each signal did before the instance; put back by its destructor. GUI thread only.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void onQuitSignal(int sig) {
    const int saved = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        // The pipe is non-blocking: when it is full, enough requests are already waiting.
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(Handler onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (g_writeFd.load() >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    g_writeFd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = &onQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals) sigaddset(&action.sa_mask, sig);
    std::size_t installed = 0;
    for (; installed < std::size(kSignals); ++installed)
        if (::sigaction(kSignals[installed], &action, &g_previous[installed]) != 0) break;
    if (installed < std::size(kSignals)) {
        while (installed-- > 0) ::sigaction(kSignals[installed], &g_previous[installed], nullptr);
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
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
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

const char* QuitSignals::name(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "?";
    }
}

}  // namespace koc::platform
