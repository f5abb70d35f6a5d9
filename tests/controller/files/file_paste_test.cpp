// Copy local files or a folder, press Ctrl+V in the session, and the simulated device has
// every byte: the clipboard is the X server's own (set by this process or by xclip), the
// device's file listener checks each file's SHA-256, and the paste ends as the user sees it.
#include "controller/controller_fixture.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <ostream>
#include <random>

#include "device-sim/sim_device.h"
#include "device-sim/sim_file_service.h"
#include "files/flat_json.h"
#include "support/silent_listener.h"

namespace {

using namespace std::chrono_literals;
using koc::sim::FileStep;

constexpr int kWaitMs = 15000;
constexpr char kCode[] = "97531864";

std::string sha256Hex(const QByteArray& data) {
    std::uint8_t digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()),
                       digest, 0);
    return koc::digestHex(digest);
}

class FilePasteTest : public koc::test::ControllerTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY")) GTEST_SKIP() << "KOC_TEST_DISPLAY is not set (no Xvfb)";
        ControllerTest::SetUp();
        koc::sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(std::move(config));
        ASSERT_TRUE(device_->start());
        files_ = std::make_unique<koc::sim::SimFileService>(kCode, koc::sim::SimFileOptions{});
        ASSERT_TRUE(files_->start());
        // Receive caches of the device's offers go below a folder of the test's own.
        savedTmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", cache_.path().toLocal8Bit());
        controller_ = makeController();
        ASSERT_TRUE(controller_);
        koc::FileTimeouts timeouts;
        timeouts.ackMs = 5000;
        timeouts.publishWaitMs = 3000;
        controller_->setFileTimeouts(timeouts);
        // The device's offers keep the pull-first path, on which a read of the list starts
        // their receive.
        koc::platform::FileMount::Options noMount;
        noMount.device = cache_.path().toStdString() + "/no-fuse-device";
        controller_->setFileMountOptions(noMount);
        ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs));
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
        files_->announce(peer_);
        QTest::qWait(200);  // FILETOKEN reaches the controller
    }
    void TearDown() override {
        if (xclip_) {
            xclip_->kill();
            xclip_->waitForFinished(2000);
        }
        controller_.reset();
        if (files_) files_->stop();
        if (device_) device_->stop();
        qputenv("TMPDIR", savedTmpdir_);
    }

    // The controller's connection drops; it connects again and the device announces its file
    // service anew.
    void reconnect() {
        ASSERT_NO_FATAL_FAILURE(ControllerTest::reconnect(*controller_, *device_, peer_, kCode, kWaitMs));
        files_->announce(peer_);
        QTest::qWait(200);
    }

    // The device's user copies `what`: its offer takes this display's clipboard.
    void deviceCopies(const koc::sim::SimOffer& what) {
        files_->offer(what);
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingOfferCount() > 0; }, kWaitMs));
    }
    static koc::sim::SimPushFile remoteFile(const std::string& id, const std::string& name, std::size_t size) {
        return {id, name, {}, std::vector<std::uint8_t>(size, 0x5a), {}};
    }

    // xclip reading the clipboard as `target`, as a file manager's paste does.
    std::unique_ptr<QProcess> readClipboard(const char* target) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("KOC_TEST_DISPLAY"));
        p->setProcessEnvironment(env);
        p->start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard", "-t", target});
        EXPECT_TRUE(p->waitForStarted(3000));
        return p;
    }

    // The task row of the upload's batch.
    QVariantMap uploadBatchRow() const {
        for (const QVariant& v : controller_->fileTransferTasks()) {
            const QVariantMap row = v.toMap();
            if (row.value("direction") == "upload" && row.value("kind") == "batch") return row;
        }
        return {};
    }

    QString makeFile(const QString& relative, int size) {
        QByteArray data(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size) * 7 + static_cast<unsigned>(relative.size()));
        for (char& c : data) c = static_cast<char>(random());
        const QString path = dir_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        sources_[QFileInfo(path).fileName()] = data;
        return path;
    }

    // Owns the clipboard with both text/uri-list and the file manager's list.
    void copyBoth(const QStringList& paths) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        QByteArray copied = "copy";
        for (const QString& p : paths) {
            urls.push_back(QUrl::fromLocalFile(p));
            copied += "\n" + QUrl::fromLocalFile(p).toEncoded();
        }
        data->setUrls(urls);
        data->setData(QStringLiteral("x-special/gnome-copied-files"), copied);
        QGuiApplication::clipboard()->setMimeData(data);
    }

    // Another client (xclip) owns the clipboard with the file manager's list only.
    void copyWithXclip(const QStringList& paths, const char* verb) {
        QByteArray body = verb;
        for (const QString& p : paths) body += "\n" + QUrl::fromLocalFile(p).toEncoded();
        xclip_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("KOC_TEST_DISPLAY"));
        xclip_->setProcessEnvironment(env);
        xclip_->start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t",
                                                "x-special/gnome-copied-files", "-i"});
        ASSERT_TRUE(xclip_->waitForStarted(3000));
        xclip_->write(body);
        xclip_->closeWriteChannel();
    }

    void pressCtrlV() {
        controller_->sendKeyEvent(Qt::Key_V, true, QStringLiteral("v"), Qt::ControlModifier);
        controller_->sendKeyEvent(Qt::Key_V, false, QStringLiteral("v"), Qt::ControlModifier);
    }

    // A Ctrl+V went to the device as keys: the user's paste there.
    bool keysReachedTheDevice() {
        return QTest::qWaitFor(
            [this] {
                const auto lines = peer_->lines();
                return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.type == "KPRESS"; });
            },
            kWaitMs);
    }

    void expectFilesArrived(std::size_t count) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return files_->files().size() >= count; }, kWaitMs));
        for (const auto& got : files_->files()) {
            const QString name = QString::fromStdString(got.name);
            ASSERT_TRUE(sources_.contains(name)) << got.name;
            EXPECT_EQ(got.sha256, sha256Hex(sources_[name])) << got.name;
            EXPECT_TRUE(got.acknowledged) << got.name;
        }
    }

    QTemporaryDir dir_;
    QTemporaryDir cache_;
    QByteArray savedTmpdir_;
    std::map<QString, QByteArray> sources_;
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimFileService> files_;
    std::unique_ptr<SessionViewModel> controller_;
    std::shared_ptr<koc::sim::SimPeer> peer_;
    std::unique_ptr<QProcess> xclip_;
};

TEST_F(FilePasteTest, CopiedFilesReachTheDeviceOnCtrlVAndTheRowsEndWaitingForThePaste) {
    copyBoth({makeFile("a.bin", 300'000), makeFile("b.txt", 17), makeFile("empty", 0)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 3; }, kWaitMs));
    pressCtrlV();
    expectFilesArrived(3);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteManualHint");
    EXPECT_EQ(files_->countLines("CLIPFILE_COMMIT"), 1u);
    EXPECT_EQ(controller_->pendingFileCount(), 0);  // used up by the successful paste
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->fileTransferTasks().isEmpty(); }, kWaitMs));
    QTest::qWait(150);  // the coalesced list
    int files = 0;
    for (const QVariant& v : controller_->fileTransferTasks()) {
        const QVariantMap row = v.toMap();
        if (row.value("kind") == "file") {
            ++files;
            EXPECT_EQ(row.value("phase").toString(), "manualPaste");
            EXPECT_EQ(row.value("result").toString(), "waitingForPaste");
        } else {
            EXPECT_EQ(row.value("kind").toString(), "batch");
            EXPECT_EQ(row.value("itemCount").toUInt(), 3u);
        }
    }
    EXPECT_EQ(files, 3);
    // The next Ctrl+V goes to the device as keys, for the user's paste there.
    const auto keysBefore = peer_->lines().size();
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer_->lines().size() > keysBefore; }, kWaitMs));
}

TEST_F(FilePasteTest, ACopiedFolderGoesAsOneTreeAndEndsOnTheDevicesClipboardConfirmation) {
    const QString folder = dir_.filePath("Photos");
    makeFile("Photos/one.jpg", 70'000);
    makeFile("Photos/deep/two.raw", 1'000'000);
    copyBoth({folder});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 1; }, kWaitMs));
    EXPECT_EQ(controller_->pendingFileCount(), 2);
    pressCtrlV();
    expectFilesArrived(2);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteManualHint");
    std::vector<std::string> paths;
    for (const auto& f : files_->files()) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Photos/deep/two.raw", "Photos/one.jpg"}));
    EXPECT_EQ(files_->countLines("CLIPFILE_BATCH_COMMIT"), 1u);
}

// A folder paste puts its items on the device's clipboard, so only the device's clipboard
// confirmation ends it: a report that the tree was published, whatever it says, changes nothing.
struct PublishReportRow {
    const char* name;
    const char* publishResult;
    bool clipboardConfirmation;
    const char* endsWith;
};

void PrintTo(const PublishReportRow& row, std::ostream* os) { *os << row.name; }

struct PublishReport : FilePasteTest, ::testing::WithParamInterface<PublishReportRow> {};

TEST_P(PublishReport, AFolderPasteEndsOnlyOnTheClipboardConfirmation) {
    const PublishReportRow& row = GetParam();
    koc::sim::SimFileFaults faults;
    faults.publishResult = row.publishResult;
    if (!row.clipboardConfirmation) faults.silence(FileStep::ControlConfirm);
    files_->setFaults(faults);
    makeFile("Album/a.jpg", 20'000);
    copyBoth({dir_.filePath("Album")});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 1; }, kWaitMs));
    pressCtrlV();
    expectFilesArrived(1);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage().toStdString(), row.endsWith);
    EXPECT_EQ(files_->countLines("CLIPFILE_BATCH_COMMIT"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Device, PublishReport,
    ::testing::Values(
        PublishReportRow{"failed publish then the confirmation", "publish-failed", true, "filePasteManualHint"},
        PublishReportRow{"failed publish and no confirmation", "publish-failed", false, "fileItemsClipboardTimeout"},
        PublishReportRow{"published and no confirmation", "ok", false, "fileItemsClipboardTimeout"}));

TEST_F(FilePasteTest, FilesTheDeviceNeverConfirmsEndThePasteAtItsTimeOut) {
    koc::sim::SimFileFaults faults;
    faults.silence(FileStep::ControlConfirm);  // no CLIPFILE_READY
    files_->setFaults(faults);
    copyBoth({makeFile("unconfirmed.bin", 5000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 2; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteWaiting");
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteTimeout");
    EXPECT_EQ(controller_->pendingFileCount(), 1) << "a failed paste keeps its files for the next Ctrl+V";
}

TEST_F(FilePasteTest, AnotherClientsFileManagerListIsPastedToo) {
    const QString a = makeFile("from-xclip.bin", 4096);
    copyWithXclip({a}, "cut");  // a cut is sent as a copy
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    expectFilesArrived(1);
    EXPECT_TRUE(QFile::exists(a));
}

TEST_F(FilePasteTest, CancelRightAfterCtrlVSendsNoFileBytes) {
    koc::sim::SimFileFaults slow;
    slow.silence(FileStep::Auth);  // the paste waits for FILEAUTH_OK when the cancel comes
    files_->setFaults(slow);
    copyBoth({makeFile("never.bin", 500'000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_EQ(controller_->filePastePhase(), 1);
    controller_->cancelFilePaste();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteCancelled");
    EXPECT_EQ(files_->bytesReceived(), 0u);
    EXPECT_EQ(files_->countLines("CLIPFILE_ADD"), 0u);
    EXPECT_EQ(controller_->pendingFileCount(), 0);
}

TEST_F(FilePasteTest, TheControllerGoesWhileAPasteWaitsForTheDevice) {
    koc::sim::SimFileFaults silent;
    silent.silence(FileStep::Auth);
    files_->setFaults(silent);
    copyBoth({makeFile("pending.bin", 1000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->waitForLine("FILEAUTH", 1, 0ms); }, kWaitMs));
    controller_.reset();  // the worker is cancelled and joined, and posts into nothing
    EXPECT_EQ(files_->bytesReceived(), 0u);
}

TEST_F(FilePasteTest, AFailedPasteKeepsThePendingFilesForTheNextCtrlV) {
    koc::sim::SimFileFaults refuse;
    refuse.rejectFiles = true;
    files_->setFaults(refuse);
    copyBoth({makeFile("retry.bin", 1000), makeFile("later.bin", 10)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 2; }, kWaitMs));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteRemoteFailed");
    EXPECT_EQ(controller_->pendingFileCount(), 2);
    EXPECT_EQ(files_->countLines("CLIPFILE_ADD"), 1u);  // the second file was never offered
    QTest::qWait(150);
    QStringList phases;
    for (const QVariant& v : controller_->fileTransferTasks())
        if (v.toMap().value("kind") == "file") phases << v.toMap().value("result").toString();
    phases.sort();
    EXPECT_EQ(phases, (QStringList{"notSent", "remoteFailed"}));
}

TEST_F(FilePasteTest, AFolderWithALinkIsRefusedWhole) {
    const QString folder = dir_.filePath("Linked");
    makeFile("Linked/ok.txt", 5);
    ASSERT_TRUE(QFile::link(dir_.filePath("Linked/ok.txt"), dir_.filePath("Linked/alias")));
    copyBoth({folder});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    EXPECT_EQ(controller_->filePasteMessage(), "fileTreeLimitOrLink");
    EXPECT_EQ(controller_->pendingFileCount(), 0);
    EXPECT_EQ(controller_->pendingPasteItemCount(), 0);
}

// One transfer at a time: a Ctrl+V while the device's files are being received is consumed
// and told, the receive ends as it would have, and the local files wait for the next Ctrl+V.
TEST_F(FilePasteTest, APasteWaitsWhileAReceiveRunsAndTheReceiveEndsAsUsual) {
    koc::sim::SimPushFaults paced;
    paced.bytesPerSecond = 1'000'000;
    files_->setPushFaults(paced);
    koc::sim::SimOffer what;
    what.files = {remoteFile("1", "remote.bin", 1'500'000)};
    deviceCopies(what);
    auto reader = readClipboard("text/uri-list");
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return controller_->receivePhase() == 1 && files_->bytesPushed() > 0; }, kWaitMs));
    copyBoth({makeFile("local.bin", 2000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    EXPECT_EQ(controller_->filePastePhase(), 3);
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteWaitForTransfer");
    EXPECT_EQ(controller_->receivePhase(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader->state() == QProcess::NotRunning; }, kWaitMs));
    EXPECT_EQ(reader->exitCode(), 0);
    EXPECT_EQ(controller_->receivePhase(), 2);
    EXPECT_EQ(controller_->receiveMessage(), "fileReceiveDone");
    EXPECT_EQ(files_->countLines("FILEAUTH"), 1u);  // the receive's connection only
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return controller_->receivePhase() == 0 && controller_->filePastePhase() == 0; }, kWaitMs));
    EXPECT_EQ(controller_->pendingFileCount(), 1);
    pressCtrlV();
    expectFilesArrived(1);
}

// The other order: files copied here, then on the device. The device's copy holds the
// clipboard now, so Ctrl+V is the user's paste of it, not an upload of the older files.
TEST_F(FilePasteTest, ADeviceCopyAfterALocalOneLeavesNothingToUpload) {
    copyBoth({makeFile("earlier.bin", 1000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    koc::sim::SimOffer what;
    what.files = {remoteFile("1", "remote.txt", 10)};
    deviceCopies(what);
    EXPECT_EQ(controller_->pendingFileCount(), 0);
    EXPECT_EQ(controller_->pendingPasteItemCount(), 0);
    pressCtrlV();
    EXPECT_EQ(controller_->filePastePhase(), 0);
    ASSERT_TRUE(keysReachedTheDevice());
    EXPECT_EQ(files_->countLines("FILEAUTH"), 0u);
}

// While the hint to paste an upload on the device shows, a new local copy ends it: the next
// Ctrl+V sends the new folder instead of pasting the old batch on the device again.
TEST_F(FilePasteTest, ANewLocalCopyAfterAnUploadIsSentByTheNextCtrlV) {
    copyBoth({makeFile("first.bin", 5000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    expectFilesArrived(1);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    ASSERT_EQ(controller_->filePasteMessage(), "filePasteManualHint");
    makeFile("Later/x.txt", 70);
    copyBoth({dir_.filePath("Later")});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 1; }, 2000));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->countLines("CLIPFILE_BATCH_COMMIT") == 1; }, kWaitMs));
    expectFilesArrived(2);
}

// The same for a copy made while the upload still runs: the upload's end clears only what it
// sent, and the next Ctrl+V sends the folder copied meanwhile. A device copy after that local
// one holds the clipboard, though: then nothing is left to upload and the hint stays.
struct CopyWhileUploadingRow {
    const char* name;
    bool deviceCopiesAfter;
};

void PrintTo(const CopyWhileUploadingRow& row, std::ostream* os) { *os << row.name; }

struct CopyWhileUploading : FilePasteTest, ::testing::WithParamInterface<CopyWhileUploadingRow> {};

TEST_P(CopyWhileUploading, TheUploadsEndLeavesTheNewerCopyToTheNextCtrlV) {
    koc::sim::SimFileFaults slow;
    slow.readBytesPerSecond = 400'000;  // about a second for the first file
    files_->setFaults(slow);
    copyBoth({makeFile("first.bin", 400'000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_EQ(controller_->filePastePhase(), 1);
    makeFile("Later/x.txt", 70);
    makeFile("Later/y.txt", 90);
    copyBoth({dir_.filePath("Later")});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 2; }, kWaitMs));
    if (GetParam().deviceCopiesAfter) {
        koc::sim::SimOffer what;
        what.files = {remoteFile("1", "remote.txt", 10)};
        deviceCopies(what);
    }
    ASSERT_EQ(controller_->filePastePhase(), 1) << "the copies came after the upload";
    const auto ended = [this] { return controller_->filePastePhase() == 0 || controller_->filePastePhase() == 3; };
    ASSERT_TRUE(QTest::qWaitFor(ended, kWaitMs));
    expectFilesArrived(1);
    files_->setFaults({});
    if (GetParam().deviceCopiesAfter) {
        EXPECT_EQ(controller_->filePasteMessage(), "filePasteManualHint");
        EXPECT_EQ(controller_->pendingPasteItemCount(), 0);
        pressCtrlV();
        ASSERT_TRUE(keysReachedTheDevice());
        EXPECT_EQ(files_->countLines("FILEAUTH"), 1u);
        return;
    }
    EXPECT_EQ(controller_->filePastePhase(), 0);
    EXPECT_EQ(controller_->pendingPasteItemCount(), 1);
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->countLines("CLIPFILE_BATCH_COMMIT") == 1; }, kWaitMs));
    expectFilesArrived(3);
}

INSTANTIATE_TEST_SUITE_P(Device, CopyWhileUploading,
                         ::testing::Values(CopyWhileUploadingRow{"a folder copied here", false},
                                           CopyWhileUploadingRow{"a folder copied here, then on the device", true}));

// A receive that starts while a paste's result shows does not keep that result up for good,
// where it would refuse every later local paste.
TEST_F(FilePasteTest, AReceiveStartedWhileAPasteResultShowsLetsTheResultEnd) {
    koc::sim::SimFileFaults refuse;
    refuse.rejectFiles = true;
    files_->setFaults(refuse);
    copyBoth({makeFile("refused.bin", 1000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    koc::sim::SimOffer what;
    what.files = {remoteFile("1", "remote.txt", 10)};
    deviceCopies(what);
    auto reader = readClipboard("text/uri-list");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader->state() == QProcess::NotRunning; }, kWaitMs));
    EXPECT_EQ(controller_->receiveMessage(), "fileReceiveDone");
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 0; }, 6000));
}

// A notice raised while a paste sends (here a refused device offer) would be lost if it took
// the paste's phase; it is shown once the paste's own result has had its time.
TEST_F(FilePasteTest, ANoticeRaisedWhileAPasteSendsIsShownAfterThePaste) {
    koc::sim::SimFileFaults silent;
    silent.silence(FileStep::Auth);
    files_->setFaults(silent);
    copyBoth({makeFile("slow.bin", 1000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_EQ(controller_->filePastePhase(), 1);
    files_->sendRawOffer(R"({"reject":"limit"})");
    QTest::qWait(300);
    EXPECT_EQ(controller_->filePastePhase(), 1);
    controller_->cancelFilePaste();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePasteMessage() == "filePasteCancelled"; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePasteMessage() == "fileLimitExceeded"; }, 6000));
    EXPECT_EQ(controller_->filePastePhase(), 3);
}

// The folder paste's row counts the bytes of the folder it sent, also when the user copies
// something else while it runs.
TEST_F(FilePasteTest, AFolderPasteRowKeepsItsOwnTotalWhenTheUserCopiesAgain) {
    makeFile("Album/one.jpg", 70'000);
    makeFile("Album/two.jpg", 30'000);
    copyBoth({dir_.filePath("Album")});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 2; }, kWaitMs));
    pressCtrlV();
    copyBoth({makeFile("bigger.bin", 400'000)});
    // The new copy ends the hint at once, so the paste's end shows in its row.
    ASSERT_TRUE(QTest::qWaitFor([this] { return uploadBatchRow().value("phase") == "manualPaste"; }, kWaitMs));
    const QVariantMap row = uploadBatchRow();
    EXPECT_EQ(row.value("totalBytes").toLongLong(), 100'000);
    EXPECT_EQ(row.value("processedBytes").toLongLong(), 100'000);
}

// What a paste is stays its own while the user copies something else during it: a folder
// paste cancelled while it waits for the device tells the device to drop that batch, after a
// text copy too, and a file paste never does, nor does it end as a folder, after a folder copy.
struct CopyDuringPasteRow {
    const char* name;
    bool failedFolderPasteFirst;  // a folder paste the device refused comes before
    bool folderPaste;
    bool copyFolderAfter;  // else a text
    const char* endsWith;
};

void PrintTo(const CopyDuringPasteRow& row, std::ostream* os) { *os << row.name; }

struct CopyDuringPaste : FilePasteTest, ::testing::WithParamInterface<CopyDuringPasteRow> {};

TEST_P(CopyDuringPaste, CancelInPhaseTwoGoesByThePasteNotByTheNewCopy) {
    const CopyDuringPasteRow& row = GetParam();
    makeFile("Sent/a.txt", 300);
    makeFile("Later/b.txt", 30);
    if (row.failedFolderPasteFirst) {
        koc::sim::SimFileFaults refuse;
        refuse.rejectFiles = true;
        files_->setFaults(refuse);
        copyBoth({dir_.filePath("Later")});
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 1; }, kWaitMs));
        pressCtrlV();
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
        ASSERT_NE(controller_->filePasteMessage(), "filePasteManualHint");
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 0; }, kWaitMs));
    }
    koc::sim::SimFileFaults unconfirmed;
    unconfirmed.silence(FileStep::ControlConfirm);
    files_->setFaults(unconfirmed);
    if (row.folderPaste) copyBoth({dir_.filePath("Sent")});
    else copyBoth({makeFile("sent.bin", 300)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 2; }, kWaitMs));
    if (row.copyFolderAfter) {
        copyBoth({dir_.filePath("Later")});
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    } else {
        QGuiApplication::clipboard()->setText(QStringLiteral("copied while the paste waits"));
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingPasteItemCount() == 0; }, kWaitMs));
    }
    ASSERT_EQ(controller_->filePastePhase(), 2);
    // A folder copied meanwhile ends the result notice as soon as it shows.
    QStringList shown;
    QObject watcher;  // ends the connection with this test, before the controller goes
    QObject::connect(controller_.get(), &SessionViewModel::filePasteMessageChanged, &watcher,
                     [&] { shown << controller_->filePasteMessage(); });
    controller_->cancelFilePaste();
    const auto aborts = [this] {
        std::vector<std::string> out;
        for (const auto& l : peer_->lines())
            if (l.type == "CLIPFILE_BATCH_ABORT") out.push_back(l.payload);
        return out;
    };
    if (row.folderPaste) {
        std::string batch;
        for (const std::string& l : files_->lines())
            if (l.rfind("CLIPFILE_BATCH_BEGIN|", 0) == 0) batch = koc::jsonGetString(l.substr(21), "batch");
        ASSERT_FALSE(batch.empty());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !aborts().empty(); }, kWaitMs));
        EXPECT_EQ(aborts(), std::vector<std::string>{"{\"batch\":\"" + batch + "\"}"});
    } else {
        QTest::qWait(300);
        EXPECT_EQ(aborts(), std::vector<std::string>{});
        ASSERT_TRUE(peer_->sendLine("CLIPFILE_READY", "{}"));
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() != 2; }, kWaitMs));
    EXPECT_TRUE(shown.contains(QString::fromLatin1(row.endsWith))) << shown.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Device, CopyDuringPaste,
    ::testing::Values(
        CopyDuringPasteRow{"folder paste, then a text copy", false, true, false, "filePasteCancelled"},
        CopyDuringPasteRow{"file paste, then a folder copy", false, false, true, "filePasteManualHint"},
        CopyDuringPasteRow{"file paste after a refused folder paste, then a text copy", true, false, false,
                           "filePasteManualHint"}));

// A paste that failed or was cancelled leaves nothing to paste on the device: while its
// notice shows, the copy hint counts the paste still pending again (the failed one's own, or
// a copy made during the cancelled one), and a Ctrl+V pastes it rather than going to the
// device as keys.
struct UnsentPasteRow {
    const char* name;
    bool cancel;  // else the device refuses the file
    const char* notice;
};

void PrintTo(const UnsentPasteRow& row, std::ostream* os) { *os << row.name; }

struct UnsentPaste : FilePasteTest, ::testing::WithParamInterface<UnsentPasteRow> {};

TEST_P(UnsentPaste, TheNoticeShowsTheCopyStillPendingAndCtrlVPastesIt) {
    const UnsentPasteRow& row = GetParam();
    koc::sim::SimFileFaults faults;
    if (row.cancel) faults.silence(FileStep::Auth);  // the paste waits for FILEAUTH_OK
    else faults.rejectFiles = true;
    files_->setFaults(faults);
    std::vector<std::pair<int, int>> counts;  // (phase, copy hint's count) at each signal
    QObject watcher;
    QObject::connect(controller_.get(), &SessionViewModel::pendingFileCountChanged, &watcher, [&] {
        counts.emplace_back(controller_->filePastePhase(), controller_->pendingPasteItemCount());
    });
    copyBoth({makeFile("first.bin", 3000)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_EQ(controller_->filePastePhase(), 1);
    if (row.cancel) {
        copyBoth({makeFile("newer.bin", 2000)});
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
        controller_->cancelFilePaste();
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePastePhase() == 3; }, kWaitMs));
    ASSERT_EQ(controller_->filePasteMessage().toStdString(), row.notice);
    EXPECT_EQ(controller_->pendingPasteItemCount(), 1);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), (std::pair<int, int>{3, 1})) << "the hint's count came back without its signal";

    files_->setFaults({});
    const auto keyPresses = [this] {
        const auto lines = peer_->lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.type == "KPRESS"; });
    };
    const auto keysBefore = keyPresses();
    pressCtrlV();
    EXPECT_EQ(controller_->filePastePhase(), 1) << "the Ctrl+V went to the device";
    ASSERT_NO_FATAL_FAILURE(expectFilesArrived(1));
    EXPECT_EQ(files_->files().front().name, row.cancel ? "newer.bin" : "first.bin");
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->filePasteMessage() == "filePasteManualHint"; }, kWaitMs));
    EXPECT_EQ(keyPresses(), keysBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Device, UnsentPaste,
    ::testing::Values(UnsentPasteRow{"refused by the device", false, "filePasteRemoteFailed"},
                      UnsentPasteRow{"cancelled, with a copy made meanwhile", true, "filePasteCancelled"}));

// A connection that dropped while a paste's worker waited in its connect leaves that worker
// winding down; a Ctrl+V on the next connection is consumed then, and says why.
TEST_F(FilePasteTest, ACtrlVWhileTheLastPasteWorkerWindsDownIsTold) {
    const koc::test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    ASSERT_TRUE(peer_->sendLine("FILETOKEN", R"({"token":"t","port":)" + std::to_string(silent.port()) + "}"));
    QTest::qWait(200);
    copyBoth({makeFile("held.bin", 100)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    ASSERT_EQ(controller_->filePastePhase(), 1);
    // Its worker's connect is through: the handshake now waits beyond the reach of a cancel.
    // (A cancel before the connect would end the worker at once.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.connectionWaiting(); }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    copyBoth({makeFile("next.bin", 100)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, kWaitMs));
    pressCtrlV();
    EXPECT_EQ(controller_->filePastePhase(), 3);
    EXPECT_EQ(controller_->filePasteMessage(), "filePasteWaitForTransfer");
    EXPECT_EQ(files_->countLines("FILEAUTH"), 0u);
}

}  // namespace
