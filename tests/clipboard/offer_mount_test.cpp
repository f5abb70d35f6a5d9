// Offers in the real file mount: the folder each gets and the paths a paste is given, the
// refusal that leaves nothing behind, the offer's end reaching the mount's readers, and the
// fallback where the file system cannot be used.
#include "clipboard/offer_mount.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <future>

#include "support/captured_stderr.h"
#include "clipboard/virtual_file_clipboard.h"

namespace koc::ui {
namespace {

namespace fs = std::filesystem;

// The source path may be left empty; the index is passed in by the test, as it counts folders too
// in a mixed list.
VirtualFileEntry file(const QString& path, qint64 size, int index, const QString& source = {}) {
    return VirtualFileEntry{path, source, size, false, index};
}
// Folders have size 0 and index -1, as they have no content to read.
VirtualFileEntry folder(const QString& path, const QString& source = {}) {
    return VirtualFileEntry{path, source, 0, true, -1};
}

// Returns what the read returns: a negative errno value on failure. The interrupt flag stays
// false, so a waiting read cannot end by interruption.
long readFirstByte(OfferContent& content, std::size_t index) {
    char c = 0;
    std::atomic<bool> interrupted{false};
    return content.read(index, 0, 1, &c, interrupted);
}

TEST(OfferFolderFallback, WithoutTheFileSystemThereIsNoMountAndOneLogLine) {
    QTemporaryDir dir;
    platform::FileMount::Options options;
    options.root = dir.path().toStdString();
    // A device path that does not exist makes opening the mount fail on any machine, even one that
    // has the file system.
    options.device = dir.path().toStdString() + "/absent";
    test::CapturedStderr log;
    EXPECT_FALSE(OfferMount::shared(options));
    EXPECT_FALSE(OfferMount::shared(options));
    // Both calls must come back without a mount, but the failure is logged once and not for each
    // offer.
    EXPECT_EQ(log.text().count("[FileClip] file mount unavailable"), 1) << log.text().toStdString();
}

// Gives each test a mount of its own in a temporary folder and counts how often content is asked
// for. The tests are skipped, not failed, where the machine cannot mount.
class OfferFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::FileMount::Options options;
        options.root = dir_.path().toStdString();
        std::string reason;
        auto fileMount = platform::FileMount::open(options, reason);
        if (!fileMount) GTEST_SKIP() << "no file mount here: " << reason;
        mount_ = std::make_unique<OfferMount>(std::move(fileMount), options);
    }
    // The callback counts each pull and agrees to it, but no content ever follows. It refers to
    // the fixture, so the contents must not outlive it.
    OfferContent::Options counting() {
        OfferContent::Options options;
        options.pull = [this] {
            ++pulls_;
            return true;
        };
        options.idleLimit = std::chrono::minutes(10);  // only the offer's end may end a wait here
        return options;
    }

    // Declared before the mount so that it is destroyed after it: the folder must still be there
    // when the mount goes.
    QTemporaryDir dir_;
    std::unique_ptr<OfferMount> mount_;
    std::atomic<int> pulls_{0};
};

TEST_F(OfferFolderTest, EachOfferGetsAFolderAndAPasteGetsItsTopLevelEntries) {
    std::string reason;
    // The file's index is 2 because the two folders before it count as well. The source paths
    // differ from the shown ones by the missing top folder.
    const OfferMount::Folder tree = mount_->add(
        {folder("Album"), folder("Album\\2024", "2024"), file("Album\\2024\\a.jpg", 5, 2, "2024/a.jpg")}, {}, true,
        counting(), &reason);
    ASSERT_TRUE(tree.content) << reason;
    const std::string treeFolder = mount_->mountPoint() + "/" + tree.name;
    // Just the top folder is handed to a paste; the file manager finds the rest by walking into
    // it.
    EXPECT_EQ(tree.topLevelPaths, QStringList{QString::fromStdString(treeFolder + "/Album")});
    // The size comes from the entry, so it is known before a byte has been received.
    EXPECT_EQ(fs::file_size(treeFolder + "/Album/2024/a.jpg"), 5u);

    const OfferMount::Folder flat =
        mount_->add({file("a.txt", 1, 0), file("b.txt", 2, 1)}, {"7", "8"}, false, counting(), &reason);
    ASSERT_TRUE(flat.content) << reason;
    EXPECT_NE(flat.name, tree.name);
    const QString flatFolder = QString::fromStdString(mount_->mountPoint() + "/" + flat.name);
    EXPECT_EQ(flat.topLevelPaths, (QStringList{flatFolder + "/a.txt", flatFolder + "/b.txt"}));

    // A file called ".." would lead out of the offer's folder, so the whole offer is refused and a
    // reason is given.
    const OfferMount::Folder hostile =
        mount_->add({file("..", 1, 0)}, {"9"}, false, counting(), &reason);
    EXPECT_FALSE(hostile.content);
    EXPECT_FALSE(reason.empty());
    // Two folders, the tree's and the flat offer's: the refused one left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(mount_->mountPoint()), fs::directory_iterator()), 2);

    mount_->remove(flat.name);
    EXPECT_FALSE(fs::exists(flatFolder.toStdString()));
    EXPECT_EQ(readFirstByte(*flat.content, 0), -EIO) << "the removed folder's files read EIO";
    // Looking up sizes, listing the mount and reading a removed offer must not start a transfer.
    EXPECT_EQ(pulls_.load(), 0);
}

TEST_F(OfferFolderTest, AFolderLivesWhileItsOfferMayBeReadOrItsReceiveIsKept) {
    std::string reason;
    const auto exists = [&](const OfferMount::Folder& f) { return fs::exists(mount_->mountPoint() + "/" + f.name); };
    const OfferMount::Folder unread = mount_->add({file("a.txt", 1, 0)}, {"7"}, false, counting(), &reason);
    const OfferMount::Folder received = mount_->add({file("b.txt", 1, 0)}, {"8"}, false, counting(), &reason);
    ASSERT_TRUE(unread.content && received.content) << reason;
    // Ties the folder to the place where its files are received, which decides how the two release
    // calls below treat it.
    mount_->linkReceive(received.name, "/cache/ko-recv-v2-1");

    mount_->releaseUnreceived(unread.name);
    EXPECT_FALSE(exists(unread)) << "nothing will fill it";
    mount_->releaseUnreceived(received.name);
    EXPECT_TRUE(exists(received)) << "its receive is kept";
    // A different cache folder went away, so this one must stay; the paths differ in the last
    // digit only.
    mount_->cacheFolderRemoved("/cache/ko-recv-v2-2");
    EXPECT_TRUE(exists(received));
    mount_->cacheFolderRemoved("/cache/ko-recv-v2-1");
    EXPECT_FALSE(exists(received));
}

TEST_F(OfferFolderTest, TheEndOfTheClipboardOfferReachesTheMountsReaders) {
    // Three ways for an offer to end without usable content. The first ends before a receive
    // begins, the other two need one running.
    const struct {
        const char* what;
        bool started;
        std::function<void(VirtualFileClipboard&)> end;
    } rows[] = {
        {"cancelled before its receive started", false, [](VirtualFileClipboard& c) { c.cancel(); }},
        {"failed while receiving", true, [](VirtualFileClipboard& c) { c.fail(); }},
        {"received files that do not match", true, [](VirtualFileClipboard& c) { (void)c.publishFiles({"/nope"}); }},
    };
    for (const auto& row : rows) {
        std::string reason;
        OfferMount::Folder f = mount_->add({file("a.txt", 1, 0)}, {"7"}, false, counting(), &reason);
        ASSERT_TRUE(f.content) << reason;
        VirtualFileClipboard::Options options;
        options.mountedPaths = f.topLevelPaths;
        // The clipboard offer and the mount share this content object, which is how the end of the
        // one can reach readers of the other.
        options.mountedContent = f.content;
        VirtualFileClipboard clip({file("a.txt", 1, 0)}, [](unsigned long long) {}, options);
        if (row.started) {
            // A receive is started after content was requested, in the same order as when a reader
            // asks for the first byte.
            ASSERT_TRUE(clip.requestContent(0));
            ASSERT_EQ(clip.beginReceive(), VirtualFileClipboard::Begin::Started);
        }
        row.end(clip);
        // Runs on its own thread because the read would block if the end did not arrive, and the
        // idle limit of ten minutes would hold up the test.
        auto read = std::async(std::launch::async, [&] { return readFirstByte(*f.content, 0); });
        const bool ended = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        mount_->remove(f.name);  // lets a read that kept waiting go
        EXPECT_TRUE(ended) << row.what;
        // Removing the folder makes a read fail with EIO too, so this value alone proves little;
        // that the read ended before the removal is the real evidence.
        EXPECT_EQ(read.get(), -EIO) << row.what;
    }
}

}  // namespace
}  // namespace koc::ui
