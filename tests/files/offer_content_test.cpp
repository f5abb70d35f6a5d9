// The content of an offer as the mount reads it, driven through its tap the way a receive
// drives it, over a real partial file that the test writes.
#include "files/offer_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <thread>

namespace koc {
namespace {

using namespace std::chrono_literals;

// The index is the entry's position in the whole list, folders included. The source is the path on
// the device, which a tree file needs and a flat file leaves empty, since a flat file is known by
// its id.
VirtualFileEntry file(const QString& path, qint64 size, int index, const QString& source = {}) {
    return VirtualFileEntry{path, source, size, false, index};
}
// A folder has size 0 and index -1, because no bytes are ever read for it.
VirtualFileEntry folder(const QString& path, const QString& source = {}) {
    return VirtualFileEntry{path, source, 0, true, -1};
}

TEST(OfferContentRules, OffersThatCannotBeServedSafelyAreRefused) {
    // The ids run from "1" to "21", all different and one for each file, and the sizes are tiny,
    // so the number of files is the only thing that can refuse this offer.
    QList<VirtualFileEntry> twentyOne;
    QStringList twentyOneIds;
    for (int i = 0; i < 21; ++i) {
        twentyOne << file(QString("f%1").arg(i), 1, i);
        twentyOneIds << QString::number(i + 1);
    }
    // Flat rows give one id per file, while tree rows leave the ids empty and name each file by
    // its device path. In the size row for two files, the first sits exactly at kMaxOfferBytes and
    // is allowed alone; the one extra byte of the second makes the sum too large.
    const struct {
        const char* what;
        QList<VirtualFileEntry> entries;
        QStringList ids;
        bool tree;
    } refused[] = {
        {"nothing", {}, {}, false},
        {"traversal in a tree", {folder("R", ""), file("R\\..\\..\\x", 1, 1, "../../x")}, {}, true},
        {"a dot-dot name", {file("..", 1, 0)}, {"1"}, false},
        {"a rooted path", {file("\\etc", 1, 0)}, {"1"}, false},
        {"a reserved name", {file("CON.txt", 1, 0)}, {"1"}, false},
        {"a control byte", {file("a\nb", 1, 0)}, {"1"}, false},
        {"a trailing dot", {file("a.", 1, 0)}, {"1"}, false},
        {"one name twice, by case", {file("A.txt", 1, 0), file("a.TXT", 1, 1)}, {"1", "2"}, false},
        {"a file without its folder", {folder("R"), file("R\\x\\y", 1, 1, "x/y")}, {}, true},
        {"a file as a folder", {file("R", 1, 0, "R"), file("R\\y", 1, 1, "R/y")}, {}, true},
        {"a size past the limit", {file("big", kMaxOfferBytes + 1, 0)}, {"1"}, false},
        {"sizes past the limit together", {file("a", kMaxOfferBytes, 0), file("b", 1, 1)}, {"1", "2"}, false},
        {"a negative size", {file("a", -1, 0)}, {"1"}, false},
        {"too many files", twentyOne, twentyOneIds, false},
        {"a folder with a size", {VirtualFileEntry{"R", {}, 5, true, -1}}, {}, true},
        {"a file out of place", {file("a", 1, 1)}, {"1"}, false},
        {"fewer ids than files", {file("a", 1, 0), file("b", 1, 1)}, {"1"}, false},
        {"an id twice", {file("a", 1, 0), file("b", 1, 1)}, {"1", "1"}, false},
        {"an id with a space", {file("a", 1, 0)}, {"1 2"}, false},
        {"a tree file without its device path", {folder("R"), file("R\\a", 1, 1)}, {}, true},
    };
    for (const auto& row : refused) {
        // The reason starts empty for each row, so text found in it afterwards comes from this
        // very call.
        std::string reason;
        EXPECT_FALSE(OfferContent::create(row.entries, row.ids, row.tree, {}, &reason)) << row.what;
        EXPECT_FALSE(reason.empty()) << row.what;
    }
    std::string reason;
    // An empty file is a valid entry; only negative sizes and sizes past the limit are refused.
    const auto flat = OfferContent::create({file("a b.txt", 3, 0), file("empty", 0, 1)}, {"7", "8"}, false, {}, &reason);
    ASSERT_TRUE(flat) << reason;
    ASSERT_EQ(flat->mountEntries().size(), 2u);
    EXPECT_EQ(flat->mountEntries()[0].path, "a b.txt");
    // Entries arrive with backslashes and leave with slashes for the mount: R\s\x becomes R/s/x.
    // The file's index is 2 because the folders R and R\s take positions 0 and 1.
    const auto tree = OfferContent::create({folder("R"), folder("R\\s", "s"), file("R\\s\\x", 4, 2, "s/x")}, {}, true,
                                           {}, &reason);
    ASSERT_TRUE(tree) << reason;
    EXPECT_EQ(tree->mountEntries()[2].path, "R/s/x");
    EXPECT_EQ(tree->mountEntries()[2].size, 4u);
    EXPECT_TRUE(tree->mountEntries()[1].isDirectory);
}

// A flat offer of two files whose partial files the test writes, as the chunk writer does.
class OfferContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The term i * 7 alone repeats every 256 bytes, so a read from the wrong offset could
        // still match. Adding i / 300 shifts the pattern as it goes: offsets 0 and 256 both give
        // 0, but offset 512 gives 1.
        for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<char>(i * 7 + i / 300);
        make(std::chrono::milliseconds(20'000));
    }
    // Replaces content_ with a fresh offer, so a test can choose its own idle limit. The pull only
    // counts its calls and reports success; nothing arrives until the test calls start() and
    // writeUpTo() itself. The counter is atomic because a first read on another thread can trigger
    // the pull.
    void make(std::chrono::milliseconds idle) {
        OfferContent::Options options;
        options.pull = [this] {
            ++pulls_;
            return true;
        };
        options.idleLimit = idle;
        std::string reason;
        content_ = OfferContent::create({file("a.bin", kSize, 0), file("b.bin", 10, 1)}, {"7", "8"}, false, options,
                                        &reason);
        ASSERT_TRUE(content_) << reason;
    }
    // Starts file "7" as the receive would: a partial file and a read descriptor on it.
    void start() {
        // The same path is truncated at each start, so a test that starts again must also set
        // written_ back to 0. The read descriptor is handed to content_ and the fixture keeps no
        // copy of it; only writeFd_ is closed here.
        const std::string path = dir_.path().toStdString() + "/1.part";
        writeFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(writeFd_, 0);
        content_->fileStarted("7", "", "", kSize, ::open(path.c_str(), O_RDONLY));
    }
    void writeUpTo(std::size_t end) {
        // The bytes must be in the file before fileWritten announces them, or a waiting reader
        // could be let through to data that is not there yet. The announcement carries the total
        // written so far and not the size of this step.
        ASSERT_EQ(::pwrite(writeFd_, bytes_ + written_, end - written_, static_cast<off_t>(written_)),
                  static_cast<ssize_t>(end - written_));
        written_ = end;
        content_->fileWritten("7", written_);
    }
    void TearDown() override {
        if (content_) content_->abandon();  // no reader of a failed test is left waiting
        if (writeFd_ >= 0) ::close(writeFd_);
    }
    // A read can block until bytes arrive, so it runs on a thread of its own. The result pairs the
    // raw return value with the bytes cut to that length; an error such as -EIO gives an empty
    // string.
    std::future<std::pair<long, std::string>> readAsync(std::size_t index, std::uint64_t offset, std::size_t size) {
        return std::async(std::launch::async, [=, this] {
            std::string out(size, '\0');
            const long n = content_->read(index, offset, size, out.data(), interrupted_);
            out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return std::make_pair(n, out);
        });
    }
    std::string expected(std::size_t offset, std::size_t size) const { return std::string(bytes_ + offset, size); }

    // Chosen so that a 65,536-byte read at offset 90,000 crosses the end of the file and has to
    // come back short, with 10,000 bytes.
    static constexpr std::size_t kSize = 100'000;
    QTemporaryDir dir_;
    char bytes_[kSize];
    std::size_t written_ = 0;
    int writeFd_ = -1;
    std::atomic<int> pulls_{0};
    std::atomic<bool> interrupted_{false};
    std::shared_ptr<OfferContent> content_;
};

TEST_F(OfferContentTest, TheFirstReadsPullOnceAndEachIsServedOnlyFromBytesWrittenAndTheEndOnlyWhenWhole) {
    EXPECT_FALSE(content_->pullStarted());
    // These three reads start before the file exists: one from the start, one from the second
    // file, one over the end. Whichever comes first asks for the pull, and the others must not ask
    // again.
    auto early = readAsync(0, 0, 65'536);
    auto other = readAsync(1, 0, 10);
    auto tail = readAsync(0, 90'000, 65'536);
    start();
    writeUpTo(40'000);
    // This read runs on the test's own thread, so it would hang the test if it waited for more
    // than the 40,000 bytes present. The temporary string lives until the end of the statement,
    // which is long enough for the call to fill it.
    const auto head = content_->read(0, 0, 30'000, std::string(30'000, '\0').data(), interrupted_);
    EXPECT_EQ(head, 30'000) << "bytes already written are served at once";
    EXPECT_EQ(pulls_.load(), 1);
    EXPECT_TRUE(content_->pullStarted());
    EXPECT_EQ(early.wait_for(50ms), std::future_status::timeout) << "64 KiB are not written yet";

    writeUpTo(70'000);
    const auto first = early.get();
    EXPECT_EQ(first.first, 65'536);
    EXPECT_TRUE(first.second == expected(0, 65'536));

    writeUpTo(kSize);
    // All 100,000 bytes are written, yet the read that reaches the end is held until fileEnded
    // reports success. A reader thus cannot finish a file that later proves wrong.
    EXPECT_EQ(tail.wait_for(50ms), std::future_status::timeout) << "the end waits for the hash";
    content_->fileEnded("7", true);
    const auto last = tail.get();
    EXPECT_EQ(last.first, 10'000);
    EXPECT_TRUE(last.second == expected(90'000, 10'000));
    // A read that begins exactly at the file's size returns 0, the usual end-of-file answer.
    EXPECT_EQ(readAsync(0, kSize, 4096).get().first, 0);
    EXPECT_EQ(pulls_.load(), 1);
    // The second file was never started, so its reader can only be released by the end of the
    // whole receive.
    content_->receiveEnded();
    EXPECT_EQ(other.get().first, -EIO) << "a file the receive ended without";
    EXPECT_EQ(readAsync(0, 0, 10).get().second, expected(0, 10)) << "a whole file stays readable";
}

TEST_F(OfferContentTest, EveryWayAFileEndsWithoutItsBytesReachesTheReaderAsEio) {
    const struct {
        const char* what;
        std::function<void(OfferContent&)> end;
    } endings[] = {
        {"the file failed", [](OfferContent& c) { c.fileEnded("7", false); }},
        {"the receive was cancelled", [](OfferContent& c) { c.fail(); }},
        {"the folder went", [](OfferContent& c) { c.abandon(); }},
    };
    for (const auto& row : endings) {
        make(std::chrono::milliseconds(60'000));  // far beyond the wait below: only the ending ends it
        // start() truncates the partial file, so writing has to begin again at offset 0 for the
        // new row.
        written_ = 0;
        start();
        writeUpTo(50'000);
        // The read covers 40,000 to the end at 100,000 while only 50,000 bytes exist, so it is
        // waiting when the row's ending arrives.
        auto waiting = readAsync(0, 40'000, 65'536);
        EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << row.what;
        row.end(*content_);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << row.what;
        EXPECT_EQ(waiting.get().first, -EIO) << row.what;
        // These ten bytes were written before the ending, but a file that ended badly no longer
        // serves even the part it has.
        EXPECT_EQ(readAsync(0, 0, 10).get().first, -EIO) << row.what << ": later reads too";
        ::close(writeFd_);
        // Marks the descriptor as closed so that TearDown does not close the same number a second
        // time.
        writeFd_ = -1;
    }
    make(std::chrono::milliseconds(20'000));
    auto interrupted = readAsync(0, 0, 10);
    // The flag is set before the wake. In the other order a woken reader could find the flag still
    // false and go back to waiting. A reader that starts after the store finds the flag already
    // set.
    interrupted_.store(true);
    content_->wake();
    EXPECT_EQ(interrupted.get().first, -EINTR);

    // All reads of the fixture share this flag, so it is cleared before the next case, which
    // expects -EIO and not -EINTR.
    interrupted_.store(false);
    OfferContent::Options refused;
    refused.pull = [] { return false; };
    content_ = OfferContent::create({file("a.bin", kSize, 0)}, {"7"}, false, refused, nullptr);
    ASSERT_TRUE(content_);
    EXPECT_EQ(readAsync(0, 0, 10).get().first, -EIO) << "the receive could not be asked for";
}

TEST_F(OfferContentTest, AReadWaitsWhileBytesKeepComingAndFailsOnceTheyStopForTheIdleLimit) {
    // The limit of 400 ms is four times the 100 ms pause between writes below, which leaves room
    // for a slow machine.
    make(std::chrono::milliseconds(400));
    start();
    auto tail = readAsync(0, 90'000, 10'000);
    // The reader wants bytes from 90,000 on, so the first nine steps bring it nothing it can use.
    // They still count as progress and restart the idle wait; otherwise it would fail after 400 ms
    // of a wait that lasts about 1,000 ms.
    for (std::size_t end = 10'000; end <= kSize; end += 10'000) {
        std::this_thread::sleep_for(100ms);  // ten steps: the whole wait is well past the limit
        writeUpTo(end);
    }
    content_->fileEnded("7", true);
    EXPECT_EQ(tail.get().first, 10'000);
    // Nothing ever arrives for the second file, so this read ends by the idle limit alone.
    auto stalled = readAsync(1, 0, 10);
    EXPECT_EQ(stalled.get().first, -EIO);
}

}  // namespace
}  // namespace koc
