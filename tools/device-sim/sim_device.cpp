/*
 * Answers a client's AUTH and PING lines on top of a DeviceSim. The constructor hooks onLine, the
 * session controls and the second screen to the server, so all three are in place before start()
 * can run. Each accepted AUTH raises a count under lock_, and waitAuthenticated sleeps until that
 * count is reached.
 */
#include "device-sim/sim_device.h"

#include "base/json.h"

#include <thread>

namespace koc::sim {
namespace {

DeviceSimConfig linkWithServerInfo(const SimDeviceConfig& c) {
    DeviceSimConfig link = c.link;
    link.serverInfo = c.silentServerInfo ? std::string() : serverInfoBody(c.info);
    return link;
}

}  // namespace

// config_ is declared first, so the later initialisers can read it; the parameter itself has been
// moved from by then.
SimDevice::SimDevice(SimDeviceConfig config)
    : config_(std::move(config)),
      server_(linkWithServerInfo(config_)),
      controls_(config_.controls),
      dualScreen_(config_.dualScreen) {
    server_.addLineHook([this](SimPeer& peer, const session::ProtocolMessage& line) { onLine(peer, line); });
    controls_.install(server_);
    dualScreen_.install(server_);
}

// Members die in reverse order, so server_ would outlive the controls and lock its hooks use;
// stopping it here comes first.
SimDevice::~SimDevice() { stop(); }

bool SimDevice::start() { return server_.start(); }

void SimDevice::stop() { server_.stop(); }

void SimDevice::onLine(SimPeer& peer, const session::ProtocolMessage& line) {
    if (line.type == "AUTH") {
        onAuth(peer, line.payload);
    } else if (line.type == "PING") {
        if (config_.answerPing) {
            const auto ts = jsonInt64(line.payload, "ts");
            if (config_.pongDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config_.pongDelayMs));
            // A PING without a readable integer ts gets no PONG, though it still costs the delay.
            if (ts) peer.sendLine("PONG", "{\"ts\":" + std::to_string(*ts) + "}");
        }
    }
}

void SimDevice::onAuth(SimPeer& peer, const std::string& body) {
    switch (config_.authReply) {
    case AuthReply::Silent: return;
    case AuthReply::Fail: peer.sendLine("AUTH_FAIL", "{}"); return;
    case AuthReply::Error: peer.sendLine("ERROR", "{\"code\":" + std::to_string(config_.errorCode) + "}"); return;
    case AuthReply::Accept: break;
    }
    // Compares optionals, so a body with no readable code fails too.
    if (jsonString(body, "code") != std::optional<std::string>(config_.link.pairingCode)) {
        peer.sendLine("AUTH_FAIL", "{\"reason\":\"badCode\"}");
        return;
    }
    const bool hevc = config_.info.hevc && jsonString(body, "codec") == std::optional<std::string>("hevc");
    std::string reply = std::string("{\"codec\":\"") + (hevc ? "hevc" : "h264") + "\"";
    // The extra text goes in raw and replaces all the default members, so it must be valid JSON
    // members without a leading comma.
    if (!config_.authOkExtra.empty()) {
        reply += "," + config_.authOkExtra;
    } else {
        reply += ",\"cursorStyle\":1";
        if (config_.info.clipTextMax > 0) reply += ",\"clipText\":1,\"clipTextMax\":" + std::to_string(config_.info.clipTextMax);
        const std::string version = versionFields(config_.info);
        if (!version.empty()) reply += "," + version;
    }
    reply += "}";
    peer.sendLine("AUTH_OK", reply);
    {
        // Counted after AUTH_OK is handed to sendLine, so a woken waiter knows the reply went
        // first.
        std::lock_guard lock(lock_);
        ++authenticated_;
    }
    changed_.notify_all();
}

bool SimDevice::waitAuthenticated(std::chrono::milliseconds timeout, std::size_t count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return authenticated_ >= count; });
}

}  // namespace koc::sim
