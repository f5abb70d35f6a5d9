// Offers as the controller judges them: a sound offer goes on the clipboard with its pending
// rows; a damaged or hostile one shows its text, installs nothing and withdraws the offer it
// replaced.
#include "receive_fixture.h"

#include <QTest>

namespace koc::test {
namespace {

// Builds offer bodies as JSON text, sound or broken in one chosen place, and sends them from the
// simulated device. The controller's pending count, hint and notice show how it judged them, and a
// separate clipboard reader shows whether a paste target would be served. Connection counts
// confirm that judging an offer opens no file connection.
std::string flatOffer(const std::string& name, std::size_t size = 3) {
    return R"({"files":[{"id":"1","name":")" + name + R"(","size":)" + std::to_string(size) + R"(}],"count":1})";
}

const std::string kTree =
    R"({"batch":"b-1","root":"Photos","dirs":["a"],"files":[{"id":"1","path":"a/x.jpg","size":10}],"totalBytes":10})";

// The count is text of its own, so a row can let it contradict the file list.
std::string treeOffer(const std::string& tree, const std::string& files, const std::string& count = "1") {
    return R"({"files":[)" + files + R"(],"count":)" + count + R"(,"tree":)" + tree + "}";
}

// Agrees with the file in kTree on id, path and size; the rows below break one of these at a time.
const std::string kTopFile = R"({"id":"1","name":"x.jpg","path":"a/x.jpg","size":10})";

TEST_F(ReceiveTest, ASoundOfferIsPendingAndOnTheClipboardWithoutAPull) {
    connect();
    // The empty file counts as an offered file but adds no bytes: 3 files, 100 + 20 + 0 = 120
    // bytes.
    sim::SimOffer what;
    what.files = {makeFile("1", "a.bin", 100), makeFile("2", "b.txt", 20), makeFile("3", "c", 0)};
    offer(what);
    EXPECT_EQ(controller_->pendingOfferCount(), 3);
    EXPECT_EQ(controller_->pendingOfferBytes(), 120);
    EXPECT_EQ(controller_->pendingOfferHint(), "");
    EXPECT_TRUE(ours());
    // Asking what the clipboard holds starts nothing.
    auto targets = read("TARGETS");
    ASSERT_TRUE(finished(*targets));
    EXPECT_EQ(targets->exitCode(), 0);
    EXPECT_TRUE(targets->output().find("text/uri-list") != std::string::npos);
    // Time for a wrongly started receive to show in the counters.
    QTest::qWait(200);
    EXPECT_EQ(files_->connectionCount(), 0u);
    EXPECT_EQ(controller_->receivePhase(), 0);

    // Ignoring it gives the clipboard up.
    controller_->ignorePendingOffer();
    EXPECT_EQ(controller_->pendingOfferCount(), 0);
    EXPECT_FALSE(ours());
}

TEST_F(ReceiveTest, HostileOffersShowTheirTextAndInstallNothing) {
    connect();
    std::string tenThousand = R"({"files":[)";
    // The count sent matches the 10,000 entries, so it gives no reason of its own to refuse the
    // offer.
    for (int i = 0; i < 10'000; ++i) tenThousand += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","size":1})";
    tenThousand += R"(],"count":10000})";
    const std::string name300(300, 'n');
    struct Row {
        const char* name;
        std::string body;
        const char* notice;  // the file notice; empty: none
        const char* hint;    // the pending offer's hint, when one stays pending
    };
    // Changes only the first match, and `from` must occur or replace throws std::out_of_range. In
    // kTopFile "x.jpg" stands in both name and path, so the 300-byte row calls this twice: the
    // first call changes the name, the second the path.
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Row rows[] = {
        {"not JSON", "{files:[", "", nullptr},
        {"10,000 entries", tenThousand, "fileLimitExceeded", nullptr},
        {"tree path goes up", treeOffer(replaced(kTree, "a/x.jpg", "../x.jpg"), replaced(kTopFile, "a/x.jpg", "../x.jpg")),
         "fileOfferInvalid", nullptr},
        {"tree ids differ", treeOffer(kTree, replaced(kTopFile, R"("id":"1")", R"("id":"2")")), "fileOfferInvalid", nullptr},
        {"tree sizes differ", treeOffer(kTree, replaced(kTopFile, R"("size":10)", R"("size":11)")), "fileOfferInvalid",
         nullptr},
        {"count differs", treeOffer(kTree, kTopFile, "2"), "fileOfferInvalid", nullptr},
        {"300-byte tree name", treeOffer(replaced(kTree, "x.jpg", name300), replaced(replaced(kTopFile, "x.jpg", name300), "x.jpg", name300)),
         "fileOfferInvalid", nullptr},
        {"rejected for the limit", R"({"reject":"limit"})", "fileLimitExceeded", nullptr},
        {"source gone", R"({"reject":"source-unavailable"})", "fileOfferSourceUnavailable", nullptr},
        {"unknown reason", R"({"reject":"why"})", "fileOfferInvalid", nullptr},
        {"folders without a tree", R"({"files":[],"folders": 3})", "fileOfferFolderUnsupported", nullptr},
        // Well formed, but no paste target may be given these names.
        {"NUL in a name", flatOffer("a\\u0000b"), "", "fileOfferClipboardInstallFailed"},
        {"traversal in a name", flatOffer("../../etc/passwd"), "", "fileOfferClipboardInstallFailed"},
        {"300-byte name", flatOffer(name300), "", "fileOfferClipboardInstallFailed"},
        {"reserved name", flatOffer("CON.txt"), "", "fileOfferClipboardInstallFailed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A sound offer first: each hostile one must take it back.
        sim::SimOffer sound;
        sound.files = {makeFile("1", "sound.bin", 10)};
        offer(sound);
        ASSERT_EQ(controller_->pendingOfferCount(), 1);
        ASSERT_TRUE(ours());
        QTest::qWait(50);
        rawOffer(row.body);
        EXPECT_FALSE(ours());
        // A hint means the offer was well formed and stays pending although the clipboard was
        // given up; otherwise nothing stays pending.
        if (row.hint) {
            EXPECT_EQ(controller_->pendingOfferHint(), row.hint);
        } else {
            EXPECT_EQ(controller_->pendingOfferCount(), 0);
            // An empty notice leaves the phase and message unchecked: for text that is not JSON
            // only the withdrawal is tested.
            if (*row.notice) {
                EXPECT_EQ(controller_->filePastePhase(), 3);
                EXPECT_EQ(controller_->filePasteMessage(), row.notice);
            }
        }
        auto probe = read("text/uri-list");
        ASSERT_TRUE(finished(*probe, 5000));
        EXPECT_NE(probe->exitCode(), 0);  // nobody serves it
    }
    // Checked after all rows, so neither the sound offers nor the hostile ones opened a file
    // connection.
    EXPECT_EQ(files_->connectionCount(), 0u);
    EXPECT_TRUE(cacheFolders().isEmpty());
}

TEST_F(ReceiveTest, AnOfferBeforeTheFileTokenCannotBeReceived) {
    // Connects without the file token, which a receive needs.
    connect(false);
    sim::SimOffer what;
    what.files = {makeFile("1", "early.bin", 10)};
    peer_->sendLine("CLIPFILE_OFFER", sim::offerBody(what));
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->pendingOfferCount() == 1; }, 5000));
    EXPECT_EQ(controller_->pendingOfferHint(), "receiveTargetNotConnected");
    ASSERT_TRUE(ours());
    // A paste target's read cannot start a receive: it is refused at once, not left waiting.
    auto reader = read("text/uri-list");
    ASSERT_TRUE(finished(*reader, 5000));
    EXPECT_NE(reader->exitCode(), 0);
    // The refused read replaces the earlier hint, so the user is now told something else than
    // before the paste.
    EXPECT_EQ(controller_->pendingOfferHint(), "fileOfferRetryCopy");
    EXPECT_EQ(files_->connectionCount(), 0u);
}

}  // namespace
}  // namespace koc::test
