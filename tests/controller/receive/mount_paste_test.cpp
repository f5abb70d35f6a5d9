// Device files served from the file mount to real paste targets: the list is answered at
// once, a read of the clipboard moves nothing, the first read of a file's bytes starts the
// offer's one pull and the bytes reach the reading program as they arrive.
#include "receive_fixture.h"
#include "support/captured_stderr.h"
#include "support/read_whole.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <unistd.h>

namespace koc::test {
namespace {

using namespace std::chrono_literals;

// Pastes through the file mount by putting an offer on the clipboard, taking the paths from its
// URI list and reading them like ordinary files. A read that needs bytes from the device blocks
// its thread while the controller starts the pull on the event loop, so such reads run in another
// thread or process and the test's own thread spins the loop. The simulated device's counters then
// show what was pulled. Later tests take the mount away or damage the transfer, and a
// parameterized fixture repeats one scenario on the path that receives first and answers
// afterwards.
class MountPasteTest : public ReceiveTest {
protected:
    bool useFileMount() const override { return true; }
    // Disconnects as the session view's button does; true once the disconnect has finished.
    bool disconnectSession() {
        controller_->disconnectFromServerAsync();
        return QTest::qWaitFor([this] { return !controller_->disconnecting(); }, 15'000);
    }
    // The device's user copies `what`; the paths a read of the clipboard's list then gives.
    QStringList offerAndList(const sim::SimOffer& what) {
        offer(what);
        auto list = read("text/uri-list");
        // A reader that does not finish in time gives an empty list, so callers check the size
        // before they index it.
        return finished(*list, 5000) ? pathsOf(list->output()) : QStringList();
    }
};

// A file that cannot be opened reads as empty, which fits only comparisons with content that is
// not empty.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps the error beside the bytes that came before it, so a read cut off part way can be checked
// for both.
std::pair<QByteArray, int> readWhole(const QString& path) {
    const ReadOutcome r = readWholeFile(path.toStdString());
    return {QByteArray::fromStdString(r.bytes), r.error};
}

// Spins the event loop (the controller starts the receive there) until `f` is ready.
template <class T>
bool ready(std::future<T>& f, int ms) {
    // A wait of zero only asks for the state and never holds up the event loop. The task must be
    // launched with std::launch::async: a deferred one never reports ready, and this would run to
    // its limit.
    return QTest::qWaitFor([&] { return f.wait_for(0s) == std::future_status::ready; }, ms);
}

TEST_F(MountPasteTest, AQtProgramsFirstPasteOfAnOfferSlowerThanItsWaitGetsTheListAndEveryByte) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimPushFaults paced;
    paced.bytesPerSecond = 2'000'000;  // 12 MiB take over 6 s: more than Qt's 5 s for the list
    files_->setPushFaults(paced);
    sim::SimOffer what;
    what.files = {makeFile("1", "first.bin", 6u << 20), makeFile("2", "second.bin", 6u << 20)};
    offer(what);
    QTemporaryDir target;
    SpawnedProcess paste;
    // The pasting program is pointed at the test's own X server, as the two must share one
    // clipboard.
    ASSERT_TRUE(paste.start(KOC_QT_PASTE, {target.path().toStdString()},
                            {"DISPLAY=" + server_->display().toStdString(), "QT_QPA_PLATFORM=xcb"}));
    ASSERT_TRUE(finished(paste, 60'000));
    EXPECT_EQ(paste.exitCode(), 0) << paste.output();
    for (const auto& f : what.files)
        EXPECT_EQ(sha256Of(contentOf(target.filePath(QString::fromStdString(f.name)))), sha256Of(f.content)) << f.name;
    // Both files come with the one pull that the first byte read starts.
    EXPECT_EQ(files_->countLines("CLIPFILE_PULL"), 1u);
    EXPECT_EQ(pathsOf(paste.output()).size(), 2);
    // That prefix marks the cache folders of the receive-first path; finding it would mean the
    // mount was bypassed.
    EXPECT_FALSE(QString::fromStdString(paste.output()).contains(tmp_.path() + "/ko-recv-")) << "paths in the mount";
}

TEST_F(MountPasteTest, AClipboardReadOfTheListMovesNothingAndTheFirstByteReadPullsOnce) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimOffer what;
    // The space in the second name is percent-encoded in the URI list and has to come back as a
    // space in the path.
    what.files = {makeFile("1", "a.bin", 700'000), makeFile("2", "b c.txt", 17)};
    offer(what);
    auto list = read("text/uri-list");
    ASSERT_TRUE(finished(*list, 5000));
    ASSERT_EQ(list->exitCode(), 0);
    const QStringList paths = pathsOf(list->output());
    ASSERT_EQ(paths.size(), 2);
    auto copied = read("x-special/gnome-copied-files");
    ASSERT_TRUE(finished(*copied, 5000));
    EXPECT_EQ(copied->output().rfind("copy\n", 0), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(QFileInfo(paths[i]).fileName().toStdString(), what.files[i].name);
        // The size is already right before any byte has been pulled, so it can only come from the
        // offer.
        EXPECT_EQ(QFileInfo(paths[i]).size(), static_cast<qint64>(what.files[i].content.size()));
    }
    // A pull started by mistake would come from the event loop, so it gets time to show before the
    // counters are read.
    QTest::qWait(300);
    EXPECT_EQ(files_->countLines("CLIPFILE_PULL"), 0u) << "the list, its targets and stat moved nothing";
    EXPECT_EQ(files_->connectionCount(), 0u);
    EXPECT_EQ(controller_->receivePhase(), 0);

    // Both reads wait at the same time and still have to share one pull. The futures are declared
    // after `paths`, and the destructor of a std::async future waits for its thread, so the
    // captured reference stays valid even if an assertion returns early.
    auto a = std::async(std::launch::async, [&] { return readWhole(paths[0]); });
    auto b = std::async(std::launch::async, [&] { return readWhole(paths[1]); });
    ASSERT_TRUE(ready(a, 20'000));
    ASSERT_TRUE(ready(b, 20'000));
    EXPECT_EQ(sha256Of(a.get().first), sha256Of(what.files[0].content));
    EXPECT_EQ(sha256Of(b.get().first), sha256Of(what.files[1].content));
    EXPECT_EQ(files_->countLines("CLIPFILE_PULL"), 1u);
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 2; }, 5000)) << "shown as received";
    // Read again after the receive: still there, from the same files.
    EXPECT_EQ(sha256Of(readWhole(paths[0]).first), sha256Of(what.files[0].content));
}

TEST_F(MountPasteTest, TheSessionEndingWhileAReadWaitsGivesItEioAndTheFolderGoes) {
    SKIP_RECEIVE_UNDER_TSAN();
    // The idle limit outlasts the waits below, so the disconnect ends the stalled receive and not
    // a timeout.
    timeouts_.receiveIdleMs = 60'000;
    connect();
    sim::SimPushFaults stall;
    // The device stops after 200,000 of 2,000,000 bytes, which leaves the reader blocked in the
    // middle of the file.
    stall.stallAfterBytes = 200'000;
    files_->setPushFaults(stall);
    sim::SimOffer what;
    what.files = {makeFile("1", "big.bin", 2'000'000)};
    const QStringList paths = offerAndList(what);
    ASSERT_EQ(paths.size(), 1);
    auto reader = std::async(std::launch::async, [&] { return readWhole(paths[0]); });
    ASSERT_TRUE(QTest::qWaitFor([this] { return files_->bytesPushed() >= 200'000; }, 15'000));
    QTest::qWait(100);
    ASSERT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the read waits for the stalled bytes";

    ASSERT_TRUE(disconnectSession());
    ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
    // A future's get may be called only once, so the pair is kept for both checks.
    const auto got = reader.get();
    EXPECT_EQ(got.second, EIO);
    EXPECT_LT(got.first.size(), 2'000'000);
    // The folder may go a little after the disconnect has finished, so its absence is polled for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(paths[0]); }, 5000));
}

// The mount's folder: <root>/KoWinClient/files, two levels above an offered file's path.
QString mountOf(const QString& offeredFile) { return QFileInfo(QFileInfo(offeredFile).path()).path(); }

// What a desktop's "eject" does to the mount: unmounted by somebody else.
void unmountFromOutside(const QString& point) {
    // Without a lazy flag the unmount fails while the mount is busy, so no read may be open on it.
    // The assertions here leave only this helper; callers need ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    SpawnedProcess fusermount;
    ASSERT_TRUE(fusermount.start("fusermount3", {"-u", point.toStdString()}));
    ASSERT_TRUE(fusermount.waitForFinished(10s));
    ASSERT_EQ(fusermount.exitCode(), 0) << fusermount.output();
}

std::string bytesOf(const sim::SimPushFile& f) { return std::string(f.content.begin(), f.content.end()); }

TEST_F(MountPasteTest, AMountUnmountedFromOutsideBetweenTwoOffersIsMountedAgainAndTheSecondPastesWhole) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimOffer first;
    first.files = {makeFile("1", "first.bin", 300'000)};
    const QStringList before = offerAndList(first);
    ASSERT_EQ(before.size(), 1);
    auto pasted = std::async(std::launch::async, [&] { return readWholeFile(before[0].toStdString()); });
    ASSERT_TRUE(ready(pasted, 20'000));
    EXPECT_TRUE(pasted.get().bytes == bytesOf(first.files[0]));
    // The first receive has to be over, so that the unmount falls between two offers and not into
    // a transfer.
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 2; }, 5000));

    // Capturing starts before the unmount, because the loss may be logged at any moment after it.
    test::CapturedStderr log;
    ASSERT_NO_FATAL_FAILURE(unmountFromOutside(mountOf(before[0])));
    sim::SimOffer second;
    second.files = {makeFile("2", "second.bin", 500'000)};
    const QStringList after = offerAndList(second);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(mountOf(after[0]), mountOf(before[0])) << "mounted again in its own place";
    auto pastedAgain = std::async(std::launch::async, [&] { return readWholeFile(after[0].toStdString()); });
    ASSERT_TRUE(ready(pastedAgain, 20'000));
    const ReadOutcome got = pastedAgain.get();
    EXPECT_EQ(got.error, 0);
    EXPECT_TRUE(got.bytes == bytesOf(second.files[0])) << "byte-exact";
    // Exactly one line: the loss is noticed, and the second offer does not report it again.
    EXPECT_EQ(log.text().count("[FileClip] file mount lost"), 1) << log.text().toStdString();
}

TEST_F(MountPasteTest, AMountLostForGoodLeavesTheNextOfferToThePullFirstAnswer) {
    SKIP_RECEIVE_UNDER_TSAN();
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user is made with chown, which needs root";
    connect();
    sim::SimOffer first;
    first.files = {makeFile("1", "first.bin", 1000)};
    const QStringList before = offerAndList(first);
    ASSERT_EQ(before.size(), 1);

    test::CapturedStderr log;
    const QString point = mountOf(before[0]);
    ASSERT_NO_FATAL_FAILURE(unmountFromOutside(point));
    // Another user's folder where the mount's private folder was: it cannot be mounted again.
    const QByteArray base = QFileInfo(point).path().toLocal8Bit();
    // The owner changes on the folder above the mount point, so the unmount has to come first and
    // the next offer has to come after.
    ASSERT_EQ(::chown(base.constData(), 65534, 65534), 0);
    struct Restore {
        QByteArray path;
        // Runs on early returns from failed assertions too, so the folder gets its owner back. The
        // `!` uses chown's result, since GCC still warns about an ignored result when it is only
        // cast to void.
        ~Restore() { (void)!::chown(path.constData(), 0, 0); }
    } restore{base};
    sim::SimOffer second;
    second.files = {makeFile("2", "second.bin", 200'000)};
    offer(second);
    // offerAndList would give up after 5 s; here the list is answered only after the whole
    // transfer, so the wait is longer.
    auto again = read("text/uri-list");
    ASSERT_TRUE(finished(*again, 20'000)) << "answered once the files are in";
    const QStringList after = pathsOf(again->output());
    ASSERT_EQ(after.size(), 1);
    EXPECT_TRUE(after[0].startsWith(tmp_.path() + "/ko-recv-")) << after[0].toStdString();
    EXPECT_TRUE(contentOf(after[0]) == QByteArray::fromStdString(bytesOf(second.files[0]))) << "byte-exact";
    EXPECT_EQ(log.text().count("[FileClip] file mount lost"), 1) << log.text().toStdString();
    EXPECT_EQ(log.text().count("file mount unavailable"), 0) << "the loss's line says it";
}

// The same offers on both paths: served from the file mount, and answered once received where
// the mount cannot be used.
class OfferNamesTest : public ReceiveTest, public ::testing::WithParamInterface<bool> {
protected:
    bool useFileMount() const override { return GetParam(); }
};

// Names a device may put in CLIPFILE_ADD that are not the offer's own: the files are handed
// on by id, and a paste names its copies as the offer did.
TEST_P(OfferNamesTest, AFileAddedUnderAnotherNameIsServedWholeUnderTheOffersName) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    // In the first row both files arrive as second.bin, so a receive that stored them by the added
    // name would mix them up.
    const struct {
        const char* what;
        std::string name;
    } rows[] = {
        {"the other file's name", "second.bin"},
        {"empty", ""},
        {"dotted", ".."},
        {"with control characters", "fi\x01rst\n.bin"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sim::SimOffer what;
        // Ids stay distinct across rounds: round 0 uses 1 and 2, round 3 uses 7 and 8.
        what.files = {makeFile(std::to_string(2 * round + 1), "first.bin", 400'000),
                      makeFile(std::to_string(2 * round + 2), "second.bin", 3000)};
        ++round;
        what.files[0].addName = row.name;
        offer(what);
        auto list = read("text/uri-list");
        ASSERT_TRUE(finished(*list, 15'000));
        const QStringList paths = pathsOf(list->output());
        ASSERT_EQ(paths.size(), 2);
        EXPECT_EQ(QFileInfo(paths[0]).fileName(), "first.bin");
        EXPECT_EQ(QFileInfo(paths[1]).fileName(), "second.bin");
        // On the mount this read starts the pull and needs the event loop; on the other path the
        // file is already complete.
        auto first = std::async(std::launch::async, [&] { return readWholeFile(paths[0].toStdString()); });
        ASSERT_TRUE(ready(first, 20'000));
        EXPECT_TRUE(first.get().bytes == bytesOf(what.files[0]));
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 2; }, 10'000))
            << "received, verified and kept: phase " << controller_->receivePhase();
        // The second file is read here for the first time, on the test's own thread: its bytes
        // must already be there, as nothing spins the loop meanwhile.
        for (int i = 0; i < 2; ++i) {
            const ReadOutcome again = readWholeFile(paths[i].toStdString());
            EXPECT_EQ(again.error, 0) << i;
            EXPECT_TRUE(again.bytes == bytesOf(what.files[static_cast<std::size_t>(i)])) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OfferNamesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Mount" : "PullFirst"; });

TEST_F(MountPasteTest, FilesThatCannotBeServedFailTheirReadsWithEioWhileTheOfferStands) {
    SKIP_RECEIVE_UNDER_TSAN();
    connect();
    sim::SimPushFaults damaged;
    // The bytes arrive but do not match their hash, so the reader must get an error even though
    // the transfer itself ran.
    damaged.wrongHash = true;
    files_->setPushFaults(damaged);
    sim::SimOffer what;
    what.files = {makeFile("1", "a.bin", 200'000), makeFile("2", "b.bin", 1000)};
    const QStringList paths = offerAndList(what);
    ASSERT_EQ(paths.size(), 2);
    auto first = std::async(std::launch::async, [&] { return readWholeFile(paths[0].toStdString()); });
    ASSERT_TRUE(ready(first, 20'000));
    EXPECT_EQ(first.get().error, EIO);
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->receivePhase() == 3; }, 10'000)) << "the receive failed";
    // Gives a withdrawal of the offer time to show before the files are expected to be still
    // listed.
    QTest::qWait(200);
    for (const QString& path : paths) {
        EXPECT_TRUE(QFileInfo::exists(path)) << "still listed";
        // This read blocks the event loop's thread, so the error has to come without waiting for a
        // new pull.
        EXPECT_EQ(readWholeFile(path.toStdString()).error, EIO) << path.toStdString();
    }
    controller_->ignorePendingOffer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(paths[0]); }, 5000)) << "gone with the offer";
}

}  // namespace
}  // namespace koc::test
