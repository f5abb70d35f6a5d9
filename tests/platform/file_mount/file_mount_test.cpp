// The read-only mount on the real kernel file system, read by real programs (cp, cat) and by
// plain system calls, with a source whose reads wait behind a gate per file.
#include "platform/file_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/read_whole.h"
#include "support/spawned_process.h"

namespace koc::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves fixed bytes per entry; a read waits until its entry is released.
class GatedSource : public MountSource {
public:
    // The position in contents is the entry index that read() receives, so folders need a
    // placeholder string too.
    explicit GatedSource(std::vector<std::string> contents) : contents_(std::move(contents)) {}

    // Returns the number of bytes copied, 0 at the end of the entry, or a negative errno: -EINTR
    // when interrupted, -EIO once abandoned, -ETIMEDOUT when nothing opened the gate in time.
    long read(std::size_t index, std::uint64_t offset, std::size_t size, char* out,
              const std::atomic<bool>& interrupted) override {
        std::unique_lock lock(mutex_);
        // Counted and announced before the wait, so that waitForReads() can tell a test that a
        // read is now stuck at the gate.
        ++reads_;
        changed_.notify_all();
        // Bounded, so that a failing test ends instead of leaving a reader behind.
        changed_.wait_for(lock, 20s, [&] { return released_.count(index) != 0 || abandoned_ || interrupted.load(); });
        if (released_.count(index) == 0 && !abandoned_ && !interrupted.load()) return -ETIMEDOUT;
        // Checked ahead of abandoned_, so an interrupted read is counted as such even if the
        // source was given up meanwhile.
        if (interrupted.load()) {
            ++interrupts_;
            return -EINTR;
        }
        if (abandoned_) return -EIO;
        const std::string& bytes = contents_.at(index);
        // Also keeps the unsigned subtraction below from wrapping. For 300000 bytes, a read of
        // 131072 at offset 262144 copies the remaining 37856, and one at 300000 returns 0.
        if (offset >= bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, n);
        return static_cast<long>(n);
    }
    void wake() override { changed_.notify_all(); }
    // Final for the whole source: waiting reads end with -EIO, and so do later ones, even for
    // entries already released.
    void abandon() override {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

    // The gate stays open, so later reads of this entry pass without waiting.
    void release(std::size_t index) {
        std::lock_guard lock(mutex_);
        released_.insert(index);
        changed_.notify_all();
    }
    // Waits until `count` reads have reached the source.
    bool waitForReads(int count) {
        // Counts reads since construction, not those waiting now. Gives false after ten seconds,
        // well before a gated read times out.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return reads_ >= count; });
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    int interrupts() const {
        std::lock_guard lock(mutex_);
        return interrupts_;
    }

private:
    const std::vector<std::string> contents_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::size_t> released_;
    bool abandoned_ = false;
    int reads_ = 0;
    int interrupts_ = 0;
};

// The i / 251 term keeps the bytes from repeating every 256, so a block delivered from the wrong
// offset shows up. With seed 1, byte 0 is 7 and byte 256 is 8.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

// A file that cannot be opened reads as an empty string, which differs from the non-empty contents
// it is compared with.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool mounted(const std::string& point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The blanks on both sides make the whole field match, so a mount at files-10 is not taken for
    // files-1.
    while (std::getline(in, line))
        if (line.find(" " + point + " ") != std::string::npos) return true;
    return false;
}

using test::ReadOutcome;

ReadOutcome readWhole(const std::string& path) { return test::readWholeFile(path); }

// Returns -1 both when the program does not start and when it is still running after a minute;
// otherwise its exit code.
int runProgram(const std::string& program, const std::vector<std::string>& args) {
    test::SpawnedProcess p;
    if (!p.start(program, args)) return -1;
    return p.waitForFinished(60s) ? p.exitCode() : -1;
}

// Gives each test its own mount under a temporary root. Where the file system cannot be mounted,
// the tests are skipped with the reason instead of failing.
class FileMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        mount_ = open(root());
        if (!mount_) GTEST_SKIP() << "no file mount here: " << reason_;
    }
    std::string root() const { return dir_.path().toStdString(); }
    std::shared_ptr<FileMount> open(const std::string& root) {
        FileMount::Options options;
        options.root = root;
        return FileMount::open(options, reason_);
    }

    // A tree: Folder/{a.bin, empty, sub/{b.txt}}.
    std::vector<MountEntry> treeEntries() const {
        // The order has to match contents_, because the source is asked by entry index: 1 is a.bin
        // and 4 is sub/b.txt. Parents come before their children, and the last field marks a
        // folder.
        return {{"Folder", 0, true},
                {"Folder/a.bin", contents_[1].size(), false},
                {"Folder/empty", 0, false},
                {"Folder/sub", 0, true},
                {"Folder/sub/b.txt", contents_[4].size(), false}};
    }

    // Declared before mount_ and so destroyed after it; the other way round the temporary folder
    // would be deleted with the mount still inside.
    QTemporaryDir dir_;
    std::string reason_;
    std::shared_ptr<FileMount> mount_;
    const std::vector<std::string> contents_ = {"", pattern(300'000, 1), "", "", pattern(5, 2)};
};

TEST_F(FileMountTest, ListsTheTreeWithSizesModesAndTimeWithoutReadingAndCopiesItByteExact) {
    auto source = std::make_shared<GatedSource>(contents_);
    const std::int64_t when = 1'700'000'000;
    const std::string folder = mount_->addFolder("offer-1", treeEntries(), when, source, reason_);
    ASSERT_FALSE(folder.empty()) << reason_;
    EXPECT_EQ(folder, mount_->mountPoint() + "/offer-1");

    std::set<std::string> listed;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        listed.insert(fs::relative(e.path(), folder).string());
    // Comparing whole sets catches an extra name as well as a missing one.
    EXPECT_EQ(listed, (std::set<std::string>{"Folder", "Folder/a.bin", "Folder/empty", "Folder/sub", "Folder/sub/b.txt"}));
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/Folder/a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300'000);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    EXPECT_EQ(st.st_mtime, when);
    ASSERT_EQ(::stat((folder + "/Folder/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
    struct stat mountSt {};
    // The folder that holds the mount point must be closed to other users.
    ASSERT_EQ(::stat(fs::path(mount_->mountPoint()).parent_path().c_str(), &mountSt), 0);
    EXPECT_EQ(mountSt.st_mode & 0777u, 0700u);
    const int fd = ::open((folder + "/Folder/a.bin").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Opening for writing has to fail with EROFS, the error of a read-only file system, and not
    // merely for lack of permission, which root would not be held to.
    EXPECT_EQ(::open((folder + "/Folder/a.bin").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((folder + "/Folder/new").c_str(), 0700), -1);
    EXPECT_EQ(source->reads(), 0) << "listing, stat and open read no bytes";

    // Every gate must be open before cp runs, or its reads would wait until the source times out.
    for (std::size_t i = 0; i < contents_.size(); ++i) source->release(i);
    // The target does not exist yet, so cp -r makes it the copy of Folder itself; a.bin lands
    // directly in it, not in copy/Folder.
    const std::string target = root() + "/copy";
    ASSERT_EQ(runProgram("cp", {"-r", folder + "/Folder", target}), 0);
    EXPECT_TRUE(readFile(target + "/a.bin") == contents_[1]);
    EXPECT_EQ(readFile(target + "/sub/b.txt"), contents_[4]);
    EXPECT_TRUE(fs::is_regular_file(target + "/empty"));
    EXPECT_EQ(fs::file_size(target + "/empty"), 0u);
}

TEST_F(FileMountTest, AWaitingReadHoldsUpNeitherMetadataNorOtherReadsAndTwoReadersGetTheSameBytes) {
    auto source = std::make_shared<GatedSource>(contents_);
    const std::string folder = mount_->addFolder("offer-2", treeEntries(), 0, source, reason_);
    ASSERT_FALSE(folder.empty()) << reason_;
    // Both readers need threads of their own, since they stay blocked while this thread goes on
    // using the mount.
    auto first = std::async(std::launch::async, [&] { return readWhole(folder + "/Folder/a.bin"); });
    auto second = std::async(std::launch::async, [&] { return readWhole(folder + "/Folder/a.bin"); });
    ASSERT_TRUE(source->waitForReads(1));  // the second may wait in the kernel behind the first

    // From here to the release of entry 1, these calls would hang behind the waiting read if
    // requests were served strictly one after another.
    struct stat st {};
    EXPECT_EQ(::stat((folder + "/Folder/sub/b.txt").c_str(), &st), 0);
    // The three are a.bin, empty and sub; what lies inside sub is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder + "/Folder"), fs::directory_iterator()), 3);
    source->release(4);
    EXPECT_EQ(readWhole(folder + "/Folder/sub/b.txt").bytes, contents_[4]);
    // Shows that the gate of a.bin was still shut while the other file was read in full, so the
    // two really overlapped.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    source->release(1);
    const ReadOutcome a = first.get();
    const ReadOutcome b = second.get();
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(a.bytes == contents_[1]);
    EXPECT_TRUE(b.bytes == contents_[1]);
}

TEST_F(FileMountTest, CloseWakesAWaitingReaderWithEioAndUnmountsWhileAFileIsStillOpen) {
    auto source = std::make_shared<GatedSource>(contents_);
    const std::string folder = mount_->addFolder("offer-3", treeEntries(), 0, source, reason_);
    ASSERT_FALSE(folder.empty()) << reason_;
    // Opened before the close and kept open, so that the unmount has to cope with a file in use.
    const int held = ::open((folder + "/Folder/sub/b.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    auto reader = std::async(std::launch::async, [&] { return readWhole(folder + "/Folder/a.bin"); });
    ASSERT_TRUE(source->waitForReads(1));

    // Copied now, as the mount is being closed when the name is needed again.
    const std::string point = mount_->mountPoint();
    // Runs on its own thread, so that a close that hangs is noticed by the timed waits below.
    auto closing = std::async(std::launch::async, [&] { mount_->close(); });
    // One second is far below the twenty of the gate, so a reader that ends in time was woken by
    // the close and did not just time out.
    ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(reader.get().error, EIO);
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(mounted(point));
    char c = 0;
    EXPECT_EQ(::read(held, &c, 1), -1) << "the open file no longer reaches the mount";
    ::close(held);
}

TEST_F(FileMountTest, RemovingAFolderEndsItsReadsWithEioAndItsEntriesVanish) {
    auto source = std::make_shared<GatedSource>(contents_);
    // A source for each folder, so that abandoning one cannot end the reads of the other.
    auto other = std::make_shared<GatedSource>(contents_);
    const std::string folder = mount_->addFolder("offer-4", treeEntries(), 0, source, reason_);
    const std::string kept = mount_->addFolder("offer-5", treeEntries(), 0, other, reason_);
    ASSERT_FALSE(folder.empty() || kept.empty()) << reason_;
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/Folder/a.bin").c_str(), &st), 0);  // cached by the kernel now
    auto reader = std::async(std::launch::async, [&] { return readWhole(folder + "/Folder/a.bin"); });
    ASSERT_TRUE(source->waitForReads(1));

    mount_->removeFolder("offer-4");
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get().error, EIO);
    // The earlier stat left this entry in the kernel's cache, so the removal has to invalidate it
    // there as well as in the server.
    EXPECT_NE(::stat((folder + "/Folder/a.bin").c_str(), &st), 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(kept + "/Folder/a.bin"));
    // The folder that was kept must still deliver bytes, not just be listed.
    other->release(4);
    EXPECT_EQ(readWhole(kept + "/Folder/sub/b.txt").bytes, contents_[4]);
}

TEST_F(FileMountTest, AReaderThatIsSignalledIsLetGo) {
    auto source = std::make_shared<GatedSource>(contents_);
    const std::string folder = mount_->addFolder("offer-6", treeEntries(), 0, source, reason_);
    ASSERT_FALSE(folder.empty()) << reason_;
    test::SpawnedProcess cat;
    ASSERT_TRUE(cat.start("cat", {folder + "/Folder/a.bin"}));
    // Signalling cat any earlier could end it before its read had reached the source, and nothing
    // would be interrupted.
    ASSERT_TRUE(source->waitForReads(1));
    cat.terminate();
    // Shorter than the gate's own limit, so a cat that ends in time was let go because of the
    // signal.
    EXPECT_TRUE(cat.waitForFinished(5s));
    // The single waiting read ended through its interrupted flag; no gate was opened and nothing
    // was abandoned.
    EXPECT_EQ(source->interrupts(), 1);
}

TEST_F(FileMountTest, ASecondInstanceTakesAnotherFolderAndAStaleMountIsReplaced) {
    const std::string first = mount_->mountPoint();
    auto second = open(root());
    ASSERT_TRUE(second) << reason_;
    EXPECT_NE(second->mountPoint(), first);
    // Gives the second place back, so that the dead mount can be set up there.
    second.reset();

    if (::geteuid() != 0) GTEST_SKIP() << "a dead mount is made with mount(2), which needs root";
    // What a killed run leaves: the mount stands, its server is gone.
    const std::string stale = fs::path(first).parent_path().string() + "/files-1";
    ASSERT_TRUE(fs::create_directories(stale) || fs::exists(stale));
    // This descriptor stands in for the server. Closing it right after the mount cuts the
    // connection, which leaves the mount point in place with nobody to answer.
    const int device = ::open("/dev/fuse", O_RDWR);
    ASSERT_GE(device, 0);
    const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(::mount("stale", stale.c_str(), "fuse.stale", MS_NOSUID | MS_NODEV, options.c_str()), 0) << errno;
    ::close(device);
    // Whatever the outcome, no dead mount is left behind in the temporary folder.
    struct Detach {
        std::string path;
        // Runs after replacing is destroyed, since that is declared later. If nothing is mounted
        // there any more, the call just fails.
        ~Detach() { ::umount2(path.c_str(), MNT_DETACH); }
    } detach{stale};
    struct stat st {};
    // Confirms that the setup really produced a dead mount; with an ordinary empty folder the
    // checks below would prove nothing about replacing one.
    ASSERT_NE(::stat(stale.c_str(), &st), 0);
    ASSERT_EQ(errno, ENOTCONN);

    auto replacing = open(root());
    ASSERT_TRUE(replacing) << reason_;
    // The dead mount's place is reused instead of the next free one being taken, and the read that
    // follows shows that the new mount is really served.
    EXPECT_EQ(replacing->mountPoint(), stale);
    auto source = std::make_shared<GatedSource>(contents_);
    ASSERT_FALSE(replacing->addFolder("offer-7", treeEntries(), 0, source, reason_).empty()) << reason_;
    source->release(4);
    EXPECT_EQ(readWhole(stale + "/offer-7/Folder/sub/b.txt").bytes, contents_[4]);
}

TEST_F(FileMountTest, UnmountedFromOutsideItIsNoLongerAliveAndTheNextMountTakesItsPlace) {
    const std::vector<std::string> unmounts[] = {{"-u"}, {"-u", "-z"}};  // as eject does, and lazily
    // Each round ends by mounting again, so the next way of unmounting starts from a live mount at
    // the same place.
    for (const auto& args : unmounts) {
        SCOPED_TRACE(args.back());
        ASSERT_TRUE(mount_) << reason_;
        const std::string point = mount_->mountPoint();
        std::string why;
        EXPECT_TRUE(mount_->alive(&why));
        // A live mount leaves the reason untouched; only a dead one fills it in.
        EXPECT_TRUE(why.empty());
        std::vector<std::string> command = args;
        command.push_back(point);
        ASSERT_EQ(runProgram("fusermount3", command), 0);
        // The server may learn of the unmount a little after fusermount3 returns, so this polls
        // for up to 250 times 20 ms, five seconds in all.
        for (int i = 0; i < 250 && mount_->alive(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(mount_->alive(&why));
        EXPECT_FALSE(why.empty());
        // The dead mount must be let go before the next open, which is expected to get the same
        // place.
        mount_.reset();
        EXPECT_FALSE(mounted(point)) << "closing what is left of it leaves nothing mounted";
        mount_ = open(root());
        ASSERT_TRUE(mount_) << reason_;
        EXPECT_EQ(mount_->mountPoint(), point);
        EXPECT_TRUE(mount_->alive());
    }
}

TEST_F(FileMountTest, FoldersThatAreNotSoundAreRefused) {
    auto source = std::make_shared<GatedSource>(contents_);
    // In turn: a name with a slash, a parent reference and an empty name; then entries that are a
    // parent reference, lack their parent, lie under a file, appear twice, have an empty path
    // part, or climb out of the folder.
    const struct {
        const char* name;
        std::vector<MountEntry> entries;
    } refused[] = {
        {"a/b", {{"x", 1, false}}},
        {"..", {{"x", 1, false}}},
        {"", {{"x", 1, false}}},
        {"ok", {{"..", 0, true}}},
        {"ok", {{"x/y", 1, false}}},
        {"ok", {{"x", 1, false}, {"x/y", 1, false}}},
        {"ok", {{"x", 0, true}, {"x", 0, true}}},
        {"ok", {{"x", 0, true}, {"x//y", 1, false}}},
        {"ok", {{"x", 0, true}, {"x/../../y", 1, false}}},
    };
    for (const auto& row : refused) {
        std::string why;
        EXPECT_TRUE(mount_->addFolder(row.name, row.entries, 0, source, why).empty()) << row.name;
        EXPECT_FALSE(why.empty());
    }
    // A refusal must leave nothing behind, not even a folder with the entries accepted before the
    // bad one.
    EXPECT_EQ(std::distance(fs::directory_iterator(mount_->mountPoint()), fs::directory_iterator()), 0);
    std::string why;
    // The counterpart to the refused rows: the same name with sound entries is accepted, so it was
    // the entries that were refused, and the failed tries did not use up the name.
    ASSERT_FALSE(mount_->addFolder("ok", {{"x", 0, true}, {"x/y", 1, false}}, 0, source, why).empty()) << why;
    EXPECT_TRUE(mount_->addFolder("ok", {{"z", 1, false}}, 0, source, why).empty()) << "a name in use";
}

// Does without the fixture, because these refusals must be reported even where no mount is
// possible and the fixture would skip.
TEST(FileMountOpen, WhereTheFileSystemCannotBeUsedTheCallerIsToldWhy) {
    QTemporaryDir dir;
    std::string reason;
    FileMount::Options noDevice;
    noDevice.root = dir.path().toStdString();
    noDevice.device = dir.path().toStdString() + "/no-such-device";
    EXPECT_FALSE(FileMount::open(noDevice, reason));
    // The reason has to name the device that failed, not only say that mounting did not work.
    EXPECT_NE(reason.find("no-such-device"), std::string::npos) << reason;

    // Only root can give a folder to another user, so this part is left out for others.
    if (::geteuid() == 0) {
        // What another user may leave in a shared root (the fallback is the temporary folder).
        FileMount::Options foreign;
        foreign.root = dir.path().toStdString();
        // Also fails if the refused attempt above left a folder of this name behind.
        ASSERT_EQ(::mkdir((foreign.root + "/KoWinClient").c_str(), 0700), 0);
        ASSERT_EQ(::chown((foreign.root + "/KoWinClient").c_str(), 65534, 65534), 0);
        reason.clear();
        EXPECT_FALSE(FileMount::open(foreign, reason)) << "another user's folder is not used";
        EXPECT_FALSE(reason.empty());
    }

    FileMount::Options nowhere;
    // A root that does not exist is an error to report, not a folder to create.
    nowhere.root = dir.path().toStdString() + "/missing";
    reason.clear();
    EXPECT_FALSE(FileMount::open(nowhere, reason));
    EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace koc::platform
