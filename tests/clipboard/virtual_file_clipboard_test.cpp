// The offer's state machine: first read, deferral and retry, both deadlines, cancel and
// fail in every state, and publishing paths that do not match. Time is a fake clock, the
// files are real ones in a temporary folder, the readers real threads.
#include "clipboard_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using koc::ui::VirtualFileClipboard;
using Content = VirtualFileClipboard::Content;
using Begin = VirtualFileClipboard::Begin;

namespace koc::test {
namespace {

// A reader's result and path travel together through the future, so a test can check both after a
// single get(), which a future allows only once.
struct ReadResult {
    Content content;
    QString path;
};

// Each test plays the GUI side on its own thread while read() supplies blocked readers. The usual
// order is read(), awaitRequest(), beginReceive(), then publishFiles() or an ending; calling
// beginReceive() before the request has been seen would race with the reader that makes it.
class OfferTest : public ::testing::Test {
protected:
    // The default offer is two files of 3 and 5 bytes; the mismatch rows further down are built
    // against these sizes.
    OfferTest() : files_({{"a.txt", 3}, {"b.txt", 5}}) {}

    std::shared_ptr<VirtualFileClipboard> make(const QList<VirtualFileEntry>& entries) {
        VirtualFileClipboard::Options o;
        o.clock = clock_;
        return std::make_shared<VirtualFileClipboard>(
            entries,
            [this](unsigned long long requestor) {
                // This runs on the reader's thread, hence the atomics. The requestor is stored
                // before the count goes up, so a test that has seen the count through
                // awaitRequest() also sees the matching requestor.
                lastRequestor_ = requestor;
                ++requests_;
            },
            o);
    }
    std::shared_ptr<VirtualFileClipboard> make() { return make(files_.entries()); }

    std::future<ReadResult> read(const std::shared_ptr<VirtualFileClipboard>& clip, int index = 0) {
        // std::launch::async forces a real thread; a deferred task would not run until get(), and
        // no request would ever arrive. The lambda holds its own shared_ptr, so the clipboard
        // outlives the blocked read. The future's destructor waits for the thread, so a reader
        // must be released by a publish, a failure or a deadline before its test can end.
        return std::async(std::launch::async, [clip, index] {
            ReadResult r;
            r.content = clip->waitForContent(index, &r.path, 77);
            return r;
        });
    }

    // Until the first read has asked for the content.
    bool awaitRequest(int count = 1) {
        // Polls in real time, at least five seconds in all, because the fake clock does not move
        // while a reader thread is getting going. The count is cumulative over the fixture, so
        // loops that make several offers must zero requests_ first or this returns at once on an
        // old request.
        for (int i = 0; i < 5000 && requests_.load() < count; ++i) std::this_thread::sleep_for(1ms);
        return requests_.load() >= count;
    }

    // Thirty real milliseconds without a result count as blocked. A reader that was wrongly
    // released but slow to run could still pass here, so the tests also check the final result
    // with get().
    static bool stillWaiting(std::future<ReadResult>& f) { return f.wait_for(30ms) == std::future_status::timeout; }

    // Shared by every clipboard that make() builds, so one advance() moves the time their
    // deadlines are measured against.
    std::shared_ptr<FakeContentClock> clock_ = std::make_shared<FakeContentClock>();
    std::atomic<int> requests_{0};
    std::atomic<unsigned long long> lastRequestor_{0};
    OfferFiles files_;
};

TEST_F(OfferTest, FirstReadRequestsOnceAndEveryReaderGetsThePublishedPath) {
    auto clip = make();
    auto first = read(clip, 0);
    ASSERT_TRUE(awaitRequest());
    // Started only after the first request was counted, so the later check for exactly one request
    // shows that this reader joined the wait rather than asking again.
    auto second = read(clip, 1);
    EXPECT_TRUE(stillWaiting(first));
    EXPECT_TRUE(stillWaiting(second));
    EXPECT_EQ(lastRequestor_.load(), 77u);

    ASSERT_EQ(clip->beginReceive(), Begin::Started);
    ASSERT_TRUE(clip->publishFiles(files_.paths()));
    const ReadResult a = first.get();
    const ReadResult b = second.get();
    EXPECT_EQ(a.content, Content::Ready);
    EXPECT_EQ(a.path, files_.paths()[0]);
    EXPECT_EQ(b.content, Content::Ready);
    EXPECT_EQ(b.path, files_.paths()[1]);
    EXPECT_EQ(requests_.load(), 1);
    EXPECT_TRUE(clip->isComplete());

    // A later read is answered from the published paths, without a new request.
    QString path;
    EXPECT_EQ(clip->waitForContent(1, &path, 0), Content::Ready);
    EXPECT_EQ(requests_.load(), 1);
    // With no place to put the path the answer is NoOutput, even though the content is ready.
    // Index 2 is one past the two entries and gives ReadFault.
    EXPECT_EQ(clip->waitForContent(0, nullptr, 0), Content::NoOutput);
    EXPECT_EQ(clip->waitForContent(2, &path, 0), Content::ReadFault);
}

TEST_F(OfferTest, AnOfferEndedBeforeItsFirstReadFailsAtOnceWithoutARequest) {
    const std::function<void(VirtualFileClipboard&)> enders[] = {
        [](VirtualFileClipboard& c) { c.cancel(); },
        [](VirtualFileClipboard& c) { c.fail(); },
    };
    for (const auto& end : enders) {
        auto clip = make();
        end(*clip);
        QString path;
        EXPECT_EQ(clip->waitForContent(0, &path, 0), Content::ReadFault);
        EXPECT_EQ(requests_.load(), 0);
        EXPECT_EQ(clip->beginReceive(), Begin::NotLive);
    }
}

TEST_F(OfferTest, AContentRequestThatCannotBeMadeEndsTheOffer) {
    // Two ways to have no request: an empty std::function, and a callback that throws on the
    // reader's thread. Both must come back as a ReadFault, with the exception kept inside
    // waitForContent().
    const std::function<void(unsigned long long)> requests[] = {
        nullptr,
        [](unsigned long long) { throw std::runtime_error("post failed"); },
    };
    for (const auto& request : requests) {
        VirtualFileClipboard::Options o;
        o.clock = clock_;
        VirtualFileClipboard clip(files_.entries(), request, o);
        QString path;
        EXPECT_EQ(clip.waitForContent(0, &path, 0), Content::ReadFault);
        // The state's fields are read under its mutex, the same lock the other tests take before
        // looking at them.
        std::lock_guard lock(clip.state->mutex);
        EXPECT_TRUE(clip.state->finished);
        EXPECT_FALSE(clip.state->armed);
    }
}

TEST_F(OfferTest, TheRequestDeadlineEndsAWaitThatNoReceiveAnswered) {
    auto clip = make();
    auto reader = read(clip);
    ASSERT_TRUE(awaitRequest());
    // The request deadline is 135 s after the read. At 134 s the reader still waits; one more
    // second lands exactly on the deadline, which already counts as passed.
    clock_->advance(134s);
    EXPECT_TRUE(stillWaiting(reader));
    clock_->advance(1s);
    EXPECT_EQ(reader.get().content, Content::ReadFault);
    // The offer is over for everyone, and a late GUI-side start finds nothing to begin.
    QString path;
    EXPECT_EQ(clip->waitForContent(1, &path, 0), Content::ReadFault);
    EXPECT_EQ(clip->beginReceive(), Begin::NotLive);
}

TEST_F(OfferTest, ARequestHandledAfterItsDeadlineIsExpired) {
    auto clip = make();
    // The request deadline starts with the read, which then waits on the same fake clock.
    auto reader = read(clip);
    ASSERT_TRUE(awaitRequest());
    {
        // Hold the state so the reader cannot notice the deadline before the GUI side does.
        std::lock_guard lock(clip->state->mutex);
        clock_->advance(135s);
    }
    const Begin b = clip->beginReceive();
    // Whichever side noticed first, the offer ended and the reader failed.
    EXPECT_TRUE(b == Begin::Expired || b == Begin::NotLive);
    EXPECT_EQ(reader.get().content, Content::ReadFault);
    EXPECT_FALSE(clip->isComplete());
}

TEST_F(OfferTest, ADeferredReceiveWaitsAgainstTheRequestDeadlineAndMayBeginLater) {
    struct Row {
        std::chrono::seconds beforeRetry;
        bool retryStarts;
    };
    // Both rows defer before any fake time has passed. 100 s is inside the 135 s request deadline,
    // so a second beginReceive() starts again; 136 s is beyond it, so the reader fails and nothing
    // is left to begin.
    for (const Row row : {Row{100s, true}, Row{136s, false}}) {
        SCOPED_TRACE(row.beforeRetry.count());
        // Without this the second row's awaitRequest() would be satisfied by the first row's
        // request, and beginReceive() could run before the new reader had asked.
        requests_ = 0;
        auto clip = make();
        auto reader = read(clip);
        ASSERT_TRUE(awaitRequest());
        ASSERT_EQ(clip->beginReceive(), Begin::Started);
        clip->deferReceive();
        {
            std::lock_guard lock(clip->state->mutex);
            EXPECT_FALSE(clip->state->started);
            // A default time point means no transfer deadline is set. One left over from the
            // deferred start could otherwise end the wait while no transfer is running.
            EXPECT_EQ(clip->state->transferDeadline, VirtualFileClipboard::TimePoint{});
        }
        clock_->advance(row.beforeRetry);
        if (row.retryStarts) {
            EXPECT_TRUE(stillWaiting(reader));
            ASSERT_EQ(clip->beginReceive(), Begin::Started);
            ASSERT_TRUE(clip->publishFiles(files_.paths()));
            EXPECT_EQ(reader.get().content, Content::Ready);
        } else {
            EXPECT_EQ(reader.get().content, Content::ReadFault);
            EXPECT_EQ(clip->beginReceive(), Begin::NotLive);
        }
    }
}

TEST_F(OfferTest, TheTransferDeadlineCountsFromTheLastNewBytes) {
    auto clip = make();
    auto reader = read(clip);
    ASSERT_TRUE(awaitRequest());
    ASSERT_EQ(clip->beginReceive(), Begin::Started);
    // A slow device: 100 s, bytes, 100 s, bytes, ... keeps the paste alive past 135 s in all.
    for (int i = 1; i <= 3; ++i) {
        clock_->advance(100s);
        // The argument is a running total: 1000, 2000, 3000. Each rise restarts the 135 s, so the
        // reader is still waiting after 300 s although no single gap exceeded 100 s.
        clip->noteProgress(i * 1000);
    }
    EXPECT_TRUE(stillWaiting(reader));
    // A report without new bytes does not count, so 135 s after the last new ones it ends.
    clock_->advance(100s);
    // The total is still 3000, so the deadline stays at 135 s after the last rise. This report
    // comes 100 s after it, and the 35 s that follow complete the 135.
    clip->noteProgress(3000);
    EXPECT_TRUE(stillWaiting(reader));
    clock_->advance(35s);
    EXPECT_EQ(reader.get().content, Content::ReadFault);
    // Once the transfer deadline has ended the offer, even paths that match are refused.
    EXPECT_FALSE(clip->publishFiles(files_.paths()));
}

TEST_F(OfferTest, CancelWhileStartedLetsTheReceivePublishAndFailEndsTheWait) {
    for (const bool thenFail : {false, true}) {
        SCOPED_TRACE(thenFail);
        requests_ = 0;
        auto clip = make();
        auto reader = read(clip);
        ASSERT_TRUE(awaitRequest());
        ASSERT_EQ(clip->beginReceive(), Begin::Started);
        // Once a receive has started, cancel() alone does not release the reader; the receive
        // decides the outcome, by publishing or by fail(). Before a first read, cancel() ends the
        // offer at once.
        clip->cancel();
        EXPECT_TRUE(stillWaiting(reader));
        if (thenFail) {
            clip->fail();
            EXPECT_EQ(reader.get().content, Content::ReadFault);
        } else {
            ASSERT_TRUE(clip->publishFiles(files_.paths()));
            EXPECT_EQ(reader.get().content, Content::Ready);
            // Published content stays readable whatever ends the offer afterwards.
            clip->cancel();
            clip->fail();
            QString path;
            EXPECT_EQ(clip->waitForContent(1, &path, 0), Content::Ready);
        }
    }
}

TEST_F(OfferTest, PathsThatDoNotMatchTheEntriesFailTheOffer) {
    // Supplies the wrong replacements: an a.txt of 4 bytes where the entry says 3, and a folder,
    // marked by size -1, to stand where a file is expected.
    OfferFiles other({{"a.txt", 4}, {"b.txt", 5}, {"dir", -1}});
    const QString link = files_.root() + "/link.txt";
    // The link points at the correct a.txt, so its target has the right size and the row can fail
    // only because the path is a link.
    ASSERT_TRUE(QFile::link(files_.paths()[0], link));
    struct Row {
        const char* what;
        QStringList paths;
    };
    const Row rows[] = {
        {"one path short", {files_.paths()[0]}},
        {"an empty path", {files_.paths()[0], QString()}},
        {"a missing file", {files_.paths()[0], files_.root() + "/gone.txt"}},
        {"a size that differs", {other.paths()[0], files_.paths()[1]}},
        {"a folder for a file", {files_.paths()[0], other.paths()[2]}},
        {"a symbolic link", {link, files_.paths()[1]}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        requests_ = 0;
        auto clip = make();
        auto reader = read(clip);
        ASSERT_TRUE(awaitRequest());
        ASSERT_EQ(clip->beginReceive(), Begin::Started);
        EXPECT_FALSE(clip->publishFiles(row.paths));
        // A mismatch in a started receive does more than return false: it ends the offer, so the
        // blocked reader fails now instead of waiting for the transfer deadline.
        EXPECT_EQ(reader.get().content, Content::ReadFault);
        EXPECT_FALSE(clip->isComplete());
    }
}

TEST_F(OfferTest, PublishingBeforeTheReceiveStartedChangesNothing) {
    auto clip = make();
    // Refused for its timing alone, since the paths are right. Unlike a mismatch after the start,
    // this leaves the offer alive, and the same paths are accepted further down.
    EXPECT_FALSE(clip->publishFiles(files_.paths()));  // Waiting
    auto reader = read(clip);
    ASSERT_TRUE(awaitRequest());
    EXPECT_FALSE(clip->publishFiles(files_.paths()));  // Requested
    EXPECT_TRUE(stillWaiting(reader));
    ASSERT_EQ(clip->beginReceive(), Begin::Started);
    ASSERT_TRUE(clip->publishFiles(files_.paths()));
    EXPECT_EQ(reader.get().content, Content::Ready);
}

TEST_F(OfferTest, FoldersOfATreeArePublishedAsFolders) {
    OfferFiles tree({{"R", -1}, {"R\\a", -1}, {"R\\a\\b.txt", 2}});
    auto clip = make(tree.entries());
    ASSERT_TRUE(clip->canServe());
    // The index counts folders too: 2 is the third entry, the only file, after the folders R and
    // R\a.
    auto reader = read(clip, 2);
    ASSERT_TRUE(awaitRequest());
    ASSERT_EQ(clip->beginReceive(), Begin::Started);
    ASSERT_TRUE(clip->publishFiles(tree.paths()));
    EXPECT_EQ(reader.get().path, tree.paths()[2]);
}

TEST_F(OfferTest, InconsistentOrEmptyEntriesCannotServe) {
    QList<VirtualFileEntry> folderWithIndex = files_.entries();
    folderWithIndex[0].isDirectory = true;  // a folder that claims file index 0
    QList<VirtualFileEntry> shifted = files_.entries();
    // Both files now claim index 0, so an index would no longer name one file.
    shifted[1].fileIndex = 0;
    for (const auto& entries : {folderWithIndex, shifted, QList<VirtualFileEntry>{}}) {
        auto clip = make(entries);
        EXPECT_FALSE(clip->canServe());
        // An inconsistent list leaves no partial index table behind, and install() refuses with a
        // reason instead of offering files that could not be read.
        EXPECT_TRUE(clip->state->fileIndexes.empty());
        std::string reason;
        EXPECT_FALSE(clip->install(&reason));
        EXPECT_FALSE(reason.empty());
    }
    EXPECT_EQ(make()->state->fileIndexes, (std::vector<int>{0, 1}));
}

TEST_F(OfferTest, TheStateOutlivesTheClipboardObjectUntilItsLastHolderLetsGo) {
    // Declared before the clipboard because the release callback refers to it and may run as late
    // as the destruction of the last state holder.
    std::atomic<int> released{0};
    auto clip = make();
    clip->setOnRelease([&] {
        ++released;
        throw std::runtime_error("ignored");
    });
    std::shared_ptr<VirtualFileClipboard::State> held = clip->state;
    // Destroying the clipboard object drops only its own share of the state; the copy in held
    // keeps the callback from running yet.
    clip.reset();
    EXPECT_EQ(released.load(), 0);
    // The move leaves held empty, so the thread has the last reference and the callback runs
    // there. Its exception must be swallowed, since one escaping a thread terminates the process.
    // The join makes the count final before it is checked.
    std::thread([s = std::move(held)]() mutable { s.reset(); }).join();
    EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace koc::test
