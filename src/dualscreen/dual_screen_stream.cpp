/*
 * Takes a second video stream from its channel to the window: start opens the channel and the
 * worker, the channel's callbacks fill a short queue, and decoded pictures reach the surface
 * through a mailbox that keeps just the newest. A picture the GUI thread has not fetched yet is
 * overwritten by the next, so a slow window skips pictures instead of falling behind. start and
 * stop may reset the worker's plain fields because the worker is not running at that point.
 */
#include "dualscreen/dual_screen_stream.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QMetaObject>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "dualscreen/dual_diagnostics.h"
#include "media/nv12_frame_sharer.h"
#include "media/video_surface_item.h"
#include "session/steady_clock.h"
#include "platform/thread_start.h"

namespace koc::dualscreen {

using session::steadyNowMs;

namespace {

// A negative stamp means the event has not happened and stays -1. Another thread may store a stamp
// after nowMs was read, so the difference is clamped: stamp 1005 against now 1000 gives 0, not -5.
std::int64_t ageOf(std::int64_t stampMs, std::int64_t nowMs) {
    return stampMs < 0 ? -1 : std::max<std::int64_t>(0, nowMs - stampMs);
}

}  // namespace

DualScreenStream::DualScreenStream(DualChannelFactory channelFactory, std::unique_ptr<DualDecoderBackend> backend,
                                   QObject* parent)
    : QObject(parent), channelFactory_(std::move(channelFactory)), backend_(std::move(backend)) {}

DualScreenStream::~DualScreenStream() {
    // The worker and channel must be gone before the surface is let go, since both call back into
    // this object through a plain pointer.
    stop();
    attachSurface(nullptr);
}

bool DualScreenStream::start(const Config& config) {
    // Comes before the check of the config, so a refused config still ends the stream that was
    // running.
    stop();
    if (config.host.empty() || config.port == 0) return false;
    codec_ = config.hevc ? kCodecHevc : kCodecH264;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
        queuedBytes_ = 0;
        waitingForKeyFrame_.store(true);
    }
    decodeFailures_ = 0;
    gpuShareDisabled_ = false;
    gpuUnavailableLogged_ = false;
    missingParamSetsLogged_ = false;
    lastPictureMs_.store(-1);
    hasPicture_.store(false);
    gpuFrameActive_.store(false);
    pictureWidth_.store(0);
    pictureHeight_.store(0);
    resetStatistics();

    // An empty factory and a factory that returns null both leave channel_ null and end in the
    // activation failure below.
    channel_ = channelFactory_ ? channelFactory_() : nullptr;
    if (channel_) {
        channel_->setVideoFrameCallback([this](const session::BinaryFrame& frame) { onVideoFrame(frame); });
        channel_->setDropEventCallback([this](std::uint64_t dropped) { onDropEvents(dropped); });
    }
    DualChannelParams params;
    params.host = config.host;
    params.port = config.port;
    params.sessionId = config.sessionId;
    params.token = config.token;
    params.salt = config.salt;
    params.key = config.key;
    params.audioRed = config.audioRed;
    params.frameRepair = config.frameRepair;
    const bool active = channel_ && channel_->activate(params);
    // Wiped before the result is tested, so that success and failure both pass here. The caller's
    // Config still holds its own key.
    params.key.fill(0);
    if (!active) {
        appLog(stderr, "[DualScreen] stream=1 UDP activate failed (port=%u)\n", static_cast<unsigned>(config.port));
        channel_.reset();
        return false;
    }
    appLog(stderr, "[DualScreen] stream=1 UDP active host=%s port=%u session=%llu codec=%s\n", config.host.c_str(),
           static_cast<unsigned>(config.port), static_cast<unsigned long long>(config.sessionId),
           config.hevc ? "HEVC" : "H.264");
    // Until running_ turns true, onVideoFrame discards whatever the receive thread already
    // delivers. stopping_ is cleared first, so nobody sees a running stream that still counts as
    // stopping because of an earlier stop.
    stopping_.store(false);
    running_.store(true);
    try {
        worker_ = koc::platform::startThread([this] { dualDecodeWorker(); });
    } catch (const std::system_error& e) {
        // Without a worker the stream cannot show anything: end it as a failed start.
        appLog(stderr, "[DualScreen] stream=1 decode worker failed to start: %s\n", e.what());
        running_.store(false);
        stopping_.store(true);
        channel_->stopAsync();
        channel_.reset();
        return false;
    }
    return true;
}

void DualScreenStream::stop() {
    // start and the destructor also call this on a stopped stream; the old value keeps the closing
    // log line to real stops.
    const bool wasRunning = running_.exchange(false);
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // A callback already past its running check can still queue a frame after this. start
        // clears the queue again, by which time the old channel is gone.
        queue_.clear();
        queuedBytes_ = 0;
    }
    // stopping_ was set before queueMutex_ was taken, so a waiter that tests it under that mutex
    // cannot miss this wake-up.
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (channel_) {
        channel_->stopAsync();
        channel_.reset();
    }
    releaseGpuShare();
    destroyDecoder();
    // sws_freeContext accepts null, so a stream that never scaled passes too. The remembered sizes
    // and format described the freed context and go with it; -1 is FFmpeg's AV_PIX_FMT_NONE.
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    scalerSrcW_ = scalerSrcH_ = scalerDstW_ = scalerDstH_ = 0;
    scalerSrcFormat_ = -1;
    if (wasRunning) appLog(stderr, "[DualScreen] stream=1 stopped\n");
}

// Stamps restart at -1 because 0 would read as a real time. mailboxSeq_ is left alone and keeps
// growing across restarts.
void DualScreenStream::resetStatistics() {
    for (auto* counter : {&callbackFrames_, &callbackBytes_, &queueDrops_, &waitingDrops_, &decodeIn_, &decodeOut_,
                          &gpuAttempts_, &gpuPublished_, &gpuNoSlot_, &cpuPublished_, &mailboxPublished_,
                          &mailboxDrained_, &lastFrameId_, &lastPtsUs_, &lastDecodedPtsUs_, &lastPublishedPtsUs_}) {
        counter->store(0);
    }
    for (auto* stamp : {&lastRxMs_, &lastInMs_, &lastOutMs_, &lastPublishMs_, &lastDrainMs_}) stamp->store(-1);
}

void DualScreenStream::onVideoFrame(const session::BinaryFrame& frame) {
    if (!running_.load() || stopping_.load()) return;
    const std::size_t bytes = frame.payload.size();
    // Counted before the queue limits apply, so frames evicted later are included here and show up
    // in queueDrops_ as well.
    callbackFrames_.fetch_add(1);
    callbackBytes_.fetch_add(bytes);
    lastFrameId_.store(frame.frameId);
    lastPtsUs_.store(frame.pts);
    lastRxMs_.store(steadyNowMs());
    // Copied before the lock is taken, so that the decode worker never waits out the copy.
    session::BinaryFrame copy = frame;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Drop the oldest until the new frame fits: fewer than kMaxQueuedFrames remain and the
        // bytes stay under the limit. A frame larger than the limit on its own waits alone.
        bool dropped = false;
        // With four frames waiting, a fifth evicts one. With two of 5 MiB waiting, a 4 MiB arrival
        // would make 14 of the 12 MiB allowed, so one goes and 9 MiB remain. The emptiness test
        // ends the loop for a single 13 MiB frame.
        while (!queue_.empty() &&
               (queue_.size() >= kMaxQueuedFrames || queuedBytes_ + bytes > kMaxQueuedBytes)) {
            queuedBytes_ -= queue_.front().payload.size();
            queue_.pop_front();
            queueDrops_.fetch_add(1);
            dropped = true;
        }
        // Later frames may refer to the evicted one. The flag is raised while the lock is held, so
        // the worker cannot take a following frame before it is set.
        if (dropped) waitingForKeyFrame_.store(true);
        queue_.push_back(std::move(copy));
        queuedBytes_ += bytes;
    }
    queueCv_.notify_one();
}

void DualScreenStream::onDropEvents(std::uint64_t droppedFrames) {
    if (droppedFrames != 0 && !stopping_.load()) waitingForKeyFrame_.store(true);
}

void DualScreenStream::attachSurface(QObject* item) {
    auto* surface = qobject_cast<VideoSurfaceItem*>(item);
    // Both pointers must match to skip the work. QPointer turns null when its item dies, so a new
    // item at the same address is still bound afresh.
    if (surface == surface_.data() && surface == surfacePlain_.load()) return;
    // Removes both connections made below, so a former window can no longer change the render
    // target.
    if (VideoSurfaceItem* previous = surface_.data()) QObject::disconnect(previous, nullptr, this, nullptr);
    surface_ = surface;
    surfacePlain_.store(surface);
    if (!surface) return;
    connect(surface, &VideoSurfaceItem::renderApiDetected, this,
            [this](bool shared, qulonglong adapterId) { setRenderTarget(shared, adapterId); });
    connect(surface, &QObject::destroyed, this, [this, surface] {
        VideoSurfaceItem* expected = surface;
        // Compares the address without touching the dying item, and clears it only if no other
        // surface has taken its place.
        surfacePlain_.compare_exchange_strong(expected, nullptr);
    });
    // Comes after the connections, so that a renderApiDetected emitted during this call is heard.
    surface->checkRenderApi();
}

void DualScreenStream::setRenderTarget(bool sharedFrames, std::uint64_t adapterId) {
    renderShared_.store(sharedFrames);
    renderAdapterId_.store(adapterId);
    appLogVerbose(stderr, "[DualScreen] stream=1 render target d3d11=%d luid=0x%llX\n", sharedFrames ? 1 : 0,
                  static_cast<unsigned long long>(adapterId));
}

DualLinkStatus DualScreenStream::linkStatus() const { return channel_ ? channel_->linkStatus() : DualLinkStatus{}; }

bool DualScreenStream::linkHealthy() const { return channel_ && channel_->isLinkHealthy(); }

// The values are read one after another, not at one instant, so related counters can differ by a
// frame in flight. The two locks are taken in turn, never nested.
DualScreenStreamStats DualScreenStream::statsSnapshot() const {
    DualScreenStreamStats s;
    if (channel_) {
        const DualLinkStatus link = channel_->linkStatus();
        s.udpFrames = link.framesReceived;
        s.udpIncomplete = link.framesIncomplete;
        s.udpLost = link.framesLost;
        s.ackAgeMs = link.ackAgeMs;
        s.authRxAgeMs = link.authRxAgeMs;
    }
    s.callbackFrames = callbackFrames_.load();
    s.callbackBytes = callbackBytes_.load();
    s.queueDrops = queueDrops_.load();
    s.waitingDrops = waitingDrops_.load();
    s.decodeIn = decodeIn_.load();
    s.decodeOut = decodeOut_.load();
    s.gpuAttempts = gpuAttempts_.load();
    s.gpuPublished = gpuPublished_.load();
    s.gpuNoSlot = gpuNoSlot_.load();
    s.cpuPublished = cpuPublished_.load();
    s.mailboxPublished = mailboxPublished_.load();
    s.mailboxDrained = mailboxDrained_.load();
    s.lastFrameId = lastFrameId_.load();
    s.lastPtsUs = lastPtsUs_.load();
    s.lastDecodedPtsUs = lastDecodedPtsUs_.load();
    s.lastPublishedPtsUs = lastPublishedPtsUs_.load();
    const std::int64_t now = steadyNowMs();
    s.rxAgeMs = ageOf(lastRxMs_.load(), now);
    s.inAgeMs = ageOf(lastInMs_.load(), now);
    s.outAgeMs = ageOf(lastOutMs_.load(), now);
    s.publishAgeMs = ageOf(lastPublishMs_.load(), now);
    s.drainAgeMs = ageOf(lastDrainMs_.load(), now);
    s.waitingForKeyFrame = waitingForKeyFrame_.load();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        s.queueFrames = queue_.size();
        s.queueBytes = queuedBytes_;
    }
    {
        std::lock_guard<std::mutex> lock(mailboxMutex_);
        s.mailboxSeq = mailboxSeq_;
    }
    return s;
}

void DualScreenStream::publishToMailbox(bool gpu, const GpuSharedFrame& shared, QImage image) {
    {
        std::lock_guard<std::mutex> lock(mailboxMutex_);
        mailboxGpu_ = gpu;
        // The half not in use is reset, so the mailbox does not keep an old image's memory or a
        // stale handle.
        mailboxFrame_ = gpu ? shared : GpuSharedFrame{};
        mailboxImage_ = gpu ? QImage() : std::move(image);
        ++mailboxSeq_;
    }
    mailboxPublished_.fetch_add(1);
    lastPublishedPtsUs_.store(lastDecodedPtsUs_.load());
    const std::int64_t now = steadyNowMs();
    lastPublishMs_.store(now);
    lastPictureMs_.store(now);
    hasPicture_.store(true);
    // Only the call that turns the flag from false to true posts a delivery. Three pictures
    // published before the GUI thread gets round to it cost one queued call, which shows the
    // third.
    if (!deliveryPending_.exchange(true)) {
        QMetaObject::invokeMethod(this, "deliverToSurface", Qt::QueuedConnection);
    }
}

void DualScreenStream::deliverToSurface() {
    bool gpu = false;
    GpuSharedFrame frame;
    QImage image;
    std::uint64_t seq = 0;
    {
        // The lock covers just the copy, and QImage shares its pixels, so the worker is not held
        // up while the surface is updated.
        std::lock_guard<std::mutex> lock(mailboxMutex_);
        gpu = mailboxGpu_;
        frame = mailboxFrame_;
        image = mailboxImage_;
        seq = mailboxSeq_;
    }
    VideoSurfaceItem* surface = surface_.data();
    if (surface && seq != 0) {
        if (gpu) {
            surface->setGpuFrame(static_cast<quintptr>(frame.sharedHandle), frame.textureWidth, frame.textureHeight,
                                 frame.visibleWidth, frame.visibleHeight, frame.frameKey);
        } else if (!image.isNull()) {
            // The surface is told once, at the switch from shared pictures to images, to drop its
            // GPU frame; further images find the flag already false.
            if (gpuFrameActive_.exchange(false)) surface->setGpuFrame(0, 0, 0, 0, 0, 0);
            surface->setImage(std::move(image));
            emit imageChanged();
        }
        mailboxDrained_.fetch_add(1);
        lastDrainMs_.store(steadyNowMs());
    }
    // A picture published after the copy above but before this store found the flag set and posted
    // nothing. The sequence number is therefore read again: copied 7, now 8, so another delivery
    // is posted. The exchange avoids a second post when the publisher has already made one.
    deliveryPending_.store(false);
    std::uint64_t now = 0;
    {
        std::lock_guard<std::mutex> lock(mailboxMutex_);
        now = mailboxSeq_;
    }
    if (now != seq && !deliveryPending_.exchange(true)) {
        QMetaObject::invokeMethod(this, "deliverToSurface", Qt::QueuedConnection);
    }
}

void DualScreenStream::writeDiagnostics() const {
    // Tested first, so that a quiet run spends no locks or formatting on the snapshot.
    if (!verboseLoggingEnabled()) return;
    const DualScreenStreamStats s = statsSnapshot();
    const bool active = channel_ && channel_->linkStatus().active;
    appLogVerbose(stderr, "[DIAG:DualPipe] stream=1 udpActive=%d %s\n", active ? 1 : 0,
                  formatDualStats(s, gpuFrameActive_.load(), kDualPipeLabels).c_str());
}

}  // namespace koc::dualscreen
