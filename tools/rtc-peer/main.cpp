// ko-rtc-peer: one peer connection of our WebRTC stack, for trying any other implementation
// against it by hand.
//   ko-rtc-peer --offer|--answer [--stun HOST:PORT]
// It writes its complete description (SDP) to standard output, followed by an empty line,
// then reads the other side's description from standard input up to an empty line or the
// end of input. With --offer it opens the data channel "control-v1"; with --answer it accepts
// the channels the offer opens. Every message received on a channel is sent back on it. The
// socket is bound to 127.0.0.1, so only loopback candidates are offered and used. States and
// the stack's diagnostic lines go to standard error. It ends when the connection closes or
// fails, or on Ctrl+C.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "crossnet/rtc/log.h"
#include "crossnet/rtc/peer_connection.h"

using namespace koc::rtc;

namespace {

std::mutex doneMutex;
std::condition_variable doneChanged;
bool done = false;

void finish() {
    std::lock_guard lock(doneMutex);
    done = true;
    doneChanged.notify_all();
}

void usage() {
    std::fprintf(stderr, "usage: ko-rtc-peer --offer|--answer [--stun HOST:PORT]\n");
}

void echoOn(const std::shared_ptr<DataChannel>& channel) {
    std::weak_ptr<DataChannel> weak = channel;
    channel->onOpen([label = channel->label()] { std::fprintf(stderr, "channel \"%s\" open\n", label.c_str()); });
    channel->onClosed([label = channel->label()] { std::fprintf(stderr, "channel \"%s\" closed\n", label.c_str()); });
    channel->onMessage([weak](message_variant message) {
        if (auto c = weak.lock()) {
            try {
                c->send(std::move(message));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "echo failed: %s\n", e.what());
            }
        }
    });
}

const char* stateWord(PeerConnection::State s) {
    switch (s) {
    case PeerConnection::State::New: return "new";
    case PeerConnection::State::Connecting: return "connecting";
    case PeerConnection::State::Connected: return "connected";
    case PeerConnection::State::Disconnected: return "disconnected";
    case PeerConnection::State::Failed: return "failed";
    case PeerConnection::State::Closed: return "closed";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    bool offer = false, answer = false;
    Configuration config;
    config.bindAddress = "127.0.0.1";
    config.maxMessageSize = 16384;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--offer") {
            offer = true;
        } else if (a == "--answer") {
            answer = true;
        } else if (a == "--stun" && i + 1 < argc) {
            std::string server = argv[++i];
            auto colon = server.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                usage();
                return 2;
            }
            config.iceServers.emplace_back(server.substr(0, colon), std::uint16_t(std::stoul(server.substr(colon + 1))));
        } else {
            usage();
            return 2;
        }
    }
    if (offer == answer) {
        usage();
        return 2;
    }
    InitLogger(LogLevel::Info, [](LogLevel, std::string message) {
        if (message.find("KO_SAFE_") != std::string::npos)
            std::fprintf(stderr, "%s\n", message.c_str());
    });
    std::signal(SIGINT, [](int) { std::_Exit(0); });

    PeerConnection pc(config);
    std::shared_ptr<DataChannel> channel;
    pc.onStateChange([](PeerConnection::State s) {
        std::fprintf(stderr, "connection %s\n", stateWord(s));
        if (s == PeerConnection::State::Closed || s == PeerConnection::State::Failed)
            finish();
    });
    pc.onDataChannel([](std::shared_ptr<DataChannel> c) { echoOn(c); });

    auto writeLocal = [&](Description::Type type) {
        std::mutex m;
        std::condition_variable cv;
        bool complete = false;
        pc.onGatheringStateChange([&](PeerConnection::GatheringState s) {
            std::lock_guard lock(m);
            complete = complete || s == PeerConnection::GatheringState::Complete;
            cv.notify_all();
        });
        pc.setLocalDescription(type);
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return complete; });
        lock.unlock();
        pc.onGatheringStateChange(nullptr);
        std::cout << pc.localDescription()->generateSdp("\n") << "\n" << std::flush;
    };
    auto readRemote = [&](Description::Type type) {
        std::string sdp;
        for (std::string line; std::getline(std::cin, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() && !sdp.empty())
                break;
            if (!line.empty())
                sdp += line + "\r\n";
        }
        auto d = Description::parse(sdp, type);
        if (!d) {
            std::fprintf(stderr, "the description on standard input cannot be used\n");
            std::exit(1);
        }
        try {
            pc.setRemoteDescription(*d);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::exit(1);
        }
    };

    if (offer) {
        channel = pc.createDataChannel("control-v1");
        echoOn(channel);
        writeLocal(Description::Type::Offer);
        readRemote(Description::Type::Answer);
    } else {
        readRemote(Description::Type::Offer);
        writeLocal(Description::Type::Answer);
    }
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [] { return done; });
    return pc.state() == PeerConnection::State::Failed ? 1 : 0;
}
