// Asking the device's user for a new receive folder: the device's answers, its silence, a
// pending choice, a reconnect while the request runs, and a paste beside it.
#include "receive_fixture.h"
#include "support/silent_listener.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <thread>

namespace koc::test {
namespace {

TEST_F(ReceiveTest, ReceiveTargetAnswersTable) {
    struct Row {
        const char* name;
        sim::SimFileFaults faults;
        const char* notice;
        QStringList args;
    };
    sim::SimFileFaults silent;
    silent.silence(sim::FileStep::TreePrepared);
    sim::SimFileFaults pending;
    pending.treePending = true;
    pending.pendingDelayMs = 3000;  // past the shortened wait for the choice
    sim::SimFileFaults refused;
    refused.treeCode = -2;
    const Row rows[] = {
        {"chosen", {}, "receiveTargetChanged", {"/sim/received"}},
        {"silent device", silent, "receiveTargetPeerUnsupported", {}},
        {"choice pending, then nothing", pending, "receiveTargetTimeout", {}},
        {"no folder chosen", refused, "receiveTargetCancelled", {}},
    };
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        files_->setFaults(row.faults);
        controller_->changeReceiveTarget();
        EXPECT_TRUE(controller_->receiveTargetBusy());
        // A second request while one runs does nothing.
        controller_->changeReceiveTarget();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->receiveTargetBusy(); }, 10000));
        EXPECT_EQ(controller_->filePastePhase(), 3);
        EXPECT_EQ(controller_->filePasteMessage(), row.notice);
        if (!row.args.isEmpty()) {
            EXPECT_EQ(controller_->fileHintArgs(), row.args);
        }
    }
    EXPECT_EQ(files_->countLines("CLIPFILE_TREE_PREPARE"), 4u);
}

TEST_F(ReceiveTest, ReceiveTargetNeedsTheFileToken) {
    connect(false);
    controller_->changeReceiveTarget();
    EXPECT_FALSE(controller_->receiveTargetBusy());
    EXPECT_EQ(controller_->filePasteMessage(), "receiveTargetNotConnected");
}

TEST_F(ReceiveTest, ADisconnectEndsAReceiveTargetRequestSilently) {
    sim::SimFileFaults silent;
    silent.silence(sim::FileStep::TreePrepared);
    timeouts_.treePrepareMs = 3000;
    connect();
    files_->setFaults(silent);
    controller_->changeReceiveTarget();
    ASSERT_TRUE(controller_->receiveTargetBusy());
    ASSERT_TRUE(files_->waitForLine("CLIPFILE_TREE_PREPARE", 1, std::chrono::seconds(5)));
    controller_->disconnectFromServer();  // the reset of the connection ends the request
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->receiveTargetBusy(); }, 10000));
    QTest::qWait(3500);  // the cancelled worker's result comes and shows nothing
    EXPECT_FALSE(controller_->receiveTargetBusy());
    EXPECT_NE(controller_->filePasteMessage(), "receiveTargetPeerUnsupported");
}

// A paste may start while a request waits for the device's user; the request keeps its own
// connection, and the disconnect closes it too rather than leaving it open until its wait ends.
TEST_F(ReceiveTest, ADisconnectClosesARequestsConnectionThatAPasteRanBeside) {
    timeouts_.treePrepareMs = 60'000;  // far past the test: only a cancel ends the request's wait
    connect();
    sim::SimFileFaults silent;
    silent.silence(sim::FileStep::TreePrepared);
    files_->setFaults(silent);
    controller_->changeReceiveTarget();
    ASSERT_TRUE(controller_->receiveTargetBusy());
    ASSERT_TRUE(files_->waitForLine("CLIPFILE_TREE_PREPARE", 1, std::chrono::seconds(5)));
    const auto requestConnection = files_->filePeer(0, std::chrono::seconds(1));
    ASSERT_TRUE(requestConnection);

    const QString local = tmp_.filePath("beside.bin");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("sent beside the request");
    }
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(local)});
    QGuiApplication::clipboard()->setMimeData(data);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, 10000));
    controller_->sendKeyEvent(Qt::Key_V, true, QStringLiteral("v"), Qt::ControlModifier);
    controller_->sendKeyEvent(Qt::Key_V, false, QStringLiteral("v"), Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, 10000));
    ASSERT_EQ(controller_->filePasteMessage(), "filePasteManualHint");
    ASSERT_EQ(files_->files().size(), 1u);

    controller_->disconnectFromServer();
    EXPECT_TRUE(requestConnection->waitClosed(std::chrono::seconds(5)));
    EXPECT_FALSE(controller_->receiveTargetBusy());
}

// A request still in its connect when the connection drops; the next connection's request
// starts once that worker has ended, while its result still waits to be run. That older result
// must leave the newer request busy.
TEST_F(ReceiveTest, AnOlderRequestsResultLeavesANewerRequestBusy) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    timeouts_.treePrepareMs = 3000;
    connect(false);
    ASSERT_TRUE(peer_->sendLine("FILETOKEN", R"({"token":"t","port":)" + std::to_string(silent.port()) + "}"));
    QTest::qWait(150);
    controller_->changeReceiveTarget();
    ASSERT_TRUE(controller_->receiveTargetBusy());
    sim::SimFileFaults silentDevice;
    silentDevice.silence(sim::FileStep::TreePrepared);
    files_->setFaults(silentDevice);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_FALSE(controller_->receiveTargetBusy());  // the reset ended the first request
    // No event runs in this loop: the first worker's result, posted as it ends, stays queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!controller_->receiveTargetBusy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        controller_->changeReceiveTarget();
    }
    ASSERT_TRUE(controller_->receiveTargetBusy());
    QTest::qWait(500);
    EXPECT_TRUE(controller_->receiveTargetBusy());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->receiveTargetBusy(); }, 10000));
    EXPECT_EQ(controller_->filePasteMessage(), "receiveTargetPeerUnsupported");
}

}  // namespace
}  // namespace koc::test
