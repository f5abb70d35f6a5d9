// RemoteSession end to end: the session transport switch and real TLS to the simulated device.

#include "device-sim/sim_device.h"
#include "session/session_transport.h"
#include "session_fixture.h"
#include "sim_fixture.h"

#include "base/json.h"

namespace koc::session {
namespace {

using namespace koc::test;
using namespace std::chrono_literals;

// Runs RemoteSession through the SessionTransport switch against a simulated device on the
// loopback address. A test adjusts the configuration built here, starts the device and connects a
// Client, whose link secret and AUTH code both default to the device's pairing code. Messages and
// media frames arrive on other threads, so tests wait on the message log or on the peer's received
// lines before they compare anything. The last test leaves out the session and works on the switch
// itself.
sim::SimDeviceConfig deviceConfig() {
    sim::SimDeviceConfig c;
    c.link.pairingCode = kCode;
    return c;
}

// One client: switch, session and the owner's records, connected to a simulated device.
struct Client {
    // The session keeps a reference to this transport, so the transport must be declared before
    // it: members are built in declaration order and destroyed in reverse.
    crossnet::SessionTransport transport;
    MessageLog log;
    RemoteSession session{transport};
    // Guards video and audio. The frame callbacks append to them while the test's own thread reads
    // or clears them, so both sides take this lock.
    std::mutex frameLock;
    std::vector<BinaryFrame> video, audio;

    explicit Client(const std::string& code = kCode) {
        log.attach(session);
        session.setOnVideoFrame([this](const BinaryFrame& f) {
            std::lock_guard lock(frameLock);
            video.push_back(f);
        });
        session.setOnAudioFrame([this](const BinaryFrame& f) {
            std::lock_guard lock(frameLock);
            audio.push_back(f);
        });
        // The mode and the TCP secret are changed with the transport lock held, as setModeLocked
        // expects of its caller. The secret keys the link, while setPairingCode supplies the code
        // sent in AUTH; keeping them separate lets a test make just one of them wrong.
        std::lock_guard lock(transport.transportLock());
        transport.setModeLocked(crossnet::kModeTcp);
        transport.tcp().secret = code;
        session.setPairingCode(code);
    }
    int connect(sim::SimDevice& device) { return session.connect("127.0.0.1", device.port()); }
};

TEST(SessionWithDevice, AuthenticatesKeepsAliveAndReceivesFrames) {
    sim::SimDevice device(deviceConfig());
    ASSERT_TRUE(device.start());
    Client client;
    ASSERT_EQ(client.connect(device), 0);
    // A connect result of 0 means that the link is up and the version gate was passed. The
    // device's answer to AUTH comes later, so it has to be waited for.
    ASSERT_TRUE(client.log.waitFor("AUTH_OK"));
    EXPECT_TRUE(client.session.isAuthenticated());
    EXPECT_EQ(client.session.gateResult().level, kGateLevelNone);
    EXPECT_EQ(client.session.serverInfo().name, "KoSimDevice");
    EXPECT_EQ(client.session.clipTextLimit(), 65536u);
    EXPECT_EQ(client.transport.kind(), 0);

    auto peer = device.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    // An H.264 start code followed by 0x65, the header byte of an IDR slice, and three filler
    // bytes.
    const std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};
    std::vector<std::uint8_t> records = encodeMediaFrame(kMagicVideoFrame, 33, au.data(), au.size());
    // Adds the same 8 bytes as frame 9, cut into chunks. The session must join them and deliver
    // one frame, so two video frames are expected below and not one per chunk.
    appendChunkedFrame(records, 66, 9, au.data(), au.size(), 3);
    const auto aac = encodeMediaFrame(kMagicAudioFrame, 21, au.data(), 4);
    records.insert(records.end(), aac.begin(), aac.end());
    // All three records go out in one call, so the receiver has to find the record boundaries from
    // the headers alone.
    ASSERT_TRUE(peer->sendBytes(records));

    // The ping runs every 2 s; the device echoes it and the round trip is measured.
    ASSERT_TRUE(peer->waitForLines("PING", 1, kWait));
    // An echo sent after the media records also follows them in the stream. Once it is logged the
    // frames have been delivered, so the vectors are read below without another wait.
    ASSERT_TRUE(client.log.waitFor("PONG"));
    EXPECT_GE(client.session.srttMs(), 0);
    {
        std::lock_guard lock(client.frameLock);
        ASSERT_EQ(client.video.size(), 2u);
        EXPECT_EQ(client.video[0].pts, 33u);
        EXPECT_EQ(client.video[1].frameId, 9u);
        EXPECT_EQ(client.video[1].payload, au);
        ASSERT_EQ(client.audio.size(), 1u);
        EXPECT_EQ(client.audio[0].pts, 21u);
    }
    client.session.disconnect();
    EXPECT_FALSE(client.session.isAuthenticated());
    // Disconnecting forgets the measured round trip: -1 means that no sample exists, and a value
    // from the old connection must not show up in the next one.
    EXPECT_EQ(client.session.srttMs(), -1);
    EXPECT_TRUE(peer->waitClosed(kWait));
}

TEST(SessionWithDevice, VersionGateAndAuthenticationOutcomes) {
    struct Case {
        const char* what;
        std::function<void(sim::SimDeviceConfig&)> adjust;
        int connectResult;
        bool authSent;
        const char* outcome;  // the message that decides: AUTH_OK, AUTH_FAIL, ERROR or VERSION_GATE
        std::int32_t gateLevel;
    };
    // Each case changes one thing in a device that would otherwise be accepted. Version 1.1.9 is
    // below the required 1.2.0, so connect itself fails with -2 and no AUTH is written. A
    // recommendation of 1.7.0 is above the client's own 1.6.1 but only raises the gate level.
    // AUTH_FAIL and ERROR arrive after connect has already returned 0.
    const Case cases[] = {
        {"versioned", [](auto&) {}, 0, true, "AUTH_OK", kGateLevelNone},
        {"legacy device", [](auto& c) { c.info.versioned = false; }, 0, true, "AUTH_OK", kGateLevelLegacy},
        {"device recommends a newer client", [](auto& c) { c.info.recommendedClientVersion = "1.7.0"; }, 0, true,
         "AUTH_OK", kGateLevelRecommended},
        {"device too old", [](auto& c) { c.info.serverVersion = "1.1.9"; }, -2, false, "VERSION_GATE",
         kGateLevelRejected},
        {"wrong pairing code in AUTH", [](auto& c) { c.link.pairingCode = "ZZZZZZZZ"; }, 0, true, "AUTH_FAIL",
         kGateLevelNone},
        {"ERROR 426", [](auto& c) {
             c.authReply = sim::AuthReply::Error;
             c.errorCode = 426;
         },
         0, true, "ERROR", kGateLevelNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = deviceConfig();
        c.adjust(config);
        sim::SimDevice device(config);
        ASSERT_TRUE(device.start());
        // The link key always matches; only AUTH's code may differ from the device's.
        Client client(kCode);
        // Gives the link the device's changed code while the session keeps kCode. Without this the
        // TLS link itself would fail, and the device would never get to judge the code in AUTH.
        if (config.link.pairingCode != kCode) {
            std::lock_guard lock(client.transport.transportLock());
            client.transport.tcp().secret = config.link.pairingCode;
        }
        EXPECT_EQ(client.connect(device), c.connectResult);
        ASSERT_TRUE(client.log.waitFor(c.outcome));
        auto peer = device.waitForPeer(kWait);
        ASSERT_TRUE(peer);
        if (!c.authSent) {
            // A rejected device sees the connection close without having received the pairing
            // code, since the gate is decided before AUTH is written.
            EXPECT_TRUE(peer->waitClosed(kWait));
            EXPECT_TRUE(peer->linesOfType("AUTH").empty());
            EXPECT_EQ(client.log.ofType("VERSION_GATE")[0].payload,
                      R"({"level":"rejected","reason":"serverTooOld","upgradeTarget":"server","requiredVersion":"1.2.0","recommendedVersion":"1.3.0"})");
        } else {
            EXPECT_TRUE(peer->waitForLines("AUTH", 1, kWait));
        }
        // The outcome is wrapped in a std::string so that the text is compared; == on two const
        // char pointers would compare addresses.
        EXPECT_EQ(client.session.isAuthenticated(), std::string(c.outcome) == "AUTH_OK");
        EXPECT_EQ(client.session.gateResult().level, c.gateLevel);
    }
}

TEST(SessionWithDevice, SilentDeviceTimesOutWaitingForServerInfo) {
    auto config = deviceConfig();
    config.silentServerInfo = true;
    sim::SimDevice device(config);
    ASSERT_TRUE(device.start());
    Client client;
    // connect blocks until its wait for SERVER_INFO runs out, then returns the same -2 as for a
    // version that is too old. The reason in VERSION_GATE tells the two apart, and it carries no
    // version fields because none were received.
    EXPECT_EQ(client.connect(device), -2);
    ASSERT_EQ(client.log.ofType("VERSION_GATE").size(), 1u);
    EXPECT_EQ(client.log.ofType("VERSION_GATE")[0].payload, R"({"level":"rejected","reason":"serverInfoTimeout"})");
    EXPECT_FALSE(client.transport.isConnected());
    const auto states = client.log.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().second, "TCP disconnected");
}

TEST(SessionWithDevice, DisplayLists) {
    using D = sim::SimDisplay;
    struct Case {
        const char* what;
        std::vector<D> displays;
        std::int64_t target;
        std::size_t expected;
        std::int64_t current;
    };
    // A display list is taken whole or not at all. A single display counts as no list, and the
    // zero width of "b" discards its two valid neighbours as well. Without a list the current
    // display is -1, even where the device names 0 as its target.
    const Case cases[] = {
        {"none", {}, -1, 0, -1},
        {"one display is no list", {D{0, "main", 1920, 1080, 0, 0, true}}, 0, 0, -1},
        {"two", {D{0, "main", 1920, 1080, 0, 0, true}, D{1, "side", 1280, 1024, 1920, 0, false}}, 1, 2, 1},
        {"three with a bad one", {D{0, "a", 1920, 1080}, D{1, "b", 0, 1024}, D{2, "c", 800, 600}}, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = deviceConfig();
        config.info.displays = c.displays;
        config.info.targetDisplayId = c.target;
        sim::SimDevice device(config);
        ASSERT_TRUE(device.start());
        Client client;
        ASSERT_EQ(client.connect(device), 0);
        const ServerInfo info = client.session.serverInfo();
        ASSERT_EQ(info.displays.size(), c.expected);
        EXPECT_EQ(info.currentDisplayId, c.current);
        if (c.expected == 2) {
            EXPECT_EQ(info.displays[1].name, "side");
            EXPECT_EQ(info.displays[1].x, 1920);
            EXPECT_TRUE(info.displays[0].primary);
        }
    }
}

TEST(SessionWithDevice, InputArrivesInOrderAndNoReleaseIsLostUnderAFlood) {
    sim::SimDevice device(deviceConfig());
    ASSERT_TRUE(device.start());
    Client client;
    ASSERT_EQ(client.connect(device), 0);
    ASSERT_TRUE(client.log.waitFor("AUTH_OK"));
    // Every reliable event fits under the hard cap (2 x 120 + 3 < 256), so however far the
    // producer runs ahead, presses may be refused but no release may be lost.
    constexpr int kKeys = 120;
    for (int k = 0; k < kKeys; ++k) {
        // Twenty moves for each key make 2400 in all, far more than the queue holds. They press on
        // the reliable events around them, which is what the test needs in order to show that no
        // release gives way to a move.
        for (int m = 0; m < 20; ++m) client.session.sendMouseMove(k, m);
        client.session.sendKey(static_cast<std::uint32_t>(k), true);
        client.session.sendKey(static_cast<std::uint32_t>(k), false);
    }
    client.session.sendMouseButton(5, 6, 1, true, 1);
    client.session.sendMouseButton(5, 6, 1, false, 1);
    client.session.sendKey(kKeys, false);  // marks the end: everything before it has arrived
    auto peer = device.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    // One release for each of the 120 keys plus the marker. The marker was queued last, so the
    // lines read below are complete once it has arrived.
    ASSERT_TRUE(peer->waitForLines("KREL", kKeys + 1, kWait));
    std::vector<std::string> keys;
    for (const auto& line : peer->lines())
        if (line.type == "KPRESS" || line.type == "KREL") keys.push_back(line.type + line.payload);
    // Presses may be refused under a flood, releases never; what arrives keeps its order.
    std::vector<std::string> releases;
    for (const auto& k : keys)
        if (k.rfind("KREL", 0) == 0) releases.push_back(k);
    ASSERT_EQ(releases.size(), static_cast<std::size_t>(kKeys + 1));
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(releases[k], "KREL{\"keyCode\":" + std::to_string(k) + "}");
    // The button press may have been refused under load, so the number of clicks is left open. The
    // last one must be the release, which has action 1.
    const auto clicks = peer->linesOfType("MCLICK");
    ASSERT_FALSE(clicks.empty());
    EXPECT_EQ(clicks.back().payload, R"({"x":5,"y":6,"button":1,"action":1,"s":1})");
}

TEST(SessionWithDevice, ClipboardTextBothWays) {
    auto config = deviceConfig();
    config.info.clipTextMax = 100000;
    sim::SimDevice device(config);
    ASSERT_TRUE(device.start());
    Client client;
    ASSERT_EQ(client.connect(device), 0);
    ASSERT_TRUE(client.log.waitFor("AUTH_OK"));
    // Each line is 21 bytes long: 5 for "line ", 6 for the two Chinese characters and 10 for the
    // quoted word with its space and newline. The loop stops at 1905 lines, or 40005 bytes, which
    // takes several chunks and stays below the device's limit of 100000.
    std::string text;
    while (text.size() < 40000) text += "line \xE4\xB8\xAD\xE6\x96\x87 \"quoted\"\n";
    client.session.postClipText(text, "1");
    ASSERT_TRUE(client.log.waitFor("CLIPTEXT_RESULT"));
    EXPECT_EQ(jsonString(client.log.ofType("CLIPTEXT_RESULT")[0].payload, "state"), std::optional<std::string>("applied"));
    ASSERT_TRUE(device.controls().waitForClipboardTexts(1, kWait));
    EXPECT_EQ(device.controls().appliedClipboardTexts()[0], text);

    client.session.postClipText(std::string(100001, 'x'), "2");  // above the device's limit
    ASSERT_TRUE(client.log.waitFor("CLIPTEXT_RESULT", 2));
    EXPECT_EQ(jsonString(client.log.ofType("CLIPTEXT_RESULT")[1].payload, "reason"),
              std::optional<std::string>("tooLarge"));

    auto peer = device.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    // The cut falls between two characters: 952 lines make 19992 bytes, and the remaining 8 are
    // "line " and one 3-byte character. A cut inside a character would leave invalid UTF-8, which
    // the session refuses.
    const std::string incoming = text.substr(0, 20000);
    ASSERT_TRUE(sim::SessionControls::sendClipText(*peer, "77", incoming));
    ASSERT_TRUE(client.log.waitFor("CLIPTEXT_COMPLETE"));
    // The acknowledgement travels to the device on its own, so the device may not have read it yet
    // when the client logs the completed text.
    ASSERT_TRUE(peer->waitForLines("CLIPTEXT_ACK", 1, kWait));
    EXPECT_EQ(peer->linesOfType("CLIPTEXT_ACK")[0].payload, R"({"id":"77","state":"ready"})");
    EXPECT_EQ(jsonString(client.log.ofType("CLIPTEXT_COMPLETE")[0].payload, "text"), std::optional<std::string>(incoming));
}

TEST(SessionWithDevice, UnacknowledgedClipboardTextTimesOut) {
    auto config = deviceConfig();
    // The device receives the text but says nothing, so only the session's own timer can end the
    // transfer. The wait below allows 20 s for that, and the CANCEL then tells the device to
    // forget the text.
    config.controls.clipboardText = sim::ControlAnswer::Silent;
    sim::SimDevice device(config);
    ASSERT_TRUE(device.start());
    Client client;
    ASSERT_EQ(client.connect(device), 0);
    ASSERT_TRUE(client.log.waitFor("AUTH_OK"));
    client.session.postClipText("never acknowledged", "3");
    ASSERT_TRUE(client.log.waitFor("CLIPTEXT_RESULT", 1, 20s));
    EXPECT_EQ(jsonString(client.log.ofType("CLIPTEXT_RESULT")[0].payload, "reason"), std::optional<std::string>("timeout"));
    auto peer = device.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->waitForLines("CLIPTEXT_CANCEL", 1, kWait));
}

// Writes cut into tiny TLS records, an oversized line and a truncated frame: the session keeps
// its place in the stream and the next records still arrive whole.
TEST(SessionWithDevice, SplitWritesAndBadRecordsFromTheDevice) {
    auto config = deviceConfig();
    // Pieces of 7 bytes split the record headers and most lines, so the session has to collect
    // partial input across many reads.
    config.link.writePieceBytes = 7;
    sim::SimDevice device(config);
    ASSERT_TRUE(device.start());
    Client client;
    ASSERT_EQ(client.connect(device), 0);
    ASSERT_TRUE(client.log.waitFor("AUTH_OK"));
    auto peer = device.waitForPeer(kWait);
    ASSERT_TRUE(peer);

    // The line passes the length limit before its newline comes. Everything up to that newline
    // must be dropped as one line, and the check near the end makes sure the tail was not taken
    // for a message of its own.
    std::string junk(kMaxTextLineBytes + 10, 'j');
    junk += "AMFRtail-of-the-long-line\n";
    ASSERT_TRUE(peer->sendBytes(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
    const std::vector<std::uint8_t> au(3000, 0x42);
    auto truncated = encodeMediaFrame(kMagicVideoFrame, 1, au.data(), au.size());
    truncated.resize(1000);  // the length field promises more than ever comes before the next frame
    ASSERT_TRUE(peer->sendBytes(truncated));
    ASSERT_TRUE(peer->sendLine("NOTICE", "{}"));  // swallowed by the truncated frame's payload
    {
        std::lock_guard lock(client.frameLock);
        client.video.clear();
    }
    // Completes the truncated frame's 3000 payload bytes: 984 came with its header, 10 were
    // the NOTICE line.
    std::vector<std::uint8_t> fill(3000 - (1000 - kMediaFrameHeaderSize) - 10, 0);
    ASSERT_TRUE(peer->sendBytes(fill));
    // This line can be recognised only if the reader stopped exactly at the end of the frame's
    // payload. It also follows the frame in the stream, so the frame is already recorded when
    // AFTER is logged.
    ASSERT_TRUE(peer->sendLine("AFTER", "{\"ok\":1}"));
    ASSERT_TRUE(client.log.waitFor("AFTER"));
    EXPECT_TRUE(client.log.ofType("AMFRtail-of-the-long-line").empty());
    std::lock_guard lock(client.frameLock);
    ASSERT_EQ(client.video.size(), 1u);
    EXPECT_EQ(client.video[0].payload.size(), 3000u);
    EXPECT_TRUE(client.session.isAuthenticated());
}

TEST(SessionTransportSwitch, OneConnectAtATimeAndDormantPaths) {
    auto config = deviceConfig();
    config.link.handshakeFault = sim::HandshakeFault::Silent;  // keeps the first connect in flight
    sim::SimDevice device(config);
    ASSERT_TRUE(device.start());
    crossnet::SessionTransport transport;
    {
        std::lock_guard lock(transport.transportLock());
        transport.tcp().secret = kCode;
    }
    // Runs on its own thread because connect blocks until the silent handshake is given up, which
    // it reports as -3. The test waits for the device to accept this connection before it tries
    // again, so the two calls are sure to overlap.
    std::thread first([&] { EXPECT_EQ(transport.connect("127.0.0.1", device.port()), -3); });
    while (device.server().acceptedCount() == 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(transport.connect("127.0.0.1", device.port()), -1);  // at once, while the first runs
    first.join();

    // Events of a transport that is not selected never reach the owner.
    {
        std::lock_guard lock(transport.transportLock());
        transport.setModeLocked(crossnet::kModeTcp);
    }
    // The next part needs a device that completes the handshake, so the silent one makes way for a
    // second device with the plain configuration.
    device.stop();
    auto open = deviceConfig();
    sim::SimDevice second(open);
    ASSERT_TRUE(second.start());
    TransportRecorder rec;
    rec.attach(transport);
    ASSERT_EQ(transport.connect("127.0.0.1", second.port()), 0);
    auto peer = second.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(rec.waitForBytes(1));  // SERVER_INFO
    // The byte count before TCP is deselected. Any HIDDEN byte that got through to the owner would
    // raise it.
    const std::size_t before = rec.bytes().size();
    {
        std::lock_guard lock(transport.transportLock());
        transport.setModeLocked(crossnet::kModeOverlay);
    }
    ASSERT_TRUE(peer->sendLine("HIDDEN", "{}"));
    peer->closeGracefully();  // the reader sees the line, then the end, and stops
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls because the reader thread notices the device's close in its own time, with a deadline
    // so that a reader that never stops fails the test instead of hanging it.
    while (transport.tcp().isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(transport.tcp().isConnected());
    // The reader clears the flag before it reports its end: close() joins it, so that report
    // has been made (and dropped) before TCP is selected again.
    transport.tcp().close();
    {
        std::lock_guard lock(transport.transportLock());
        transport.setModeLocked(crossnet::kModeTcp);
    }
    EXPECT_EQ(rec.bytes().size(), before);
    EXPECT_EQ(rec.states(), std::vector<ConnState>{ConnState::Connected});  // the loss went unseen

    // The two other transports are asked directly, without being selected: neither can connect
    // here, and both report that with -1 at once.
    EXPECT_EQ(transport.rtc().connect("h", 1), -1);
    EXPECT_EQ(transport.rtc().kind(), 3);
    EXPECT_EQ(transport.overlay().connect("h", 1), -1);  // no tunnel provider
    EXPECT_FALSE(transport.overlay().isConnected());
    {
        std::lock_guard lock(transport.transportLock());
        transport.setModeLocked(7);  // anything but 0 and 2 selects the WebRTC transport
    }
    EXPECT_EQ(transport.kind(), 3);
    // With the WebRTC transport selected, the switch passes the call on to it and returns its -1,
    // although TCP was the one used before.
    EXPECT_EQ(transport.connect("127.0.0.1", device.port()), -1);
}

}  // namespace
}  // namespace koc::session
