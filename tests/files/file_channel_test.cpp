// The file connection against the simulated device's file listener over loopback TLS.
#include "files/file_channel.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>
#include <functional>
#include <unistd.h>

#include "device-sim/sim_file_service.h"
#include "files/clft_frame.h"
#include "files/flat_json.h"
#include "files/send_hasher.h"

namespace koc {
namespace {

using namespace std::chrono_literals;
using sim::FileStep;
using sim::SimFileFaults;
using sim::SimFileService;

constexpr char kCode[] = "48151623";

// Limits in milliseconds, none above three seconds, so that a step the simulated device leaves
// unanswered ends its wait soon. Tests that depend on one limit copy this set and change that
// field, as the two stall tests do with sendStallMs.
FileTimeouts shortTimeouts() {
    FileTimeouts t;
    t.authMs = 1500;
    t.ackMs = 3000;
    t.treePrepareMs = 1000;
    t.treePendingMs = 1500;
    t.batchReadyMs = 800;
    t.dirAckMs = 1000;
    t.batchDoneMs = 1000;
    t.sendStallMs = 1500;
    t.cancelSendMs = 300;
    return t;
}

std::string sha256Hex(const std::string& data) {
    std::uint8_t digest[32];
    // The last argument, 0, asks mbed TLS for SHA-256; a 1 would give SHA-224, which fills only 28
    // of the 32 bytes.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, 0);
    return digestHex(digest);
}

// Each test gets its own service, folder and record of file contents. makeFile() notes what it
// wrote, and the tests compare that with what the service recorded. The folder is declared before
// the service, so it is destroyed after it.
class FileChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<SimFileService>(kCode, sim::SimFileOptions{});
        ASSERT_TRUE(service_->start());
    }
    // The channel comes back even when open() fails, with the result in rc if the caller asked for
    // it. A test should check rc or isAuthenticated() before it sends, since a failed connection
    // would otherwise look like a failed transfer.
    std::shared_ptr<FileChannel> openChannel(int* rc = nullptr, FileTimeouts timeouts = shortTimeouts()) {
        auto channel = std::make_shared<FileChannel>(timeouts);
        const int result = channel->open("127.0.0.1", service_->port(), kCode, service_->token());
        if (rc) *rc = result;
        return channel;
    }
    // A channel to a device that stops reading after the first ADD.
    std::shared_ptr<FileChannel> openStalledChannel(const FileTimeouts& timeouts) {
        SimFileFaults f;
        f.stopReadingAfterAdd = true;
        service_->setFaults(f);
        return openChannel(nullptr, timeouts);
    }
    // The generator is seeded with the size, so a given size yields the same bytes in each run,
    // and two files of equal size are identical. EXPECT is used because ASSERT needs a function
    // that returns void. The QFile closes as the function returns, so its buffered bytes are
    // written out before the caller uses the path.
    std::string makeFile(const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& c : data) c = static_cast<char>(random());
        QFile f(dir_.filePath(QString::fromStdString(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data.data(), static_cast<qint64>(data.size()));
        contents_[name] = data;
        return f.fileName().toStdString();
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimFileService> service_;
    std::map<std::string, std::string> contents_;
};

TEST_F(FileChannelTest, AuthenticationAcceptedSilentAndRefused) {
    struct Row {
        const char* name;
        SimFileFaults faults;
        std::string token;
        int expected;
    };
    SimFileFaults silent;
    silent.silence(FileStep::Auth);
    SimFileFaults refused;
    refused.refuseAuth = true;
    // A device that stays silent, one that refuses and a wrong token all end in -3, while an empty
    // token gives -1. The accepted row spells out the same token that service_->token() hands to
    // the other tests.
    const Row rows[] = {
        {"accepted", {}, "sim-file-token", 0},
        {"silent", silent, "sim-file-token", -3},
        {"refused", refused, "sim-file-token", -3},
        {"wrong token", {}, "other", -3},
        {"empty token", {}, "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service_->setFaults(row.faults);
        FileChannel channel(shortTimeouts());
        EXPECT_EQ(channel.open("127.0.0.1", service_->port(), kCode, row.token), row.expected);
        EXPECT_EQ(channel.isAuthenticated(), row.expected == 0);
    }
    // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
    // fails, and that has its own result, -2.
    FileChannel closedPort(shortTimeouts());
    EXPECT_EQ(closedPort.open("127.0.0.1", 1, kCode, "t"), -2);
}

TEST_F(FileChannelTest, CancelBeforeOpenIsSticky) {
    FileChannel channel(shortTimeouts());
    // There is no connection yet to cancel, and open() must still honour the call: it returns -5,
    // and the service has seen no connection.
    channel.cancel();
    EXPECT_EQ(channel.open("127.0.0.1", service_->port(), kCode, service_->token()), -5);
    EXPECT_EQ(service_->connectionCount(), 0u);
}

TEST_F(FileChannelTest, FilesOfEverySizeArriveIntact) {
    int rc = 0;
    auto channel = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    // The sizes sit around the 262,144-byte frame. The expected number of progress reports is the
    // size divided by that, rounded up: (0 + 262,143) / 262,144 is 0, one byte gives 1, a full
    // frame still gives 1, one byte more gives 2, and 5 MiB gives 20.
    const std::size_t sizes[] = {0, 1, 262'144, 262'145, 5 * 1024 * 1024};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        std::vector<std::uint64_t> progress;
        EXPECT_EQ(channel->sendFile(makeFile(name, size), [&](std::uint64_t sent, std::uint64_t) { progress.push_back(sent); }), 0);
        const auto files = service_->files();
        ASSERT_FALSE(files.empty());
        const auto& got = files.back();
        EXPECT_EQ(got.name, name);
        EXPECT_EQ(got.size, size);
        EXPECT_EQ(got.sha256, sha256Hex(contents_[name]));
        EXPECT_TRUE(got.acknowledged);
        EXPECT_EQ(std::string(got.content.begin(), got.content.end()), contents_[name]);
        // One report per frame, growing to the size; none for an empty file.
        EXPECT_EQ(progress.size(), (size + 262'143) / 262'144);
        if (!progress.empty()) {
            EXPECT_EQ(progress.back(), size);
        }
    }
}

TEST_F(FileChannelTest, SendRefusalsTable) {
    struct Row {
        const char* name;
        SimFileFaults faults;
        int expected;
        bool bytesSent;
    };
    SimFileFaults reject;
    reject.rejectFiles = true;
    SimFileFaults limit;
    limit.ackErrorCode = -6;
    SimFileFaults checksum;
    checksum.ackErrorCode = -3;
    SimFileFaults other;
    other.ackErrorCode = -14;
    SimFileFaults errorAfterAdd;
    errorAfterAdd.errorAfterAdd = true;
    SimFileFaults noAck;
    noAck.silence(FileStep::Ack);
    SimFileFaults noDataReady;
    noDataReady.silence(FileStep::DataReady);
    // The device's codes are not simply handed on: its -6 becomes -8, its -3 stays -3, and its -14
    // becomes -7, the same as a refusal before the data. A missing ACK ends in -4 after the bytes
    // have gone out, while a missing DATA_READY does not stop the transfer.
    const Row rows[] = {
        {"rejected before data", reject, -7, false},
        {"device limit", limit, -8, true},
        {"device checksum", checksum, -3, true},
        {"other device code", other, -7, true},
        {"error right after ADD (its limit code)", errorAfterAdd, -8, false},
        {"no ACK", noAck, -4, true},
        {"no DATA_READY still sends", noDataReady, 0, true},
    };
    const std::string path = makeFile("x.bin", 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service_->setFaults(row.faults);
        int rc = 0;
        auto channel = openChannel(&rc);
        ASSERT_EQ(rc, 0);
        // The service outlives the rows, so the byte count is compared with its value before the
        // send. It tells a refusal that came before any data from one that followed it.
        const std::uint64_t before = service_->bytesReceived();
        EXPECT_EQ(channel->sendFile(path, {}), row.expected);
        EXPECT_EQ(service_->bytesReceived() > before, row.bytesSent);
    }
}

TEST_F(FileChannelTest, LocalPathsThatAreNotRegularFilesSendNothing) {
    int rc = 0;
    auto channel = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    const std::string fifo = dir_.filePath("fifo").toStdString();
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does, so a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path;
        int expected;
    };
    // A directory has its own result, -6; a missing path and things that exist but are not regular
    // files share -1. Reading /dev/zero would never reach an end.
    const Row rows[] = {
        {dir_.path().toStdString(), -6},
        {dir_.filePath("missing").toStdString(), -1},
        {fifo, -1},  // opened without waiting for a writer, then refused
        {"/dev/zero", -1},
    };
    for (const Row& row : rows) EXPECT_EQ(channel->sendFile(row.path, {}), row.expected) << row.path;
    EXPECT_EQ(service_->countLines("CLIPFILE_ADD"), 0u);
    // Batch and relative-path checks consume an id and send nothing.
    const std::string ok = makeFile("ok.bin", 10);
    // The file itself could be sent, so only the extra argument can cause each refusal: a path
    // with "..", a batch name of 65 characters, and one that contains a dot.
    EXPECT_EQ(channel->sendFile(ok, {}, "a/../b", ""), -1);
    EXPECT_EQ(channel->sendFile(ok, {}, "", std::string(65, 'b')), -1);
    EXPECT_EQ(channel->sendFile(ok, {}, "", "bad.batch"), -1);
    EXPECT_EQ(service_->countLines("CLIPFILE_ADD"), 0u);
}

// A file hashed ahead of its turn that grows or shrinks before it is sent is aborted with -2:
// the bytes would not be those that CLIPFILE_ADD announced.
TEST_F(FileChannelTest, AFileChangedAfterItsHashAheadIsAborted) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const Row rows[] = {
        {"grown",
         [](const std::string& path) {
             QFile f(QString::fromStdString(path));
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("tail");
         }},
        {"shrunk", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 300'000), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = 0;
        auto channel = openChannel(&rc);
        ASSERT_EQ(rc, 0);
        const std::string path = makeFile(std::string(row.name) + ".bin", 600'000);
        // The hash is taken while the file still has its 600,000 bytes. The status check has to
        // come before the change, because it shows that hashing succeeded on the old content.
        SendHasher hasher({path}, {});
        SendSource source = hasher.take(0);
        ASSERT_EQ(source.status(), 0);
        row.change(path);
        // The service's log still holds the lines of the earlier row, so the wait below asks for
        // one abort more than there are now.
        const std::size_t aborts = service_->countLines("CLIPFILE_ABORT");
        EXPECT_EQ(channel->sendFile(std::move(source), {}), -2);
        ASSERT_TRUE(service_->waitForLine("CLIPFILE_ABORT", aborts + 1, 2s));
        // The id is "1" in both rows because each channel numbers its own transfers. The device is
        // told the same -2 that sendFile() returns.
        EXPECT_EQ(service_->lines().back(), "CLIPFILE_ABORT|{\"id\":\"1\",\"code\":-2}");
        for (const auto& f : service_->files()) EXPECT_FALSE(f.acknowledged) << f.name;
    }
}

TEST_F(FileChannelTest, CancelDuringDataSendsOneAbort) {
    service_->setFaults([] {
        SimFileFaults f;
        f.silence(FileStep::Ack);
        return f;
    }());
    int rc = 0;
    auto channel = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    const std::string path = makeFile("big.bin", 8 * 1024 * 1024);
    std::atomic<bool> cancelled{false};
    const int result = channel->sendFile(path, [&](std::uint64_t sent, std::uint64_t) {
        // Reports come once per 262,144 bytes, so the fourth, at 1,048,576, is the first to get
        // past this condition, and exchange() lets only that one call cancel(). The call is made
        // from sendFile()'s own callback, so cancel() must not wait for sendFile() to return.
        if (sent >= 1024 * 1024 && !cancelled.exchange(true)) channel->cancel();
    });
    EXPECT_EQ(result, -5);
    ASSERT_TRUE(service_->waitForLine("CLIPFILE_ABORT", 1, 2s));
    // The pause gives a second abort time to arrive; without it the count of one below could be
    // taken too early.
    std::this_thread::sleep_for(100ms);
    const auto lines = service_->lines();
    std::size_t aborts = 0;
    for (const auto& l : lines)
        if (l.rfind("CLIPFILE_ABORT|", 0) == 0) {
            ++aborts;
            EXPECT_EQ(l, "CLIPFILE_ABORT|{\"id\":\"1\",\"code\":-18}");
        }
    EXPECT_EQ(aborts, 1u);
}

TEST_F(FileChannelTest, ADeviceThatStopsReadingHoldsUpNeitherCancelNorTheWorker) {
    FileTimeouts t = shortTimeouts();
    // The whole run must take less than this raised limit of 4 seconds, so it is the cancel and
    // not the stall limit that frees the worker.
    t.sendStallMs = 4000;
    auto channel = openStalledChannel(t);
    ASSERT_TRUE(channel->isAuthenticated());
    const std::string path = makeFile("stuck.bin", 64 * 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    // The future of std::async waits for its thread when it is destroyed, and it is destroyed
    // before path and channel, so the references the lambda holds stay valid even if an assertion
    // below ends the test early.
    auto worker = std::async(std::launch::async, [&] { return channel->sendFile(path, {}); });
    std::this_thread::sleep_for(800ms);  // the socket buffers fill; the worker is stuck in a send
    const auto cancelStart = std::chrono::steady_clock::now();
    channel->cancel();
    const auto cancelTook = std::chrono::steady_clock::now() - cancelStart;
    EXPECT_LT(cancelTook, 2s);
    ASSERT_EQ(worker.wait_for(3s), std::future_status::ready);
    const int result = worker.get();
    // Either code is accepted: -5 is what a cancelled send returns in the test above, and -2 is
    // what a stalled one returns in the test below.
    EXPECT_TRUE(result == -5 || result == -2) << result;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(t.sendStallMs));
    channel->close();
}

TEST_F(FileChannelTest, AStalledSendGivesUpAfterTheStallLimit) {
    FileTimeouts t = shortTimeouts();
    t.sendStallMs = 700;
    auto channel = openStalledChannel(t);
    ASSERT_TRUE(channel->isAuthenticated());
    EXPECT_EQ(channel->sendFile(makeFile("stall.bin", 64 * 1024 * 1024), {}), -2);
}

TEST_F(FileChannelTest, FramingFailuresEndWaitsAndParseNoFurther) {
    FileChannel channel(shortTimeouts());
    // Fed directly: a frame header announcing 262,145 bytes stops the parse.
    std::uint8_t header[24] = {'C', 'L', 'F', 'T', 0x01, 0x00, 0x04, 0x00};
    // The four bytes after the magic are the length in little-endian order: 01 00 04 00 is
    // 0x00040001, or 262,145, one more than a full frame. The initialiser leaves the other 16
    // bytes zero.
    channel.onData(header, sizeof header);
    const std::string line = "FILEAUTH_OK\n";
    channel.onData(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    std::string payload;
    EXPECT_FALSE(channel.waitForMessage("FILEAUTH_OK", &payload, 50));

    FileChannel lines(shortTimeouts());
    // One byte over the line limit, with no newline. Unlike the bad frame length, this does not
    // end the parsing: the newline that opens the next chunk closes whatever is left of the junk,
    // and the reply behind it is read.
    const std::string junk(FileChannel::kMaxLineBytes + 1, 'x');
    lines.onData(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size());
    // The buffer was emptied and parsing goes on.
    const std::string next = "\nCLIPFILE_ACK|{\"id\":\"1\"}\r\n";
    lines.onData(reinterpret_cast<const std::uint8_t*>(next.data()), next.size());
    ASSERT_TRUE(lines.waitForMessage("CLIPFILE_ACK", &payload, 50));
    EXPECT_EQ(payload, "{\"id\":\"1\"}\r");  // a carriage return stays in the payload
}

TEST_F(FileChannelTest, RepliesStayQueuedInOrderAndJunkIsDroppedWithinTheCap) {
    FileChannel channel(shortTimeouts());
    std::string stream;
    for (int i = 0; i < 10'000; ++i) stream += "JUNK_" + std::to_string(i) + "|{}\n";
    stream += "CLIPFILE_DIR_ACK|{\"n\":1}\nFILEAUTH_OK\n";
    // Whole, byte by byte and in pieces, the same outcome.
    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        FileChannel c(shortTimeouts());
        for (std::size_t at = 0; at < stream.size(); at += piece)
            c.onData(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, std::min(piece, stream.size() - at));
        // The ERROR is queued last. It does not disturb a wait whose own reply is already there,
        // so the first two succeed, but it ends the wait for CLIPFILE_ACK, which returns false
        // with the ERROR's body as the payload.
        c.enqueueMessage("ERROR", "{\"later\":1}");
        std::string payload;
        // The replies are asked for in the reverse of their arrival: a wait takes the one it names
        // and leaves the others queued. A line without a "|" part gives the payload "{}".
        EXPECT_TRUE(c.waitForMessage("FILEAUTH_OK", &payload, 50));
        EXPECT_EQ(payload, "{}");
        EXPECT_TRUE(c.waitForMessage("CLIPFILE_DIR_ACK", &payload, 50));
        EXPECT_EQ(payload, "{\"n\":1}");
        EXPECT_FALSE(c.waitForMessage("CLIPFILE_ACK", &payload, 50));
        EXPECT_EQ(payload, "{\"later\":1}");
    }
    // With ten messages more than the cap, numbered from 0, those from 0 to 9 are dropped.
    for (std::size_t i = 0; i < FileChannel::kMaxQueuedReplies + 10; ++i) channel.enqueueMessage("CLIPFILE_ACK", std::to_string(i));
    std::string first;
    EXPECT_TRUE(channel.waitForMessage("CLIPFILE_ACK", &first, 50));
    EXPECT_EQ(first, "10");  // the oldest went first past the cap
}

// The device's stream of a pushed file, fed to the framing whole, byte by byte and in
// random pieces (cutting lines, headers and payloads anywhere): the same file arrives, byte
// exact, and the replies in it are taken as before.
TEST_F(FileChannelTest, APushedFileArrivesWhateverPiecesTheLinkCutsItInto) {
    std::string content(3 * kClftMaxPayload + 1000, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    // The header carries the payload's length, the id 7 that the CLIPFILE_ADD line announces, and
    // the payload's offset in the file.
    const auto frame = [](std::uint64_t offset, const std::string& payload) {
        std::string out(kClftHeaderBytes, '\0');
        writeClftHeader(reinterpret_cast<std::uint8_t*>(out.data()),
                        ClftHeader{static_cast<std::uint32_t>(payload.size()), 7, offset});
        return out + payload;
    };
    std::string stream = "CLIPFILE_ADD|{\"id\":\"7\",\"name\":\"pushed.bin\",\"size\":" +
                         std::to_string(content.size()) + ",\"hash\":\"" + sha256Hex(content) + "\"}\n";
    stream += "CL\n";  // a line that begins as a frame's magic does
    for (std::size_t at = 0; at < content.size(); at += kClftMaxPayload) {
        stream += frame(at, content.substr(at, kClftMaxPayload));
        if (at == 0) stream += frame(0, content.substr(0, kClftMaxPayload));  // an exact repeat
        // A reply line between two frames makes the parser go from binary to text and back in the
        // middle of the file.
        if (at == 0) stream += "CLIPFILE_DIR_ACK|{\"n\":1}\n";
    }
    stream += frame(content.size(), "");  // an empty frame at the end
    stream += "CLIPFILE_END|{\"id\":\"7\"}\nFILEAUTH_OK\n";

    struct Feed {
        const char* name;
        std::function<std::size_t(std::size_t)> piece;  // the next piece's size at an offset
    };
    std::mt19937 pieces(11);
    // The last feed uses one byte less and one byte more than the 24-byte header. Offset 0 is even
    // and gives 23, offset 23 is odd and gives 25, offset 48 is even again, so the two sizes
    // alternate. The random feed is seeded, so a failure can be repeated.
    const Feed feeds[] = {
        {"whole", [&](std::size_t) { return stream.size(); }},
        {"byte by byte", [](std::size_t) { return std::size_t{1}; }},
        {"random pieces", [&](std::size_t) { return std::size_t{1} + pieces() % 40'000; }},
        {"pieces of 23 and 25 bytes", [](std::size_t at) { return at % 2 == 0 ? std::size_t{23} : std::size_t{25}; }},
    };
    for (const Feed& feed : feeds) {
        SCOPED_TRACE(feed.name);
        QTemporaryDir folders;
        ASSERT_TRUE(QDir(folders.path()).mkpath("receive") && QDir(folders.path()).mkpath("staging"));
        FileChannel channel(shortTimeouts());
        // The folders must be set before the first byte is fed, as the very first line already
        // announces the pushed file. Fresh ones for each feed keep the previous feed's file out of
        // the way.
        ASSERT_TRUE(channel.setReceiveDirectories(folders.filePath("receive").toStdString(),
                                                  folders.filePath("staging").toStdString()));
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(feed.piece(at), stream.size() - at);
            channel.onData(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, n);
            at += n;
        }
        std::string payload;
        EXPECT_TRUE(channel.waitForMessage("CLIPFILE_DIR_ACK", &payload, 50));
        EXPECT_EQ(payload, "{\"n\":1}");
        EXPECT_TRUE(channel.waitForMessage("FILEAUTH_OK", &payload, 50));
        const std::vector<ReceivedFile> files = channel.receivedFiles();
        // The repeated frame and the empty one must not produce a second file.
        ASSERT_EQ(files.size(), 1u);
        QFile got(QString::fromStdString(files[0].path));
        ASSERT_TRUE(got.open(QIODevice::ReadOnly));
        EXPECT_TRUE(got.readAll() == QByteArray::fromStdString(content));
    }
}

TEST_F(FileChannelTest, TreesArriveWithParentsFirst) {
    int rc = 0;
    auto channel = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    // The file comes before its folders, and the inner folder before the outer one.
    // sendTreeBatch() has to reorder them: the CLIPFILE_DIR lines checked below show root first,
    // then root/sub.
    std::vector<TreeEntry> entries{
        {makeFile("t1.bin", 3000), "root/sub/t1.bin", 3000, false},
        {"", "root/sub", 0, true},
        {"", "root", 0, true},
        {makeFile("t2.bin", 0), "root/t2.bin", 0, false},
    };
    std::string target;
    ASSERT_EQ(channel->prepareTree("tree-1", false, &target, {}, false, true), 0);
    EXPECT_EQ(target, "/sim/received");
    std::vector<std::uint64_t> done;
    EXPECT_EQ(channel->sendTreeBatch("tree-1", "root", entries,
                                     [&](std::uint64_t i, std::uint64_t sent, std::uint64_t size) {
                                         if (sent == size) done.push_back(i);
                                     },
                                     FileChannel::TreePublishMode::Items, true),
              0);
    // The index counts files alone: t2.bin is entry 3 of the list but file 1. It is in the result
    // although it is empty, because it too gets a report, with 0 sent of 0.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1}));
    std::vector<std::string> dirs;
    for (const auto& l : service_->lines())
        if (l.rfind("CLIPFILE_DIR|", 0) == 0) dirs.push_back(jsonGetString(l, "path"));
    EXPECT_EQ(dirs, (std::vector<std::string>{"root", "root/sub"}));
    const auto files = service_->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "root/sub/t1.bin");
    EXPECT_EQ(files[0].batch, "tree-1");
    EXPECT_EQ(files[0].sha256, sha256Hex(contents_["t1.bin"]));
}

// The folder walk refused links when the folder was copied; an entry swapped for one before
// the paste sends nothing of what it points to. A flat file the user copied may be a link.
TEST_F(FileChannelTest, ATreeEntrySwappedForALinkIsRefusedAFlatLinkIsFollowed) {
    const std::string secret = makeFile("secret.bin", 5000);
    const std::string entry = makeFile("entry.bin", 5000);
    // The listed path stays the same but now leads to secret.bin. Both files have 5,000 bytes, so
    // comparing the size with the entry would not reveal the swap.
    ASSERT_EQ(std::remove(entry.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), entry.c_str()), 0);
    int rc = 0;
    auto channel = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    const std::vector<TreeEntry> entries{{"", "d", 0, true}, {entry, "d/entry.bin", 5000, false}};
    EXPECT_NE(channel->sendTreeBatch("tree-4", "d", entries, {}, FileChannel::TreePublishMode::Items, true), 0);
    EXPECT_EQ(service_->countLines("CLIPFILE_ADD"), 0u);
    EXPECT_EQ(service_->bytesReceived(), 0u);
    // The batch had begun before the link was refused, so the device has to be told to give it up.
    EXPECT_TRUE(service_->waitForLine("CLIPFILE_BATCH_ABORT", 1, 3s));
    channel->close();

    auto flat = openChannel(&rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(flat->sendFile(entry, {}), 0);
    ASSERT_EQ(service_->files().size(), 1u);
    EXPECT_EQ(service_->files()[0].sha256, sha256Hex(contents_["secret.bin"]));
}

TEST_F(FileChannelTest, TreePreparationTable) {
    struct Row {
        const char* name;
        SimFileFaults faults;
        bool requireItems;
        bool clipboardPaste;
        int expected;
        int pendingCalls;
    };
    SimFileFaults pending;
    pending.treePending = true;
    SimFileFaults silent;
    silent.silence(FileStep::TreePrepared);
    SimFileFaults noItems;
    noItems.publishItems = false;
    SimFileFaults noClipboard;
    noClipboard.clipboardItems = false;
    SimFileFaults code2;
    code2.treeCode = -2;
    SimFileFaults code4;
    code4.treeCode = -4;
    // The two "not confirmed" results depend on what was asked for: -12 comes with requireItems
    // and -13 with clipboardPaste. Of the device's codes, -2 is returned unchanged and -4 becomes
    // -6. A device that does not answer at all counts as one without folders, -9.
    const Row rows[] = {
        {"accepted", {}, true, false, 0, 0},
        {"pending then accepted", pending, false, true, 0, 1},
        {"peer without folders", silent, false, false, -9, 0},
        {"items not confirmed", noItems, true, false, -12, 0},
        {"clipboard items not confirmed", noClipboard, false, true, -13, 0},
        {"device code -2 passes", code2, false, false, -2, 0},
        {"other device code", code4, false, false, -6, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service_->setFaults(row.faults);
        int rc = 0;
        auto channel = openChannel(&rc);
        ASSERT_EQ(rc, 0);
        int pendingCalls = 0;
        EXPECT_EQ(channel->prepareTree("tree-7", false, nullptr, [&] { ++pendingCalls; }, row.requireItems,
                                       row.clipboardPaste),
                  row.expected);
        EXPECT_EQ(pendingCalls, row.pendingCalls);
    }
}

TEST_F(FileChannelTest, TreeFailuresAbortOnceAfterTheBeginOnly) {
    struct Row {
        const char* name;
        SimFileFaults faults;
        int expected;
        std::size_t aborts;
    };
    SimFileFaults noReady;
    noReady.silence(FileStep::BatchReady);
    SimFileFaults noDirAck;
    noDirAck.silence(FileStep::DirAck);
    SimFileFaults fileLimit;
    fileLimit.ackErrorCode = -7;
    // An abort is due only once the device has confirmed the batch. Without BATCH_READY none is
    // sent; a missing DIR_ACK or a refused file after that brings exactly one. The device's -7
    // reaches the caller as -8, as its -6 does for a single file.
    const Row rows[] = {
        {"no BATCH_READY", noReady, -9, 0},
        {"no DIR_ACK", noDirAck, -4, 1},
        {"a file refused", fileLimit, -8, 1},
    };
    const std::vector<TreeEntry> entries{{"", "d", 0, true}, {makeFile("a.bin", 10), "d/a.bin", 10, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service_->setFaults(row.faults);
        const std::size_t before = service_->countLines("CLIPFILE_BATCH_ABORT");
        int rc = 0;
        auto channel = openChannel(&rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(channel->sendTreeBatch("tree-2", "d", entries, {}, FileChannel::TreePublishMode::Items, true),
                  row.expected);
        // The device reads on its own thread: wait for what must come, then for stragglers.
        if (row.aborts > 0) {
            EXPECT_TRUE(service_->waitForLine("CLIPFILE_BATCH_ABORT", before + row.aborts, 3s));
        }
        std::this_thread::sleep_for(100ms);
        channel->close();
        EXPECT_EQ(service_->countLines("CLIPFILE_BATCH_ABORT") - before, row.aborts);
    }
    // Limits and modes are checked before anything is sent.
    int rc = 0;
    auto channel = openChannel(&rc);
    const std::size_t begins = service_->countLines("CLIPFILE_BATCH_BEGIN");
    // Directory mode cannot be combined with a clipboard paste, so the call fails with -1 before
    // CLIPFILE_BATCH_BEGIN goes out.
    EXPECT_EQ(channel->sendTreeBatch("tree-3", "d", entries, {}, FileChannel::TreePublishMode::Directory, true), -1);
    std::vector<TreeEntry> tooMany{{"", "d", 0, true}};
    for (int i = 0; i < 20; ++i) tooMany.push_back({"", "d/" + std::to_string(i), 0, true});
    EXPECT_EQ(channel->sendTreeBatch("tree-3", "d", tooMany, {}, FileChannel::TreePublishMode::Items, false), -1);
    EXPECT_EQ(service_->countLines("CLIPFILE_BATCH_BEGIN"), begins);
}

TEST(FileChannelBodies, ByteExactBodies) {
    using M = FileChannel::TreePublishMode;
    // Optional fields are written only when they say something: force and clipboardPaste when
    // true, publishMode when it is Items. An empty batch name is still written, and a quote in the
    // root name is escaped.
    EXPECT_EQ(FileChannel::makeTreePrepareBody("", true, false), R"({"batch":"","force":true})");
    EXPECT_EQ(FileChannel::makeTreePrepareBody("tree-1", false, true), R"({"batch":"tree-1","clipboardPaste":true})");
    EXPECT_EQ(FileChannel::makeBatchBeginBody("tree-1", "r\"x", 3, 99, M::Items, true),
              R"({"batch":"tree-1","root":"r\"x","count":3,"totalBytes":99,"publishMode":"items","clipboardPaste":true})");
    EXPECT_EQ(FileChannel::makeBatchBeginBody("b", "r", 0, 0, M::Directory, false),
              R"({"batch":"b","root":"r","count":0,"totalBytes":0})");
    // mode starts as Items, so ending up with Directory proves that a body without the field sets
    // the default and does not just leave the variable alone.
    M mode = M::Items;
    EXPECT_TRUE(FileChannel::parsePublishMode("{}", mode));
    EXPECT_EQ(mode, M::Directory);
    EXPECT_TRUE(FileChannel::parsePublishMode(R"({"publishMode":"items"})", mode));
    EXPECT_EQ(mode, M::Items);
    // An unknown word and a value that is not a string are both refused, and mode keeps the Items
    // of the last successful parse.
    EXPECT_FALSE(FileChannel::parsePublishMode(R"({"publishMode":"tree"})", mode));
    EXPECT_FALSE(FileChannel::parsePublishMode(R"({"publishMode":1})", mode));
    EXPECT_EQ(mode, M::Items);
}

}  // namespace
}  // namespace koc
