// ko-bench-memory [seconds, default 30]
//
// Resident memory of the real client (the KoWinClient program, run as a child on $DISPLAY
// with settings of its own) idle and after streaming 1920x1080 H.264 at 60 per second from the
// device simulator in this process for the given time, beside three references measured in
// the same run: an empty Qt Quick window drawn as the client draws its own, showing text in
// the fonts of the client's first page, regular and bold (this program again, as a child, at
// the session's full-screen size and at the size of the idle client's window);
// ffmpeg decoding the very stream the client received on one thread (its peak); and the
// client's own decode path over that stream alone (its decoder with the client's settings and
// a frame ring of the session's size with no reader and no unread bound, so that the ring
// keeps the most it can; this program again, as a child): what it adds to its process. It then lists
// what the streaming client's memory consists of, by mapping kind from the process's smaps,
// the largest anonymous mappings, and the picture buffers that the client holds by
// construction at this picture size.
//
//   goals: streaming minus idle at most 1.5x ffmpeg's decode RSS; idle at most 1.3x the
//   empty window; streaming at most the idle client plus what showing the stream must hold:
//   the decode path's growth, what the empty window grows by from the idle client's size to
//   full screen, and one picture converted for drawing (an RGBX image, the larger of the two
//   draw paths' copies). A hand-off that copied each picture on its way to the render thread
//   would hold a copy per ring slot beyond that.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/startup_scene_graph.h"
#include "bench_support.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "session_bench.h"
#include "controller/presentation/pipeline_adapters.h"

extern char** environ;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kMiB = 1024.0 * 1024.0;
// The client's main window as it first opens, idle: the session shows full screen.
constexpr int kFirstWindowWidth = 1080;
constexpr int kFirstWindowHeight = 760;
// A picture converted for drawing: the larger of what the two draw paths hold for it (the
// plane textures hold 1.5 bytes a pixel).
constexpr double kRgbxImageMiB = double(kWidth) * kHeight * 4 / kMiB;

// A value in kB from /proc/PID/status ("VmRSS", "VmHWM"); 0 when unreadable.
double statusMiB(qint64 pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

struct Mapping {
    std::string name;
    double sizeMiB = 0;
    double rssMiB = 0;
};

std::vector<Mapping> readSmaps(qint64 pid) {
    std::vector<Mapping> maps;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, name;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, name);
            name.erase(0, name.find_first_not_of(' '));
            maps.push_back({name, 0, 0});
        } else if (!maps.empty() && line.rfind("Size:", 0) == 0) {
            maps.back().sizeMiB = std::stod(line.substr(5)) / 1024.0;
        } else if (!maps.empty() && line.rfind("Rss:", 0) == 0) {
            maps.back().rssMiB = std::stod(line.substr(4)) / 1024.0;
        }
    }
    return maps;
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string kindOf(const std::string& name) {
    if (name.empty()) return "anonymous (malloc arenas, large buffers, thread stacks, textures)";
    if (name == "[heap]") return "main heap";
    if (name.rfind("[stack", 0) == 0) return "main stack";
    if (endsWith(name, ".ttf") || endsWith(name, ".otf") || endsWith(name, ".ttc") || name.find("fontconfig") != std::string::npos)
        return "mapped fonts and font caches";
    if (name.find(".so") != std::string::npos) return "shared libraries";
    if (name.find("memfd:") != std::string::npos || name.find("/dev/shm") != std::string::npos || name.find("SYSV") != std::string::npos)
        return "shared memory (window surfaces)";
    return "other files (" + name.substr(name.find_last_of('/') + 1) + ")";
}

void printComposition(qint64 pid) {
    const std::vector<Mapping> maps = readSmaps(pid);
    std::map<std::string, double> byKind;
    std::vector<Mapping> anonymous;
    for (const Mapping& m : maps) {
        byKind[kindOf(m.name)] += m.rssMiB;
        if (m.name.empty()) anonymous.push_back(m);
    }
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto& [kind, rss] : byKind) kinds.emplace_back(rss, kind);
    std::sort(kinds.rbegin(), kinds.rend());
    std::printf("streaming client by mapping kind (RSS):\n");
    for (std::size_t i = 0; i < kinds.size() && i < 8; ++i)
        std::printf("  %7.1f MiB  %s\n", kinds[i].first, kinds[i].second.c_str());
    std::sort(anonymous.begin(), anonymous.end(), [](const Mapping& a, const Mapping& b) { return a.rssMiB > b.rssMiB; });
    std::printf("largest anonymous mappings (a 64 MiB reservation is a malloc arena):\n");
    for (std::size_t i = 0; i < anonymous.size() && i < 6; ++i)
        std::printf("  %7.1f MiB resident of %7.1f MiB\n", anonymous[i].rssMiB, anonymous[i].sizeMiB);
}

void printBuffersByConstruction() {
    const int a = koc::media::Nv12FrameSharer::kSurfaceAlignment;
    const double surface = double((kWidth + a - 1) / a * a) * double((kHeight + a - 1) / a * a) * 1.5 / kMiB;
    const double picture = double(kWidth) * kHeight * 1.5 / kMiB;
    const std::size_t ringSlots = koc::controller::PipelineFrameSink::kSharedSlots;
    std::printf("picture buffers by construction at %dx%d:\n", kWidth, kHeight);
    std::printf("  %7.1f MiB  frame ring (%zu slots holding the decoder's pictures by reference)\n", 0.0, ringSlots);
    std::printf("  %7.1f MiB  at most, decoder pictures the ring keeps from libavcodec's pool\n",
                double(ringSlots) * picture);
    std::printf("  %7.1f MiB  plane textures (host memory without a GPU)\n", surface);
    std::printf("  %7.1f MiB  an RGBX image of the image path (each, when it is used)\n", kRgbxImageMiB);
}

// The empty window: Qt Quick, drawn as the client draws (the scene graph it chooses at start
// included), with the fonts its first page shows (CJK text, regular and bold, and the icon
// font).
// At kWidth x kHeight, or at the size argv[2] names (WxH).
int runEmptyWindow(int argc, char** argv) {
    int width = kWidth;
    int height = kHeight;
    if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) return 2;
    koc::bench::BenchHome home;
    QGuiApplication app(argc, argv);
    (void)koc::chooseSceneGraphBeforeFirstWindow();
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("width"), width}, {QStringLiteral("height"), height}});
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Window
        Window {
            visible: true
            width: 1920
            height: 1080
            color: "black"
            Column {
                Text { color: "white"; text: "远程桌面 连接设备 配对码 Remote desktop 0123456789" }
                Text { color: "white"; font.bold: true; text: "远程桌面 连接设备 Remote desktop" }
                Text { color: "white"; font.family: "Material Icons"; text: "\ue8b8 \ue5cd" }
            }
        }
    )");
    if (engine.rootObjects().isEmpty()) return 1;
    return app.exec();
}

// What the client's own decode path holds for a stream: its decoder (with the client's
// settings) and a frame ring of the session's size that every picture is published to, with
// no reader taking one and no unread bound, so that the ring keeps the most it can. Prints the process's RSS after the last
// picture minus its RSS before the decoder opened, in MiB. A child of its own, so that
// nothing else this program did counts.
int runDecodePath(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const koc::bench::Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<koc::bench::Bytes> units = koc::bench::splitAccessUnits(stream, false);
    if (units.empty()) return 1;
    const double before = statusMiB(getpid(), "VmRSS");
    koc::media::Nv12FrameSharer ring;
    ring.configure(koc::controller::PipelineFrameSink::kSharedSlots);
    std::unique_ptr<koc::IVideoDecoder> decoder = koc::makeFFmpegDecoder();
    if (decoder->open(nullptr, true, koc::kCodecH264) != 0) return 1;
    std::size_t published = 0;
    decoder->setFrameCallback([&](const koc::DecodedFrame& picture) {
        if (ring.publish(picture) == koc::media::Nv12FrameSharer::kPublished) ++published;
    });
    for (std::size_t i = 0; i < units.size(); ++i) decoder->decode(units[i].data(), units[i].size(), i);
    if (published == 0) return 1;
    std::printf("%.1f\n", statusMiB(getpid(), "VmRSS") - before);
    return 0;
}

// This program again, as a child, running the client's decode path over the file (see
// runDecodePath); 0 when it failed.
double decodePathGrowth(const std::string& file) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--decode-path"), QString::fromStdString(file)});
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return 0;
    return child.readAllStandardOutput().trimmed().toDouble();
}

// Starts program with args, waits `settleMs`, and gives back its RSS; the process is ended.
double idleRss(const QString& program, const QStringList& args, int settleMs) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(program, args);
    if (!child.waitForStarted(10000)) return 0;
    QThread::msleep(static_cast<unsigned long>(settleMs));
    const double rss = statusMiB(child.processId(), "VmRSS");
    child.kill();
    child.waitForFinished(10000);
    return rss;
}

// ffmpeg's peak RSS decoding the file on one thread.
double ffmpegPeak(const std::string& file) {
    const char* args[] = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", file.c_str(), "-f", "null", "-",
                          nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return 0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--empty-window") return runEmptyWindow(argc, argv);
    if (argc > 2 && std::string(argv[1]) == "--decode-path") return runDecodePath(argv[2]);
    int seconds = 30;
    if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "ko-bench-memory: needs an X display for the client's window (set DISPLAY, for "
                             "example to an Xvfb of your own)\n");
        return 2;
    }

    koc::bench::BenchHome home;  // inherited by the children
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    const std::string streamFile = work.filePath(QStringLiteral("stream.h264")).toStdString();
    std::ofstream stream(streamFile, std::ios::binary);
    std::mutex streamMutex;  // guards stream and handed
    std::size_t handed = 0;
    koc::bench::BenchDevice device(kWidth, kHeight, 60, false,
                                   [&](const koc::sim::EncodedAccessUnit& unit, std::uint64_t) {
                                       std::lock_guard<std::mutex> lock(streamMutex);
                                       stream.write(reinterpret_cast<const char*>(unit.data.data()),
                                                    static_cast<std::streamsize>(unit.data.size()));
                                       ++handed;
                                   });
    if (!device.started()) return 1;
    const QString client = QStringLiteral(KOC_CLIENT_PROGRAM);

    const double emptyWindow = idleRss(QCoreApplication::applicationFilePath(), {QStringLiteral("--empty-window")}, 4000);
    // What showing the session full screen adds to a window of the size the idle client shows.
    const double emptyFirstWindow =
        idleRss(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--empty-window"),
                 QStringLiteral("%1x%2").arg(kFirstWindowWidth).arg(kFirstWindowHeight)},
                4000);
    const double windowGrowth = emptyWindow - emptyFirstWindow;
    const double idle = idleRss(client, {}, 5000);

    QProcess streaming;
    streaming.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    streaming.setStandardOutputFile(QProcess::nullDevice());
    streaming.start(client, {QStringLiteral("--autotest"), QStringLiteral("127.0.0.1"), QString::number(device.port()),
                             QString::fromLatin1(koc::bench::BenchDevice::kPairingCode)});
    if (!streaming.waitForStarted(10000)) return 1;
    const auto streamStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            if (handed > 0) break;
        }
        QThread::msleep(100);
    }
    QThread::sleep(static_cast<unsigned long>(seconds));
    const double streamingRss = statusMiB(streaming.processId(), "VmRSS");
    const double streamingPeak = statusMiB(streaming.processId(), "VmHWM");
    std::size_t frames = 0;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        frames = handed;
    }
    printComposition(streaming.processId());
    streaming.kill();
    streaming.waitForFinished(10000);
    const double streamedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - streamStart).count();
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        stream.close();
    }
    const double ffmpeg = ffmpegPeak(streamFile);
    const double decodePath = decodePathGrowth(streamFile);

    printBuffersByConstruction();
    const auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    const double idleRatio = emptyWindow > 0 ? idle / emptyWindow : 0.0;
    const double streamingRatio = ffmpeg > 0 ? (streamingRss - idle) / ffmpeg : 0.0;
    std::printf("empty Qt Quick window, same fonts  %7.1f MiB  (%.1f at %dx%d, the idle client's window)\n",
                emptyWindow, emptyFirstWindow, kFirstWindowWidth, kFirstWindowHeight);
    std::printf("client idle                        %7.1f MiB  (%.2fx the empty window; goal <= 1.30: %s)\n", idle,
                idleRatio, verdict(idleRatio <= 1.30));
    // What streaming must add to the idle client, measured in this run: the client's own
    // decode path over the stream it received, the larger window the session is shown in, and
    // the picture drawn from it.
    const double streamingGoal = idle + decodePath + windowGrowth + kRgbxImageMiB;
    std::printf("client after %d s of 1080p60       %7.1f MiB  (peak %.1f; %zu frames in %.0f s; goal <= %.1f, idle + "
                "the decode path + the full-screen window's growth + one RGBX image: %s)\n",
                seconds, streamingRss, streamingPeak, frames, streamedSeconds, streamingGoal,
                verdict(decodePath > 0 && streamingRss <= streamingGoal));
    std::printf("ffmpeg, same stream, one thread    %7.1f MiB  (peak)\n", ffmpeg);
    std::printf("client's decode path, same stream  %7.1f MiB  (decoder and full frame ring, alone)\n", decodePath);
    std::printf("streaming minus idle               %7.1f MiB  (%.2fx ffmpeg; goal <= 1.50: %s)\n", streamingRss - idle,
                streamingRatio, verdict(streamingRatio <= 1.50));
    return 0;
}
