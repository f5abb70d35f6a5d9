// The receive cache on a real disk: leases are flocks that a child process can hold, the sweep
// removes only what no live process holds and what the age rules allow, and nothing follows
// a link or touches another user's folder.
#include "files/receive_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <ctime>
#include <thread>

namespace koc {
namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

void touch(const QString& path, const QByteArray& data = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

template <typename Pred>
bool waitFor(Pred pred, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

void setAge(const QString& path, qint64 seconds) {
    const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ReceiveCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.filePath("root");
        outside_ = dir_.filePath("outside");
        ASSERT_TRUE(QDir().mkpath(root_));
        ASSERT_TRUE(QDir().mkpath(outside_));
        touch(outside_ + "/keep.txt");
    }
    QString folder(const QString& name) const { return root_ + "/" + name; }
    QString makeFolder(const QString& name) {
        EXPECT_TRUE(QDir().mkpath(folder(name) + "/files/deep"));
        touch(folder(name) + "/files/deep/data.bin");
        return folder(name);
    }
    bool exists(const QString& path) const {
        struct stat st {};
        return ::lstat(path.toLocal8Bit().constData(), &st) == 0;
    }

    QTemporaryDir dir_;
    QString root_, outside_;
};

TEST(ReceiveCacheNames, Table) {
    struct Row {
        QString name;
        bool cacheName;
        bool current;
    };
    const Row rows[] = {
        {newReceiveCacheFolderName(), true, true},
        {"ko-recv-v2-abc", true, true},
        {"ko-recv-v2-", true, true},
        {"ko-recv-v2", true, false},
        {"ko-recv-1", true, false},  // the older naming
        {"ko-recv-", false, false},  // 8 characters
        {"ko-recv-v2-a_b", false, false},
        {"ko-recv-v2-a.b", false, false},
        {"KO-recv-v2-abc", false, false},
        {"ko-recv-v2-" + QString(69, 'a'), true, true},  // 80
        {"ko-recv-v2-" + QString(70, 'a'), false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isReceiveCacheFolderName(r.name), r.cacheName) << r.name.toStdString();
        EXPECT_EQ(isCurrentReceiveCacheFolderName(r.name), r.current) << r.name.toStdString();
    }
    EXPECT_EQ(newReceiveCacheFolderName().size(), 47);
    EXPECT_NE(newReceiveCacheFolderName(), newReceiveCacheFolderName());
}

TEST_F(ReceiveCacheTest, ANewFolderIsPrivateWhileWhatLiesBelowGetsTheDefaultMode) {
    const mode_t old = ::umask(022);
    const auto lease = createReceiveCacheLease(root_, newReceiveCacheFolderName());
    ::umask(old);
    ASSERT_TRUE(lease);
    EXPECT_EQ(modeOf(lease->folderPath()), 0700u);
    EXPECT_EQ(modeOf(lease->stagingPath()), 0755u);
    EXPECT_EQ(modeOf(lease->filesPath()), 0755u);
    EXPECT_EQ(lease->folderPath(), root_ + "/" + lease->folderName());
    EXPECT_EQ(selectReceiveCacheRoot(root_), root_);
}

TEST_F(ReceiveCacheTest, CreationRefusesWhatItCannotOwn) {
    const QString taken = "ko-recv-v2-taken";
    ASSERT_TRUE(QDir().mkpath(folder(taken)));
    ASSERT_EQ(::symlink(outside_.toLocal8Bit().constData(), (dir_.filePath("linkroot")).toLocal8Bit().constData()), 0);
    EXPECT_FALSE(createReceiveCacheLease(root_, taken));  // exists already
    EXPECT_FALSE(createReceiveCacheLease(root_, "ko-recv-1"));  // not of this version
    EXPECT_FALSE(createReceiveCacheLease(dir_.filePath("linkroot"), newReceiveCacheFolderName()));
    EXPECT_FALSE(createReceiveCacheLease(dir_.filePath("missing"), newReceiveCacheFolderName()));
    EXPECT_EQ(QDir(outside_).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"keep.txt"});
}

TEST_F(ReceiveCacheTest, TheSweepLeavesHeldFoldersAndRemovesTheRest) {
    const QString heldByChild = makeFolder("ko-recv-v2-child");
    const QString heldHere = "ko-recv-v2-here";
    const auto ownLease = createReceiveCacheLease(root_, heldHere);
    ASSERT_TRUE(ownLease);
    const QString unheld = makeFolder("ko-recv-v2-unheld");
    const QString young = makeFolder("ko-recv-young");
    const QString old = makeFolder("ko-recv-old");
    const QString onClipboard = makeFolder("ko-recv-v2-clip");
    const QString notOurs = makeFolder("other-folder");
    setAge(young, 23 * 3600);
    setAge(old, 25 * 3600);
    ASSERT_EQ(::symlink(outside_.toLocal8Bit().constData(), folder("ko-recv-v2-link").toLocal8Bit().constData()), 0);

    QProcess child;  // a live process of another instance holds its folder
    // One process from lock to kill: the shell becomes the sleep that keeps descriptor 9. The
    // flock program shares that descriptor until it exits, which can be well after the lock is
    // taken (a slow exit under load): the shell says "held" only once it has, so that killing
    // the shell lets go of the lock.
    child.start("sh", {"-c", "exec 9<\"$1\" && flock -x 9 && echo held && exec sleep 30", "sh", heldByChild});
    ASSERT_TRUE(child.waitForStarted(5000));
    ASSERT_TRUE(child.waitForReadyRead(5000));
    ASSERT_TRUE(waitFor([&] { return !claimStaleCacheFolder(root_, "ko-recv-v2-child"); }, 5000));

    // The clipboard path differs in letter case only: still protected.
    sweepReceiveCache(root_, {onClipboard.toUpper() + "/FILES/deep/data.bin"});
    child.kill();
    child.waitForFinished(5000);

    EXPECT_TRUE(exists(heldByChild + "/files/deep/data.bin"));
    EXPECT_TRUE(exists(ownLease->folderPath()));
    EXPECT_FALSE(exists(unheld));
    EXPECT_TRUE(exists(young));
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(onClipboard));
    EXPECT_TRUE(exists(notOurs));
    EXPECT_TRUE(exists(folder("ko-recv-v2-link")));
    EXPECT_TRUE(exists(outside_ + "/keep.txt"));

    // Once the child is gone its lock went with it.
    sweepReceiveCache(root_, {});
    EXPECT_FALSE(exists(heldByChild));
}

TEST_F(ReceiveCacheTest, RemovalNeverFollowsALink) {
    auto lease = createReceiveCacheLease(root_, newReceiveCacheFolderName());
    ASSERT_TRUE(lease);
    // A link inside goes as a link.
    ASSERT_EQ(::symlink(outside_.toLocal8Bit().constData(), (lease->filesPath() + "/out").toLocal8Bit().constData()), 0);
    ASSERT_TRUE(removeCacheTree(*lease));
    EXPECT_FALSE(exists(lease->folderPath()));
    EXPECT_TRUE(exists(outside_ + "/keep.txt"));
    EXPECT_TRUE(removeCacheTree(*lease));  // already gone

    // The folder swapped for a link to another folder: nothing is removed.
    auto swapped = createReceiveCacheLease(root_, newReceiveCacheFolderName());
    ASSERT_TRUE(swapped);
    ASSERT_EQ(::rename(swapped->folderPath().toLocal8Bit().constData(), dir_.filePath("moved").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink(outside_.toLocal8Bit().constData(), swapped->folderPath().toLocal8Bit().constData()), 0);
    EXPECT_FALSE(removeCacheTree(*swapped));
    EXPECT_TRUE(exists(outside_ + "/keep.txt"));
    EXPECT_TRUE(exists(dir_.filePath("moved") + "/files"));
}

TEST_F(ReceiveCacheTest, OtherUsersFoldersAreLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const QString theirs = makeFolder("ko-recv-v2-theirs");
    ASSERT_EQ(::chown(theirs.toLocal8Bit().constData(), 65534, 65534), 0);
    sweepReceiveCache(root_, {});
    EXPECT_TRUE(exists(theirs + "/files/deep/data.bin"));
    EXPECT_FALSE(claimStaleCacheFolder(root_, "ko-recv-v2-theirs"));
}

TEST_F(ReceiveCacheTest, ALeaseSetCleansUpExactPathsAndPrunesWhatNobodyNeeds) {
    ReceiveCacheLeaseSet set;
    auto a = createReceiveCacheLease(root_, "ko-recv-v2-a");
    auto b = createReceiveCacheLease(root_, "ko-recv-v2-b");
    auto c = createReceiveCacheLease(root_, "ko-recv-v2-c");
    auto d = createReceiveCacheLease(root_, "ko-recv-v2-d");
    ASSERT_TRUE(a && b && c && d);
    const QString pa = a->folderPath(), pb = b->folderPath(), pc = c->folderPath(), pd = d->folderPath();
    set.add(std::move(a));
    set.add(std::move(b));
    set.add(std::move(c));
    set.add(std::move(d));
    EXPECT_FALSE(set.cleanup(pa.toUpper()));
    EXPECT_FALSE(set.cleanup(root_ + "//ko-recv-v2-a"));
    EXPECT_TRUE(set.cleanup(pa));
    EXPECT_FALSE(exists(pa));
    EXPECT_FALSE(set.holds(pa));
    // b kept by name, c because the clipboard holds one of its files; d goes.
    EXPECT_EQ(set.prune({pb}, {pc + "/files/x.txt"}), QStringList{pd});
    EXPECT_TRUE(exists(pb));
    EXPECT_TRUE(exists(pc));
    EXPECT_FALSE(exists(pd));
    EXPECT_EQ(set.size(), 2u);
    // Released leases leave their folders for a later sweep.
    set.releaseAll();
    EXPECT_TRUE(exists(pb));
    sweepReceiveCache(root_, {});
    EXPECT_FALSE(exists(pb));
}

}  // namespace
}  // namespace koc
