// The virtual clipboard on a real X CLIPBOARD: xclip is the paste target, on an X server of
// this test's own (the clipboard is one per display, shared by every client on it).
#include "clipboard_fixture.h"
#include "platform/selection_owner.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QUrl>
#include <thread>

using namespace std::chrono_literals;
using koc::platform::SelectionOwner;
using koc::ui::VirtualFileClipboard;

namespace koc::test {
namespace {

// One private X server serves the whole suite, while each test gets a fresh owner connection. The
// tests play the receiving side themselves: an offer's callback just counts requests, and the test
// then starts the receive and publishes the files.
class SelectionXTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaving early keeps the server pointer null, which SetUp takes as the sign to skip each
        // test.
        if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY") || QStandardPaths::findExecutable("xclip").isEmpty())
            return;
        server_ = new PrivateXServer;
        // An X server resets when its last client leaves and refuses connections meanwhile;
        // one connection held for the whole suite keeps it up between the tests.
        std::string reason;
        if (!server_->display().isEmpty()) keeper_ = SelectionOwner::open(server_->display().toStdString(), reason);
    }
    static void TearDownTestSuite() {
        // The held connection is closed while its server still runs. Deleting the server is
        // harmless if none was made.
        keeper_.reset();
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!server_ || server_->display().isEmpty()) GTEST_SKIP() << "no KOC_TEST_DISPLAY, xclip or private X server";
        owner_ = openOwner(SelectionOwner::Options{});
        ASSERT_TRUE(owner_);
    }

    // A failure is recorded but does not stop the test; the caller gets a null pointer. Tests use
    // this to try other limits than the default ones.
    std::shared_ptr<SelectionOwner> openOwner(const SelectionOwner::Options& options) {
        std::string reason;
        auto owner = SelectionOwner::open(server_->display().toStdString(), reason, options);
        EXPECT_TRUE(owner) << reason;
        return owner;
    }

    // Installs the offer on the given owner, or on the test's own if none is passed. The callback
    // refers to the fixture's counter, and the offer takes the clipboard from any earlier one.
    std::shared_ptr<VirtualFileClipboard> offer(const OfferFiles& files, std::shared_ptr<SelectionOwner> owner = {}) {
        VirtualFileClipboard::Options o;
        o.selectionOwner = owner ? std::move(owner) : owner_;
        auto clip = std::make_shared<VirtualFileClipboard>(
            files.entries(), [this](unsigned long long) { ++requests_; }, o);
        std::string reason;
        EXPECT_TRUE(clip->install(&reason)) << reason;
        return clip;
    }

    // Starts xclip and returns without waiting, so a test can act while the read is pending. The
    // display is passed in the child's environment to keep it off the user's own clipboard.
    std::unique_ptr<SpawnedProcess> xclip(const std::vector<std::string>& args) {
        auto p = std::make_unique<SpawnedProcess>();
        EXPECT_TRUE(p->start("xclip", args, {"DISPLAY=" + server_->display().toStdString()}));
        return p;
    }
    std::unique_ptr<SpawnedProcess> read(const std::string& target) {
        return xclip({"-o", "-selection", "clipboard", "-t", target});
    }

    // A paste target reads `target`; the receive starts and publishes `files`; the read ends.
    bool serveOneRead(VirtualFileClipboard& clip, const OfferFiles& files, const std::string& target) {
        // Reset first, or a request left from an earlier read would be taken for this one.
        requests_ = 0;
        auto p = read(target);
        // The chain stops at the first step that fails, and its order is required: a request, then
        // the receive, then the files, and only then can the read finish.
        return awaitRequest() && clip.beginReceive() == VirtualFileClipboard::Begin::Started &&
               clip.publishFiles(files.paths()) && p->waitForFinished(10s) && p->exitCode() == 0;
    }

    // Returns at once if the counter is already above zero, so a test that reads repeatedly must
    // reset it before. Otherwise it gives up after 10000 naps of 1 ms, ten seconds or somewhat
    // more. The counter is atomic because the request comes from another thread.
    bool awaitRequest() {
        for (int i = 0; i < 10000 && requests_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        return requests_.load() > 0;
    }

    static PrivateXServer* server_;
    static std::shared_ptr<SelectionOwner> keeper_;
    std::shared_ptr<SelectionOwner> owner_;
    std::atomic<int> requests_{0};
};

PrivateXServer* SelectionXTest::server_ = nullptr;
std::shared_ptr<SelectionOwner> SelectionXTest::keeper_;

// Encodes as a file URI, so the space in "b c.txt" becomes %20 as in the owner's answer.
QByteArray uri(const QString& path) { return QUrl::fromLocalFile(path).toEncoded(); }

TEST_F(SelectionXTest, TargetsAreAnsweredWithoutStartingAPull) {
    OfferFiles files({{"a.txt", 3}});
    auto clip = offer(files);
    EXPECT_TRUE(clip->isCurrent());
    EXPECT_TRUE(VirtualFileClipboard::ownsSystemClipboard());
    // TARGETS asks which formats are on offer. Programs do this merely to enable a paste button,
    // so it must not start a transfer.
    auto p = read("TARGETS");
    ASSERT_TRUE(p->waitForFinished(10s));
    EXPECT_EQ(p->exitCode(), 0);
    const QList<QByteArray> targets = QByteArray::fromStdString(p->output()).split('\n');
    for (const char* t : {"TARGETS", "TIMESTAMP", "text/uri-list", "x-special/gnome-copied-files"})
        EXPECT_TRUE(targets.contains(t)) << t;
    EXPECT_EQ(requests_.load(), 0);
    // Other threads work on the offer's state, so the flag is read under its mutex. It confirms
    // what the counter says: nothing was requested.
    std::lock_guard lock(clip->state->mutex);
    EXPECT_FALSE(clip->state->requested);
}

TEST_F(SelectionXTest, AReadWaitsForThePublishedFilesAndTheNextIsAnsweredAtOnce) {
    struct Row {
        const char* what;
        std::vector<OfferItem> items;
        std::string target;
        std::function<QByteArray(const QStringList&)> expected;
    };
    // The two formats end differently: each line of the URI list closes with CR LF, while the file
    // manager list starts with "copy" and has no newline at the end. In the last row the second
    // URI is p[2], because p[1] is the file inside folder a, and only top-level entries are
    // listed.
    const Row rows[] = {
        {"flat, uri list", {{"a.txt", 3}, {"b c.txt", 4}}, "text/uri-list",
         [](const QStringList& p) { return uri(p[0]) + "\r\n" + uri(p[1]) + "\r\n"; }},
        {"flat, file manager list", {{"a.txt", 3}, {"b c.txt", 4}}, "x-special/gnome-copied-files",
         [](const QStringList& p) { return "copy\n" + uri(p[0]) + "\n" + uri(p[1]); }},
        {"folder tree: only its top folder", {{"R", -1}, {"R\\a", -1}, {"R\\a\\b.txt", 2}}, "text/uri-list",
         [](const QStringList& p) { return uri(p[0]) + "\r\n"; }},
        {"items: each top-level entry", {{"a", -1}, {"a\\x.txt", 1}, {"y.txt", 2}}, "x-special/gnome-copied-files",
         [](const QStringList& p) { return "copy\n" + uri(p[0]) + "\n" + uri(p[2]); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        requests_ = 0;
        OfferFiles files(row.items);
        auto clip = offer(files);
        auto first = read(row.target);
        // Once the request has come in, the read is known to be waiting, so the next check does
        // not merely catch xclip before it has started.
        ASSERT_TRUE(awaitRequest());
        EXPECT_FALSE(first->waitForFinished(100ms)) << "answered before the files were there";

        ASSERT_EQ(clip->beginReceive(), VirtualFileClipboard::Begin::Started);
        ASSERT_TRUE(clip->publishFiles(files.paths()));
        ASSERT_TRUE(first->waitForFinished(10s));
        EXPECT_EQ(first->exitCode(), 0);
        // Built from the local paths, since the answer must name the received files and not the
        // offered names.
        const QByteArray want = row.expected(files.paths());
        EXPECT_EQ(QByteArray::fromStdString(first->output()), want);
        EXPECT_TRUE(clip->served());

        auto second = read(row.target);
        ASSERT_TRUE(second->waitForFinished(10s));
        EXPECT_EQ(QByteArray::fromStdString(second->output()), want);
        // The second read is served from the files already published, so the count stays at one.
        EXPECT_EQ(requests_.load(), 1);
    }
}

TEST_F(SelectionXTest, AnOfferInTheFileMountIsAnsweredAtOnceAndOnlyItsFirstFileReadRequestsIt) {
    OfferFiles files({{"R", -1}, {"R\\a.txt", 3}, {"y z.txt", 2}});
    VirtualFileClipboard::Options o;
    o.selectionOwner = owner_;
    // These paths do not exist on disk. The answers below can therefore be built from the given
    // paths alone, without waiting for files.
    o.mountedPaths = {"/run/mount/offer-1/R", "/run/mount/offer-1/y z.txt"};
    auto clip = std::make_shared<VirtualFileClipboard>(
        files.entries(), [this](unsigned long long) { ++requests_; }, o);
    std::string reason;
    ASSERT_TRUE(clip->install(&reason)) << reason;
    const struct {
        std::string target;
        QByteArray expected;
    } reads[] = {
        {"text/uri-list", "file:///run/mount/offer-1/R\r\nfile:///run/mount/offer-1/y%20z.txt\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile:///run/mount/offer-1/R\nfile:///run/mount/offer-1/y%20z.txt"},
    };
    for (const auto& r : reads) {
        auto p = read(r.target);
        ASSERT_TRUE(p->waitForFinished(10s)) << r.target;
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_EQ(QByteArray::fromStdString(p->output()), r.expected);
    }
    EXPECT_EQ(requests_.load(), 0) << "a clipboard read moves nothing";
    EXPECT_TRUE(clip->served());

    EXPECT_TRUE(clip->requestContent(7));
    // Asking again still succeeds but must not call the callback a second time.
    EXPECT_TRUE(clip->requestContent(7));
    EXPECT_EQ(requests_.load(), 1);
    ASSERT_EQ(clip->beginReceive(), VirtualFileClipboard::Begin::Started);

    // Never installed, since only the state matters here: after the cancel a request must be
    // refused without reaching the callback.
    auto cancelled = std::make_shared<VirtualFileClipboard>(
        files.entries(), [this](unsigned long long) { ++requests_; }, o);
    cancelled->cancel();
    EXPECT_FALSE(cancelled->requestContent(7)) << "an offer cancelled before its first read";
    auto refusing = std::make_shared<VirtualFileClipboard>(files.entries(), nullptr, o);
    EXPECT_FALSE(refusing->requestContent(7)) << "no way to ask ends the offer";
    // Asked twice to show that the refusal lasts. The count stays at one from the first offer.
    EXPECT_FALSE(refusing->requestContent(7));
    EXPECT_EQ(requests_.load(), 1);
}

TEST_F(SelectionXTest, ReadsBeyondTheRequestThreadsQueueAndBeyondTheQueueAreRefused) {
    SelectionOwner::Options small;
    // One thread and one queue place for three reads: the first is being served, one waits and one
    // must be turned away.
    small.requestThreads = 1;
    small.queueLimit = 1;
    auto owner = openOwner(small);
    OfferFiles files({{"a.txt", 3}});
    auto clip = offer(files, owner);
    auto first = read("text/uri-list");  // holds the only request thread
    // The other reads start after the first has its thread; otherwise any of the three could be
    // the one served.
    ASSERT_TRUE(awaitRequest());
    std::unique_ptr<SpawnedProcess> later[] = {read("text/uri-list"), read("x-special/gnome-copied-files")};
    // One of the two waits in the queue; the other finds it full and is refused at once.
    int refused = -1;
    // Either read may be the refused one, so both are polled in turn, 5 ms each, for about ten
    // seconds at most.
    for (int i = 0; i < 1000 && refused < 0; ++i)
        for (int k = 0; k < 2; ++k)
            if (later[k]->waitForFinished(5ms)) refused = k;
    ASSERT_GE(refused, 0);
    EXPECT_NE(later[refused]->exitCode(), 0);

    ASSERT_EQ(clip->beginReceive(), VirtualFileClipboard::Begin::Started);
    ASSERT_TRUE(clip->publishFiles(files.paths()));
    ASSERT_TRUE(first->waitForFinished(10s));
    EXPECT_EQ(first->exitCode(), 0);
    // With two reads, 1 - refused is the index of the other one. It was queued, so it must be
    // answered once the thread is free again.
    ASSERT_TRUE(later[1 - refused]->waitForFinished(10s));
    EXPECT_EQ(later[1 - refused]->exitCode(), 0);
    EXPECT_EQ(requests_.load(), 1);
}

TEST_F(SelectionXTest, AnOfferThatEndsWithoutContentRefusesTheWaitingRead) {
    OfferFiles files({{"a.txt", 3}});
    auto clip = offer(files);
    auto p = read("text/uri-list");
    ASSERT_TRUE(awaitRequest());
    // Ending the offer must wake the read that waits for its files; xclip then fails with no
    // output instead of hanging.
    clip->fail();
    ASSERT_TRUE(p->waitForFinished(10s));
    EXPECT_NE(p->exitCode(), 0);
    EXPECT_TRUE(p->output().empty());
    EXPECT_FALSE(clip->served());
}

TEST_F(SelectionXTest, AnotherClientTakingTheClipboardEndsCurrent) {
    OfferFiles files({{"a.txt", 3}});
    auto clip = offer(files);
    ASSERT_TRUE(clip->isCurrent());
    // With -quiet xclip stays in the foreground, so this process itself is the clipboard's owner
    // and can be killed at the end.
    auto other = xclip({"-i", "-selection", "clipboard", "-quiet"});
    ASSERT_TRUE(other->write("copied elsewhere"));
    // xclip reads its input to the end before it takes the clipboard.
    other->closeInput();
    // The server names the new owner at once; our event thread learns it from the clear.
    bool current = true;
    bool lost = false;
    // The two signs of the loss arrive by different routes and in no fixed order, so the loop goes
    // on until both have shown, or for about five seconds.
    for (int i = 0; i < 1000 && (current || !lost); ++i) {
        std::this_thread::sleep_for(5ms);
        current = clip->isCurrent();
        lost = clip->lostAt(nullptr);
    }
    EXPECT_FALSE(current);
    EXPECT_TRUE(lost);
    EXPECT_FALSE(VirtualFileClipboard::ownsSystemClipboard());
    // The other client's text is what a read gets now, and nothing of ours was asked.
    auto p = read("UTF8_STRING");
    ASSERT_TRUE(p->waitForFinished(10s));
    EXPECT_EQ(p->output(), "copied elsewhere");
    EXPECT_EQ(requests_.load(), 0);
    // In the foreground xclip would keep running for as long as it owns the clipboard, so it has
    // to be stopped.
    other->kill();
    other->waitForFinished(5s);
}

TEST_F(SelectionXTest, UninstallGivesTheClipboardUpOnlyWhileItIsOurs) {
    OfferFiles files({{"a.txt", 3}});
    auto first = offer(files);
    // Both offers share one owner connection, so being current is a matter of the offer and not
    // just of the connection.
    auto second = offer(files);
    EXPECT_FALSE(first->isCurrent());
    EXPECT_TRUE(second->isCurrent());
    first->uninstall();  // not current: the newer offer keeps the clipboard
    EXPECT_TRUE(second->isCurrent());
    second->uninstall();
    EXPECT_FALSE(second->isCurrent());
    auto p = read("TARGETS");
    ASSERT_TRUE(p->waitForFinished(10s));
    // With no owner left there is nothing to answer the read, and xclip reports an error.
    EXPECT_NE(p->exitCode(), 0);
}

TEST_F(SelectionXTest, AServedOfferIsKeptForItsRetentionAfterTheLoss) {
    // Served and lost: kept while the retention runs (the file manager may still be copying);
    // never served: let go with the loss.
    std::atomic<int> servedReleased{0};
    std::atomic<int> unservedReleased{0};
    {
        // The block ends the test's own references to the offers, so that whatever stays alive
        // after it is held by the owner. The counters live outside because release callbacks may
        // run later.
        OfferFiles files({{"a.txt", 3}});
        auto served = offer(files);
        served->setOnRelease([&] { ++servedReleased; });
        // One finished read makes this offer a served one, which is the sole difference between it
        // and the next.
        ASSERT_TRUE(serveOneRead(*served, files, "text/uri-list"));

        auto unserved = offer(files);  // takes the clipboard from the served one
        unserved->setOnRelease([&] { ++unservedReleased; });
        auto last = offer(files);      // and from this one
        ASSERT_TRUE(last->isCurrent());
    }
    for (int i = 0; i < 2000 && unservedReleased.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(unservedReleased.load(), 1);
    // The default retention must outlast this short test, or the served offer would already be
    // gone.
    EXPECT_EQ(servedReleased.load(), 0);
    owner_.reset();  // closing the owner ends every retention
    // Read straight after the reset without a wait, so the release must have happened by the time
    // the owner is closed.
    EXPECT_EQ(servedReleased.load(), 1);
}

TEST_F(SelectionXTest, TheRetentionEndsByItself) {
    SelectionOwner::Options shortRetention;
    // Short enough to wait for; the default would make the test slow.
    shortRetention.retention = 200ms;
    auto owner = openOwner(shortRetention);
    std::atomic<int> released{0};
    {
        OfferFiles files({{"a.txt", 3}});
        auto clip = offer(files, owner);
        clip->setOnRelease([&] { ++released; });
        ASSERT_TRUE(serveOneRead(*clip, files, "x-special/gnome-copied-files"));
        // Giving up the clipboard starts the retention of the served offer. Leaving the block
        // drops the test's own reference, so from here the time limit alone decides.
        clip->uninstall();
    }
    for (int i = 0; i < 10000 && released.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(released.load(), 1);
}

TEST_F(SelectionXTest, ClosingTheOwnerEndsAWaitingRead) {
    OfferFiles files({{"a.txt", 3}});
    auto clip = offer(files);
    auto p = read("text/uri-list");
    ASSERT_TRUE(awaitRequest());
    // The offer was handed the owner too, so both references are dropped before the read is
    // expected to end.
    owner_.reset();
    clip.reset();
    ASSERT_TRUE(p->waitForFinished(10s));
    EXPECT_NE(p->exitCode(), 0);
}

TEST_F(SelectionXTest, AnXServerThatGoesAwayEndsCurrentAndTheRetentionStillEnds) {
    // A server of its own, because the test stops it and the suite's server must go on for the
    // others.
    auto server = std::make_unique<PrivateXServer>();
    ASSERT_FALSE(server->display().isEmpty());
    SelectionOwner::Options shortRetention;
    shortRetention.retention = 200ms;
    std::string reason;
    auto owner = SelectionOwner::open(server->display().toStdString(), reason, shortRetention);
    ASSERT_TRUE(owner) << reason;
    std::atomic<int> released{0};
    {
        OfferFiles files({{"a.txt", 3}});
        VirtualFileClipboard::Options o;
        o.selectionOwner = owner;
        auto clip = std::make_shared<VirtualFileClipboard>(files.entries(), [this](unsigned long long) { ++requests_; }, o);
        ASSERT_TRUE(clip->install(&reason)) << reason;
        clip->setOnRelease([&] { ++released; });
        SpawnedProcess p;
        // Started by hand because the fixture's xclip helper talks to the suite's server.
        ASSERT_TRUE(p.start("xclip", {"-o", "-selection", "clipboard", "-t", "text/uri-list"},
                            {"DISPLAY=" + server->display().toStdString()}));
        ASSERT_TRUE(awaitRequest());
        ASSERT_EQ(clip->beginReceive(), VirtualFileClipboard::Begin::Started);
        ASSERT_TRUE(clip->publishFiles(files.paths()));
        ASSERT_TRUE(p.waitForFinished(10s));

        // The server goes while the offer is current and has been served, so the loss must be
        // noticed from the broken connection; no other client takes the clipboard.
        server.reset();
        bool lost = false;
        for (int i = 0; i < 2000 && !lost; ++i) {
            std::this_thread::sleep_for(5ms);
            lost = clip->lostAt(nullptr);
        }
        EXPECT_TRUE(lost);
        EXPECT_FALSE(clip->isCurrent());
        // The owner's connection is dead for good: a new install must fail with a result rather
        // than hang or end the process.
        EXPECT_FALSE(clip->install(&reason));
    }
    for (int i = 0; i < 10000 && released.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(released.load(), 1);
    owner.reset();  // joins its threads without a server to talk to
}

// The process's owner outlives its server: a new server that comes up under the same display
// name (as Xwayland started anew does) gets a connection of its own for the next offer.
TEST_F(SelectionXTest, TheProcessOwnerConnectsAgainToANewServerUnderTheSameName) {
    // Null if the variable was unset, which the end of the test uses to restore exactly that
    // state.
    const QByteArray saved = qgetenv("DISPLAY");
    OfferFiles files({{"a.txt", 3}});
    std::string reason, display;
    std::unique_ptr<SpawnedProcess> second;
    // Tests beside this one start servers too and may take the freed number first: then once
    // more with another.
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
        auto first = std::make_unique<PrivateXServer>();
        ASSERT_FALSE(first->display().isEmpty());
        // Offers without an owner in their options use the process's own, which finds its server
        // through this variable.
        qputenv("DISPLAY", first->display().toLocal8Bit());
        {
            // This first install makes the process's owner connect to the first server, so that
            // the second install starts from a connection that has since died.
            VirtualFileClipboard before(files.entries(), [](unsigned long long) {});
            ASSERT_TRUE(before.install(&reason)) << reason;
        }
        // Copied before the server is destroyed, since the object that knows the name goes with
        // it.
        const std::string number = first->display().toStdString();
        first.reset();
        // The same number again; the server writes it once it takes connections.
        second = std::make_unique<SpawnedProcess>();
        // With -displayfd 1 the server prints its display number to standard output once it is
        // ready, and -noreset keeps it from resetting when its last client leaves.
        ASSERT_TRUE(second->start("Xvfb", {number, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten",
                                           "tcp", "-noreset"}));
        // If the number was taken the server prints nothing, the name stays empty and the loop
        // tries again with a new pair.
        if (second->waitForOutput("\n", 30s)) display = number;
    }
    ASSERT_FALSE(display.empty()) << "no server came up under a freed number";
    {
        VirtualFileClipboard after(files.entries(), [](unsigned long long) {});
        EXPECT_TRUE(after.install(&reason)) << reason;
        EXPECT_TRUE(after.isCurrent());
        auto targets = std::make_unique<SpawnedProcess>();
        // A separate client asks the new server, which proves that the offer really is there and
        // not just believed to be by our side.
        ASSERT_TRUE(targets->start("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}, {"DISPLAY=" + display}));
        ASSERT_TRUE(targets->waitForFinished(10s));
        EXPECT_NE(targets->output().find("text/uri-list"), std::string::npos) << targets->output();
    }
    second->terminate();
    ASSERT_TRUE(second->waitForFinished(10s));
    if (saved.isNull()) qunsetenv("DISPLAY");
    else qputenv("DISPLAY", saved);
}

TEST(SelectionNoDisplay, InstallFailsWithoutADisplay) {
    std::string reason;
    // No server is expected under this number, so opening must fail and say why.
    EXPECT_FALSE(SelectionOwner::open(":987", reason));
    EXPECT_FALSE(reason.empty());

    const QByteArray saved = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    OfferFiles files({{"a.txt", 3}});
    VirtualFileClipboard clip(files.entries(), [](unsigned long long) {});
    // Emptied so that the reason checked below must come from the install and not from the failed
    // open above.
    reason.clear();
    EXPECT_FALSE(clip.install(&reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(clip.isCurrent());
    // Nothing to do in the other case: if the variable was unset before, it still is.
    if (!saved.isNull()) qputenv("DISPLAY", saved);
}

}  // namespace
}  // namespace koc::test
