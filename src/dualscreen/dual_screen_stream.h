#pragma once
// DualScreenStream receives, decodes and shows the device's second display (stream 1) in the
// dual-screen window: a pipeline of its own beside the main VideoPipeline, with its own UDP
// channel, a short frame queue, one decode worker and a one-slot mailbox to the window's
// VideoSurfaceItem.
//
// Threads:
//  - GUI thread: every public operation, deliverToSurface, the signals, the destructor.
//  - the channel's receive thread: onVideoFrame and onDropEvents.
//  - the decode worker: dualDecodeWorker and everything it calls (decoder, GPU share, scaler,
//    parameter-set caches, failure counter and the once-per-start log flags are its alone;
//    stop() touches them only after joining it).
// Locks: queueMutex_ guards the frame queue and its byte count; mailboxMutex_ guards the
// mailbox. No code holds both. Everything else shared is atomic.
//
// The stream never asks for key frames itself: it only waits for one (after start, a queue
// overflow, a channel loss or repeated decoder failures) and drops pictures until it comes;
// the controller's watchdog makes the requests.

#include <QImage>
#include <QObject>
#include <QPointer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dualscreen/dual_stream_channel.h"
#include "media/media_records.h"
#include "media/nal_scanner.h"

class VideoSurfaceItem;
struct SwsContext;

namespace koc::media {
class Nv12FrameSharer;
}

namespace koc::dualscreen {

struct DualScreenStreamStats {
    std::uint64_t udpFrames = 0;
    std::uint64_t udpIncomplete = 0;
    std::uint64_t udpLost = 0;
    std::int64_t ackAgeMs = -1;
    std::int64_t authRxAgeMs = -1;
    std::uint64_t callbackFrames = 0;
    std::uint64_t callbackBytes = 0;
    std::uint64_t queueDrops = 0;
    std::uint64_t waitingDrops = 0;
    std::uint64_t decodeIn = 0;
    std::uint64_t decodeOut = 0;
    std::uint64_t gpuAttempts = 0;
    std::uint64_t gpuPublished = 0;
    std::uint64_t gpuNoSlot = 0;
    std::uint64_t cpuPublished = 0;
    std::uint64_t mailboxPublished = 0;
    std::uint64_t mailboxDrained = 0;
    std::uint64_t lastFrameId = 0;
    std::uint64_t lastPtsUs = 0;
    std::uint64_t lastDecodedPtsUs = 0;
    std::uint64_t lastPublishedPtsUs = 0;
    std::uint64_t mailboxSeq = 0;
    std::int64_t rxAgeMs = -1;
    std::int64_t inAgeMs = -1;
    std::int64_t outAgeMs = -1;
    std::int64_t publishAgeMs = -1;
    std::int64_t drainAgeMs = -1;
    std::uint64_t queueFrames = 0;
    std::uint64_t queueBytes = 0;
    bool waitingForKeyFrame = false;
};

class DualScreenStream : public QObject {
    Q_OBJECT

public:
    struct Config {
        std::string host;
        std::uint16_t port = 0;  // 0 makes start refuse
        std::uint64_t sessionId = 0;
        std::array<std::uint8_t, 32> token{};
        std::array<std::uint8_t, 32> salt{};
        std::array<std::uint8_t, 32> key{};
        bool hevc = false;
        bool audioRed = false;
        bool frameRepair = false;
    };

    // Queue limits: latency before completeness.
    static constexpr std::size_t kMaxQueuedFrames = 4;
    static constexpr std::size_t kMaxQueuedBytes = 12 * 1024 * 1024;
    static constexpr int kMaxImageWidth = 1920;
    static constexpr int kGpuShareSlots = 3;
    static constexpr std::uint32_t kMaxDecodeFailures = 8;

    // The controller passes no parent. The channel factory makes the UDP channel of each
    // start; the backend makes the decoders and the hardware device.
    DualScreenStream(DualChannelFactory channelFactory, std::unique_ptr<DualDecoderBackend> backend,
                     QObject* parent = nullptr);
    ~DualScreenStream() override;
    DualScreenStream(const DualScreenStream&) = delete;
    DualScreenStream& operator=(const DualScreenStream&) = delete;

    // Stops first. True when the channel is active and the worker runs; false (stopped) on an
    // empty host, port 0, a channel that does not activate or a worker that cannot start.
    [[nodiscard]] bool start(const Config& config);
    // Stops the worker and the channel and releases decoder, device, GPU share and scaler.
    void stop();
    // A VideoSurfaceItem binds the stream to it; anything else, or null, detaches.
    void attachSurface(QObject* item);
    // How the dual window draws: whether it can draw shared pictures, and from which adapter.
    void setRenderTarget(bool sharedFrames, std::uint64_t adapterId);

    DualScreenStreamStats statsSnapshot() const;
    bool isRunning() const { return running_.load(); }
    bool hasPicture() const { return hasPicture_.load(); }
    std::int64_t lastPictureMs() const { return lastPictureMs_.load(); }
    bool gpuFrameActive() const { return gpuFrameActive_.load(); }
    DualLinkStatus linkStatus() const;
    bool linkHealthy() const;
    // The decoded picture size, 0 until the first picture after a start (any thread).
    int pictureWidth() const { return pictureWidth_.load(); }
    int pictureHeight() const { return pictureHeight_.load(); }

signals:
    void imageChanged();
    void frameInfoChanged();

private slots:
    // GUI thread; queued by the worker by name, so that the posted call holds no object the
    // worker made (the hand-off then stays inside Qt's own synchronised event queue).
    void deliverToSurface();

private:
    void onVideoFrame(const session::BinaryFrame& frame);
    void onDropEvents(std::uint64_t droppedFrames);
    void dualDecodeWorker();
    void processFrame(const session::BinaryFrame& frame);
    [[nodiscard]] bool ensureDecoder();
    void destroyDecoder();
    void onDecodedFrame(const DecodedFrame& picture);
    void publishImage(const DecodedFrame& picture);
    void publishToMailbox(bool gpu, const GpuSharedFrame& shared, QImage image);
    void releaseGpuShare();
    bool canShareGpu() const;
    void writeDiagnostics() const;
    void resetStatistics();

    DualChannelFactory channelFactory_;
    std::unique_ptr<DualDecoderBackend> backend_;
    std::unique_ptr<DualStreamChannel> channel_;  // GUI thread creates and destroys it
    std::thread worker_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> waitingForKeyFrame_{true};

    mutable std::mutex queueMutex_;  // guards queue_ and queuedBytes_
    std::condition_variable queueCv_;
    std::deque<session::BinaryFrame> queue_;
    std::size_t queuedBytes_ = 0;

    // Statistics (counters by atomic increment, the last values by store).
    std::atomic<std::uint64_t> callbackFrames_{0}, callbackBytes_{0}, queueDrops_{0}, waitingDrops_{0},
        decodeIn_{0}, decodeOut_{0}, gpuAttempts_{0}, gpuPublished_{0}, gpuNoSlot_{0}, cpuPublished_{0},
        mailboxPublished_{0}, mailboxDrained_{0}, lastFrameId_{0}, lastPtsUs_{0}, lastDecodedPtsUs_{0},
        lastPublishedPtsUs_{0};
    // Steady-clock milliseconds, -1 for never.
    std::atomic<std::int64_t> lastRxMs_{-1}, lastInMs_{-1}, lastOutMs_{-1}, lastPublishMs_{-1}, lastDrainMs_{-1};

    // Decode worker only.
    int codec_ = kCodecH264;
    std::unique_ptr<IVideoDecoder> decoder_;
    bool deviceActive_ = false;
    std::uint64_t deviceAdapterId_ = 0;
    std::unique_ptr<media::Nv12FrameSharer> gpuShare_;
    std::vector<std::uint8_t> spsCache_, ppsCache_, vpsCache_;
    std::vector<std::uint8_t> inputBuffer_;
    std::uint32_t decodeFailures_ = 0;
    bool gpuShareDisabled_ = false;
    bool gpuUnavailableLogged_ = false;
    bool missingParamSetsLogged_ = false;
    SwsContext* scaler_ = nullptr;
    int scalerSrcW_ = 0, scalerSrcH_ = 0, scalerDstW_ = 0, scalerDstH_ = 0;
    int scalerSrcFormat_ = -1;  // AVPixelFormat of the scaler's source
    std::int64_t diagDeadlineMs_ = 0;

    // Render target: written on the GUI thread, read by the worker.
    std::atomic<bool> renderShared_{false};
    std::atomic<std::uint64_t> renderAdapterId_{0};

    QPointer<VideoSurfaceItem> surface_;
    std::atomic<VideoSurfaceItem*> surfacePlain_{nullptr};  // cleared by the item's destroyed()

    mutable std::mutex mailboxMutex_;  // guards the four mailbox fields
    bool mailboxGpu_ = false;
    GpuSharedFrame mailboxFrame_;
    QImage mailboxImage_;
    std::uint64_t mailboxSeq_ = 0;
    std::atomic<bool> deliveryPending_{false};

    std::atomic<int> pictureWidth_{0}, pictureHeight_{0};
    std::atomic<bool> hasPicture_{false};
    std::atomic<bool> gpuFrameActive_{false};
    std::atomic<std::int64_t> lastPictureMs_{-1};
};

}  // namespace koc::dualscreen
