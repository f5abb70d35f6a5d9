// A device that pushes files, well-formed or hostile, to a receiving FileChannel over loopback
// TLS. Every row: nothing written outside the receive and staging folders, no partial file
// or half tree left, the code on the wire and in the updates.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "device-sim/sim_file_service.h"
#include "files/clft_frame.h"
#include "files/file_channel.h"
#include "files/flat_json.h"
#include "support/dir_listing.h"

namespace koc {
namespace {

using namespace std::chrono_literals;
constexpr char kCode[] = "36925814";

// The last argument, 0, selects SHA-256 over SHA-224, so the 32-byte digest is filled completely
// and digestHex turns it into the 64 hex characters that go into an ADD's hash field.
std::string sha(const std::string& data) {
    std::uint8_t digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, 0);
    return digestHex(digest);
}

// The announced length is passed apart from the payload so that a row can send a header that
// disagrees with its bytes. An example is a header that promises 200,000 bytes followed by just
// 1,000.
std::string frame(std::uint64_t id, std::uint64_t offset, const std::string& payload, std::uint32_t length) {
    std::string out(kClftHeaderBytes, '\0');
    // The string is sized to kClftHeaderBytes first, so the header is written straight into its
    // buffer and the payload can be appended after it. Zero bytes in the header do no harm because
    // std::string carries its own length.
    writeClftHeader(reinterpret_cast<std::uint8_t*>(out.data()), ClftHeader{length, id, offset});
    return out + payload;
}

// The well-formed case: the header's length is the payload's real size.
std::string frame(std::uint64_t id, std::uint64_t offset, const std::string& payload) {
    return frame(id, offset, payload, static_cast<std::uint32_t>(payload.size()));
}

// The fields are pasted in unescaped, so nameJson must already be valid inside a JSON string, and
// a deliberately bad id or hash reaches the channel as written. Text in extra has to start with
// its own comma, since it follows the hash directly before the closing brace.
std::string add(const std::string& id, const std::string& nameJson, std::uint64_t size, const std::string& hash,
                const std::string& extra = {}) {
    return "CLIPFILE_ADD|{\"id\":\"" + id + "\",\"name\":\"" + nameJson + "\",\"size\":" + std::to_string(size) +
           ",\"hash\":\"" + hash + "\"" + extra + "}\n";
}

// A whole file as the device sends it.
std::string push(std::uint64_t id, const std::string& nameJson, const std::string& content) {
    std::string out = add(std::to_string(id), nameJson, content.size(), sha(content));
    // The offset in each header is the position of that chunk in the whole content, so a file
    // longer than kClftMaxPayload becomes several consecutive frames. Empty content gives no frame
    // at all, just the ADD and the END.
    for (std::size_t at = 0; at < content.size(); at += kClftMaxPayload)
        out += frame(id, at, content.substr(at, kClftMaxPayload));
    return out + "CLIPFILE_END|{\"id\":\"" + std::to_string(id) + "\"}\n";
}

// One file of tree batch "b1", in one frame.
std::string treeFile(std::uint64_t id, const std::string& path, const std::string& content) {
    // The name is the fixed text "x" because a tree file is stored under its path, as the
    // published listings below show. The content goes out in a single frame, so it must not be
    // longer than kClftMaxPayload.
    std::string out = add(std::to_string(id), "x", content.size(), sha(content),
                          ",\"batch\":\"b1\",\"path\":\"" + path + "\"");
    out += frame(id, 0, content);
    return out + "CLIPFILE_END|{\"id\":\"" + std::to_string(id) + "\"}\n";
}

// Ends the device's side of a receive. The count stays 1 whether the stream holds no complete file
// or 21 of them, so no expected result here is tied to it.
const std::string kDone = "CLIPFILE_RDONE|{\"count\":1}\n";

using koc::test::relativeListing;

// Gives each test a simulated device and a private folder tree. The service lives for the whole
// test while receive() opens a new FileChannel on each call, so one test can run many rows against
// it, and the lines the service has read pile up from row to row.
class HostileDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The three folders are siblings under one temporary root. Listing all of them after a
        // transfer shows what was published, what was left half done, and whether anything landed
        // in "outside", which no transfer may touch.
        ASSERT_TRUE(QDir(root_.path()).mkpath("receive"));
        ASSERT_TRUE(QDir(root_.path()).mkpath("staging"));
        ASSERT_TRUE(QDir(root_.path()).mkpath("outside"));
        service_ = std::make_unique<sim::SimFileService>(kCode, sim::SimFileOptions{});
        ASSERT_TRUE(service_->start());
    }
    QString dir(const char* name) const { return root_.filePath(name); }

    // What one call of receive() saw from the client's side and on the wire. The updates are those
    // reported until the channel was gone, and the files are the channel's own records, read after
    // it closed.
    struct Outcome {
        std::vector<ReceiveUpdate> updates;
        std::vector<ReceivedFile> files;
        std::vector<std::string> replies;  // what the client sent but its authentication
    };

    // Opens a receiving channel, lets the device push `stream`, and closes after the receive
    // ended (or after `settle` when it never does).
    Outcome receive(const std::string& stream, const std::function<void(FileChannel&)>& prepare = {},
                    std::chrono::milliseconds settle = 3s) {
        Outcome out;
        // The update handler holds references to out and lock, so both are declared outside the
        // inner block: the channel is destroyed first and no handler can be left pointing at dead
        // locals. The lock guards the vector because updates may come from another thread than the
        // test's.
        std::mutex lock;
        {
            FileChannel channel;
            EXPECT_TRUE(channel.setReceiveDirectories(dir("receive").toStdString(), dir("staging").toStdString()));
            channel.setReceiveUpdateHandler([&](const ReceiveUpdate& u) {
                std::lock_guard guard(lock);
                out.updates.push_back(u);
            });
            // Runs before open() so that settings such as expectTree are in place before the
            // device can push its first byte. Otherwise a BATCH_BEGIN could be judged before the
            // channel knows which batch to expect.
            if (prepare) prepare(channel);
            EXPECT_EQ(channel.open("127.0.0.1", service_->port(), kCode, service_->token()), 0);
            // Each row adds a connection to the same service, so the newest one has the last
            // index. Using index 0 would send a later row's stream to the first row's closed
            // connection.
            auto peer = service_->filePeer(service_->connectionCount() - 1, 3s);
            EXPECT_TRUE(peer);
            if (peer) peer->sendBytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
            // Returns early when the stream ends with kDone. A row without it, such as a stall
            // after ADD, uses up the settle time, and the close() below then fails the open file
            // with -20.
            channel.waitReceiveFinished(static_cast<int>(settle.count()));
            // The replies are copied once further down, without polling, so the device gets a
            // moment to read the last lines before the connection closes.
            std::this_thread::sleep_for(50ms);
            channel.close();
            out.files = channel.receivedFiles();
        }
        // A rfind from position 0 matches just at the start, so this drops lines that begin with
        // FILEAUTH and keeps those that merely contain the word. The service keeps its lines
        // between calls, so the replies of earlier rows in the same test are included too.
        for (const std::string& l : service_->lines())
            if (l.rfind("FILEAUTH", 0) != 0) out.replies.push_back(l);
        return out;
    }

    // Kind and code must match in the same update; other updates of the transfer, before or after
    // it, do not matter.
    bool hasUpdate(const Outcome& o, ReceiveUpdateKind kind, int code) const {
        for (const ReceiveUpdate& u : o.updates)
            if (u.kind == kind && u.code == code) return true;
        return false;
    }
    // The device has read `line` from the client, now or within a moment.
    bool sentEventually(const std::string& line) const {
        // The device reads on its own schedule, so a reply may show up after receive() has
        // returned. 100 tries of 20 ms wait about two seconds before giving up, and a line that is
        // already there returns at once.
        for (int i = 0; i < 100; ++i) {
            const auto lines = service_->lines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    QTemporaryDir root_;
    std::unique_ptr<sim::SimFileService> service_;
};

TEST_F(HostileDeviceTest, NamesAreKeptInsideTheReceiveFolder) {
    struct Row {
        const char* name;
        std::string nameJson;
        QString stored;
    };
    const Row rows[] = {
        {"plain", "a.txt", "a.txt"},
        {"traversal", "../../outside/escape.txt", "escape.txt"},
        {"absolute", "/etc/passwd", "passwd"},
        {"drive path", "C:\\\\x\\\\evil.bin", "evil.bin"},
        {"NUL escape", "a\\u0000b", "ko_file"},
        {"reserved name", "CON.txt", "CON.txt"},
        {"300-byte name", std::string(300, 'n') + ".txt", QString(255, 'n')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The listing below is compared whole, so a file from the previous row would break it or
        // push the new file to a numbered name. removeRecursively() deletes the folder itself as
        // well, hence the mkpath().
        QDir(dir("receive")).removeRecursively();
        QDir(root_.path()).mkpath("receive");
        const Outcome o = receive(push(1, row.nameJson, "content") + kDone);
        EXPECT_EQ(relativeListing(dir("receive")), QStringList{row.stored});
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());
        EXPECT_TRUE(relativeListing(dir("outside")).isEmpty());
        EXPECT_TRUE(hasUpdate(o, ReceiveUpdateKind::Staged, 0));
        ASSERT_EQ(o.files.size(), 1u);
        EXPECT_EQ(o.files[0].path, (dir("receive") + "/" + row.stored).toStdString());
    }
}

TEST_F(HostileDeviceTest, BadContentAndFramingLeaveNoPartialFile) {
    // Larger than one frame may be, so that the row with a 262,145-byte frame announces a file
    // with room for it. The frame length is then the reason for the refusal, not the file size.
    const std::string content(300'000, 'x');
    const std::string hash = sha(content);
    struct Row {
        const char* name;
        std::string stream;
        std::string reply;  // a line the client must send; empty: none required
        ReceiveUpdateKind kind;
        int code;
    };
    // Each row breaks one rule and keeps the others. For the hash row the sizes agree at 3 bytes,
    // but "abc" does not match the digest of "abd" (-14). With 2 bytes announced and 3 sent the
    // code is -11, with 4 announced and 3 sent -13. The oversized frame is refused from its header
    // alone, as no payload follows. Five bytes of ten followed by kDone give -17.
    const Row rows[] = {
        {"wrong SHA-256", add("5", "f", 3, sha("abd")) + frame(5, 0, "abc") + "CLIPFILE_END|{\"id\":\"5\"}\n" + kDone,
         "CLIPFILE_ERROR|{\"id\":\"5\",\"code\":-14}", ReceiveUpdateKind::Failed, -14},
        {"more than announced", add("5", "f", 2, sha("ab")) + frame(5, 0, "abc") + "CLIPFILE_END|{\"id\":\"5\"}\n" + kDone,
         "CLIPFILE_ERROR|{\"id\":\"5\",\"code\":-11}", ReceiveUpdateKind::Failed, -11},
        {"short", add("5", "f", 4, sha("abcd")) + frame(5, 0, "abc") + "CLIPFILE_END|{\"id\":\"5\"}\n" + kDone,
         "CLIPFILE_ERROR|{\"id\":\"5\",\"code\":-13}", ReceiveUpdateKind::Failed, -13},
        {"frame of 262,145 bytes", add("5", "f", 300'000, hash) + frame(5, 0, "", 262'145), "CLIPFILE_ERROR|{\"id\":\"5\",\"code\":-16}",
         ReceiveUpdateKind::Failed, -16},
        {"frame cut by close", add("5", "f", 300'000, hash) + frame(5, 0, content.substr(0, 1000), 200'000), "",
         ReceiveUpdateKind::Failed, -20},
        {"stall after ADD", add("5", "f", 10, sha("0123456789")), "", ReceiveUpdateKind::Failed, -20},
        {"done while open", add("5", "f", 10, sha("0123456789")) + frame(5, 0, "01234") + kDone, "",
         ReceiveUpdateKind::Failed, -17},
        {"bad hash text", add("5", "f", 1, "zz") + frame(5, 0, "a") + "CLIPFILE_END|{\"id\":\"5\"}\n" + kDone,
         "CLIPFILE_DATA_READY|{\"id\":\"5\",\"accepted\":false,\"udp\":false}", ReceiveUpdateKind::Failed, -10},
        {"id with a letter", "CLIPFILE_ADD|{\"id\":\"5a\",\"name\":\"f\",\"size\":1,\"hash\":\"" + hash + "\"}\n" + kDone,
         "CLIPFILE_ERROR|{\"id\":\"5a\",\"code\":-10}", ReceiveUpdateKind::Failed, -10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Shorter than the default wait because the rows without kDone run the full time. The
        // folders need no clearing between rows, since each row must leave them empty.
        const Outcome o = receive(row.stream, {}, 1500ms);
        EXPECT_TRUE(relativeListing(dir("receive")).isEmpty()) << relativeListing(dir("receive")).join(',').toStdString();
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty()) << relativeListing(dir("staging")).join(',').toStdString();
        EXPECT_TRUE(relativeListing(dir("outside")).isEmpty());
        // An ADD refused before it has an entry reports no update.
        if (std::string(row.name) != "id with a letter") {
            EXPECT_TRUE(hasUpdate(o, row.kind, row.code)) << row.code;
        }
        if (!row.reply.empty()) {
            EXPECT_TRUE(sentEventually(row.reply)) << row.reply;
        }
        EXPECT_TRUE(o.files.empty());
    }
}

TEST_F(HostileDeviceTest, FloodsStayUnderTheCaps) {
    std::string adds;
    const std::string hash = sha("x");
    // Each ADD is well-formed and announces one byte that never comes, so accepted files stay open
    // and pile up against kMaxOpenReceives. The final kDone ends them, and none may count as
    // received.
    for (int i = 1; i <= 10'000; ++i) adds += add(std::to_string(i), "f" + std::to_string(i), 1, hash);
    std::string junk;
    for (int i = 0; i < 10'000; ++i) junk += "JUNK_" + std::to_string(i) + "|{\"id\":\"1\"}\n";
    // Flat files past the receive limit: the 21st is refused.
    std::string many;
    // All 21 share the name m.txt, so the row also covers name collisions: the 20 that are taken
    // must end up as 20 separate files, not overwrite one another.
    for (int i = 1; i <= 21; ++i) many += push(static_cast<std::uint64_t>(i), "m.txt", "y");
    struct Row {
        const char* name;
        std::string stream;
        std::size_t maxAccepted;
        int received;
    };
    // maxAccepted is an upper bound, while received is exact. In the junk row, 10,000 unknown
    // lines come before one proper file, which must still arrive: unknown commands are skipped and
    // do not end the connection.
    const Row rows[] = {
        {"10,000 ADDs", adds + kDone, FileChannel::kMaxOpenReceives, 0},
        {"10,000 junk lines", junk + push(1, "after-junk", "z") + kDone, 1, 1},
        {"21 flat files", many + kDone, FileChannel::kMaxFlatFiles, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(dir("receive")).removeRecursively();
        QDir(root_.path()).mkpath("receive");
        const std::size_t before = service_->lines().size();
        const Outcome o = receive(row.stream, {}, 10s);
        std::size_t accepted = 0;
        for (std::size_t i = std::min(before, o.replies.size()); i < o.replies.size(); ++i)
            if (o.replies[i].find("\"accepted\":true") != std::string::npos) ++accepted;
        EXPECT_LE(accepted, row.maxAccepted);
        EXPECT_EQ(static_cast<int>(o.files.size()), row.received);
        EXPECT_EQ(relativeListing(dir("receive")).size(), row.received);
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());
    }
}

TEST_F(HostileDeviceTest, TreesArePublishedWholeOrNotAtAll) {
    // The inner lambda copies batch and items, because it runs inside receive(), after this outer
    // call has returned. The copied pointer stays valid since the callers pass string literals.
    const auto expect = [](const char* batch, bool items) {
        return [=](FileChannel& c) { c.expectTree(batch, items); };
    };
    const std::string a = "alpha", b = "beta";
    // The totals match the good stream: three entries are the folder Docs and two files, and nine
    // bytes are "alpha" (5) plus "beta" (4). Rows that stop early reuse this line and so fall
    // short of what it promises.
    const std::string begin = "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"Docs\",\"count\":3,\"totalBytes\":9}\n";
    const std::string good = begin + "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"Docs\"}\n" + treeFile(1, "Docs/a.txt", a) +
                             treeFile(2, "Docs/b.txt", b) + "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n" + kDone;

    // Published as one folder.
    Outcome o = receive(good, expect("b1", false));
    // Docs appears twice because the batch root is named Docs and the device also announces a
    // folder Docs inside it; paths in a batch are relative to the root.
    EXPECT_EQ(relativeListing(dir("receive")), (QStringList{"Docs", "Docs/Docs", "Docs/Docs/a.txt", "Docs/Docs/b.txt"}));
    EXPECT_TRUE(sentEventually("CLIPFILE_BATCH_DONE|{\"batch\":\"b1\",\"code\":0}"));
    EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());

    struct Row {
        const char* name;
        std::string stream;
        std::string reply;
    };
    // The entry count of 21 is one above what is taken. The early commit has delivered two of its
    // three entries, the folder and one file. Nowhere/a.txt names a folder that no CLIPFILE_DIR
    // announced, so the file itself is refused. An abort, or kDone without a commit, discards
    // files that had already arrived whole.
    const Row rows[] = {
        {"traversal dir", begin + "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"../x\"}\n" + kDone,
         "CLIPFILE_DIR_ACK|{\"batch\":\"b1\",\"path\":\"../x\",\"code\":-1}"},
        {"unexpected batch", "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b2\",\"root\":\"R\",\"count\":1,\"totalBytes\":0}\n" + kDone,
         "CLIPFILE_BATCH_READY|{\"batch\":\"b2\",\"code\":-1}"},
        {"21 entries", "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"R\",\"count\":21,\"totalBytes\":0}\n" + kDone,
         "CLIPFILE_BATCH_READY|{\"batch\":\"b1\",\"code\":-1}"},
        {"commit before the last file", begin + "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"Docs\"}\n" +
                                            treeFile(1, "Docs/a.txt", a) + "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n" + kDone,
         "CLIPFILE_BATCH_DONE|{\"batch\":\"b1\",\"code\":-1}"},
        {"file outside its folders", begin + treeFile(1, "Nowhere/a.txt", a) + kDone,
         "CLIPFILE_DATA_READY|{\"id\":\"1\",\"accepted\":false,\"udp\":false}"},
        {"aborted by the device", begin + "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"Docs\"}\n" +
                                      treeFile(1, "Docs/a.txt", a) + "CLIPFILE_BATCH_ABORT|{}\n" + kDone, ""},
        {"done before the commit", begin + "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"Docs\"}\n" + treeFile(1, "Docs/a.txt", a) + kDone,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(dir("receive")).removeRecursively();
        QDir(root_.path()).mkpath("receive");
        o = receive(row.stream, expect("b1", false));
        EXPECT_TRUE(relativeListing(dir("receive")).isEmpty()) << relativeListing(dir("receive")).join(',').toStdString();
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty()) << relativeListing(dir("staging")).join(',').toStdString();
        EXPECT_TRUE(relativeListing(dir("outside")).isEmpty());
        EXPECT_TRUE(o.files.empty());  // records of a discarded tree are dropped
        if (!row.reply.empty()) {
            EXPECT_TRUE(sentEventually(row.reply)) << row.reply;
        }
    }
}

// Tree files announced one after another, each opened before any has finished: the announced
// sizes together stay within the limit, and a refused file's frames reach no disk.
TEST_F(HostileDeviceTest, TreeFilesStillArrivingCountAgainstTheLimit) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Row {
        const char* name;
        std::vector<std::uint64_t> sizes;
        std::vector<bool> taken;
    };
    std::vector<bool> firstOnly(20, false);
    firstOnly[0] = true;
    // The sums are checked against 200 MiB. In the second row 150 + 60 = 210 is too much, but the
    // refused 60 is not counted, so 150 MiB plus 1,000 bytes fits. In the third row 100 + 100
    // reaches the limit exactly and is allowed.
    const Row rows[] = {
        {"twenty files of 200 MiB", std::vector<std::uint64_t>(20, kMaxTransferBytes), firstOnly},
        // A refused file takes no room: a small one after it still fits.
        {"150 MiB, 60 MiB, 1000 bytes", {150 * kMiB, 60 * kMiB, 1000}, {true, false, true}},
        {"two halves fill it exactly", {100 * kMiB, 100 * kMiB}, {true, true}},
    };
    const std::string chunk(1000, 'c');
    const std::string hash = sha("unused");  // the files never end
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string stream = "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"R\",\"count\":" +
                             std::to_string(row.sizes.size()) + ",\"totalBytes\":" + std::to_string(kMaxTransferBytes) +
                             "}\n";
        for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            const std::uint64_t id = i + 1;
            stream += add(std::to_string(id), "x", row.sizes[i], hash,
                          ",\"batch\":\"b1\",\"path\":\"f" + std::to_string(id) + ".bin\"");
            // Refused files get their frame too. The channel must read past those 1,000 bytes, or
            // it would take them for the next command and lose its place in the stream.
            stream += frame(id, 0, chunk);
        }
        // The service still holds the lines of earlier rows, so the verdicts are counted from this
        // index on.
        const std::size_t before = service_->lines().size();
        // The channel is driven by hand instead of through receive(), because the staging folder
        // has to be examined while the files are still open; closing the channel clears it.
        FileChannel channel;
        ASSERT_TRUE(channel.setReceiveDirectories(dir("receive").toStdString(), dir("staging").toStdString()));
        channel.expectTree("b1", false);
        ASSERT_EQ(channel.open("127.0.0.1", service_->port(), kCode, service_->token()), 0);
        auto peer = service_->filePeer(service_->connectionCount() - 1, 3s);
        ASSERT_TRUE(peer);
        peer->sendBytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
        // One entry for each answered ADD, in the order of the answers. Comparing the whole vector
        // with row.taken checks both how many were answered and which were accepted.
        const auto verdicts = [&] {
            std::vector<bool> out;
            const auto lines = service_->lines();
            for (std::size_t i = before; i < lines.size(); ++i)
                if (lines[i].rfind("CLIPFILE_DATA_READY|", 0) == 0)
                    out.push_back(lines[i].find("\"accepted\":true") != std::string::npos);
            return out;
        };
        for (int i = 0; i < 150 && verdicts().size() < row.sizes.size(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(verdicts(), row.taken);
        // The open files are in the staging folder with the bytes that came for them, and
        // nothing else: the refused files wrote none of theirs.
        QStringList parts{"tree-b1"};
        std::size_t accepted = 0;
        // Partial files are numbered by acceptance, not by the device's id: with the first and
        // third files taken, the names are 1.part and 2.part. They lie next to the tree-b1 folder,
        // not inside it.
        for (std::size_t i = 0; i < row.taken.size(); ++i)
            if (row.taken[i]) parts << QString::number(++accepted) + ".part";
        parts.sort();
        // The listing includes the tree-b1 folder, whose own size depends on the file system and
        // need not be zero, so it is subtracted to leave the bytes in the partial files.
        const auto written = [&] {
            qint64 sum = 0;
            for (const QString& p : relativeListing(dir("staging"))) sum += QFileInfo(dir("staging") + "/" + p).size();
            return sum - QFileInfo(dir("staging") + "/tree-b1").size();
        };
        // A verdict can be out before the file's frame has reached the disk, so this waits up to
        // about three seconds for the expected sum. The exact comparison afterwards also catches
        // surplus bytes from a refused file.
        for (int i = 0; i < 150 && written() < static_cast<qint64>(accepted * chunk.size()); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(relativeListing(dir("staging")), parts);
        EXPECT_EQ(written(), static_cast<qint64>(accepted * chunk.size()));
        channel.close();
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());
    }
}

// Tree file names up to the file system's 255 bytes arrive under their exact names, however
// little room they leave for a partial name; a long-named file that never ends leaves nothing.
TEST_F(HostileDeviceTest, TreeFilesWithNamesOfUpTo255BytesArrive) {
    // 251 is the first length at which adding a five-byte ".part" to the name would pass 255
    // bytes; at 255 there is no room for any suffix.
    const std::string at251(251, 'n'), at255(255, 'm');
    const std::string dotted = std::string(250, 'd') + ".jpeg";  // 255 bytes with an extension
    struct Row {
        const char* name;
        bool items;
        std::string path;
        bool ends;  // false: the device stops in mid-file
        QStringList published;
    };
    const Row rows[] = {
        {"251 bytes in a folder", false, "Docs/" + at251, true,
         {"Docs", "Docs/Docs", QString::fromStdString("Docs/Docs/" + at251)}},
        {"255 bytes in a folder", false, "Docs/" + at255, true,
         {"Docs", "Docs/Docs", QString::fromStdString("Docs/Docs/" + at255)}},
        {"255 bytes at the top, item by item", true, dotted, true, {QString::fromStdString(dotted)}},
        {"255 bytes, never ended", false, "Docs/" + at255, false, {}},
    };
    const std::string content = "long-named content";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(dir("receive")).removeRecursively();
        QDir(root_.path()).mkpath("receive");
        // A path with a folder needs that folder announced first, and it counts as an entry: two
        // for Docs plus the file, one for a file at the top.
        const bool nested = row.path.find('/') != std::string::npos;
        std::string stream = "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"Docs\",\"count\":" +
                             std::string(nested ? "2" : "1") + ",\"totalBytes\":" + std::to_string(content.size()) +
                             (row.items ? ",\"publishMode\":\"items\"" : "") + "}\n";
        if (nested) stream += "CLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"Docs\"}\n";
        if (row.ends) {
            stream += treeFile(1, row.path, content) + "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n";
        } else {
            // Four of the 18 announced bytes are sent and there is no END or commit. The kDone
            // that follows then finds the file open, which gives the -17 checked below.
            stream += add("1", "x", content.size(), sha(content), ",\"batch\":\"b1\",\"path\":\"" + row.path + "\"") +
                      frame(1, 0, content.substr(0, 4));
        }
        const Outcome o = receive(stream + kDone, [&](FileChannel& c) { c.expectTree("b1", row.items); });
        EXPECT_TRUE(sentEventually("CLIPFILE_DATA_READY|{\"id\":\"1\",\"accepted\":true,\"udp\":false}"));
        EXPECT_EQ(relativeListing(dir("receive")), row.published) << relativeListing(dir("receive")).join(',').toStdString();
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty()) << relativeListing(dir("staging")).join(',').toStdString();
        if (row.ends) {
            EXPECT_TRUE(sentEventually("CLIPFILE_BATCH_DONE|{\"batch\":\"b1\",\"code\":0}"));
            // The file is the last name in each expected listing, after the folders that hold it.
            // Reading it back shows that the long name carries the right content and is not an
            // empty entry.
            QFile f(dir("receive") + "/" + row.published.back());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll().toStdString(), content);
        } else {
            EXPECT_TRUE(hasUpdate(o, ReceiveUpdateKind::Failed, -17));
        }
    }
}

// A top-level name of 255 bytes that is taken in the receive folder: its stem is cut so that
// " (1)" fits, as a flat file's is, instead of a move that fails for a name too long.
TEST_F(HostileDeviceTest, LongCollidingTreeNamesAreCutBeforeTheNumber) {
    const std::string longDir(255, 'r');
    struct Row {
        const char* name;
        bool items;
        std::string existing;  // already in the receive folder
        std::string stream;
        QString published;
    };
    // " (1)" takes four bytes, so 255 r's are cut to 251 and the result is 255 bytes again. The
    // first row collides on the batch root, the second on a top-level folder in items mode, where
    // the root R is not used as a name.
    const Row rows[] = {
        {"folder root", false, longDir,
         "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"" + longDir + "\",\"count\":1,\"totalBytes\":1}\n" +
             treeFile(1, "a.txt", "1") + "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n" + kDone,
         QString::fromStdString(std::string(251, 'r') + " (1)")},
        {"top-level folder", true, longDir,
         "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"R\",\"count\":1,\"totalBytes\":0,"
         "\"publishMode\":\"items\"}\nCLIPFILE_DIR|{\"batch\":\"b1\",\"path\":\"" + longDir + "\"}\n" +
             "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n" + kDone,
         QString::fromStdString(std::string(251, 'r') + " (1)")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(dir("receive")).removeRecursively();
        QDir(root_.path()).mkpath("receive");
        // The name is occupied by a plain file although a folder is coming in: any existing entry
        // of that name forces a number.
        QFile existing(dir("receive") + "/" + QString::fromStdString(row.existing));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.close();
        receive(row.stream, [&](FileChannel& c) { c.expectTree("b1", row.items); });
        EXPECT_TRUE(sentEventually("CLIPFILE_BATCH_DONE|{\"batch\":\"b1\",\"code\":0}"));
        EXPECT_TRUE(QFileInfo::exists(dir("receive") + "/" + row.published))
            << relativeListing(dir("receive")).join(',').toStdString();
        EXPECT_EQ(row.published.toUtf8().size(), 255);
        EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());
    }
}

TEST_F(HostileDeviceTest, ItemsModeGivesEachTopLevelItemAFreeName) {
    QFile existing(dir("receive") + "/report.pdf");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    const std::string stream =
        "CLIPFILE_BATCH_BEGIN|{\"batch\":\"b1\",\"root\":\"R\",\"count\":2,\"totalBytes\":2,\"publishMode\":\"items\"}\n" +
        treeFile(1, "report.pdf", "1") + treeFile(2, "report (1).pdf", "2") + "CLIPFILE_BATCH_COMMIT|{\"batch\":\"b1\"}\n" +
        kDone;
    const Outcome o = receive(stream, [](FileChannel& c) { c.expectTree("b1", true); });
    // The first item finds report.pdf taken on disk and cannot become "report (1).pdf" either, as
    // the second item of the batch has that name, so it moves on to "report (2).pdf". The second
    // item keeps its own name. The content "1" read below proves which file got which name.
    EXPECT_EQ(relativeListing(dir("receive")), (QStringList{"report (1).pdf", "report (2).pdf", "report.pdf"}));
    QFile moved(dir("receive") + "/report (2).pdf");
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "1");
    EXPECT_TRUE(relativeListing(dir("staging")).isEmpty());
    EXPECT_FALSE(o.files.empty());
}

}  // namespace
}  // namespace koc
