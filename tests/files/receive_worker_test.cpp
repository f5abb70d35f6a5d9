// The receive worker against the simulated device over loopback TLS: the device pushes what
// it offered when pulled; the worker stages it into a real receive-cache folder and reports.
#include "files/receive_worker.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "device-sim/sim_device.h"
#include "device-sim/sim_file_service.h"
#include "files/flat_json.h"
#include "files/receive_cache.h"
#include "sim_receive_job.h"
#include "support/dir_listing.h"

namespace koc {
namespace {

using namespace std::chrono_literals;
using sim::SimOffer;
using sim::SimPushFile;

// Pulls files from a simulated device through the real receive worker and checks what lands on
// disk and what is reported. SetUp starts the file service and leases a cache folder. A test then
// makes an offer, turns it into a job with makeJob and hands the job to run, which drives the
// worker on its own thread and returns the collected events and result. The service must be up and
// the lease in place before makeJob, which reads the token, the port and the folders from them.
// Two plain tables cover the pull body and the choice of port without any device.
constexpr char kCode[] = "27182818";

// The generator's output is fixed by the seed, so a digest mismatch shows up again on the next run
// with the same bytes.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    std::mt19937 random(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

std::string sha256Hex(const QByteArray& data) {
    std::uint8_t digest[32];
    // The last argument 0 selects SHA-256; 1 would give SHA-224.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()),
                       digest, 0);
    return digestHex(digest);
}

std::string sha256Hex(const std::vector<std::uint8_t>& data) {
    return sha256Hex(QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())));
}

// A file that cannot be opened reads as empty. For a zero-byte offer the digest alone therefore
// does not prove that the file exists; the flat pull test adds a stat call for that.
QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using koc::test::relativeListing;

// The seed is the size plus the length of the id, so "7" with 700,000 bytes uses seed 700,001. Two
// files with equal sizes and equally long ids would get the same content, so give the files of one
// offer different sizes or a swap between them goes unnoticed.
SimPushFile pushFile(const std::string& id, const std::string& name, std::size_t size, const std::string& path = {}) {
    return SimPushFile{id, name, path, randomBytes(size, static_cast<unsigned>(size + id.size())), {}};
}

// What the job's callbacks collected during one run. resultBeforeExit records whether the result
// had been posted by the time onExit fired.
struct WorkerRun {
    ReceiveWorkerResult result;
    std::vector<ReceiveProgressEvent> events;
    bool exited = false;
    bool resultBeforeExit = false;
    std::chrono::milliseconds took{0};
};

// Holds the device's file service, the cache lease and the time limits that makeJob combines into
// a job. The channel is built from timeouts_ inside makeJob, so a test that wants another limit
// sets it before that call.
class ReceiveWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<sim::SimFileService>(kCode, sim::SimFileOptions{});
        ASSERT_TRUE(service_->start());
        lease_ = createReceiveCacheLease(dir_.path(), newReceiveCacheFolderName());
        ASSERT_TRUE(lease_);
        timeouts_.authMs = 2000;
        timeouts_.receiveIdleMs = 1500;
    }

    std::unique_ptr<ReceiveWorkerJob> makeJob(const SimOffer& offer) {
        auto job = test::simReceiveJob(*service_, kCode, *lease_, offer, timeouts_);
        // Two different numbers, so a worker that mixed up the generations or left them unset
        // would fail the checks for 7 and 3.
        job->generation = 7;
        job->connectGeneration = 3;
        return job;
    }

    // Runs the worker to its end on a thread of its own, as the owner would.
    WorkerRun run(std::unique_ptr<ReceiveWorkerJob> job, const std::function<void(FileChannel&)>& meanwhile = {}) {
        auto out = std::make_shared<WorkerRun>();
        auto m = std::make_shared<std::mutex>();
        auto cv = std::make_shared<std::condition_variable>();
        // Lives on this stack frame and is captured by reference. That holds because the worker is
        // joined before run returns, so no callback can outlive it.
        bool posted = false;
        job->postProgress = [out, m](ReceiveProgressEvent e) {
            std::lock_guard lock(*m);
            out->events.push_back(std::move(e));
        };
        job->postResult = [out, m, cv, &posted](ReceiveWorkerResult r) {
            std::lock_guard lock(*m);
            out->result = std::move(r);
            posted = true;
        };
        job->onExit = [out, m, cv, &posted] {
            std::lock_guard lock(*m);
            out->resultBeforeExit = posted;
            out->exited = true;
            cv->notify_all();
        };
        // Taken before the job is moved into the thread, since job is null afterwards. It lets
        // meanwhile cancel the transfer from the calling thread.
        const std::shared_ptr<FileChannel> channel = job->channel;
        const auto start = std::chrono::steady_clock::now();
        std::thread worker(fileReceiveWorker, std::move(job));
        if (meanwhile) meanwhile(*channel);
        worker.join();
        out->took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::lock_guard lock(*m);
        return *out;
    }

    QTemporaryDir dir_;
    FileTimeouts timeouts_;
    std::unique_ptr<sim::SimFileService> service_;
    std::unique_ptr<ReceiveCacheLease> lease_;
};

TEST(PullBody, Table) {
    // Pads the tree to exactly `size` bytes: with the defaults the text before the padding is 43
    // bytes, so size 200 gets 155 times x and the two closing characters. A size below that prefix
    // plus 2 would wrap around, as the arithmetic is unsigned.
    auto tree = [](std::size_t size, const std::string& batch = "b1", const std::string& mode = "items") {
        std::string t = "{\"batch\":\"" + batch + "\",\"publishMode\":\"" + mode + "\",\"pad\":\"";
        t += std::string(size - t.size() - 2, 'x') + "\"}";
        return QString::fromStdString(t);
    };
    std::string batch;
    bool items = false;
    EXPECT_EQ(makePullBody({"7", "8"}, {}, &batch, &items), "{\"count\":2,\"ids\":[\"7\",\"8\"]}");
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(items);
    // A quote inside an id has to be escaped, or it would end the JSON string early. Both output
    // pointers may be null.
    EXPECT_EQ(makePullBody({"a\"b"}, {}, nullptr, nullptr), "{\"count\":1,\"ids\":[\"a\\\"b\"]}");
    // The largest tree accepted, 262,144 bytes. It must appear in the body unchanged, and its
    // batch and mode are read out of it.
    const QString exact = tree(262'144);
    ASSERT_EQ(exact.toUtf8().size(), 262'144);
    const std::string body = makePullBody({}, exact, &batch, &items);
    EXPECT_EQ(body, "{\"count\":0,\"ids\":[],\"tree\":" + exact.toStdString() + "}");
    EXPECT_EQ(batch, "b1");
    EXPECT_TRUE(items);
    QStringList twentyOne;
    for (int i = 0; i < 21; ++i) twentyOne << QString::number(i);
    // Refusal is an empty body. The rows are a tree one byte too long, a batch with a dot, a batch
    // of 65 characters, a mode in the wrong case, a tree that is not an object, and 21 ids.
    const std::pair<QStringList, QString> refused[] = {
        {{}, tree(262'145)},
        {{}, tree(200, "b.1")},
        {{}, tree(200, std::string(65, 'b'))},
        {{}, tree(200, "b1", "Items")},
        {{}, "[\"batch\":\"b1\"]"},
        {twentyOne, {}},
    };
    for (const auto& [ids, t] : refused) EXPECT_EQ(makePullBody(ids, t, nullptr, nullptr), "") << t.left(40).toStdString();
}

TEST(PullBody, PortTable) {
    // A nonzero file port wins over the control port. With 0 the control port's text is parsed,
    // and text that is no valid port, such as 65536 or "88a", gives 0.
    EXPECT_EQ(receivePort(9000, "8888"), 9000);
    EXPECT_EQ(receivePort(0, "8888"), 8888);
    EXPECT_EQ(receivePort(0, "88a"), 0);
    EXPECT_EQ(receivePort(0, "65536"), 0);
    EXPECT_EQ(receivePort(0, ""), 0);
}

TEST_F(ReceiveWorkerTest, AFlatPullStagesEveryFileWithItsBytesAndReportsBeforeItEnds) {
    SimOffer offer;
    offer.files = {pushFile("7", "a.bin", 700'000), pushFile("8", "b.txt", 17), pushFile("9", "empty", 0)};
    service_->offer(offer);
    // The mask applies to the whole process, so the worker's thread sees it too. Fixing it makes
    // the expected mode independent of the environment: 0666 without 022 is 0644.
    const mode_t old = ::umask(022);
    const WorkerRun r = run(makeJob(offer));
    ::umask(old);
    EXPECT_EQ(r.result.result, 0);
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(r.resultBeforeExit);
    EXPECT_EQ(r.result.generation, 7u);
    EXPECT_EQ(r.result.connectGeneration, 3u);
    EXPECT_EQ(r.result.remoteFileCount, 3);
    ASSERT_EQ(r.result.files.size(), 3u);
    // Results are matched by index, so the files must come back in the order of the offer.
    for (std::size_t i = 0; i < 3; ++i) {
        const ReceivedFile& got = r.result.files[i];
        EXPECT_EQ(got.id, offer.files[i].id);
        EXPECT_EQ(sha256Hex(readAll(got.path)), sha256Hex(offer.files[i].content)) << got.name;
        EXPECT_TRUE(QString::fromStdString(got.path).startsWith(lease_->filesPath() + "/"));
        struct stat st {};
        ASSERT_EQ(::stat(got.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);  // copies taken from the cache are not private
    }
    EXPECT_TRUE(relativeListing(lease_->stagingPath()).isEmpty());
    const auto pulls = service_->lines();
    EXPECT_NE(std::find(pulls.begin(), pulls.end(), "CLIPFILE_PULL|{\"count\":3,\"ids\":[\"7\",\"8\",\"9\"]}"),
              pulls.end());
    // Every state change and every file's last chunk reach the owner; progress in between is thinned.
    int staged = 0, lastChunks = 0;
    // Staged events must number exactly three, while a completed progress count may repeat. The
    // upper bound of 20 events fails if progress were posted for every small piece of the 700,000
    // bytes.
    for (const ReceiveProgressEvent& e : r.events) {
        EXPECT_EQ(e.generation, 7u);
        EXPECT_TRUE(e.claims);
        staged += e.kind == ReceiveUpdateKind::Staged ? 1 : 0;
        lastChunks += e.kind == ReceiveUpdateKind::Progress && e.receivedBytes == e.totalBytes ? 1 : 0;
    }
    EXPECT_EQ(staged, 3);
    EXPECT_GE(lastChunks, 3);
    EXPECT_LT(r.events.size(), 20u);
}

TEST_F(ReceiveWorkerTest, TreesArePublishedIntoTheFilesFolderInBothModes) {
    for (const bool items : {false, true}) {
        SCOPED_TRACE(items ? "items" : "directory");
        SimOffer offer;
        offer.hasTree = true;
        offer.tree.batch = items ? "tb-items" : "tb-dir";
        offer.tree.root = "Album";
        offer.tree.itemsMode = items;
        offer.tree.dirs = {"a", "a/b"};
        // The names are left empty, so the files can only be placed by their paths.
        offer.tree.files = {pushFile("1", "", 3000, "a/x.jpg"), pushFile("2", "", 10, "a/b/y.txt"),
                            pushFile("3", "", 5, "top.txt")};
        service_->offer(offer);
        // A fresh lease for each mode keeps the first round's files out of the second round's
        // listing. It has to be replaced before makeJob, which copies the folder paths into the
        // job.
        lease_ = createReceiveCacheLease(dir_.path(), newReceiveCacheFolderName());
        ASSERT_TRUE(lease_);
        const WorkerRun r = run(makeJob(offer));
        EXPECT_EQ(r.result.result, 0);
        EXPECT_FALSE(r.result.treePartial);
        // Items mode puts the tree's children straight into the files folder, while directory mode
        // keeps them below the root "Album".
        const QStringList expected =
            items ? QStringList{"a", "a/b", "a/b/y.txt", "a/x.jpg", "top.txt"}
                  : QStringList{"Album", "Album/a", "Album/a/b", "Album/a/b/y.txt", "Album/a/x.jpg", "Album/top.txt"};
        EXPECT_EQ(relativeListing(lease_->filesPath()), expected);
        EXPECT_TRUE(relativeListing(lease_->stagingPath()).isEmpty());
        const QString base = lease_->filesPath() + (items ? "" : "/Album");
        for (const SimPushFile& f : offer.tree.files)
            EXPECT_EQ(sha256Hex(readAll((base + "/" + QString::fromStdString(f.path)).toStdString())),
                      sha256Hex(f.content));
    }
}

TEST_F(ReceiveWorkerTest, ASlowDeviceThatKeepsSendingIsNotCutOff) {
    SimOffer offer;
    offer.files = {pushFile("1", "slow.bin", 300'000)};
    service_->offer(offer);
    sim::SimPushFaults f;
    f.bytesPerSecond = 300'000;  // a second of sending, longer than the idle limit
    service_->setPushFaults(f);
    // At 300,000 bytes a second the file takes about one second, well over 600 ms. Success
    // therefore shows that the limit counts silence between arrivals and not the length of the
    // transfer.
    timeouts_.receiveIdleMs = 600;
    const WorkerRun r = run(makeJob(offer));
    EXPECT_EQ(r.result.result, 0);
    ASSERT_EQ(r.result.files.size(), 1u);
    EXPECT_EQ(sha256Hex(readAll(r.result.files[0].path)), sha256Hex(offer.files[0].content));
}

// Each way a wait can end early has its own code, and none may leave anything in staging or among
// the files. The rows share one lease, so leftovers of one row would also fail the next.
TEST_F(ReceiveWorkerTest, WaitEndings) {
    struct Row {
        const char* name;
        sim::SimPushFaults faults;
        bool cancel;
        int result;
    };
    sim::SimPushFaults silent;
    silent.stallAfterBytes = 1;
    sim::SimPushFaults dropped;
    dropped.closeAfterBytes = 1;
    const Row rows[] = {
        {"device stops sending", silent, false, -4},
        {"connection dropped", dropped, false, -2},
        {"cancelled", silent, true, -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimOffer offer;
        offer.files = {pushFile("1", "a.bin", 600'000)};
        service_->offer(offer);
        service_->setPushFaults(row.faults);
        const WorkerRun r = run(makeJob(offer), [&](FileChannel& channel) {
            if (!row.cancel) return;
            // 300 ms is well short of the 1500 ms idle limit, so the cancel ends the wait first
            // and the result is -5, not -4.
            std::this_thread::sleep_for(300ms);
            channel.cancel();
        });
        EXPECT_EQ(r.result.result, row.result);
        EXPECT_TRUE(r.result.files.empty());
        EXPECT_TRUE(r.exited && r.resultBeforeExit);
        EXPECT_LT(r.took, 4s);  // the idle limit and nothing like the full 120 s
        EXPECT_TRUE(relativeListing(lease_->stagingPath()).isEmpty());
        EXPECT_TRUE(relativeListing(lease_->filesPath()).isEmpty());
    }
}

TEST_F(ReceiveWorkerTest, NothingIsPulledWhenItCannotBeAskedFor) {
    QStringList twentyOne;
    for (int i = 1; i <= 21; ++i) twentyOne << QString::number(i);
    auto job = makeJob(SimOffer{});
    job->ids = twentyOne;
    EXPECT_EQ(run(std::move(job)).result.result, -1);
    auto noToken = makeJob(SimOffer{});
    noToken->fileToken.clear();
    EXPECT_EQ(run(std::move(noToken)).result.result, -1);
    // Too many ids and a missing token both fail before a pull is sent. This is checked before
    // authentication is refused below, so the two -1 results cannot come from that fault.
    EXPECT_EQ(service_->countLines("CLIPFILE_PULL"), 0u);
    sim::SimFileFaults refuse;
    refuse.refuseAuth = true;
    service_->setFaults(refuse);
    EXPECT_EQ(run(makeJob(SimOffer{})).result.result, -3);
}

TEST_F(ReceiveWorkerTest, AFileTokenWithPortZeroReachesTheControlPort) {
    sim::SimDeviceConfig config;
    config.link.pairingCode = kCode;
    sim::SimDevice device(config);
    service_->serveOnControl(device.server());
    ASSERT_TRUE(device.start());
    SimOffer offer;
    offer.files = {pushFile("4", "over-control.bin", 50'000)};
    service_->offer(offer);
    auto job = makeJob(offer);
    // Port 0 makes the worker fall back to the text in job->port, which must then name the
    // device's control port, where the file service is also being served.
    job->filePort = 0;
    job->port = QString::number(device.port());
    const WorkerRun r = run(std::move(job));
    EXPECT_EQ(r.result.result, 0);
    ASSERT_EQ(r.result.files.size(), 1u);
    EXPECT_EQ(sha256Hex(readAll(r.result.files[0].path)), sha256Hex(offer.files[0].content));
    device.stop();
}

}  // namespace
}  // namespace koc
