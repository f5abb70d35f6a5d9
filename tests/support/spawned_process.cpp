/*
 * Runs a child process over two pipes without any thread of its own. Output moves from the pipe
 * into output_ only while one of the wait methods runs; these alternate collect(), which reads a
 * little, and reap(), which asks whether the child has ended. Two fields hold the state: pid_ is
 * positive until the child is reaped, and out_ is open until its pipe reaches end of file.
 */
#include "support/spawned_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace koc::test {

SpawnedProcess::~SpawnedProcess() {
    if (pid_ > 0) {
        kill();
        // Blocks, but SIGKILL cannot be ignored; without this the child would stay a zombie.
        reap(true);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

bool SpawnedProcess::start(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    int inPipe[2];
    int outPipe[2];
    // Close-on-exec keeps our ends out of the child; if it inherited the write end of its own
    // input, closeInput() would never give it end of file. The dup2 copies below lose the flag.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return false;
    }
    std::vector<std::string> environment;
    // Names are compared whole: with "HOME=/tmp/x" in `env`, our own HOME entry is dropped and
    // HOMEPAGE stays.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& over : env)
            if (over.substr(0, over.find('=')) == name) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // These pointers lead into the strings, so `environment` must not change from here until the
    // spawn.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // The child's ends are closed on our side by now; a write end left open here would keep out_
    // from ever reaching end of file.
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (rc != 0) {
        // A failed spawn leaves the value unspecified, and kill() would signal whatever process it
        // named.
        pid_ = -1;
        return false;
    }
    return true;
}

bool SpawnedProcess::write(std::string_view bytes) {
    while (!bytes.empty() && in_ >= 0) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

void SpawnedProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Does at most one read of 4096 bytes. With the pipe already closed it just sleeps for `wait`, so
// the callers' loops do not spin.
void SpawnedProcess::collect(std::chrono::milliseconds wait) {
    if (out_ < 0) {
        if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
        return;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
        ::close(out_);
        out_ = -1;
    }
}

void SpawnedProcess::reap(bool block) {
    if (pid_ <= 0) return;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return;
    // Once reaped, the number may go to another process, so it is forgotten at once.
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SpawnedProcess::waitForFinished(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        reap(false);
        if (pid_ <= 0) {
            while (out_ >= 0) collect(std::chrono::milliseconds(100));  // what is left in the pipe
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Short slices let the exit of a silent child be noticed within about 10 ms; with 3 ms
        // left it waits only 3.
        collect(std::min(left, std::chrono::milliseconds(10)));
    }
}

bool SpawnedProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Gives up early only when both are gone: an ended child may still have output in the
        // pipe.
        if (left.count() <= 0 || (out_ < 0 && pid_ <= 0)) return false;
        collect(std::min(left, std::chrono::milliseconds(10)));
        reap(false);
    }
    return true;
}

void SpawnedProcess::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void SpawnedProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace koc::test
