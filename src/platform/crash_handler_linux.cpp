#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace koc::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Set at install time on the GUI thread, read only by the handler.
char g_dumpPath[PATH_MAX];

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "?";
    }
}

// --- async-signal-safe output: write(2) and hand-made number formatting only ---

void put(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void putNumber(int fd, unsigned long long value, unsigned base) {
    char buf[32];
    char* p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    if (base == 16) {
        *--p = 'x';
        *--p = '0';
    }
    put(fd, p);
}

void putSigned(int fd, long long value) {
    if (value < 0) {
        put(fd, "-");
        putNumber(fd, 0ULL - static_cast<unsigned long long>(value), 10);
    } else {
        putNumber(fd, static_cast<unsigned long long>(value), 10);
    }
}

// mkdir -p of the dump file's folder, on a stack copy of the path.
void createParents(const char* path) {
    char buf[PATH_MAX];
    std::size_t len = std::strlen(path);
    if (len >= sizeof buf) return;
    std::memcpy(buf, path, len + 1);
    for (std::size_t i = 1; i < len; ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        ::mkdir(buf, 0700);  // EEXIST and friends: the open below tells
        buf[i] = '/';
    }
}

void copyFile(int out, const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(in);
}

void writeDump(int sig, const siginfo_t* info) {
    if (g_dumpPath[0] == '\0') return;
    createParents(g_dumpPath);
    const int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    put(fd, "KoWinClient crash dump\nsignal: ");
    putSigned(fd, sig);
    put(fd, " (");
    put(fd, signalName(sig));
    put(fd, ")\ncode: ");
    putSigned(fd, info != nullptr ? info->si_code : 0);
    put(fd, "\naddress: ");
    putNumber(fd, info != nullptr ? reinterpret_cast<unsigned long long>(info->si_addr) : 0, 16);
    put(fd, "\npid: ");
    putSigned(fd, ::getpid());
    put(fd, "\nthread: ");
    putSigned(fd, static_cast<long long>(::syscall(SYS_gettid)));
    put(fd, "\nbacktrace:\n");
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    put(fd, "maps:\n");
    copyFile(fd, "/proc/self/maps");
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    writeDump(sig, info);
    errno = savedErrno;
    // SA_RESETHAND has put the default action back. A fault re-raises itself when the handler
    // returns; a sent signal (abort, kill) needs raising again. It stays blocked until return.
    ::raise(sig);
}

// An alternate signal stack: `size` usable bytes above one inaccessible guard page, so a
// handler that outgrows it faults instead of writing over whatever lies below.
struct AltStack {
    void* base = nullptr;  // start of the mapping (the guard page)
    std::size_t mapped = 0;
    std::size_t size = 0;

    void* top() const { return static_cast<char*>(base) + (mapped - size); }
};

AltStack mapAltStack() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t want = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
    const std::size_t size = (want + page - 1) / page * page;
    void* base = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return {};
    ::mprotect(base, page, PROT_NONE);  // without the guard the stack still works
    return AltStack{base, size + page, size};
}

// Installs `stack` as the calling thread's alternate stack; `previous` (when given) receives
// the one it replaces.
bool useAltStack(const AltStack& stack, stack_t* previous) {
    stack_t ss{};
    ss.ss_sp = stack.top();
    ss.ss_size = stack.size;
    return ::sigaltstack(&ss, previous) == 0;
}

// The alternate stack of one thread, held in a thread_local: its destructor runs as the thread
// ends and puts the earlier stack back, so whoever set that one (a sanitizer runtime does for
// the threads it knows) finds its own stack installed when it releases it.
class ThreadAltStack {
public:
    ThreadAltStack() : stack_(mapAltStack()) {
        if (stack_.base != nullptr && !useAltStack(stack_, &previous_)) release();
    }
    ~ThreadAltStack() {
        if (stack_.base == nullptr) return;
        ::sigaltstack(&previous_, nullptr);  // cannot fail: this thread is not on it now
        release();
    }
    ThreadAltStack(const ThreadAltStack&) = delete;
    ThreadAltStack& operator=(const ThreadAltStack&) = delete;

private:
    void release() {
        ::munmap(stack_.base, stack_.mapped);
        stack_ = {};
    }

    AltStack stack_;
    stack_t previous_{nullptr, SS_DISABLE, 0};
};

}  // namespace

void armCrashStackOnThisThread() { thread_local ThreadAltStack stack; }

bool installCrashHandler(const QString& dumpPath) {
    const QByteArray path = QFileInfo(dumpPath).absoluteFilePath().toLocal8Bit();
    if (path.isEmpty() || path.size() >= static_cast<int>(sizeof g_dumpPath)) return false;
    std::memcpy(g_dumpPath, path.constData(), static_cast<std::size_t>(path.size()) + 1);

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the
    // handler.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    // The installing thread's stack lives for the process (a crash during the exit handlers is
    // still reported) and is reused by a second install.
    static const AltStack installerStack = mapAltStack();
    bool ok = installerStack.base != nullptr && useAltStack(installerStack, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = &onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

}  // namespace koc::platform
