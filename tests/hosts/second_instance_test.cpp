// Two running instances on one settings file: the compare-and-swap and the lock file, with the
// other instance a real second process (this executable, running one of the child tests).
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <cstdio>

#include "library_fixture.h"
#include "support/child_process.h"

namespace koc {
namespace {

using test::LibraryTest;

// Saves through one library while another instance changes the same stored list or holds its lock,
// and checks the error, the reloaded list and the retry. The DISABLED_ tests are the child's side:
// a parent test starts this executable again, picks one by name and passes the store path in this
// variable. The removal test instead uses a second library in the same process.
constexpr char kStoreVariable[] = "KOC_HOSTS_STORE";

// Child: the other instance saves one host named and addressed by the environment.
TEST(SecondInstance, DISABLED_SavesOneHost) {
    const QString store = qEnvironmentVariable(kStoreVariable);
    // Run without a parent, the child stops here, before it opens any store.
    ASSERT_FALSE(store.isEmpty());
    ASSERT_TRUE(importLegacySettings(store, {}));
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", qEnvironmentVariable("KOC_HOST_NAME"), "kop",
                                 qEnvironmentVariable("KOC_HOST_ADDRESS"), "8888"))
        << library.lastError().toStdString();
}

// Child: the other instance holds the library's lock for 2.5 s, saying when it has it.
TEST(SecondInstance, DISABLED_HoldsTheLock) {
    // The name must match the lock file the library takes for this store, or the parent's save
    // would not be held up.
    QLockFile lock(qEnvironmentVariable(kStoreVariable) + ".host-library.lock");
    ASSERT_TRUE(lock.lock());
    std::printf("locked\n");
    // Output to a pipe is buffered, so without the flush the parent could first see the line when
    // the child exits and the lock is gone.
    std::fflush(stdout);
    QThread::msleep(2500);
}

TEST_F(LibraryTest, AnotherInstancesWriteIsReloadedThenTheRetrySucceeds) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "Mine", "kop", "mine.local", "8888"));
    const test::ChildResult child = test::runTestInChild(
        "SecondInstance.DISABLED_SavesOneHost",
        {QString(kStoreVariable) + "=" + storePath(), "KOC_HOST_NAME=Theirs", "KOC_HOST_ADDRESS=theirs.local"});
    ASSERT_TRUE(child.finished && child.exitCode == 0) << child.output.toStdString();

    // Created after the first save, so the one signal counted comes from the reload.
    QSignalSpy counted(&library, &HostLibrary::countChanged);
    EXPECT_FALSE(library.saveHost("", "Third", "kop", "third.local", "8888"));
    EXPECT_EQ(library.lastError(), "changed_refresh");
    // The refused save still reloads: the list holds "Mine" and "Theirs", but not "Third".
    ASSERT_EQ(library.count(), 2);
    EXPECT_EQ(library.profiles()[1].name, "Theirs");
    EXPECT_EQ(counted.count(), 1);

    EXPECT_TRUE(library.saveHost("", "Third", "kop", "third.local", "8888"));
    EXPECT_EQ(library.count(), 3);
    // The same endpoint as the other instance's host is now a duplicate.
    EXPECT_FALSE(library.saveHost("", "Again", "kop", "THEIRS.local", "8888"));
    EXPECT_EQ(library.lastError(), "duplicate");
}

TEST_F(LibraryTest, RemovedByAnotherInstanceGivesChangedRefreshThenNotFound) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "Mine", "kop", "mine.local", "8888"));
    const QString id = library.profiles()[0].id;
    {
        // Constructed after the save, so it loads the host it is to remove.
        HostLibrary other;
        ASSERT_TRUE(other.removeHost(id));
    }
    EXPECT_FALSE(library.saveHost(id, "Renamed", "kop", "mine.local", "8888"));
    EXPECT_EQ(library.lastError(), "changed_refresh");
    EXPECT_EQ(library.count(), 0);
    // The first refusal brought the list up to date, so this try gets past the change check and
    // fails on the missing id.
    EXPECT_FALSE(library.saveHost(id, "Renamed", "kop", "mine.local", "8888"));
    EXPECT_EQ(library.lastError(), "not_found");
}

TEST_F(LibraryTest, LockHeldByAnotherInstanceForMoreThanASecondIsStorageBusy) {
    HostLibrary library;
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kStoreVariable, storePath());
    holder.setProcessEnvironment(env);
    // Both flags are needed, as the filter alone does not run a disabled test.
    holder.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=SecondInstance.DISABLED_HoldsTheLock", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(holder.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("locked\n") && holder.waitForReadyRead(10000)) output += holder.readAllStandardOutput();
    // The loop also ends when the child exits or stays silent for 10 seconds, so the marker is
    // checked again; saving before it came could win the lock.
    ASSERT_TRUE(output.contains("locked\n")) << output.toStdString();

    EXPECT_FALSE(library.saveHost("", "Mine", "kop", "mine.local", "8888"));
    EXPECT_EQ(library.lastError(), "storage_busy");
    EXPECT_EQ(library.count(), 0);
    EXPECT_TRUE(storedText().isEmpty());

    // The child's exit means its lock is released, so the same save can now succeed.
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_TRUE(library.saveHost("", "Mine", "kop", "mine.local", "8888"));
}

}  // namespace
}  // namespace koc
