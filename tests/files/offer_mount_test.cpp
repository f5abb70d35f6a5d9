// A device offer in the real file mount, pulled from the simulated device over loopback TLS
// when a real program (cp, cat) first reads a file's bytes: what a paste of device files does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "device-sim/sim_file_service.h"
#include "files/offer_content.h"
#include "files/receive_cache.h"
#include "files/receive_worker.h"
#include "platform/file_mount.h"
#include "platform/thread_start.h"
#include "sim_receive_job.h"
#include "support/read_whole.h"
#include "support/spawned_process.h"

namespace koc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sim::SimOffer;
using sim::SimPushFile;

constexpr char kCode[] = "31415926";

// The content is random but repeatable, because the seed comes from the size and the length of the
// id. The text of the id plays no part: two files of equal size with ids "11" and "12" would have
// the same bytes, so files that must differ need different sizes.
SimPushFile pushFile(const std::string& id, const std::string& name, std::size_t size, const std::string& path = {}) {
    SimPushFile f{id, name, path, std::vector<std::uint8_t>(size), {}};
    std::mt19937 random(static_cast<unsigned>(size * 31 + id.size()));
    for (auto& b : f.content) b = static_cast<std::uint8_t>(random());
    return f;
}

std::string bytesOf(const SimPushFile& f) { return std::string(f.content.begin(), f.content.end()); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the bytes read so far together with the error number, so a test can see both how far a
// failed read came and why it stopped.
std::pair<std::string, int> readWhole(const std::string& path) {
    test::ReadOutcome r = test::readWholeFile(path);
    return {std::move(r.bytes), r.error};
}

// Joins a real mount to a simulated device. add() places an offer in the mount, the first read of
// a file calls startReceive, and the receive worker then feeds content_, from which the mount
// answers the waiting program. Nothing is received before that first read.
class OfferMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::FileMount::Options options;
        options.root = dir_.path().toStdString();
        std::string reason;
        mount_ = platform::FileMount::open(options, reason);
        // A skip ends SetUp here with the service still unset. TearDown runs all the same, which
        // is why it checks each member before using it.
        if (!mount_) GTEST_SKIP() << "no file mount here: " << reason;
        service_ = std::make_unique<sim::SimFileService>(kCode, sim::SimFileOptions{});
        ASSERT_TRUE(service_->start());
        timeouts_.authMs = 3000;
        timeouts_.receiveIdleMs = 3000;
    }
    // Closing the mount comes first: it releases waiting readers and stops a new first read from
    // starting another receive. Cancelling the channel then lets the worker finish, and the join
    // waits for it, since destroying a joinable thread ends the process. One test closes the mount
    // itself and another calls this by hand between rows, so it must be able to run twice.
    void TearDown() override {
        if (mount_) mount_->close();
        if (channel_) channel_->cancel();
        if (worker_.joinable()) worker_.join();
    }

    // Puts `offer` into the mount as the owner of the clipboard does: the entries by the
    // clipboard's rules, a receive started by the first read.
    std::string add(const SimOffer& offer) {
        // A tree goes through buildOfferDescriptors and leaves ids empty. A flat offer fills
        // entries and ids side by side, so that position j in both means the same file.
        QList<VirtualFileEntry> entries;
        QStringList ids;
        if (offer.hasTree) {
            std::vector<OfferTreeItem> items;
            for (const auto& d : offer.tree.dirs) items.push_back({QString::fromStdString(d), 0, true});
            for (const auto& f : offer.tree.files)
                items.push_back({QString::fromStdString(f.path), f.content.size(), false});
            EXPECT_TRUE(buildOfferDescriptors(QString::fromStdString(offer.tree.root), offer.tree.itemsMode, items, &entries));
        } else {
            for (std::size_t j = 0; j < offer.files.size(); ++j) {
                entries << VirtualFileEntry{QString::fromStdString(offer.files[j].name), {},
                                            static_cast<qint64>(offer.files[j].content.size()), false, static_cast<int>(j)};
                ids << QString::fromStdString(offer.files[j].id);
            }
        }
        // The device has to know the offer before the folder appears in the mount, because any
        // program may read from it, and so start the pull, from then on.
        service_->offer(offer);
        OfferContent::Options options;
        options.idleLimit = std::chrono::milliseconds(timeouts_.receiveIdleMs);
        // The offer is captured by value because the pull runs later, at the first read, when the
        // local offer built in addFile is already gone.
        options.pull = [this, offer] {
            startReceive(offer);
            return true;
        };
        std::string reason;
        content_ = OfferContent::create(entries, ids, offer.hasTree, options, &reason);
        EXPECT_TRUE(content_) << reason;
        if (!content_) return {};
        const std::string folder = mount_->addFolder("offer", content_->mountEntries(), 1'700'000'000, content_, reason);
        EXPECT_FALSE(folder.empty()) << reason;
        return folder;
    }
    // An offer of one file that the device pushes with `faults`.
    std::string addFile(const SimPushFile& file, const sim::SimPushFaults& faults) {
        service_->setPushFaults(faults);
        SimOffer offer;
        offer.files = {file};
        return add(offer);
    }

    // Runs on the mount's thread that made the first read: it only starts a thread.
    void startReceive(const SimOffer& offer) {
        lease_ = createReceiveCacheLease(dir_.path(), newReceiveCacheFolderName());
        ASSERT_TRUE(lease_);
        auto job = test::simReceiveJob(*service_, kCode, *lease_, offer, timeouts_);
        // Links the two halves: what the worker writes is reported to the same content_ that the
        // mount reads from. It is set by now, since add() creates it before the folder is exposed.
        job->tap = content_;
        // The channel is kept before the job is moved into the thread, so that a test or TearDown
        // can still cancel the receive.
        channel_ = job->channel;
        job->postProgress = [](ReceiveProgressEvent) {};
        // A promise accepts one value only, so a test that runs several receives needs a new
        // promise for each.
        job->postResult = [this](ReceiveWorkerResult r) { result_.set_value(r.result); };
        worker_ = platform::startThread(fileReceiveWorker, std::move(job));
    }

    // Gives cp's own exit code, or -1 if it could not start or did not finish within 60 seconds.
    int copy(const std::string& from, const std::string& to) {
        test::SpawnedProcess cp;
        if (!cp.start("cp", {"-r", from, to})) return -1;
        return cp.waitForFinished(60s) ? cp.exitCode() : -1;
    }

    QTemporaryDir dir_;
    FileTimeouts timeouts_;
    std::shared_ptr<platform::FileMount> mount_;
    std::unique_ptr<sim::SimFileService> service_;
    std::shared_ptr<OfferContent> content_;
    std::unique_ptr<ReceiveCacheLease> lease_;
    std::shared_ptr<FileChannel> channel_;
    std::promise<int> result_;
    std::thread worker_;
};

TEST_F(OfferMountTest, ListingMovesNothingAndCpOfATreeIsByteExactWithOnePull) {
    SimOffer offer;
    offer.hasTree = true;
    offer.tree.root = "Photos";
    offer.tree.dirs = {"2024", "2024/empty"};
    offer.tree.files = {pushFile("11", "a.jpg", 900'000, "a.jpg"), pushFile("12", "b.txt", 17, "2024/b.txt"),
                        pushFile("13", "zero", 0, "2024/zero")};
    const std::string folder = add(offer);
    ASSERT_FALSE(folder.empty());

    std::size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        ++seen;
    }
    // Photos, a.jpg, 2024, 2024/empty, 2024/b.txt and 2024/zero make six entries.
    EXPECT_EQ(seen, 6u);
    // The size is known from the offer's metadata, before a single byte of the file has arrived.
    EXPECT_EQ(fs::file_size(folder + "/Photos/a.jpg"), 900'000u);
    const int fd = ::open((folder + "/Photos/a.jpg").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(content_->pullStarted());
    EXPECT_EQ(service_->countLines("CLIPFILE_PULL"), 0u) << "stat, listing and open move no data";

    // The target does not exist yet, so cp -r makes it the copy of Photos itself and a.jpg lands
    // directly under it, not under pasted/Photos.
    const std::string target = dir_.path().toStdString() + "/pasted";
    ASSERT_EQ(copy(folder + "/Photos", target), 0);
    // Compared through EXPECT_TRUE so that a mismatch does not print 900,000 bytes; the 17-byte
    // file below can use EXPECT_EQ.
    EXPECT_TRUE(readFile(target + "/a.jpg") == bytesOf(offer.tree.files[0]));
    EXPECT_EQ(readFile(target + "/2024/b.txt"), bytesOf(offer.tree.files[1]));
    EXPECT_TRUE(fs::is_regular_file(target + "/2024/zero"));
    EXPECT_TRUE(fs::is_directory(target + "/2024/empty"));
    EXPECT_EQ(service_->countLines("CLIPFILE_PULL"), 1u);
    auto result = result_.get_future();
    // The worker may post its result a little after cp has finished, so the test waits for it,
    // with a bound that keeps get() from hanging.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST_F(OfferMountTest, TwoReadersOfOneFileWhileItArrivesGetTheSameBytes) {
    const SimPushFile movie = pushFile("21", "movie.bin", 1'500'000);
    sim::SimPushFaults paced;
    // At this rate the 1,500,000 bytes take about half a second, which gives both readers time to
    // be reading while the file is still arriving.
    paced.bytesPerSecond = 3'000'000;
    const std::string folder = addFile(movie, paced);
    ASSERT_FALSE(folder.empty());
    auto first = std::async(std::launch::async, [&] { return readWhole(folder + "/movie.bin"); });
    auto second = std::async(std::launch::async, [&] { return readWhole(folder + "/movie.bin"); });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.second, 0);
    EXPECT_EQ(b.second, 0);
    EXPECT_TRUE(a.first == bytesOf(movie));
    EXPECT_TRUE(b.first == bytesOf(movie));
    EXPECT_EQ(service_->countLines("CLIPFILE_PULL"), 1u);
}

TEST_F(OfferMountTest, ACopyThatCannotCompleteFailsAndLeavesNoCompleteLookingFile) {
    const struct {
        const char* what;
        sim::SimPushFaults faults;
        bool cancel;
    } rows[] = {
        {"cancelled mid-copy", [] { sim::SimPushFaults f; f.bytesPerSecond = 1'000'000; return f; }(), true},
        {"the device stalls", [] { sim::SimPushFaults f; f.stallAfterBytes = 300'000; return f; }(), false},
        {"the bytes do not match the hash", [] { sim::SimPushFaults f; f.wrongHash = true; return f; }(), false},
    };
    timeouts_.receiveIdleMs = 1000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs its own mount, device and worker. The old worker has to be joined first,
        // because assigning a new thread over one that is still joinable would end the process.
        TearDown();
        SetUp();
        // SetUp has just put this back to 3,000 ms, and add() copies the value into the offer's
        // options, so it is lowered after the one and before the other.
        timeouts_.receiveIdleMs = 1000;
        // The previous row's promise may already hold its result, and setting it a second time
        // would throw.
        result_ = {};
        const std::string folder = addFile(pushFile("31", "big.bin", 2'000'000), row.faults);
        ASSERT_FALSE(folder.empty());
        const std::string target = dir_.path().toStdString() + "/pasted.bin";
        test::SpawnedProcess cp;
        ASSERT_TRUE(cp.start("cp", {folder + "/big.bin", target}));
        if (row.cancel) {
            // Waits at most 5 seconds for 400,000 bytes. At 1,000,000 bytes per second the whole
            // file needs about 2 seconds, so the cancel falls in the middle of the copy. Pushed
            // bytes also mean that startReceive has run and channel_ is set.
            for (int i = 0; i < 500 && service_->bytesPushed() < 400'000; ++i) std::this_thread::sleep_for(10ms);
            ASSERT_GE(service_->bytesPushed(), 400'000u);
            channel_->cancel();
        }
        ASSERT_TRUE(cp.waitForFinished(30s));
        EXPECT_NE(cp.exitCode(), 0) << "the copying program sees the failure";
        std::error_code ec;
        // With no target file ec is set, and that is accepted as well as a short file. Only a file
        // of the full 2,000,000 bytes would pass for a complete copy, including in the hash row,
        // where all bytes arrive but the end is withheld.
        const auto size = fs::file_size(target, ec);
        EXPECT_TRUE(ec || size < 2'000'000u) << size;
        // dir_ is kept across the rows, so a file left here would be measured again in the next
        // one.
        fs::remove(target, ec);
    }
}

TEST_F(OfferMountTest, TheSessionEndingWhileAReadWaitsGivesEioAndTheUnmountCompletes) {
    sim::SimPushFaults stall;
    stall.stallAfterBytes = 100'000;
    // Far longer than the waits below, so the reader's end within one second must come from the
    // close and not from the idle limit. It has to be set before addFile, which reads it.
    timeouts_.receiveIdleMs = 20'000;
    const std::string folder = addFile(pushFile("41", "slow.bin", 1'000'000), stall);
    ASSERT_FALSE(folder.empty());
    auto reader = std::async(std::launch::async, [&] { return readWhole(folder + "/slow.bin"); });
    // The device stops after 100,000 of 1,000,000 bytes. Once they are pushed, the reader has to
    // wait for data that will not come.
    for (int i = 0; i < 500 && service_->bytesPushed() < 100'000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read waits for the stalled bytes";

    // Taken before the close, while the mount still has a location to report.
    const std::string point = mount_->mountPoint();
    // Closing runs on its own thread so that the test can watch the reader end first and then see
    // the unmount complete.
    auto closing = std::async(std::launch::async, [&] { mount_->close(); });
    ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
    const auto got = reader.get();
    EXPECT_EQ(got.second, EIO);
    EXPECT_LT(got.first.size(), 1'000'000u);
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    // The offer's folder existed only in the mount, so its absence shows that the mount is really
    // gone.
    EXPECT_FALSE(fs::exists(point + "/offer"));
}

}  // namespace
}  // namespace koc
