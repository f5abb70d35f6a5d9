// Creating the controller: the layout check, the settings it starts from, its idle state and
// the ordered teardown lines.
#include "controller_fixture.h"
#include "support/captured_stderr.h"

#include "base/settings_keys.h"

#include <QSignalSpy>

namespace {

using koc::test::ControllerTest;
using koc::test::CapturedStderr;
namespace sk = koc::settingskey;

// Creates controllers without any device and checks the token gate in front of construction, the
// values read from settings, the idle state, change signals and the lines written during
// destruction. Settings must be stored before makeController(), because the constructor is what
// reads them; each test has a store of its own, so values it does not write stay at their
// defaults.
TEST_F(ControllerTest, MismatchedLayoutTokenIsRefusedWithBothTokensLogged) {
    const std::uint64_t own = sessionViewModelLayoutToken();
    // Adds 8 to the upper 32 bits and leaves the lower ones alone, so 0x0000010000000003 would
    // become 0x0000010800000003.
    const std::uint64_t otherSize = own + (std::uint64_t{8} << 32);
    // Keeps the upper half and replaces the lower with 7. This differs from the real token only
    // while its own lower half is not 7.
    const std::uint64_t otherVersion = (own & ~std::uint64_t{0xffffffff}) | 7;
    for (std::uint64_t token : {otherSize, otherVersion}) {
        // A fresh capture for each token, so the line found below belongs to this call and not to
        // the previous one.
        CapturedStderr capture;
        EXPECT_EQ(createSessionViewModel(nullptr, token), nullptr);
        // Both tokens are printed as 16 hex digits padded with zeros, the caller's first.
        const QString expected =
            QString::asprintf("[App] SessionViewModel ABI mismatch: caller=0x%016llx implementation=0x%016llx",
                              static_cast<unsigned long long>(token), static_cast<unsigned long long>(own));
        EXPECT_TRUE(QString::fromUtf8(capture.text()).contains(expected)) << expected.toStdString();
    }
}

TEST_F(ControllerTest, StartsFromStoredConnectionAndSwitches) {
    {
        auto s = settings();
        s->setValue(sk::kConnectionLastHost, " 10.0.0.7 ");
        s->setValue(sk::kConnectionLastPort, "9000");
        s->setValue(sk::kVideoPreferHevc, true);
        s->setValue(sk::kUiDualScreenEnabled, true);
        // Writes the values out before the controller opens the store through a QSettings object
        // of its own.
        s->sync();
    }
    auto c = makeController();
    // The stored spaces survive loading; trimming is left to the form's validation.
    EXPECT_EQ(c->host(), " 10.0.0.7 ");
    EXPECT_EQ(c->port(), "9000");
    EXPECT_TRUE(c->preferHevc());
    EXPECT_TRUE(c->dualScreenEnabled());
}

TEST_F(ControllerTest, EmptyStoredHostAndPortKeepTheBuiltInDefaults) {
    {
        auto s = settings();
        // An empty value is stored here, which is not the same as a missing key: a default passed
        // to QSettings::value() would not replace it.
        s->setValue(sk::kConnectionLastHost, "");
        s->setValue(sk::kConnectionLastPort, "");
        s->sync();
    }
    auto c = makeController();
    EXPECT_EQ(c->host(), "127.0.0.1");
    EXPECT_EQ(c->port(), "8888");
    EXPECT_FALSE(c->preferHevc());
}

TEST_F(ControllerTest, IdleStateBeforeAnyConnection) {
    auto c = makeController();
    EXPECT_EQ(c->statusText(), "Ready to connect");
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->authenticated());
    EXPECT_EQ(c->serverName(), "Remote device");
    EXPECT_EQ(c->serverVersion(), "Unknown");
    EXPECT_EQ(c->clientVersion(), "1.6.1");
    EXPECT_EQ(c->minimumServerVersion(), "1.2.0");
    EXPECT_EQ(c->recommendedServerVersion(), "1.3.0");
    EXPECT_EQ(c->screenWidth(), 1920);
    EXPECT_EQ(c->screenHeight(), 1080);
    EXPECT_EQ(c->currentDisplayId(), ~0ULL);
    EXPECT_EQ(c->negotiatedCodec(), "--");
    EXPECT_EQ(c->mediaChannel(), "TCP");
    EXPECT_EQ(c->frameSource(), "image://remote/frame");
    EXPECT_TRUE(c->currentImage().isNull());
    EXPECT_TRUE(c->clipboardSync());
    EXPECT_FALSE(c->videoFrameReady());
    EXPECT_FALSE(c->screenShareRetryVisible());
    EXPECT_FALSE(c->displaySelectionAvailable());
    EXPECT_EQ(c->connectGeneration(), 1u);
}

TEST_F(ControllerTest, SettersEmitOnlyOnChange) {
    auto c = makeController();
    QSignalSpy host(c.get(), &SessionViewModel::hostChanged);
    QSignalSpy code(c.get(), &SessionViewModel::pairingCodeChanged);
    // With no stored host this is the built-in default, hence no change and no signal.
    c->setHost("127.0.0.1");
    EXPECT_EQ(host.count(), 0);
    c->setHost("device.local");
    c->setHost("device.local");
    EXPECT_EQ(host.count(), 1);
    c->setPairingCode("12345678");
    EXPECT_EQ(code.count(), 1);
}

TEST_F(ControllerTest, PreferHevcIsStoredForTheNextStart) {
    {
        auto c = makeController();
        QSignalSpy spy(c.get(), &SessionViewModel::preferHevcChanged);
        c->setPreferHevc(true);
        c->setPreferHevc(true);
        EXPECT_EQ(spy.count(), 1);
    }
    // The first controller is gone by now, so the value can only come from the store; it is read
    // directly and then through a second controller.
    EXPECT_TRUE(settings()->value(sk::kVideoPreferHevc).toBool());
    EXPECT_TRUE(makeController()->preferHevc());
}

TEST_F(ControllerTest, DestructionWritesTheSixteenExitLinesInOrder) {
    auto c = makeController();
    // Capturing starts after construction, which leaves only the output of the teardown.
    CapturedStderr capture;
    c.reset();
    const QStringList expected = {
        "begin", "audioDeviceMonitor stopped", "connectThread joined",
        "shellCopyProgressDialog stopped", "receiveCacheSweepThread joined", "disconnectThread joined",
        "receiveTargetThread joined", "dual screen stopped", "file paste state reset",
        "udp runtime shutdown", "udpChannel shutdown", "audioThread joined",
        "audio player + decoder released", "frame worker stopped", "session disconnected", "done"};
    QStringList seen;
    for (const QString& line : QString::fromUtf8(capture.text()).split('\n')) {
        const int at = line.indexOf("[Exit] ");
        // Keeps what follows the seven characters of "[Exit] " and drops any prefix before it;
        // lines without the marker are skipped.
        if (at >= 0) seen << line.mid(at + 7);
    }
    // Comparing whole lists makes an extra, missing or swapped step fail. When a teardown step is
    // added or moved, the expected list has to follow.
    EXPECT_EQ(seen, expected);
}

}  // namespace
