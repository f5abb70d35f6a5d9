#pragma once
// A child process started with posix_spawn, its standard input and output on pipes and its
// standard error discarded. QProcess would do, but ThreadSanitizer cannot follow Qt's way of
// starting a child and afterwards misses the starting thread's locks; posix_spawn it follows.
// Test thread only.

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace koc::test {

class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();  // kills and reaps a child that still runs
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Starts `program` (looked up in PATH) with `args`; each of `env` ("NAME=value")
    // replaces or adds that variable of our environment. False when it could not start.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});

    // Writes all of `bytes` to the child's standard input; closeInput() sends it end of file.
    bool write(std::string_view bytes);
    void closeInput();

    // Collects output until the child has ended or `timeout` passed; true when it ended.
    bool waitForFinished(std::chrono::milliseconds timeout);
    // Collects output until it holds `needle` or `timeout` passed; true when it does.
    bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout);

    // The output collected so far.
    const std::string& output() const { return output_; }
    // The exit code once ended; -1 when it ended by a signal or has not ended.
    int exitCode() const { return exitCode_; }
    bool running() const { return pid_ > 0; }
    // The child's process id while it runs (for signals of the test's own); -1 once reaped.
    pid_t pid() const { return pid_; }

    void terminate();  // SIGTERM
    void kill();       // SIGKILL

private:
    void collect(std::chrono::milliseconds wait);
    void reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    int exitCode_ = -1;
};

}  // namespace koc::test
