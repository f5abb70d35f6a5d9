// ko-bench-files upload: 200 MiB through FileChannel::sendFile to the simulator's file
// listener, against the same bytes as raw CLFT records through a TcpTransport plus one
// SHA-256 pass over the file, in the same run. Prints both rates and their ratio.
//
// ko-bench-files download: 200 MiB that the simulator pushes on a pull, through the receive
// worker into a receive-cache folder (staged, hashed, published), against the same frames
// pushed through a raw TcpTransport pipe that only counts them, in the same run.
#include <mbedtls/sha256.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/sim_file_service.h"
#include "files/clft_frame.h"
#include "files/file_channel.h"
#include "files/receive_cache.h"
#include "files/receive_worker.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCode[] = "11223344";
constexpr std::size_t kBytes = 200u * 1024 * 1024;
constexpr std::size_t kBlock = koc::kClftMaxPayload;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool waitBytes(const koc::sim::SimFileService& service, std::uint64_t target) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (service.bytesReceived() < target) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The reference: a hash pass over the file, then raw frames on an authenticated connection.
double referenceSeconds(const std::string& path, koc::sim::SimFileService& service) {
    koc::TcpTransport transport;
    transport.secret.assign(kCode);
    if (transport.connect("127.0.0.1", service.port()) != 0) return -1;
    const std::string auth = "FILEAUTH|{\"token\":\"" + service.token() + "\"}\n";
    transport.send(reinterpret_cast<const std::uint8_t*>(auth.data()), auth.size(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t before = service.bytesReceived();
    std::vector<std::uint8_t> buffer(kBlock + koc::kClftHeaderBytes);
    const auto started = Clock::now();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    for (qint64 n; (n = file.read(reinterpret_cast<char*>(buffer.data()), kBlock)) > 0;)
        mbedtls_sha256_update_ret(&sha, buffer.data(), static_cast<std::size_t>(n));
    std::uint8_t digest[32];
    mbedtls_sha256_finish_ret(&sha, digest);
    mbedtls_sha256_free(&sha);
    file.seek(0);
    std::uint64_t offset = 0;
    for (qint64 n; (n = file.read(reinterpret_cast<char*>(buffer.data()) + koc::kClftHeaderBytes, kBlock)) > 0;) {
        koc::writeClftHeader(buffer.data(), koc::ClftHeader{static_cast<std::uint32_t>(n), 999, offset});
        transport.send(buffer.data(), koc::kClftHeaderBytes + static_cast<std::size_t>(n), true);
        offset += static_cast<std::uint64_t>(n);
    }
    if (!waitBytes(service, before + offset)) return -1;
    const double s = seconds(Clock::now() - started);
    transport.close();
    return s;
}

// The raw pipe: the device's frames of `file` on a plain authenticated connection whose
// receiving side only counts the bytes.
double rawPipeSeconds(const koc::sim::SimPushFile& file, koc::sim::SimFileService& service) {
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

// One pull of `offer` through the receive worker into a fresh cache folder below `root`.
double downloadSeconds(const koc::sim::SimOffer& offer, koc::sim::SimFileService& service, const QString& root) {
    auto lease = koc::createReceiveCacheLease(root, koc::newReceiveCacheFolderName());
    if (!lease) return -1;
    auto job = std::make_unique<koc::ReceiveWorkerJob>();
    job->host = "127.0.0.1";
    job->port = QString::number(service.port());
    job->pairingCode = kCode;
    job->fileToken = service.token();
    for (const auto& f : offer.files) job->ids << QString::fromStdString(f.id);
    job->offerBytes = static_cast<qint64>(offer.files.front().content.size());
    job->stagingFolder = lease->folderPath();
    job->receiveDirectory = lease->filesPath();
    job->partialDirectory = lease->stagingPath();
    job->channel = std::make_shared<koc::FileChannel>();
    int result = -99;
    std::size_t files = 0;
    job->postProgress = [](koc::ReceiveProgressEvent) {};
    job->postResult = [&](koc::ReceiveWorkerResult r) {
        result = r.result;
        files = r.files.size();
    };
    // Timed from the pull, as the raw pipe is timed from its first frame: the connection's
    // handshake is not the transfer.
    const std::size_t pulls = service.countLines("CLIPFILE_PULL");
    std::thread worker(koc::fileReceiveWorker, std::move(job));
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (service.countLines("CLIPFILE_PULL") == pulls && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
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

int runDownload() {
    QTemporaryDir dir;
    koc::sim::SimOffer offer;
    offer.files.push_back(koc::sim::SimPushFile{"1", "download.bin", {}, std::vector<std::uint8_t>(kBytes), {}});
    {
        std::mt19937_64 random(7);
        auto* words = reinterpret_cast<std::uint64_t*>(offer.files[0].content.data());
        for (std::size_t i = 0; i < kBytes / 8; ++i) words[i] = random();
        std::uint8_t digest[32];
        mbedtls_sha256_ret(offer.files[0].content.data(), kBytes, digest, 0);
        static const char kHex[] = "0123456789abcdef";
        for (const std::uint8_t b : digest) offer.files[0].sha256 += {kHex[b >> 4], kHex[b & 15]};
    }
    koc::sim::SimFileOptions options;
    options.keepContent = false;
    koc::sim::SimFileService service(kCode, options);
    if (!service.start()) return 1;
    service.offer(offer);
    std::vector<double> raws, downloads;
    for (int round = 0; round < 3; ++round) {
        raws.push_back(rawPipeSeconds(offer.files[0], service));
        downloads.push_back(downloadSeconds(offer, service, dir.path()));
        if (raws.back() <= 0 || downloads.back() <= 0) {
            std::fprintf(stderr, "failed: raw=%.3f download=%.3f\n", raws.back(), downloads.back());
            return 1;
        }
    }
    std::sort(raws.begin(), raws.end());
    std::sort(downloads.begin(), downloads.end());
    const double raw = raws[1], download = downloads[1];
    const double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
    std::printf("download 200 MiB (median of 3): receive worker into the cache %.1f MiB/s (%.2f s), raw pipe %.1f MiB/s (%.2f s), ratio %.2f (goal >= 0.80)\n",
                mib / download, download, mib / raw, raw, raw / download);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "download") == 0) return runDownload();
    if (argc < 2 || std::strcmp(argv[1], "upload") != 0) {
        std::fprintf(stderr, "usage: ko-bench-files upload|download\n");
        return 2;
    }
    QTemporaryDir dir;
    const std::string path = dir.filePath("upload.bin").toStdString();
    {
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(kBlock / 8);
        for (std::size_t written = 0; written < kBytes; written += kBlock) {
            for (auto& v : block) v = random();
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<qint64>(kBlock));
        }
    }
    koc::sim::SimFileOptions options;
    options.keepContent = false;
    koc::sim::SimFileService service(kCode, options);
    if (!service.start()) return 1;

    // Three alternating rounds; the medians, so one busy moment of a shared machine does not
    // decide the ratio.
    std::vector<double> references, sends;
    for (int round = 0; round < 3; ++round) {
        references.push_back(referenceSeconds(path, service));
        koc::FileChannel channel;
        if (channel.open("127.0.0.1", service.port(), kCode, service.token()) != 0) return 1;
        const auto started = Clock::now();
        const int rc = channel.sendFile(path, {});
        sends.push_back(seconds(Clock::now() - started));
        channel.close();
        if (rc != 0 || references.back() <= 0) {
            std::fprintf(stderr, "failed: sendFile=%d reference=%.3f\n", rc, references.back());
            return 1;
        }
    }
    std::sort(references.begin(), references.end());
    std::sort(sends.begin(), sends.end());
    const double reference = references[1];
    const double sendFile = sends[1];
    const double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
    std::printf("upload 200 MiB (median of 3): sendFile %.1f MiB/s (%.2f s), raw CLFT + SHA-256 %.1f MiB/s (%.2f s), ratio %.2f (goal >= 0.80)\n",
                mib / sendFile, sendFile, mib / reference, reference, reference / sendFile);
    return 0;
}
