// The connection lifecycle against the simulated device over loopback TLS: the status the
// user sees for each way a connection ends, authentication, the stored last address, and
// disconnecting.
#include "controller_fixture.h"
#include "support/captured_stderr.h"
#include "support/spawned_process.h"
#include "support/tcp_relay.h"
#include "streaming_device.h"

#include "session/remote_session.h"

#include "base/settings_keys.h"
#include "media/remote_frame_provider.h"

#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>

#include <csignal>
#include <functional>

namespace {

using koc::test::ControllerTest;
using koc::test::StreamingDevice;
using koc::test::StreamingDeviceOptions;
using namespace std::chrono_literals;

// Takes the controller through whole connections to a simulated device and checks what the user is
// shown: status text, flags, notices and some log lines. A test sets the device's behaviour
// through options or line hooks, makes a controller, fills in the form with connectTo and waits
// for a status. Results arrive through the Qt event loop, which the waits keep running, so state
// read straight after a call shows what that call did by itself. Where a text must not appear even
// briefly, the test records the status changes in a list. The limit below is an upper bound; a
// wait ends as soon as its condition holds.
constexpr int kWaitMs = 20000;

// Helpers that return a value use EXPECT, because the ASSERT macros of GoogleTest need a function
// returning void. A failed check in them is recorded and the helper still runs to its end.
class LifecycleTest : public ControllerTest {
protected:
    // Fills in the form as the user would and starts an attempt. It returns while the attempt is
    // still running, so the outcome has to be awaited. The form fields are set first because
    // connectToServer takes no arguments.
    void connectTo(SessionViewModel& c, std::uint16_t port, const QString& code = StreamingDevice::kPairingCode,
                   const QString& host = "127.0.0.1") {
        c.setHost(host);
        c.setPort(QString::number(port));
        c.setPairingCode(code);
        c.connectToServer();
    }

    // Returns at once if the text is already shown. A text that is set and replaced between two
    // checks can be missed, so wait here for texts that stay, and record statusTextChanged for
    // passing ones.
    static bool waitForStatus(SessionViewModel& c, const QString& text) {
        return QTest::qWaitFor([&] { return c.statusText() == text; }, kWaitMs);
    }

    // After an authenticated session was lost: the controller is down, and the log says once
    // that the connection was lost, and why. Returns the log's text.
    static QString expectLostOnce(SessionViewModel& c, koc::test::CapturedStderr& log) {
        EXPECT_FALSE(c.authenticated());
        EXPECT_FALSE(c.connected());
        const QString text = QString::fromUtf8(log.text());
        // Exactly one: a missing line and a repeated line both fail the test.
        EXPECT_EQ(text.count(QStringLiteral("[Session] connection to the device lost: the device closed it or "
                                            "the link failed (authenticated=1)\n")),
                  1)
            << text.toStdString();
        return text;
    }

    // A loopback port on which nothing listens.
    static std::uint16_t closedPort() {
        // Port 0 lets the system choose a free port, and closing the server gives it up again, so
        // a connection there is refused. Take the port just before use, as the system may later
        // give it to another program.
        QTcpServer server;
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        const std::uint16_t port = server.serverPort();
        server.close();
        return port;
    }
};

TEST_F(LifecycleTest, ConnectsAuthenticatesShowsThePictureAndDisconnects) {
    StreamingDevice device;
    RemoteFrameProvider provider;
    auto c = makeController(&provider);
    QSignalSpy busy(c.get(), &SessionViewModel::busyChanged);
    // Blanks around the code and the host, as pasted text may have them, must not spoil the
    // attempt.
    connectTo(*c, device.port(), QString(" ") + StreamingDevice::kPairingCode + " ", " 127.0.0.1 ");
    // No events have run since connectToServer, so the busy flag and the status with the trimmed
    // host must be set before it returns.
    EXPECT_TRUE(c->busy());
    EXPECT_EQ(c->statusText(), QString("Connecting to 127.0.0.1:%1...").arg(device.port()));
    ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated")) << c->statusText().toStdString();
    EXPECT_TRUE(c->authenticated());
    EXPECT_TRUE(c->connected());
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->connectionFailed());
    EXPECT_EQ(c->serverName(), "KoSimDevice");
    EXPECT_EQ(c->serverVersion(), "1.3.0");
    EXPECT_EQ(c->negotiatedCodec(), "H.264");
    // Stored as typed, spaces included; connected to the trimmed host.
    EXPECT_EQ(settings()->value(koc::settingskey::kConnectionLastHost).toString(), " 127.0.0.1 ");
    EXPECT_EQ(settings()->value(koc::settingskey::kConnectionLastPort).toString(), QString::number(device.port()));

    // The live stream is decoded into pictures the user interface can show; a device before
    // 1.6 reports no screen-sharing state, so its first picture counts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->videoFrameReady(); }, kWaitMs));
    EXPECT_EQ(c->currentImage().size(), QSize(320, 240));
    EXPECT_EQ(c->frameWidth(), 320);
    EXPECT_EQ(c->frameHeight(), 240);
    EXPECT_TRUE(c->frameInfoReady());

    // The call returns with the disconnect under way. The event loop has to run before it can
    // finish, which is why the state in between can be checked here.
    c->disconnectFromServerAsync();
    EXPECT_TRUE(c->disconnecting());
    EXPECT_EQ(c->statusText(), "Disconnecting...");
    ASSERT_TRUE(waitForStatus(*c, "Disconnected"));
    EXPECT_FALSE(c->disconnecting());
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->authenticated());
    EXPECT_FALSE(c->busy());
    // The codec belongs to the session and goes back to its placeholder when the session ends.
    EXPECT_EQ(c->negotiatedCodec(), "--");
}

// The configure function changes a default set of options before the device is built from them, so
// each row states just its difference from a device that behaves normally.
struct FailureRow {
    const char* name;
    std::function<void(StreamingDeviceOptions&)> configure;
    const char* status;
};

// A failure is followed by a disconnect of its own, and the user must still be able to read the
// reason afterwards. Each row therefore waits for the sentence, then for the end of the
// disconnect, and checks that the sentence is still there.
TEST_F(LifecycleTest, EachWayAConnectionFailsShowsItsSentence) {
    const FailureRow rows[] = {
        {"silent after TLS", [](StreamingDeviceOptions& o) { o.device.silentServerInfo = true; },
         "Device did not respond"},
        {"pairing code refused", [](StreamingDeviceOptions& o) { o.device.authReply = koc::sim::AuthReply::Fail; },
         "Pairing code rejected"},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        StreamingDeviceOptions options;
        row.configure(options);
        StreamingDevice device(options);
        auto c = makeController();
        // Keeps every status in the order it was signalled, so that a text shown for a moment is
        // found too.
        QStringList seen;
        QObject::connect(c.get(), &SessionViewModel::statusTextChanged, [&] { seen << c->statusText(); });
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, row.status)) << c->statusText().toStdString();
        EXPECT_TRUE(c->connectionFailed());
        // The failure text stays through the disconnect that follows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->disconnecting() && !c->connected(); }, kWaitMs));
        // Gives a status change that is still queued the time to arrive; without the pause, the
        // checks below could pass too early.
        QTest::qWait(100);
        EXPECT_EQ(c->statusText(), row.status);
        EXPECT_EQ(seen.last(), row.status);
        EXPECT_FALSE(seen.contains("Disconnecting...")) << seen.join(" | ").toStdString();
        EXPECT_FALSE(seen.contains("Disconnected"));
        EXPECT_FALSE(c->authenticated());
        EXPECT_FALSE(c->busy());
    }
}

TEST_F(LifecycleTest, ClosedPortAndUnknownNameAreReportedAsSuch) {
    // Both failures use the same controller: a failed attempt must leave it ready for the next
    // one.
    auto c = makeController();
    connectTo(*c, closedPort());
    ASSERT_TRUE(waitForStatus(*c, "Unable to reach server")) << c->statusText().toStdString();
    EXPECT_TRUE(c->connectionFailed());
    EXPECT_FALSE(c->busy());

    // The .invalid domain is reserved and has no addresses, so the lookup fails on any normal
    // network and the port plays no part.
    connectTo(*c, 8888, StreamingDevice::kPairingCode, "no-such-device.invalid");
    ASSERT_TRUE(waitForStatus(*c, "Server address could not be resolved")) << c->statusText().toStdString();
}

// A wrong code already ends the secure handshake. "Pairing code rejected" is a different case:
// there the handshake succeeds and the device refuses the AUTH that follows.
TEST_F(LifecycleTest, WrongPairingCodeFailsTheSecureHandshake) {
    StreamingDevice device;
    auto c = makeController();
    connectTo(*c, device.port(), "86427531");
    // Waits for the end of the attempt, not for a text, because either of two texts may come: the
    // client may see the handshake fail, or first see the device close the connection.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->busy(); }, kWaitMs));
    EXPECT_TRUE(c->statusText() == "Secure handshake failed" ||
                c->statusText() == "Device closed connection during secure handshake")
        << c->statusText().toStdString();
    EXPECT_TRUE(c->connectionFailed());
}

TEST_F(LifecycleTest, VersionRefusalShowsTheRejectedNotice) {
    StreamingDeviceOptions options;
    // The device's own answer to AUTH is turned off so that the hook below gives the reply.
    options.device.authReply = koc::sim::AuthReply::Silent;
    StreamingDevice device(options);
    device.device().server().addLineHook([](koc::sim::SimPeer& peer, const koc::session::ProtocolMessage& line) {
        // The versionReason in the body is what makes this a version refusal and not a wrong code;
        // the notice must pass it on unchanged.
        if (line.type == "AUTH") peer.sendLine("AUTH_FAIL", "{\"code\":426,\"versionReason\":\"clientTooOld\"}");
    });
    auto c = makeController();
    connectTo(*c, device.port());
    ASSERT_TRUE(waitForStatus(*c, "Version requirements not met")) << c->statusText().toStdString();
    EXPECT_TRUE(c->versionNoticeVisible());
    EXPECT_EQ(c->versionNoticeKind(), "rejected");
    EXPECT_EQ(c->versionNoticeReason(), "clientTooOld");
}

TEST_F(LifecycleTest, DeviceClosingBeforeOrAfterAuthentication) {
    {
        StreamingDeviceOptions options;
        options.device.authReply = koc::sim::AuthReply::Silent;
        StreamingDevice device(options);
        // Closes the link when AUTH arrives: the handshake is done and the client is waiting for
        // the verdict, so the text must speak of authentication and not of the handshake.
        device.device().server().addLineHook([](koc::sim::SimPeer& peer, const koc::session::ProtocolMessage& line) {
            if (line.type == "AUTH") peer.stop();
        });
        auto c = makeController();
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, "Device closed connection before authentication"))
            << c->statusText().toStdString();
        EXPECT_FALSE(c->connected());
    }
    {
        StreamingDevice device;
        auto c = makeController();
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated"));
        // Capturing starts after authentication, so the log checked below holds the loss and not
        // the connecting.
        koc::test::CapturedStderr log;
        device.peer()->stop();
        ASSERT_TRUE(waitForStatus(*c, "Connection interrupted")) << c->statusText().toStdString();
        expectLostOnce(*c, log);
    }
}

// A device that stops answering while its connection stays open (a link that stops
// forwarding both ways, a device process that is stopped) is reported lost once nothing has
// come from it for the silence limit, with the text and the log line of any lost connection.
TEST_F(LifecycleTest, ADeviceThatStopsAnsweringIsReportedLostAfterTheSilenceLimit) {
    StreamingDevice device;
    // The relay stands between controller and device, so forwarding can stop while both
    // connections stay open.
    koc::test::TcpRelay relay(device.port());
    ASSERT_NE(relay.port(), 0);
    // The second case needs a device in a process of its own: SIGSTOP halts a whole process and
    // would halt this test along with a device running inside it.
    koc::test::SpawnedProcess program;
    ASSERT_TRUE(program.start(KOC_DEVICE_SIM, {"--port", "0", "--code", StreamingDevice::kPairingCode, "--video",
                                               "h264", "--size", "320x240", "--fps", "15", "--audio", "off",
                                               "--no-udp"}));
    ASSERT_TRUE(program.waitForOutput("listening on 127.0.0.1:", 10s));
    ASSERT_TRUE(program.waitForOutput("\n", 5s));
    const std::string out = program.output();
    const std::size_t at = out.find("127.0.0.1:") + 10;
    const auto programPort = static_cast<std::uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));

    using Session = koc::session::RemoteSession;
    // Both ways leave the client without a close or an error to react to. The system keeps a
    // stopped process's sockets open, so silence is the one sign of the loss.
    const struct {
        const char* name;
        std::uint16_t port;
        std::function<void()> stopAnswering;
    } rows[] = {
        {"a link that stops forwarding", relay.port(), [&] { relay.freeze(); }},
        {"a stopped device", programPort, [&] { ::kill(program.pid(), SIGSTOP); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RemoteFrameProvider provider;
        auto c = makeController(&provider);
        connectTo(*c, row.port);
        ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated")) << c->statusText().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->videoFrameReady(); }, kWaitMs));  // the picture flows
        koc::test::CapturedStderr log;
        // Taken before the device is stopped, so the measured time cannot come out shorter than
        // the real silence after the stop.
        const auto stoppedAt = std::chrono::steady_clock::now();
        row.stopAnswering();
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Session::kSilenceLimit);
        // Waits one ping period longer than the upper bound checked below, so that a slightly late
        // report fails on its measured time and not as a missing status.
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->statusText() == "Connection interrupted"; },
                                    static_cast<int>((limit + 2 * Session::kPingInterval).count())))
            << c->statusText().toStdString();
        // The last bytes came at most a ping period before the stop (the picture streams).
        const auto after = std::chrono::steady_clock::now() - stoppedAt;
        EXPECT_GE(after, limit - Session::kPingInterval);
        EXPECT_LE(after, limit + Session::kPingInterval);
        const QString text = expectLostOnce(*c, log);
        EXPECT_EQ(text.count(QStringLiteral("[Session] nothing received from the device for ")), 1);
    }
    ::kill(program.pid(), SIGCONT);
    // The second row left the process stopped, and a stopped process does not act on most signals
    // until it is continued; hence SIGCONT before this.
    program.kill();
    EXPECT_TRUE(program.waitForFinished(5s));
}

// The first attempt is left hanging on a silent device while the second reaches a working one.
// Whatever the first still delivers must be dropped, or its time-out would overwrite the status of
// the live session.
TEST_F(LifecycleTest, ANewAttemptSupersedesOneStillWaitingForTheDevice) {
    StreamingDeviceOptions silentOptions;
    silentOptions.device.silentServerInfo = true;
    StreamingDevice silent(silentOptions);
    StreamingDevice good;
    auto c = makeController();
    QStringList seen;
    QObject::connect(c.get(), &SessionViewModel::statusTextChanged, [&] { seen << c->statusText(); });

    connectTo(*c, silent.port());
    ASSERT_TRUE(silent.peer());  // the link is up; the device now says nothing
    const std::uint64_t firstGeneration = c->connectGeneration();
    connectTo(*c, good.port());
    // Each new attempt raises the generation by one, which lets a late result be told from a
    // current one.
    EXPECT_EQ(c->connectGeneration(), firstGeneration + 1);
    ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated")) << c->statusText().toStdString();
    // The superseded attempt's time-out never reaches the user.
    QTest::qWait(6000);
    // This says something only if the pause above outlasts the client's own wait for a silent
    // device; keep it longer if that time-out grows.
    EXPECT_EQ(c->statusText(), "Connected and authenticated");
    EXPECT_FALSE(seen.contains("Device did not respond"));
    EXPECT_TRUE(c->authenticated());
}

TEST_F(LifecycleTest, DisconnectWhileTheDeviceIsSilentCancelsTheAttempt) {
    StreamingDeviceOptions options;
    options.device.silentServerInfo = true;
    StreamingDevice device(options);
    auto c = makeController();
    QStringList seen;
    QObject::connect(c.get(), &SessionViewModel::statusTextChanged, [&] { seen << c->statusText(); });
    connectTo(*c, device.port());
    ASSERT_TRUE(device.peer());
    c->disconnectFromServerAsync();
    ASSERT_TRUE(waitForStatus(*c, "Disconnected"));
    QTest::qWait(200);
    EXPECT_FALSE(seen.contains("Device did not respond"));
    // The waiting text may come before the disconnect but not after it. With the waiting text at
    // index 1 and "Disconnecting..." at 2, 1 > 2 is false and the check passes. If the waiting
    // text is absent, the first half already settles it.
    EXPECT_FALSE(seen.contains("Connected - waiting for authentication") &&
                 seen.indexOf("Connected - waiting for authentication") > seen.indexOf("Disconnecting..."));
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->busy());
}

TEST_F(LifecycleTest, FormRefusalsAreSignalledEvenWhenRepeated) {
    auto c = makeController();
    QSignalSpy status(c.get(), &SessionViewModel::statusTextChanged);
    QSignalSpy busy(c.get(), &SessionViewModel::busyChanged);
    // One above 65535, the highest port number.
    c->setPort("65536");
    c->setPairingCode("12345678");
    c->connectToServer();
    c->connectToServer();
    EXPECT_EQ(c->statusText(), "Enter a valid port");
    // The text is the same both times, yet each refusal is signalled, so the user interface can
    // respond to every press of the button.
    EXPECT_EQ(status.count(), 2);
    // The form is refused before an attempt begins, so the busy flag does not even flicker, and
    // the two calls do not each count as a new generation.
    EXPECT_EQ(busy.count(), 0);
    EXPECT_EQ(c->connectGeneration(), 1u);
}

TEST_F(LifecycleTest, DestroyingWhileStreamingJoinsEverything) {
    StreamingDevice device;
    auto c = makeController();
    connectTo(*c, device.port());
    ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated"));
    const auto stream = device.stream();
    ASSERT_TRUE(stream);
    // Destruction must meet a stream in full flow, so some frames have to be on their way first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream->framesSent() > 10; }, kWaitMs));
    // Started just before the destructor runs, so the lines counted below come from the teardown.
    koc::test::CapturedStderr capture;
    c.reset();
    const QString log = QString::fromUtf8(capture.text());
    // The teardown logs one line for each stage. A stage added or removed changes this number, and
    // the order checks below need a look at the same time.
    EXPECT_EQ(log.count("[Exit] "), 16);
    EXPECT_LT(log.indexOf("[Exit] begin"), log.indexOf("[Exit] frame worker stopped"));
    EXPECT_LT(log.indexOf("[Exit] session disconnected"), log.indexOf("[Exit] done"));
    // The device sees the connection end.
    EXPECT_TRUE(device.peer()->waitClosed(10s));
}

}  // namespace

namespace {

// The device ends a running session in its own words.
TEST_F(LifecycleTest, DeviceEndingTheSessionIsShownAndDisconnects) {
    // SERVER_BUSY takes its sentence from the reason in the body: "rdp-session" has a text of its
    // own, while "console" gives the general one.
    const struct {
        const char* type;
        const char* body;
        const char* status;
    } rows[] = {
        {"SESSION_ENDED", "{}", "Session ended by remote device"},
        {"SERVER_BUSY", "{\"reason\":\"rdp-session\"}", "Device busy with RDP session"},
        {"SERVER_BUSY", "{\"reason\":\"console\"}", "Device busy with another session"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        StreamingDevice device;
        auto c = makeController();
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated"));
        device.peer()->sendLine(row.type, row.body);
        ASSERT_TRUE(waitForStatus(*c, row.status)) << c->statusText().toStdString();
        // As with failed attempts, the reason must outlast the disconnect that it sets off.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->disconnecting() && !c->connected(); }, kWaitMs));
        EXPECT_EQ(c->statusText(), row.status);
        EXPECT_FALSE(c->authenticated());
        EXPECT_TRUE(device.peer()->waitClosed(10s));
    }
}

// The device ends the session just as the user disconnects: its reason stays on screen.
TEST_F(LifecycleTest, TheDevicesSessionEndKeepsItsTextThroughADisconnectThatBeganMeanwhile) {
    StreamingDevice device;
    auto c = makeController();
    connectTo(*c, device.port());
    ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated"));
    QStringList seen;
    QObject::connect(c.get(), &SessionViewModel::statusTextChanged, [&] { seen << c->statusText(); });
    // Kept in a local so that the same connection can still be asked about its end after the
    // disconnect.
    const auto peer = device.peer();
    peer->sendLine("SESSION_ENDED", "{}");
    // A refused clipboard text is answered by the client's receive thread: once the answer is
    // here, SESSION_ENDED waits for the GUI thread, which has not run since.
    peer->sendLine("CLIPTEXT_BEGIN", R"({"id":"fence","size":-1})");
    ASSERT_TRUE(peer->waitForLines("CLIPTEXT_ACK", 1, 10s));
    c->disconnectFromServerAsync();
    // The user's disconnect has begun although the device's message is already queued, which is
    // the overlap this test is about.
    ASSERT_TRUE(c->disconnecting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->disconnecting(); }, kWaitMs));
    EXPECT_EQ(c->statusText().toStdString(), "Session ended by remote device");
    // Exactly two changes: the queued message replaces "Disconnecting...", and the end of the
    // disconnect adds no "Disconnected" on top of it.
    EXPECT_EQ(seen.join(" | ").toStdString(), "Disconnecting... | Session ended by remote device");
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->authenticated());
    EXPECT_TRUE(peer->waitClosed(10s));
}

// The two verdicts differ in what follows: an unversioned device gets a notice beside a working
// session, while a device asking for a newer client gets no session at all.
TEST_F(LifecycleTest, VersionVerdictsOfTheGate) {
    {
        // A device that does not negotiate versions: authenticated, with the legacy notice.
        StreamingDeviceOptions options;
        options.device.info.versioned = false;
        StreamingDevice device(options);
        auto c = makeController();
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, "Connected and authenticated")) << c->statusText().toStdString();
        EXPECT_TRUE(c->versionNoticeVisible());
        EXPECT_EQ(c->versionNoticeKind(), "legacy");
        EXPECT_EQ(c->versionNoticeReason(), "unknownServerVersion");
        EXPECT_EQ(c->serverVersion(), "Unknown");
    }
    {
        // A device that requires a newer client: refused before AUTH, with the rejected notice.
        StreamingDeviceOptions options;
        options.device.info.minClientVersion = "2.0.0";
        options.device.info.recommendedClientVersion = "2.0.0";
        StreamingDevice device(options);
        auto c = makeController();
        connectTo(*c, device.port());
        ASSERT_TRUE(waitForStatus(*c, "Version requirements not met")) << c->statusText().toStdString();
        EXPECT_EQ(c->versionNoticeKind(), "rejected");
        EXPECT_EQ(c->versionNoticeReason(), "clientTooOld");
        EXPECT_FALSE(c->authenticated());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->disconnecting() && !c->connected(); }, kWaitMs));
        // The client judges by the server information alone and stops there, so the device must
        // not have received any AUTH line.
        EXPECT_TRUE(device.peer()->linesOfType("AUTH").empty());
    }
}

}  // namespace
