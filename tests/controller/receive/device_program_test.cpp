// The simulator program as the demo runs it: a file named with --offer reaches the client's
// clipboard on connect and a paste target's read receives its bytes.
#include "receive_fixture.h"

#include <QFile>
#include <QTest>

namespace koc::test {
namespace {

// Runs the simulator as a child process and drives the controller against it over loopback. The
// port travels from the child's output into the controller, so connecting has to wait until the
// listening line is complete, and the clipboard is read only once the offer is pending. Both sides
// are given the same pairing code.
TEST_F(ReceiveTest, TheSimulatorProgramOffersItsFilesToTheClient) {
    SKIP_RECEIVE_UNDER_TSAN();
    const QString source = tmp_.filePath("from-the-device.txt");
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bytes copied on the device\n");
    }
    SpawnedProcess device;
    ASSERT_TRUE(device.start(KOC_DEVICE_SIM, {"--port", "0", "--code", "13572468", "--video", "off", "--audio", "off",
                                              "--no-udp", "--offer", source.toStdString()}));
    ASSERT_TRUE(device.waitForOutput("listening on 127.0.0.1:", std::chrono::seconds(10)));
    // The port's digits follow the text matched above and may arrive later, so the line's end is
    // awaited too.
    ASSERT_TRUE(device.waitForOutput("\n", std::chrono::seconds(5)));
    const std::string out = device.output();
    const std::size_t at = out.find("127.0.0.1:") + 10;
    const QString port = QString::fromStdString(out.substr(at, out.find('\n', at) - at));
    controller_->setFileTimeouts(timeouts_);
    controller_->setHost(QStringLiteral("127.0.0.1"));
    controller_->setPort(port);
    controller_->setPairingCode(QStringLiteral("13572468"));
    controller_->connectToServer();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingOfferCount() == 1; }, 15000));
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader));
    ASSERT_EQ(reader->exitCode(), 0);
    const QStringList paths = pathsOf(reader->output());
    ASSERT_EQ(paths.size(), 1);
    QFile got(paths[0]);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), "bytes copied on the device\n");
    controller_->disconnectFromServer();
    device.terminate();
    EXPECT_TRUE(device.waitForFinished(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace koc::test
