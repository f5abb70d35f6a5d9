// The real client in test mode with its dual screen switched on, on two offscreen screens,
// against a device whose second display streams: the main window stays full screen on the
// primary screen and the second window shows display 2 full screen on the other.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include "device-sim/dual/sim_dual_display.h"
#include "device-sim/sim_device.h"
#include "device-sim/udp/service/sim_udp_service.h"
#include "device-sim/video/sim_video_service.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

constexpr char kCode[] = "57302468";

TEST(ClientInTestMode, DualScreenShowsTheSecondDisplayFullScreenOnTheOtherScreen) {
    koc::test::ScopedTempHome home;
    const QStringList environment = {"QT_QPA_PLATFORM=offscreen:configfile=" KOC_TWO_SCREENS_FILE,
                                     "QT_QUICK_BACKEND=software", "KO_LOG_VERBOSE=1"};
    const QString client = QStringLiteral(KOC_CLIENT_PATH);
    // A first run sets up the settings store; the setting is then switched on as the user does.
    ASSERT_EQ(koc::test::runProgram(client, {"--autotest", "127.0.0.1", "1", kCode, "--autotest-exit-ms", "300"},
                                    environment)
                  .exitCode,
              0);
    QSettings(home.configHome() + "/KoWinClient/config.ini", QSettings::IniFormat)
        .setValue("ui/dualScreenEnabled", true);

    koc::sim::SimUdpService udp(kCode);
    koc::sim::SimDualDisplay::Config second;
    second.pairingCode = kCode;
    auto display2 = std::make_shared<koc::sim::SimDualDisplay>(second);
    ASSERT_TRUE(display2->start());
    koc::sim::SimDeviceConfig config;
    config.link.pairingCode = kCode;
    config.info.displays = {{1, "Main"}, {2, "Second", 2560, 1440, 1920, 0}};
    config.dualScreen.media = display2;
    koc::sim::SimDevice device(config);
    koc::sim::SimVideoService video({});
    video.attach(device.server());
    udp.attach(device.server(), video);
    display2->attach(device.server(), &udp);
    ASSERT_TRUE(device.start());
    ASSERT_EQ(udp.endpoint().port(), device.port());

    const auto run = koc::test::runProgram(
        client, {"--autotest", "127.0.0.1", QString::number(device.port()), kCode, "--autotest-exit-ms", "6000"},
        environment);
    QFile file(home.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
    ASSERT_TRUE(file.open(QFile::ReadOnly));
    const QByteArray log = file.readAll();
    ASSERT_TRUE(run.finished) << run.output.constData();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(log.contains("] [DualScreen] stream=1 active 2560x1440 udpPort=")) << log.constData();
    EXPECT_TRUE(log.contains("] [DualScreen] mapped windows checked: primary=LEFT native=LEFT (primary) "
                             "targetNative=LEFT (primary) geom=0,0,1920,1080 secondary=RIGHT native=RIGHT "
                             "targetNative=RIGHT geom=1920,0,1920,1080"));
    EXPECT_TRUE(log.contains("] [DualScreen] second window has picture now\n"));
    EXPECT_GT(display2->framesSent(), 0u);
    // The exit timer ends the run with the second display up: the controller's destruction
    // stops its stream (and, the program going away, tells the device nothing).
    EXPECT_TRUE(log.contains("] [DualScreen] stream=1 stopped\n"));
    // (The log also holds the first run's lines.)
    EXPECT_LT(log.lastIndexOf("] [DualScreen] stream=1 stopped\n"), log.lastIndexOf("] [Exit] dual screen stopped\n"));
}

}  // namespace
