/*
 * Runs a Node script as a child process and exchanges lines with it over two pipes, one for each
 * direction. start() has to succeed first; answer() then uses writeLine() and readLine() to trade
 * one JSON offer for one JSON answer. Bytes read past a newline wait in buffer_ for the next
 * readLine(). The destructor closes the child's input, gives it time to exit and reaps it.
 */
#include "crossnet/rtc/support/node_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <thread>

extern char** environ;

namespace koc::rtc::test {

using namespace std::chrono_literals;

bool NodePeer::start() {
    std::string dir = KOC_RTC_PEER_DIR;
    if (!std::filesystem::exists(dir + "/node_modules/werift"))
        return false;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops its copies of the parent's ends; holding the write end of its own input, it
    // would never see end of file after closeInput().
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char node[] = "node", script[] = "echo_peer.mjs";
    char* argv[] = {node, script, nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    return rc == 0;
}

NodePeer::~NodePeer() {
    closeInput();
    if (pid_ > 0) {
        // Up to 50 tries, 100 ms apart, so about five seconds. If the child is reaped here, the
        // next waitpid returns -1, not 0, and the kill is skipped.
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (fromChild_ >= 0)
        ::close(fromChild_);
}

void NodePeer::writeLine(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

std::string NodePeer::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // One read may bring several lines: after "a\nb\n" this call returns "a" and the next
        // returns "b" without reading the pipe.
        if (auto at = buffer_.find('\n'); at != std::string::npos) {
            std::string line = buffer_.substr(0, at);
            buffer_.erase(0, at + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{fromChild_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        buffer_.append(chunk, std::size_t(n));
    }
}

void NodePeer::closeInput() {
    if (toChild_ >= 0)
        ::close(toChild_);
    toChild_ = -1;
}

std::string NodePeer::answer(const std::string& offerSdp, std::chrono::milliseconds timeout) {
    QJsonObject offer{{"type", "offer"}, {"sdp", QString::fromStdString(offerSdp)}};
    // JSON escapes the line breaks inside the SDP, so the whole offer stays on one line.
    writeLine(QJsonDocument(offer).toJson(QJsonDocument::Compact).toStdString());
    // An empty or malformed line parses to an empty object, which fails the type check below.
    auto reply = QJsonDocument::fromJson(QByteArray::fromStdString(readLine(timeout))).object();
    if (reply.value("type").toString() != "answer")
        return {};
    return reply.value("sdp").toString().toStdString();
}

}  // namespace koc::rtc::test
