/*
 * Moves the newest shared picture from the decode thread to the scene-graph item and times its way
 * to the screen. offerGpuFrame stores the picture under a mutex and queues a GUI-thread delivery,
 * which applies it, holds it back or drops it. The render node's timing report and the window's
 * next swap close the loop: they tell that the submitted picture was presented and release the
 * next held one, with a retry timer in case no swap comes. showable_ mirrors the keys still in
 * play, so the decode thread can ask without touching GUI-only state.
 */
#include "media/surface_presenter.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QScreen>

#include "media/steady_time.h"
#include "media/video_surface_item.h"

namespace koc::media {
namespace {

// Runs fn on the GUI thread later, only if the presenter still exists then. Any thread.
void postToPresenter(const std::weak_ptr<SurfacePresenter*>& weak, std::function<void(SurfacePresenter&)> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [weak, fn = std::move(fn)] {
            // The presenter is destroyed on this same GUI thread, so once lock succeeds it cannot
            // vanish while fn runs.
            if (std::shared_ptr<SurfacePresenter*> alive = weak.lock()) fn(**alive);
        },
        Qt::QueuedConnection);
}

}  // namespace

SurfacePresenter::SurfacePresenter(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), self_(std::make_shared<SurfacePresenter*>(this)) {
    if (!hooks_.nowUs) hooks_.nowUs = steadyNowUs;
    presentRetryTimer_.setSingleShot(true);
    presentRetryTimer_.setTimerType(Qt::PreciseTimer);
    connect(&presentRetryTimer_, &QTimer::timeout, this,
            [this] { presentNextDeferred(std::int64_t(nowUs() / 1000)); });
}

SurfacePresenter::~SurfacePresenter() {
    // Expired first, so callbacks still queued on the application find nothing to lock and do not
    // reach a destroyed object.
    self_.reset();
    detachVideoSurface();
}

VideoSurfaceItem* SurfacePresenter::videoSurface() const { return videoSurface_.data(); }

double SurfacePresenter::refreshRate() const {
    if (hooks_.refreshRateHz) return hooks_.refreshRateHz();
    QScreen* screen = boundWindow_ ? boundWindow_->screen() : nullptr;
    const double rate = screen != nullptr ? screen->refreshRate() : 0.0;
    return rate > 1.0 ? rate : 60.0;
}

// Adapter id 0 means not detected; without that test an undetected surface would match a decoder
// whose id is still 0.
bool SurfacePresenter::sharingReadyFor(std::uint64_t producerAdapterId) const {
    const std::uint64_t surfaceId = surfaceAdapterId_.load();
    return surfaceShared_.load() && surfaceId != 0 && surfaceId == producerAdapterId &&
           !gpuShareDisabled_.load() && videoSurfaceRaw_.load() != nullptr;
}

// An object of another type casts to null and unbinds, just as null does; passing the item already
// bound changes nothing, so its pacing state survives.
void SurfacePresenter::setVideoSurface(QObject* object) {
    auto* item = qobject_cast<VideoSurfaceItem*>(object);
    if (item != nullptr && item == videoSurface_.data()) return;
    if (videoSurface_) {
        videoSurface_->setFrameTimingObserver({});
        disconnect(videoSurface_.data(), nullptr, this, nullptr);
    }
    detachVideoSurface();
    videoSurface_ = item;
    videoSurfaceRaw_.store(item);
    if (item == nullptr) return;

    std::weak_ptr<SurfacePresenter*> weak = self_;
    item->setFrameTimingObserver([weak](const FrameTiming& timing, std::uint64_t key) {
        postToPresenter(weak, [timing, key](SurfacePresenter& p) { p.onFramePresented(timing, key); });
    });
    bindWindow(item->window());
    connect(item, &QQuickItem::windowChanged, this, [this](QQuickWindow* window) { bindWindow(window); });
    connect(item, &VideoSurfaceItem::renderApiDetected, this, [this](bool shared, qulonglong adapterId) {
        surfaceShared_.store(shared);
        surfaceAdapterId_.store(adapterId);
    });
    connect(item, &QObject::destroyed, this, [this] {
        detachVideoSurface();
        videoSurfaceRaw_.store(nullptr);
    });
    item->checkRenderApi();
}

void SurfacePresenter::bindWindow(QQuickWindow* window) {
    if (window == nullptr || window == boundWindow_.data()) return;
    unbindWindow();
    boundWindow_ = window;
    presentedTimings_.clear();
    windowDestroyed_ = connect(window, &QObject::destroyed, this, [this, window] {
        // QPointer is cleared before destroyed is emitted, so null here normally means this very
        // window; return only when another window has been bound since.
        if (boundWindow_.data() != window && boundWindow_) return;
        unbindWindow();
        stats_ = PresentationStats{};
        presentedTimings_.clear();
    });
    // frameSwapped comes from the render thread; the stamp is taken on the GUI thread.
    windowSwapped_ = connect(window, &QQuickWindow::frameSwapped, this, &SurfacePresenter::onFrameSwapped,
                             Qt::QueuedConnection);
}

void SurfacePresenter::unbindWindow() {
    disconnect(windowDestroyed_);
    disconnect(windowSwapped_);
    boundWindow_.clear();
}

void SurfacePresenter::detachVideoSurface() {
    if (videoSurface_) videoSurface_->setFrameTimingObserver({});
    unbindWindow();
    stats_ = PresentationStats{};
    presentedTimings_.clear();
    lastDeliveryUs_ = lastSwapUs_ = 0;
    submittedKey_ = 0;
    submitMs_ = 0;
    givenKey_ = 0;
    deferredFrames_.clear();
    presentRetryTimer_.stop();
    std::lock_guard<std::mutex> lock(gpuFrameMutex_);
    latestGpuFrame_ = GpuSharedFrame{};
    showable_ = ShowableKeys{};
    // A delivery still queued from before finds sequence 0 and applies nothing, while the next
    // offer can queue a fresh one.
    gpuPostPending_.store(false);
}

bool SurfacePresenter::mayStillShow(std::uint64_t frameKey) const {
    // 0 marks an empty slot, so it must not match one.
    if (frameKey == 0) return false;
    std::lock_guard<std::mutex> lock(gpuFrameMutex_);
    const ShowableKeys& k = showable_;
    if (frameKey == k.offered || frameKey == k.delivering || frameKey == k.given) return true;
    for (std::uint64_t key : k.deferred) {
        if (frameKey == key) return true;
    }
    return false;
}

void SurfacePresenter::updateShowable() {
    std::lock_guard<std::mutex> lock(gpuFrameMutex_);
    showable_.delivering = 0;
    showable_.given = givenKey_;
    for (std::size_t i = 0; i < kMaxDeferred; ++i) {
        showable_.deferred[i] = i < deferredFrames_.size() ? deferredFrames_[i].frameKey : 0;
    }
}

void SurfacePresenter::offerGpuFrame(const GpuSharedFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(gpuFrameMutex_);
        // The count is carried over the copy, so an offer gets a new sequence whatever the caller
        // set, and a delivery can tell that a newer picture arrived.
        const std::uint64_t sequence = latestGpuFrame_.sequence + 1;
        latestGpuFrame_ = frame;
        latestGpuFrame_.sequence = sequence;
        showable_.offered = frame.sharedHandle != 0 ? frame.frameKey : 0;
        // The render node matches the presenter's timing record to its picture by this id.
        latestGpuFrame_.timing.frameId = static_cast<std::uint32_t>(frame.frameKey & 0xFFFFFFFFu);
    }
    published_.fetch_add(1);
    // exchange returns the previous value: true means a delivery is already queued or running, and
    // it will pick up the picture just stored.
    if (gpuPostPending_.exchange(true)) {
        coalesced_.fetch_add(1);
        return;
    }
    postToPresenter(self_, [](SurfacePresenter& p) { p.deliverGpuFrameToSurface(); });
}

void SurfacePresenter::requestSurfaceGpuClear() {
    postToPresenter(self_, [](SurfacePresenter& p) { p.clearSurfaceGpu(); });
}

void SurfacePresenter::clearSurfaceGpu() {
    if (videoSurface_) videoSurface_->setGpuFrame(0, 0, 0, 0, 0, 0);
}

bool SurfacePresenter::epochCurrent(const GpuSharedFrame& frame) const {
    return hooks_.pipelineEpoch && frame.epoch == hooks_.pipelineEpoch();
}

// A rejected picture leaves the item, givenKey_ and the submit state as they were. A handle of 0
// skips the sharing test, so it can take the item out of GPU mode even after sharing ended, and
// nothing then waits for a swap.
void SurfacePresenter::applyGpuFrame(const GpuSharedFrame& frame, std::int64_t nowMs) {
    if (frame.sequence == 0 || !videoSurface_ || !epochCurrent(frame)) return;
    // The ring's textures live in host memory whichever picture filled them: what must still
    // hold is that the item draws from there. (Whether a hardware picture may be copied into
    // the ring at all was decided by the sink when it published.)
    if (frame.sharedHandle != 0 && !hostSharingReady()) return;
    videoSurface_->currentTiming = frame.timing;
    videoSurface_->setGpuFrame(quintptr(frame.sharedHandle), frame.textureWidth, frame.textureHeight,
                               frame.visibleWidth, frame.visibleHeight, frame.frameKey);
    givenKey_ = frame.frameKey;
    if (frame.sharedHandle != 0) {
        if (hooks_.surfaceReady) hooks_.surfaceReady("GPU");
        submittedKey_ = frame.frameKey;
        submitMs_ = nowMs;
    } else {
        submittedKey_ = 0;
        submitMs_ = 0;
    }
}

void SurfacePresenter::deliverGpuFrameToSurface() {
    GpuSharedFrame frame;
    {
        std::lock_guard<std::mutex> lock(gpuFrameMutex_);
        frame = latestGpuFrame_;
        // Still showable while this delivery decides, until updateShowable records the outcome.
        if (showable_.offered == frame.frameKey) {
            showable_.delivering = showable_.offered;
            showable_.offered = 0;
        }
    }
    drained_.fetch_add(1);
    const std::uint64_t now = nowUs();
    const auto nowMs = std::int64_t(now / 1000);
    if (frame.sequence != 0 && frame.sharedHandle != 0) {
        // The buckets overlap: a gap of 5,000 us counts in both drainLt7ms and drainLt12ms, 16,000
        // us in none, 30,000 us in drainGt25ms.
        if (lastDeliveryUs_ != 0 && lastDeliveryUs_ < now) {
            const std::uint64_t gap = now - lastDeliveryUs_;
            if (gap < 7000) ++stats_.drainLt7ms;
            if (gap < 12000) ++stats_.drainLt12ms;
            if (gap > 25000) ++stats_.drainGt25ms;
        }
        lastDeliveryUs_ = now;
    }
    const double refresh = refreshRate();

    if (frame.sequence != 0 && videoSurface_ && epochCurrent(frame)) {
        // At 120 Hz, with key 7 submitted at 100 ms and key 6 last on screen, key 8 is held at 108
        // ms (8 < 12) but applied at once at 112 ms. A picture with handle 0 is not held.
        const bool pace = refresh >= kPacingMinRefreshHz && frame.sharedHandle != 0 && submittedKey_ != 0 &&
                          stats_.lastPresentedKey < submittedKey_ && nowMs - submitMs_ < kSubmitWindowMs &&
                          frame.frameKey > submittedKey_;
        if (pace) {
            // The submitted picture has not reached the screen yet: hold this one back
            // rather than replace it unseen; with two waiting, show the older at once.
            if (deferredFrames_.size() < kMaxDeferred) {
                deferredFrames_.push_back(frame);
                ++stats_.deferred;
            } else {
                // With 8 and 9 held and 10 arriving, 8 is applied while 9 and 10 remain, so the
                // order is kept.
                const GpuSharedFrame oldest = deferredFrames_.front();
                deferredFrames_.pop_front();
                deferredFrames_.push_back(frame);
                ++stats_.promoted;
                applyGpuFrame(oldest, nowMs);
            }
            // Fallback for when no swap releases the held picture; a further held arrival restarts
            // the 25 ms.
            presentRetryTimer_.start(int(kPresentTimeoutMs));
        } else {
            presentRetryTimer_.stop();
            // The held pictures arrived before this one; showing them afterwards would step
            // backwards.
            deferredFrames_.clear();
            applyGpuFrame(frame, nowMs);
        }
    }
    updateShowable();

    // Cleared before the sequence is read again: an offer made during this delivery queued nothing
    // and shows up as a changed sequence, while one made after the clear queues its own delivery.
    // The exchange lets only one of the two sides post.
    gpuPostPending_.store(false);
    std::uint64_t sequenceNow;
    {
        std::lock_guard<std::mutex> lock(gpuFrameMutex_);
        sequenceNow = latestGpuFrame_.sequence;
    }
    if (sequenceNow != frame.sequence && !gpuPostPending_.exchange(true)) {
        postToPresenter(self_, [](SurfacePresenter& p) { p.deliverGpuFrameToSurface(); });
    }
}

void SurfacePresenter::presentNextDeferred(std::int64_t nowMs) {
    presentRetryTimer_.stop();
    if (deferredFrames_.empty()) return;
    const GpuSharedFrame next = deferredFrames_.front();
    deferredFrames_.pop_front();
    // Cleared first so that, if applyGpuFrame rejects this picture, the presenter does not go on
    // waiting for the earlier one.
    submittedKey_ = 0;
    applyGpuFrame(next, nowMs);
    updateShowable();
    if (!deferredFrames_.empty()) presentRetryTimer_.start(int(kPresentTimeoutMs));
}

void SurfacePresenter::onFramePresented(const FrameTiming& timing, std::uint64_t frameKey) {
    if (frameKey == 0) return;
    if (presentedTimings_.size() >= kMaxPresentedRecords) presentedTimings_.pop_front();
    presentedTimings_.push_back({frameKey, timing});
}

void SurfacePresenter::onFrameSwapped() {
    const std::uint64_t now = nowUs();
    if (!presentedTimings_.empty()) {
        ++stats_.swaps;
        // Measured between swaps that had records, so swaps without a new picture do not end a
        // gap.
        if (lastSwapUs_ != 0 && lastSwapUs_ < now && now - lastSwapUs_ > stats_.swapGapMaxUs) {
            stats_.swapGapMaxUs = now - lastSwapUs_;
        }
        lastSwapUs_ = now;
        for (PresentedRecord& r : presentedTimings_) {
            FrameTiming& t = r.timing;
            if (t.presentUs == 0 || t.swapUs != 0) continue;
            t.swapUs = now;
            ++stats_.presented;
            stats_.directPresented += t.directSampled != 0 ? 1 : 0;
            // The order test keeps the unsigned difference from wrapping when the stamps are
            // reversed.
            if (t.publishStartUs != 0 && t.presentUs >= t.publishStartUs) {
                stats_.publishToSubmitUsTotal += t.presentUs - t.publishStartUs;
                ++stats_.publishToSubmitCount;
            }
            if (t.mailboxPostUs != 0 && t.presentUs >= t.mailboxPostUs) {
                stats_.mailboxToSubmitUsTotal += t.presentUs - t.mailboxPostUs;
                ++stats_.mailboxToSubmitCount;
            }
            const std::uint64_t delay = now > t.presentUs ? now - t.presentUs : 0;
            stats_.submitToSwapUsTotal += delay;
            if (delay > stats_.swapDelayMaxUs) stats_.swapDelayMaxUs = delay;
            stats_.lastPresentedKey = r.key;
        }
        presentedTimings_.clear();
    }
    if (submittedKey_ == 0) return;
    const auto nowMs = std::int64_t(now / 1000);
    // Key 8 submitted at 100 ms keeps waiting at a swap at 110 ms if only 7 is on screen; from 125
    // ms it is given up, so a lost timing report cannot stall the held pictures.
    if (stats_.lastPresentedKey < submittedKey_ && nowMs - submitMs_ < kPresentTimeoutMs) return;
    submittedKey_ = 0;
    if (!deferredFrames_.empty()) presentNextDeferred(nowMs);
}

PresentationStats SurfacePresenter::takeStats() {
    const PresentationStats taken = stats_;
    stats_ = PresentationStats{};
    // Pacing compares submittedKey_ with this; reset to 0, a picture already on screen would look
    // as if it were still waiting.
    stats_.lastPresentedKey = taken.lastPresentedKey;
    presentedTimings_.clear();
    return taken;
}

}  // namespace koc::media
