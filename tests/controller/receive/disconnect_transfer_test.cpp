// The user disconnects while files travel, either way, at a pace the device sets: the
// transfer ends with the disconnect, its file connection closes, nothing partial is published
// on either side and no worker thread outlives the disconnect.
#include "receive_fixture.h"
#include "support/dir_listing.h"
#include "support/silent_listener.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>

namespace koc::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 15000;
// Seconds of transfer at the device's pace: far more than the test takes.
constexpr std::size_t kFileBytes = 12'000'000;
constexpr std::uint64_t kDevicePace = 2'000'000;  // bytes per second
constexpr std::uint64_t kUnderWay = 400'000;

// The threads of this process that belong to a paste, a receive or a request for a receive
// folder: the workers name their own, and the threads they start (their connection's receive
// thread, say) inherit the name.
std::vector<std::string> fileWorkerThreads() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "file paste" || name == "file receive" || name == "receive target") names.push_back(name);
    }
    return names;
}

class DisconnectTransferTest : public ReceiveTest {
protected:
    // The device's end of the transfer's file connection, the first to its file port.
    std::shared_ptr<sim::SimPeer> fileConnection() { return files_->filePeer(0, 1s); }

    // Disconnects as the session view's button does; true once the disconnect has finished.
    bool disconnect() {
        controller_->disconnectFromServerAsync();
        return QTest::qWaitFor([this] { return !controller_->disconnecting(); }, kWaitMs);
    }

    void expectNoActiveRow() {
        QTest::qWait(150);  // the coalesced task list
        for (const QVariant& v : controller_->fileTransferTasks()) {
            const QVariantMap row = v.toMap();
            EXPECT_FALSE(row.value("active").toBool()) << row.value("name").toString().toStdString();
        }
    }
};

TEST_F(DisconnectTransferTest, APasteThatIsSendingEndsWithTheDisconnect) {
    connect();
    sim::SimFileFaults slow;
    slow.readBytesPerSecond = kDevicePace;
    files_->setFaults(slow);
    const QString local = tmp_.filePath("large.bin");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(static_cast<qint64>(kFileBytes)));
    }
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(local)});
    QGuiApplication::clipboard()->setMimeData(data);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    controller_->sendKeyEvent(Qt::Key_V, true, QStringLiteral("v"), Qt::ControlModifier);
    controller_->sendKeyEvent(Qt::Key_V, false, QStringLiteral("v"), Qt::ControlModifier);
    ASSERT_EQ(controller_->filePastePhase(), 1);
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->bytesReceived() >= kUnderWay; }, kWaitMs));
    const auto connection = fileConnection();
    ASSERT_TRUE(connection);
    ASSERT_FALSE(fileWorkerThreads().empty());

    ASSERT_TRUE(disconnect());
    EXPECT_EQ(fileWorkerThreads(), std::vector<std::string>{}) << "joined by the disconnect";
    EXPECT_EQ(controller_->statusText().toStdString(), "Disconnected");
    EXPECT_EQ(controller_->filePastePhase(), 0);
    ASSERT_TRUE(connection->waitClosed(10s));
    // The device never got the whole file, nor its end or a commit.
    EXPECT_LT(files_->bytesReceived(), kFileBytes);
    EXPECT_TRUE(files_->files().empty());
    EXPECT_EQ(files_->countLines("CLIPFILE_END"), 0u);
    EXPECT_EQ(files_->countLines("CLIPFILE_COMMIT"), 0u);
    expectNoActiveRow();
    EXPECT_TRUE(QFile::exists(local));
}

TEST_F(DisconnectTransferTest, AReceiveThatIsTakingFilesInEndsWithTheDisconnectAndPublishesNothing) {
    SKIP_RECEIVE_UNDER_TSAN();
    timeouts_.receiveIdleMs = 60'000;
    connect();
    sim::SimPushFaults slow;
    slow.bytesPerSecond = kDevicePace;
    auto reader = offerFile(kFileBytes, slow);
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->bytesPushed() >= kUnderWay; }, kWaitMs));
    const auto connection = fileConnection();
    ASSERT_TRUE(connection);
    ASSERT_EQ(controller_->receivePhase(), 1);
    ASSERT_EQ(cacheFolders().size(), 1);
    ASSERT_FALSE(fileWorkerThreads().empty());

    ASSERT_TRUE(disconnect());
    EXPECT_EQ(fileWorkerThreads(), std::vector<std::string>{}) << "joined by the disconnect";
    EXPECT_EQ(controller_->statusText().toStdString(), "Disconnected");
    EXPECT_EQ(controller_->receivePhase(), 0);
    ASSERT_TRUE(connection->waitClosed(10s));
    EXPECT_LT(files_->bytesPushed(), kFileBytes);
    // The paste target is refused rather than handed a part of the file, and the part that
    // came is gone with its cache folder.
    ASSERT_TRUE(finished(*reader, 5000));
    EXPECT_NE(reader->exitCode(), 0);
    EXPECT_TRUE(reader->output().empty());
    EXPECT_FALSE(ours());
    EXPECT_TRUE(QTest::qWaitFor([this] { return cacheFolders().isEmpty(); }, 5000));
    EXPECT_EQ(relativeListing(tmp_.path()), QStringList{});
    expectNoActiveRow();
}

// A request for a new receive folder whose connection waits in its handshake, beyond the
// reach of a cancel: the disconnect waits for its worker as for the others.
TEST_F(DisconnectTransferTest, ARequestForAReceiveFolderEndsWithTheDisconnect) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    connect(false);
    ASSERT_TRUE(peer_->sendLine("FILETOKEN", R"({"token":"t","port":)" + std::to_string(silent.port()) + "}"));
    QTest::qWait(150);
    controller_->changeReceiveTarget();
    ASSERT_TRUE(controller_->receiveTargetBusy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.connectionWaiting(); }, kWaitMs));
    ASSERT_EQ(fileWorkerThreads(), std::vector<std::string>{"receive target"});

    ASSERT_TRUE(disconnect());
    EXPECT_EQ(fileWorkerThreads(), std::vector<std::string>{}) << "joined by the disconnect";
    EXPECT_FALSE(controller_->receiveTargetBusy());
    EXPECT_EQ(controller_->statusText().toStdString(), "Disconnected");
}

}  // namespace
}  // namespace koc::test
