// ko-bench-files: file transfer against the TLS transport's own rate for the same bytes,
// measured in the same run, so the ratio says what the file channel costs beyond the link.
//
// - upload 200 MiB: FileChannel::sendFile of one file (its SHA-256 pass, CLIPFILE_ADD, the
//   frames, CLIPFILE_END and the device's ACK) on an open channel. Reference: the same
//   number of bytes as CLFT frames from memory through a TcpTransport, until the simulator
//   has read them all.
// - download 200 MiB: the simulator pushes one file on a pull; the receive worker stages it
//   (written and hashed beside the receive), checks and publishes it into a receive-cache
//   folder. Reference: the same frames pushed through a raw pipe whose receiving side only
//   counts them.
// - download 200 MiB through the file mount: a reader copies the file out of the mount with
//   128 KiB reads (as cp does) while the pull runs, from the pull to its last byte; the first
//   read starts the pull. Reference: the raw pipe, in the same run. Also the time each read
//   takes to get its bytes (median, p99) and the first read's, which includes the pull.
// - upload 20 x 10 MiB: the paste worker sends twenty files (the next one hashed while the
//   current one goes out), timed from its first file's start to its end, as the reference is
//   timed from its first frame: the connection setup, which the first hash may overlap, is
//   not the transfer. Reference: as for the upload.
//
// - the receive thread's own work in a download of 200 MiB: the device's stream (CLIPFILE_ADD,
//   the frames, CLIPFILE_END) fed to the framing in the transport's 64 KiB reads, the chunk
//   writer writing and hashing on its own thread; the CPU time of the feeding thread alone,
//   which a busy machine does not blur as it does the ratios.
//
// Each case runs three rounds, reference and transfer alternating; the medians are printed,
// so one busy moment of a shared machine does not decide the ratio.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/sim_file_service.h"
#include <fcntl.h>
#include <unistd.h>

#include "files/clft_frame.h"
#include "files/file_channel.h"
#include "files/flat_json.h"
#include "files/offer_content.h"
#include "files/paste_worker.h"
#include "files/receive_cache.h"
#include "files/receive_worker.h"
#include "platform/file_mount.h"
#include "platform/sha256.h"
#include "platform/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCode[] = "11223344";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBytes = 200 * kMiB;
constexpr std::size_t kPasteFiles = 20;
constexpr std::size_t kPasteFileBytes = 10 * kMiB;
constexpr std::size_t kBlock = koc::kClftMaxPayload;
constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> data(size);
    std::mt19937_64 random(seed);
    auto* words = reinterpret_cast<std::uint64_t*>(data.data());
    for (std::size_t i = 0; i < size / 8; ++i) words[i] = random();
    return data;
}

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size);
}

bool waitBytes(const koc::sim::SimFileService& service, std::uint64_t target) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (service.bytesReceived() < target) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The transport's own rate upwards: `data` as CLFT frames on an authenticated connection,
// until the simulator has read every byte.
double transportUpSeconds(const std::vector<std::uint8_t>& data, koc::sim::SimFileService& service) {
    koc::TcpTransport transport;
    transport.secret.assign(kCode);
    if (transport.connect("127.0.0.1", service.port()) != 0) return -1;
    const std::string auth = "FILEAUTH|{\"token\":\"" + service.token() + "\"}\n";
    transport.send(reinterpret_cast<const std::uint8_t*>(auth.data()), auth.size(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t before = service.bytesReceived();
    std::vector<std::uint8_t> frame(koc::kClftHeaderBytes + kBlock);
    const auto started = Clock::now();
    for (std::uint64_t offset = 0; offset < data.size(); offset += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, data.size() - offset);
        koc::writeClftHeader(frame.data(), koc::ClftHeader{static_cast<std::uint32_t>(n), 999, offset});
        std::memcpy(frame.data() + koc::kClftHeaderBytes, data.data() + offset, n);
        if (transport.send(frame.data(), koc::kClftHeaderBytes + n, true) != static_cast<int>(koc::kClftHeaderBytes + n))
            return -1;
    }
    if (!waitBytes(service, before + data.size())) return -1;
    const double s = seconds(Clock::now() - started);
    transport.close();
    return s;
}

// The transport's own rate downwards: the device's frames of `file` on a plain authenticated
// connection whose receiving side only counts the bytes.
double transportDownSeconds(const koc::sim::SimPushFile& file, koc::sim::SimFileService& service) {
    std::atomic<std::uint64_t> got{0};
    koc::TcpTransport transport;
    transport.secret.assign(kCode);
    transport.setOnData([&](const std::uint8_t*, std::size_t n) { got.fetch_add(n); });
    const std::size_t index = service.connectionCount();
    if (transport.connect("127.0.0.1", service.port()) != 0) return -1;
    const auto peer = service.filePeer(index, std::chrono::seconds(5));
    if (!peer) return -1;
    const std::uint64_t frames = (file.content.size() + kBlock - 1) / kBlock;
    const std::uint64_t total = file.content.size() + frames * koc::kClftHeaderBytes;
    std::vector<std::uint8_t> frame;
    const auto started = Clock::now();
    for (std::uint64_t offset = 0; offset < file.content.size(); offset += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, file.content.size() - offset);
        frame.assign(koc::kClftHeaderBytes + n, 0);
        koc::writeClftHeader(frame.data(), koc::ClftHeader{static_cast<std::uint32_t>(n), 1, offset});
        std::memcpy(frame.data() + koc::kClftHeaderBytes, file.content.data() + offset, n);
        if (!peer->sendBytes(frame)) return -1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (got.load() < total) {
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double s = seconds(Clock::now() - started);
    transport.close();
    return s;
}

double uploadSeconds(const std::string& path, koc::sim::SimFileService& service) {
    koc::FileChannel channel;
    if (channel.open("127.0.0.1", service.port(), kCode, service.token()) != 0) return -1;
    const auto started = Clock::now();
    const int rc = channel.sendFile(path, {});
    const double s = seconds(Clock::now() - started);
    channel.close();
    if (rc != 0) {
        std::fprintf(stderr, "upload failed: sendFile=%d\n", rc);
        return -1;
    }
    return s;
}

// Times a paste from its first file's start to the worker's end.
class TimedPaste : public koc::PasteEvents {
public:
    Clock::time_point started, ended;
    koc::PasteOutcome outcome;
    std::size_t sent = 0;

    void treeStarted() override {}
    void receiveTargetWaiting() override {}
    void treeProgress(std::uint64_t, std::uint64_t, std::uint64_t, int, std::uint64_t, const std::string&) override {}
    void treeSent() override {}
    void fileStarted(int index) override {
        if (index == 0) started = Clock::now();
    }
    void fileProgress(int, std::uint64_t, std::uint64_t, int) override {}
    void fileSent(int, std::uint64_t, std::uint64_t, std::uint64_t) override { ++sent; }
    void itemFailed(int, const std::string&, const std::string&) override {}
    void firstItemFailed(const std::string&, const std::string&) override {}
    void finished(const koc::PasteOutcome& o) override {
        ended = Clock::now();
        outcome = o;
    }
};

double pasteSeconds(const std::vector<std::string>& paths, koc::sim::SimFileService& service) {
    koc::PasteJob job;
    job.host = "127.0.0.1";
    job.sessionPort = service.port();
    job.pairingCode = kCode;
    job.fileToken = service.token();
    job.files = paths;
    job.fileSizes.assign(paths.size(), static_cast<std::int64_t>(kPasteFileBytes));
    job.totalBytes = static_cast<std::int64_t>(paths.size() * kPasteFileBytes);
    job.channel = std::make_shared<koc::FileChannel>();
    TimedPaste events;
    koc::runPasteWorker(job, events);
    if (events.outcome.result != 0 || events.sent != paths.size()) {
        std::fprintf(stderr, "paste failed: result=%d sent=%zu\n", events.outcome.result, events.sent);
        return -1;
    }
    return seconds(events.ended - events.started);
}

// A pull of `offer` (one flat file) into the folders of `lease`.
std::unique_ptr<koc::ReceiveWorkerJob> downloadJob(const koc::sim::SimOffer& offer,
                                                   const koc::sim::SimFileService& service,
                                                   const koc::ReceiveCacheLease& lease) {
    auto job = std::make_unique<koc::ReceiveWorkerJob>();
    job->host = "127.0.0.1";
    job->port = QString::number(service.port());
    job->pairingCode = kCode;
    job->fileToken = service.token();
    for (const auto& f : offer.files) job->ids << QString::fromStdString(f.id);
    job->offerBytes = static_cast<qint64>(offer.files.front().content.size());
    job->stagingFolder = lease.folderPath();
    job->receiveDirectory = lease.filesPath();
    job->partialDirectory = lease.stagingPath();
    job->channel = std::make_shared<koc::FileChannel>();
    job->postProgress = [](koc::ReceiveProgressEvent) {};
    return job;
}

// Waits until the service has seen one more CLIPFILE_PULL than `before`.
bool waitForPull(const koc::sim::SimFileService& service, std::size_t before) {
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (service.countLines("CLIPFILE_PULL") == before && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return service.countLines("CLIPFILE_PULL") > before;
}

// One pull of `offer` through the receive worker into a fresh cache folder below `root`.
double downloadSeconds(const koc::sim::SimOffer& offer, koc::sim::SimFileService& service, const QString& root) {
    auto lease = koc::createReceiveCacheLease(root, koc::newReceiveCacheFolderName());
    if (!lease) return -1;
    auto job = downloadJob(offer, service, *lease);
    int result = -99;
    std::size_t files = 0;
    job->postResult = [&](koc::ReceiveWorkerResult r) {
        result = r.result;
        files = r.files.size();
    };
    // Timed from the pull, as the raw pipe is timed from its first frame: the connection's
    // handshake is not the transfer.
    const std::size_t pulls = service.countLines("CLIPFILE_PULL");
    std::thread worker(koc::fileReceiveWorker, std::move(job));
    (void)waitForPull(service, pulls);
    const auto started = Clock::now();
    worker.join();
    const double s = seconds(Clock::now() - started);
    (void)koc::removeCacheTree(*lease);
    if (result != 0 || files != offer.files.size()) {
        std::fprintf(stderr, "download failed: result=%d files=%zu\n", result, files);
        return -1;
    }
    return s;
}

// How long each read of the mount took to get its bytes, over every run.
struct ReadTimes {
    std::vector<double> reads;
    std::vector<double> firstReads;
};

// The same pull, started by a reader's first read of the file in the mount; timed from the
// pull to the reader's last byte.
double mountDownloadSeconds(const koc::sim::SimOffer& offer, koc::sim::SimFileService& service, const QString& root,
                            koc::platform::FileMount& mount, ReadTimes& times) {
    static int run = 0;
    auto lease = koc::createReceiveCacheLease(root, koc::newReceiveCacheFolderName());
    if (!lease) return -1;
    int result = -99;
    std::thread worker;
    koc::OfferContent::Options options;
    std::shared_ptr<koc::OfferContent> content;
    options.pull = [&] {
        auto job = downloadJob(offer, service, *lease);
        job->tap = content;
        job->postResult = [&](koc::ReceiveWorkerResult r) { result = r.result; };
        worker = koc::platform::startThread(koc::fileReceiveWorker, std::move(job));
        return true;
    };
    const auto& f = offer.files.front();
    std::string reason;
    content = koc::OfferContent::create({koc::VirtualFileEntry{QString::fromStdString(f.name), {},
                                                               static_cast<qint64>(f.content.size()), false, 0}},
                                        {QString::fromStdString(f.id)}, false, options, &reason);
    const std::string name = "bench-" + std::to_string(++run);
    const std::string folder = content ? mount.addFolder(name, content->mountEntries(), 0, content, reason) : "";
    if (folder.empty()) {
        std::fprintf(stderr, "mount download: %s\n", reason.c_str());
        return -1;
    }
    const std::size_t pulls = service.countLines("CLIPFILE_PULL");
    std::uint64_t copied = 0;
    Clock::time_point ended;
    std::thread reader([&] {
        const int fd = ::open((folder + "/" + f.name).c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<char> buffer(128 * 1024);
        for (bool first = true;; first = false) {
            const auto asked = Clock::now();
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            (first ? times.firstReads : times.reads).push_back(seconds(Clock::now() - asked));
            copied += static_cast<std::uint64_t>(n);
        }
        ended = Clock::now();
        ::close(fd);
    });
    const bool pulled = waitForPull(service, pulls);
    const auto started = Clock::now();
    reader.join();
    if (worker.joinable()) worker.join();
    mount.removeFolder(name);
    (void)koc::removeCacheTree(*lease);
    if (!pulled || result != 0 || copied != f.content.size()) {
        std::fprintf(stderr, "mount download failed: result=%d copied=%llu\n", result,
                     static_cast<unsigned long long>(copied));
        return -1;
    }
    return seconds(ended - started);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds of this thread for the framing of `file` as the device pushes it; -1 when the
// file did not arrive whole.
double framingCpuSeconds(const koc::sim::SimPushFile& file, const QString& root) {
    QTemporaryDir folders(root + "/framing-XXXXXX");
    if (!folders.isValid() || !QDir(folders.path()).mkpath("receive") || !QDir(folders.path()).mkpath("staging"))
        return -1;
    std::string stream = "CLIPFILE_ADD|{\"id\":\"1\",\"name\":\"framed.bin\",\"size\":" +
                         std::to_string(file.content.size()) + ",\"hash\":\"" + file.sha256 + "\"}\n";
    stream.reserve(stream.size() + file.content.size() + (file.content.size() / kBlock + 1) * koc::kClftHeaderBytes + 64);
    for (std::uint64_t offset = 0; offset < file.content.size(); offset += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, file.content.size() - offset);
        char header[koc::kClftHeaderBytes];
        koc::writeClftHeader(reinterpret_cast<std::uint8_t*>(header), koc::ClftHeader{static_cast<std::uint32_t>(n), 1, offset});
        stream.append(header, sizeof header);
        stream.append(reinterpret_cast<const char*>(file.content.data()) + offset, n);
    }
    stream += "CLIPFILE_END|{\"id\":\"1\"}\n";
    koc::FileChannel channel;
    if (!channel.setReceiveDirectories(folders.filePath("receive").toStdString(),
                                       folders.filePath("staging").toStdString()))
        return -1;
    constexpr std::size_t kRead = 64 * 1024;  // the transport's receive buffer
    const double started = threadCpuSeconds();
    for (std::size_t at = 0; at < stream.size(); at += kRead)
        channel.onData(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, std::min(kRead, stream.size() - at));
    const double took = threadCpuSeconds() - started;
    const auto files = channel.receivedFiles();
    if (files.size() != 1 || files[0].size != file.content.size()) {
        std::fprintf(stderr, "framing: the file did not arrive\n");
        return -1;
    }
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Rounds of (reference, transfer); false when any run failed.
bool measure(const std::function<double()>& reference, const std::function<double()>& transfer, double& refSeconds,
             double& transferSeconds) {
    std::vector<double> refs, transfers;
    for (int round = 0; round < kRounds; ++round) {
        refs.push_back(reference());
        transfers.push_back(transfer());
        if (refs.back() <= 0 || transfers.back() <= 0) return false;
    }
    refSeconds = median(refs);
    transferSeconds = median(transfers);
    return true;
}

void report(const char* what, std::size_t bytes, double refSeconds, double transferSeconds, double goal) {
    const double mib = static_cast<double>(bytes) / static_cast<double>(kMiB);
    std::printf("%s: %.1f MiB/s, transport %.1f MiB/s, of the transport %.2f (goal >= %.2f)\n", what,
                mib / transferSeconds, mib / refSeconds, refSeconds / transferSeconds, goal);
    std::fflush(stdout);
}

}  // namespace

int main() {
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const std::vector<std::uint8_t> bytes = randomBytes(kBytes, 42);

    const std::string uploadPath = dir.filePath("upload.bin").toStdString();
    if (!writeFile(uploadPath, bytes.data(), bytes.size())) return 1;
    std::vector<std::string> pastePaths;
    for (std::size_t i = 0; i < kPasteFiles; ++i) {
        pastePaths.push_back(dir.filePath(QStringLiteral("paste-%1.bin").arg(i)).toStdString());
        if (!writeFile(pastePaths.back(), bytes.data() + i * kPasteFileBytes, kPasteFileBytes)) return 1;
    }
    koc::sim::SimOffer offer;
    offer.files.push_back(koc::sim::SimPushFile{"1", "download.bin", {}, bytes, {}});
    const auto digest = koc::platform::sha256(bytes.data(), bytes.size());
    if (!digest) return 1;
    offer.files[0].sha256 = koc::digestHex(digest->data());

    koc::sim::SimFileOptions options;
    options.keepContent = false;
    koc::sim::SimFileService service(kCode, options);
    if (!service.start()) return 1;
    service.offer(offer);

    double ref = 0, took = 0;
    if (!measure([&] { return transportUpSeconds(bytes, service); }, [&] { return uploadSeconds(uploadPath, service); },
                 ref, took))
        return 1;
    report("upload 200 MiB", kBytes, ref, took, 0.90);
    if (!measure([&] { return transportDownSeconds(offer.files[0], service); },
                 [&] { return downloadSeconds(offer, service, dir.path()); }, ref, took))
        return 1;
    report("download 200 MiB", kBytes, ref, took, 0.90);
    std::string why;
    koc::platform::FileMount::Options mountOptions;
    mountOptions.root = dir.path().toStdString();
    if (const auto mount = koc::platform::FileMount::open(mountOptions, why)) {
        ReadTimes times;
        if (!measure([&] { return transportDownSeconds(offer.files[0], service); },
                     [&] { return mountDownloadSeconds(offer, service, dir.path(), *mount, times); }, ref, took))
            return 1;
        report("download 200 MiB through the file mount", kBytes, ref, took, 0.80);
        std::printf("read to its bytes in the file mount: median %.3f ms, p99 %.3f ms; first read (starts the pull) "
                    "median %.1f ms\n",
                    median(times.reads) * 1e3, percentile99(times.reads) * 1e3, median(times.firstReads) * 1e3);
        std::fflush(stdout);
    } else {
        std::printf("download 200 MiB through the file mount: not run, %s\n", why.c_str());
    }
    if (!measure([&] { return transportUpSeconds(bytes, service); }, [&] { return pasteSeconds(pastePaths, service); },
                 ref, took))
        return 1;
    report("upload 20 x 10 MiB", kPasteFiles * kPasteFileBytes, ref, took, 0.85);
    std::vector<double> framing;
    for (int round = 0; round < kRounds; ++round) {
        framing.push_back(framingCpuSeconds(offer.files[0], dir.path()));
        if (framing.back() < 0) return 1;
    }
    std::printf("receive thread, framing of a 200 MiB download: %.1f ms of CPU\n", median(framing) * 1e3);
    return 0;
}
