// A paste target's read of an offer starts the receive; the device pushes the files into the
// receive cache; the read is answered with URIs of files whose bytes are the device's. A
// receive that fails or is cancelled publishes nothing, refuses the read at once and leaves
// no folder behind.
#include "receive_fixture.h"
#include "files/path_rules.h"
#include "locale/app_locale.h"
#include "support/dir_listing.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QClipboard>
#include <QUrl>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTest>
#include <QWindow>


namespace koc::test {
namespace {

using namespace std::chrono_literals;

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using koc::test::relativeListing;

QQuickView* progressWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* view = qobject_cast<QQuickView*>(w); view && view->isVisible() && view->rootObject() &&
                                                        view->rootObject()->findChild<QQuickItem*>("shellProgressCancel"))
            return view;
    return nullptr;
}

TEST_F(ReceiveTest, AFlatOfferIsReceivedOnTheFirstReadAndServedFromTheCache) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimOffer what;
    what.files = {makeFile("1", "a.bin", 700'000), makeFile("2", "b.txt", 17), makeFile("3", "empty", 0)};
    offer(what);
    ASSERT_EQ(controller_->pendingOfferCount(), 3);
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader));
    ASSERT_EQ(reader->exitCode(), 0);
    const QStringList paths = pathsOf(reader->output());
    ASSERT_EQ(paths.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(paths[i].startsWith(tmp_.path() + "/ko-recv-v2-")) << paths[i].toStdString();
        EXPECT_EQ(QFileInfo(paths[i]).fileName().toStdString(), what.files[i].name);
        EXPECT_EQ(sha256Of(contentOf(paths[i])), sha256Of(what.files[i].content));
    }
    EXPECT_EQ(controller_->receivePhase(), 2);
    EXPECT_EQ(controller_->receiveMessage(), "fileReceiveDone");
    EXPECT_EQ(controller_->receiveCount(), 3);
    EXPECT_EQ(controller_->receiveProgress(), 100);
    EXPECT_EQ(controller_->pendingOfferCount(), 0);
    // A second read is answered at once, from the same files, without another pull.
    auto again = read("x-special/gnome-copied-files");
    ASSERT_TRUE(finished(*again, 5000));
    EXPECT_TRUE(again->output().rfind("copy\n", 0) == 0);
    EXPECT_EQ(files_->countLines("CLIPFILE_PULL"), 1u);
    // The rows end received, with the cache as their target.
    QTest::qWait(150);
    int received = 0;
    for (const QVariant& v : controller_->fileTransferTasks()) {
        const QVariantMap row = v.toMap();
        if (row.value("kind") != "file") continue;
        ++received;
        EXPECT_EQ(row.value("phase").toString(), "received");
        EXPECT_EQ(row.value("result").toString(), "success");
        EXPECT_EQ(row.value("direction").toString(), "download");
    }
    EXPECT_EQ(received, 3);
    // The display goes idle again by itself.
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 0; }, 6000));
}

TEST_F(ReceiveTest, TreesArriveWholeInBothModes) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    for (const bool items : {false, true}) {
        SCOPED_TRACE(items ? "items" : "directory");
        sim::SimOffer what;
        what.hasTree = true;
        what.tree.batch = items ? "t-items" : "t-dir";
        what.tree.root = "Album";
        what.tree.itemsMode = items;
        what.tree.dirs = {"a", "a/empty"};
        what.tree.files = {makeFile("1", "", 300'000, "a/x.jpg"), makeFile("2", "", 9, "top.txt")};
        offer(what);
        ASSERT_GT(controller_->pendingOfferCount(), 0);
        auto reader = read("text/uri-list");
        ASSERT_TRUE(finished(*reader));
        ASSERT_EQ(reader->exitCode(), 0);
        const QStringList paths = pathsOf(reader->output());
        // Directory mode gives the top folder; items mode each top-level item.
        ASSERT_EQ(paths.size(), items ? 2 : 1);
        const QString base = items ? QFileInfo(paths[0]).path() : paths[0];
        EXPECT_EQ(relativeListing(base), (QStringList{"a", "a/empty", "a/x.jpg", "top.txt"}));
        for (const auto& f : what.tree.files)
            EXPECT_EQ(sha256Of(contentOf(base + "/" + QString::fromStdString(f.path))), sha256Of(f.content));
        EXPECT_EQ(controller_->receivePhase(), 2);
        EXPECT_EQ(controller_->receiveMessage(), items ? "fileReceiveItemsDone" : "fileReceiveDone");
        (void)QTest::qWaitFor([this] { return controller_->receivePhase() == 0; }, 6000);
    }
}

TEST_F(ReceiveTest, CancelInTheProgressWindowAbortsRefusesTheReadAndRemovesTheFolder) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    auto reader = offerStallingFile(2'000'000, 300'000);
    QQuickView* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = progressWindow()) != nullptr; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return files_->bytesPushed() >= 300'000; }, 10000));
    ASSERT_EQ(cacheFolders().size(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem* cancel = window->rootObject()->findChild<QQuickItem*>("shellProgressCancel");
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancel->width() > 0 && cancel->isEnabled(); }, 5000));
    QTest::mouseClick(window, Qt::LeftButton, {}, cancel->mapToScene({cancel->width() / 2, cancel->height() / 2}).toPoint());
    // The cancel reaches the controller through its event loop: wait spinning it.
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->countLines("CLIPFILE_ABORT") >= 1; }, 5000));
    bool abortCode = false;
    for (const std::string& l : files_->lines())
        if (l.rfind("CLIPFILE_ABORT|", 0) == 0) abortCode = l.find("\"code\":-18") != std::string::npos;
    EXPECT_TRUE(abortCode);
    ASSERT_TRUE(finished(*reader, 5000));  // refused at once, not at a deadline
    EXPECT_NE(reader->exitCode(), 0);
    EXPECT_TRUE(reader->output().empty());
    ASSERT_TRUE(QTest::qWaitFor([this] { return cacheFolders().isEmpty(); }, 5000));
    EXPECT_EQ(controller_->receivePhase(), 4);
    EXPECT_EQ(controller_->receiveMessage(), "fileReceiveCancelled");
    EXPECT_FALSE(progressWindow());
}

TEST_F(ReceiveTest, ASlowDeviceFinishesAlthoughItTakesLongerThanEveryDeadline) {
    SKIP_RECEIVE_UNDER_TSAN();
    timeouts_.receiveIdleMs = 900;
    timeouts_.offerRequestMs = 900;
    timeouts_.offerTransferMs = 900;
    connect();
    sim::SimPushFaults slow;
    slow.bytesPerSecond = 300'000;
    files_->setPushFaults(slow);
    sim::SimOffer what;
    what.files = {makeFile("1", "slow.bin", 600'000)};  // two seconds at that rate
    offer(what);
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader, 15000));
    ASSERT_EQ(reader->exitCode(), 0);
    const QStringList paths = pathsOf(reader->output());
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(sha256Of(contentOf(paths[0])), sha256Of(what.files[0].content));
    EXPECT_EQ(controller_->receiveMessage(), "fileReceiveDone");
}

TEST_F(ReceiveTest, HostileReceivesPublishNothingAndLeaveNothing) {
    SKIP_RECEIVE_UNDER_TSAN();
    timeouts_.receiveIdleMs = 1000;
    connect();
    struct Row {
        const char* name;
        sim::SimPushFaults faults;
        const char* word;
        const char* fileResult = nullptr;  // what each file's row ends with, where one word fits all
    };
    sim::SimPushFaults wrongHash;
    wrongHash.wrongHash = true;
    sim::SimPushFaults extra;
    extra.extraBytes = 5;
    sim::SimPushFaults droppedEarly;
    droppedEarly.closeAfterBytes = 500;
    sim::SimPushFaults droppedLate;
    droppedLate.closeAfterBytes = 350'000;
    sim::SimPushFaults stalled;
    stalled.stallAfterBytes = 500;
    sim::SimPushFaults lying;
    lying.receiveDoneCountDelta = 1;
    sim::SimPushFaults overLimits;  // the offer was within the limits; each ADD is not
    overLimits.overstatedBytes = kMaxTransferBytes;
    const Row rows[] = {
        {"wrong hash", wrongHash, "fileReceiveFailed"},
        {"bytes past the size", extra, "fileReceiveFailed"},
        {"connection dropped in the first file", droppedEarly, "fileReceiveNetworkFailed"},
        {"connection dropped in the second file", droppedLate, "fileReceiveUnconfirmed"},
        {"device stops sending", stalled, "fileReceiveTimeout"},
        {"count that does not match", lying, "fileReceiveUnconfirmed"},
        {"every file over the receive limits", overLimits, "fileLimitExceeded", "limitExceeded"},
    };
    QSet<QString> earlierRows;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const QVariant& v : controller_->fileTransferTasks()) earlierRows << v.toMap().value("taskId").toString();
        files_->setPushFaults(row.faults);
        sim::SimOffer what;
        // More than one frame each, so a fault after a few bytes strikes inside the first file.
        what.files = {makeFile("1", "good.bin", 300'000), makeFile("2", "bad.bin", 300'000)};
        if (row.faults.receiveDoneCountDelta != 0) what.files.pop_back();
        offer(what);
        auto reader = read("text/uri-list");
        ASSERT_TRUE(finished(*reader, 10000));
        EXPECT_NE(reader->exitCode(), 0);
        // The read ends when the receive has ended: its outcome is shown by then.
        EXPECT_EQ(controller_->receivePhase(), 3);
        EXPECT_EQ(controller_->receiveMessage(), row.word);
        EXPECT_TRUE(QTest::qWaitFor([this] { return cacheFolders().isEmpty(); }, 5000));
        EXPECT_EQ(relativeListing(tmp_.path()), QStringList{});  // nothing written beside the cache either
        if (!row.fileResult) continue;
        QTest::qWait(150);
        int fileRows = 0;
        for (const QVariant& v : controller_->fileTransferTasks()) {
            const QVariantMap task = v.toMap();
            if (task.value("kind") != "file" || earlierRows.contains(task.value("taskId").toString())) continue;
            ++fileRows;
            EXPECT_EQ(task.value("phase").toString(), "failed");
            EXPECT_EQ(task.value("result").toString(), row.fileResult);
        }
        EXPECT_EQ(fileRows, 2);
    }
    // However a row ended, its card says so in both languages: none falls back to the generic
    // "Finished", which reads as if the transfer had ended well.
    QTest::qWait(150);
    const AppLocale locale;
    for (const QVariant& v : controller_->fileTransferTasks()) {
        const QVariantMap task = v.toMap();
        ASSERT_FALSE(task.value("active").toBool());
        const QString result = task.value("result").toString();
        const QString key = result.isEmpty() ? "fileTaskPhase_" + task.value("phase").toString() : "fileTaskResult_" + result;
        for (const char* lang : {"en", "zh"})
            EXPECT_NE(locale.s(key, lang), key) << lang << ' ' << task.value("kind").toString().toStdString();
    }
}

TEST_F(ReceiveTest, AResetDuringAReceiveEndsItWithoutWaitingForTheDevice) {
    SKIP_RECEIVE_UNDER_TSAN();
    timeouts_.receiveIdleMs = 60'000;
    connect();
    auto reader = offerStallingFile(1'000'000, 200'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return files_->bytesPushed() >= 200'000; }, 10000));
    ASSERT_EQ(controller_->receivePhase(), 1);
    const auto start = std::chrono::steady_clock::now();
    controller_->disconnectFromServer();
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 0 && !controller_->authenticated(); },
                                10000));
    // Far below the device's 60 s: the reset cancelled the connection rather than sat it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(finished(*reader, 5000));
    EXPECT_NE(reader->exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([this] { return cacheFolders().isEmpty(); }, 5000));
    EXPECT_FALSE(controller_->receiveTargetBusy());
    QTest::qWait(150);
    for (const QVariant& v : controller_->fileTransferTasks()) EXPECT_FALSE(v.toMap().value("active").toBool());
}

TEST_F(ReceiveTest, AReadWhileAPasteIsSendingWaitsForItAndThenReceives) {
    SKIP_RECEIVE_UNDER_TSAN();
    timeouts_.ackMs = 1500;  // the paste gives up on the device's missing ACK after this
    connect();
    sim::SimFileFaults noAck;
    noAck.silence(sim::FileStep::Ack);
    files_->setFaults(noAck);
    const QString local = tmp_.filePath("local.bin");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1000, 'x'));
    }
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(local)});
    QGuiApplication::clipboard()->setMimeData(data);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingFileCount() == 1; }, 5000));
    controller_->sendKeyEvent(Qt::Key_V, true, QStringLiteral("v"), Qt::ControlModifier);
    controller_->sendKeyEvent(Qt::Key_V, false, QStringLiteral("v"), Qt::ControlModifier);
    ASSERT_EQ(controller_->filePastePhase(), 1);

    sim::SimOffer what;
    what.files = {makeFile("1", "later.bin", 50'000)};
    offer(what);
    EXPECT_EQ(controller_->pendingOfferHint(), "fileOfferWaitForTransfer");
    auto reader = read("text/uri-list");
    QTest::qWait(400);
    EXPECT_EQ(files_->countLines("CLIPFILE_PULL"), 0u);  // deferred while the paste runs
    ASSERT_TRUE(finished(*reader, 10000));
    ASSERT_EQ(reader->exitCode(), 0);
    EXPECT_NE(controller_->filePastePhase(), 1);
    const QStringList paths = pathsOf(reader->output());
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(sha256Of(contentOf(paths[0])), sha256Of(what.files[0].content));
}

// A tree that arrived but is not handed on (the device's count disagrees) has its folder
// removed: no row is left pointing into it.
TEST_F(ReceiveTest, RowsOfAnUnpublishedTreePointIntoNoRemovedFolder) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimPushFaults lying;
    lying.receiveDoneCountDelta = 1;
    files_->setPushFaults(lying);
    offer(smallTree(true));
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader));
    EXPECT_NE(reader->exitCode(), 0);
    EXPECT_EQ(controller_->receivePhase(), 3);
    ASSERT_TRUE(QTest::qWaitFor([this] { return cacheFolders().isEmpty(); }, 5000));
    QTest::qWait(150);  // the coalesced list
    int rows = 0;
    for (const QVariant& v : controller_->fileTransferTasks()) {
        const QVariantMap row = v.toMap();
        if (row.value("direction") != "download") continue;
        ++rows;
        EXPECT_TRUE(row.value("targetPath").toString().isEmpty())
            << row.value("name").toString().toStdString() << " -> " << row.value("targetPath").toString().toStdString();
    }
    EXPECT_EQ(rows, 4);  // the batch, the folder and the two files
}

// A tree whose files the receive limits turn away ends every row with the limits' word: not
// "remoteFailed", which blames the device for what the client refused.
TEST_F(ReceiveTest, ATreeTheLimitsRefusedSaysSoOnEveryRow) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimPushFaults overLimits;  // the offer was within the limits; each ADD is not
    overLimits.overstatedBytes = kMaxTransferBytes;
    files_->setPushFaults(overLimits);
    offer(smallTree(false));
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader));
    EXPECT_NE(reader->exitCode(), 0);
    EXPECT_EQ(controller_->receiveMessage(), "fileLimitExceeded");
    QTest::qWait(150);  // the coalesced list
    QStringList rows;
    for (const QVariant& v : controller_->fileTransferTasks()) {
        const QVariantMap row = v.toMap();
        if (row.value("direction") != "download") continue;
        rows << row.value("kind").toString() + " " + row.value("phase").toString() + " " + row.value("result").toString();
    }
    rows.sort();
    EXPECT_EQ(rows.join(", ").toStdString(),
              "batch failed limitExceeded, dir failed limitExceeded, file failed limitExceeded, file failed limitExceeded");
}

}  // namespace
}  // namespace koc::test
