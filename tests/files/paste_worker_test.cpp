// The paste worker's flat path against the simulated device: many files go out in order with
// the hashes of their bytes while the next one is hashed ahead, a file that cannot be read
// stops the paste at its turn, and a cancel while the next file is being hashed ends the
// paste at once. Each way the device can refuse a paste ends it with its own item text and notice.
#include "files/paste_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <ostream>
#include <random>

#include "device-sim/sim_file_service.h"

namespace koc {
namespace {

constexpr char kCode[] = "48151623";

// What the worker reported, in order, as "sent 0", "failed 1 notStarted notSent", ...
class RecordedEvents : public PasteEvents {
public:
    std::function<void(int index, std::uint64_t sent, std::uint64_t size)> onProgress;
    std::vector<std::string> log;
    PasteOutcome outcome;
    // Set by finished and never cleared, so each paste needs a recorder of its own.
    bool finishedLast = false;

    void treeStarted() override { log.push_back("tree"); }
    void receiveTargetWaiting() override {}
    void treeProgress(std::uint64_t, std::uint64_t, std::uint64_t, int, std::uint64_t, const std::string&) override {}
    void treeSent() override { log.push_back("tree sent"); }
    void fileStarted(int) override {}
    void fileProgress(int index, std::uint64_t sent, std::uint64_t size, int) override {
        if (onProgress) onProgress(index, sent, size);
    }
    void fileSent(int index, std::uint64_t, std::uint64_t, std::uint64_t) override {
        log.push_back("sent " + std::to_string(index));
    }
    void itemFailed(int index, const std::string& phase, const std::string& result) override {
        log.push_back("failed " + std::to_string(index) + " " + phase + " " + result);
    }
    // Writes index 0 in the same form as itemFailed, so an expected log reads the same whichever
    // of the two calls the worker makes.
    void firstItemFailed(const std::string& phase, const std::string& result) override {
        log.push_back("failed 0 " + phase + " " + result);
    }
    void finished(const PasteOutcome& o) override {
        outcome = o;
        finishedLast = true;
    }
};

class PasteWorkerTest : public ::testing::Test {
protected:
    // Every test gets a service of its own, so faults and counted lines do not carry over. It must
    // be running before job() reads its port and token.
    void SetUp() override {
        service_ = std::make_unique<sim::SimFileService>(kCode, sim::SimFileOptions{});
        ASSERT_TRUE(service_->start());
    }
    // The seed is the size plus 11, so the bytes depend on the size alone: two files of one size
    // would have equal hashes and could not be told apart by them. The hash is kept under the name
    // and is taken from the bytes in memory, not read back from the disk.
    std::string makeFile(const std::string& name, std::size_t size) {
        QByteArray data(static_cast<qsizetype>(size), '\0');
        std::mt19937 random(static_cast<unsigned>(size) + 11);
        for (char& c : data) c = static_cast<char>(random());
        QFile f(dir_.filePath(QString::fromStdString(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        hashes_[name] = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
        return f.fileName().toStdString();
    }
    // Needs a started service. Sizes are read from the disk now, so the files must be written
    // first; a missing one counts as 0, since QFile::size gives 0 for it. Files of 4000 and 10
    // bytes give a total of 4010. The channel has the default timeouts, and a test that needs
    // others puts in its own.
    PasteJob job(std::vector<std::string> files) {
        PasteJob j;
        j.host = "127.0.0.1";
        j.sessionPort = service_->port();
        j.pairingCode = kCode;
        j.fileToken = service_->token();
        for (const std::string& f : files) {
            j.fileSizes.push_back(QFile(QString::fromStdString(f)).size());
            j.totalBytes += std::max<std::int64_t>(j.fileSizes.back(), 0);
        }
        j.files = std::move(files);
        j.channel = std::make_shared<FileChannel>();
        return j;
    }

    QTemporaryDir dir_;
    std::unique_ptr<sim::SimFileService> service_;
    std::map<std::string, std::string> hashes_;
};

TEST_F(PasteWorkerTest, ManyFilesArriveInOrderWithTheHashesOfTheirBytes) {
    // The sizes lie on edges: nothing, one byte, 262,144 and one byte more, and some megabytes. No
    // two are equal, so each file has its own content and hash.
    const std::vector<std::pair<std::string, std::size_t>> made{
        {"a.bin", 3 << 20}, {"empty.bin", 0}, {"one.bin", 1}, {"block.bin", 262'144}, {"b.bin", 262'145},
        {"c.bin", 2 << 20}, {"d.bin", 100}};
    std::vector<std::string> paths;
    for (const auto& [name, size] : made) paths.push_back(makeFile(name, size));
    RecordedEvents events;
    runPasteWorker(job(paths), events);
    ASSERT_TRUE(events.finishedLast);
    EXPECT_EQ(events.outcome.result, 0);
    const auto files = service_->files();
    ASSERT_EQ(files.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i].first);
        EXPECT_EQ(events.log.at(i), "sent " + std::to_string(i));
        EXPECT_EQ(files[i].name, made[i].first);
        EXPECT_EQ(files[i].announcedHash, hashes_[made[i].first]);
        EXPECT_EQ(files[i].sha256, hashes_[made[i].first]);
        EXPECT_TRUE(files[i].acknowledged);
    }
    // Nothing answers the commit on this connection: the device reads it on its own thread.
    EXPECT_TRUE(service_->waitForLine("CLIPFILE_COMMIT", 1, std::chrono::seconds(5)));
}

TEST_F(PasteWorkerTest, AFileThatCannotBeReadStopsThePasteAtItsTurn) {
    // gone.bin is never made. job() counts it as 0 bytes and goes on, so the failure comes from
    // the worker when it gets to it.
    const std::vector<std::string> paths{makeFile("a.bin", 5000), dir_.filePath("gone.bin").toStdString(),
                                         makeFile("c.bin", 7000)};
    RecordedEvents events;
    runPasteWorker(job(paths), events);
    EXPECT_EQ(events.outcome.result, -1);
    EXPECT_EQ(events.log, (std::vector<std::string>{"sent 0", "failed 1 failed localFileFailed",
                                                    "failed 2 notStarted notSent"}));
    // The lost file is never announced and the third is never tried, so the device sees one ADD,
    // and no commit follows a paste that stopped.
    EXPECT_EQ(service_->countLines("CLIPFILE_ADD"), 1u);
    EXPECT_EQ(service_->countLines("CLIPFILE_COMMIT"), 0u);
}

TEST_F(PasteWorkerTest, ACancelWhileTheNextFileIsHashedEndsThePaste) {
    // The second file is large, so its hash is still running when the first one ends.
    const std::string big = dir_.filePath("big.bin").toStdString();
    {
        // Opened only to create the empty file, since truncate needs one that exists; the block
        // closes it before the size changes.
        QFile f(QString::fromStdString(big));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Stretches the file to 1 GiB without writing data: the added range reads as zeros, but all of
    // it still has to be hashed.
    ASSERT_EQ(::truncate(big.c_str(), 1ll << 30), 0);
    PasteJob j = job({makeFile("first.bin", 1 << 20), big, makeFile("last.bin", 10)});
    const std::shared_ptr<FileChannel> channel = j.channel;
    RecordedEvents events;
    events.onProgress = [&](int index, std::uint64_t sent, std::uint64_t size) {
        // At this point all bytes of the first file are counted as sent but fileSent has not been
        // reported, so the cancel still takes file 0 with it: the log expects it as cancelled, not
        // sent.
        if (index == 0 && sent == size) channel->cancel();
    };
    runPasteWorker(j, events);
    ASSERT_TRUE(events.finishedLast);
    EXPECT_EQ(events.outcome.result, -5);
    EXPECT_EQ(events.log, (std::vector<std::string>{"failed 0 cancelled cancelled", "failed 1 cancelled cancelled",
                                                    "failed 2 cancelled cancelled"}));
    EXPECT_EQ(service_->countLines("CLIPFILE_ADD"), 1u);
}

// How a paste the device refuses or leaves unanswered ends: the text on each item and the
// notice key the controller shows, flat and as a folder.
struct FailureRow {
    const char* name;
    // Changes the two argument objects before the service and the channel get them. A row may
    // leave either alone, which keeps its defaults.
    std::function<void(sim::SimFileFaults&, FileTimeouts&)> setUp;
    bool tree;
    int result;
    std::vector<std::string> log;
    const char* key;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

struct PasteFailures : PasteWorkerTest, ::testing::WithParamInterface<FailureRow> {};

TEST_P(PasteFailures, EachFailureHasItsItemTextAndNotice) {
    const FailureRow& row = GetParam();
    sim::SimFileFaults faults;
    FileTimeouts timeouts;
    // Must come before setFaults and before the channel is built, as both take what it fills in.
    row.setUp(faults, timeouts);
    service_->setFaults(faults);
    PasteJob j;
    if (row.tree) {
        const std::string file = makeFile("f.txt", 3000);
        j = job({file});
        j.isTree = true;
        j.treeBatchId = "tree-1";
        j.treeRootName = "Folder";
        // The root folder has no local path and size 0; the file's 3000 must agree with the size
        // given to makeFile above.
        j.treeEntries = {TreeEntry{"", "Folder", 0, true}, TreeEntry{file, "Folder/f.txt", 3000, false}};
        // A folder paste always asks for its items on the device's clipboard.
        j.clipboardPaste = j.awaitClipboardReady = true;
    } else {
        j = job({makeFile("a.bin", 4000), makeFile("b.bin", 10)});
    }
    // Replaces the channel job() made, which has default timeouts. It has to follow both branches,
    // since each assigns the whole job.
    j.channel = std::make_shared<FileChannel>(timeouts);
    RecordedEvents events;
    runPasteWorker(j, events);
    ASSERT_TRUE(events.finishedLast);
    EXPECT_EQ(events.outcome.result, row.result);
    EXPECT_EQ(events.log, row.log);
    // A key in the outcome wins; otherwise it is worked out from openFailed and the result. The
    // number alone is not enough: two rows end with -3, yet one expects filePasteFileAuthFailed
    // and the other filePasteChecksumFailed.
    const std::string key = events.outcome.messageKey.empty()
                                ? filePasteFailureKey(events.outcome.openFailed, events.outcome.result)
                                : events.outcome.messageKey;
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(service_->countLines("CLIPFILE_COMMIT"), 0u);
    EXPECT_EQ(service_->countLines("CLIPFILE_BATCH_COMMIT"), 0u);
}

// The result need not be the device's own code: ackErrorCode -6 ends as -8, while -3 stays -3. The
// folder rows log one failure for the whole tree, though the job has two entries.
INSTANTIATE_TEST_SUITE_P(
    Device, PasteFailures,
    ::testing::Values(
        FailureRow{"file credentials refused", [](auto& f, auto&) { f.refuseAuth = true; }, false, -3,
                   {"failed 0 failed fileAuthFailed", "failed 1 notStarted notSent"}, "filePasteFileAuthFailed"},
        FailureRow{"file refused", [](auto& f, auto&) { f.rejectFiles = true; }, false, -7,
                   {"failed 0 failed remoteFailed", "failed 1 notStarted notSent"}, "filePasteRemoteFailed"},
        FailureRow{"device out of room", [](auto& f, auto&) { f.ackErrorCode = -6; }, false, -8,
                   {"failed 0 failed remoteLimit", "failed 1 notStarted notSent"}, "filePasteRemoteLimit"},
        FailureRow{"hash mismatch on the device", [](auto& f, auto&) { f.ackErrorCode = -3; }, false, -3,
                   {"failed 0 failed checksumFailed", "failed 1 notStarted notSent"}, "filePasteChecksumFailed"},
        FailureRow{"no acknowledgement in time",
                   [](auto& f, auto& t) {
                       // Silence alone would make the row wait out the default time, so the wait
                       // is cut to 300 ms.
                       f.silence(sim::FileStep::Ack);
                       t.ackMs = 300;
                   },
                   false, -4, {"failed 0 failed timeout", "failed 1 notStarted notSent"}, "filePasteTimeout"},
        FailureRow{"device without folder support",
                   [](auto& f, auto& t) {
                       f.silence(sim::FileStep::TreePrepared);
                       t.treePrepareMs = 300;
                   },
                   true, -9, {"tree", "failed 0 failed itemsUnsupported"}, "filePasteItemsPeerUnsupported"},
        FailureRow{"receive folder cancelled on the device", [](auto& f, auto&) { f.treeCode = -2; }, true, -2,
                   {"tree", "failed 0 failed notSent"}, "receiveTargetCancelled"},
        FailureRow{"device cannot take items on its clipboard", [](auto& f, auto&) { f.clipboardItems = false; },
                   true, -13, {"tree", "failed 0 failed clipboardItemsUnsupported"}, "fileItemsClipboardUnsupported"}));

}  // namespace
}  // namespace koc
