#pragma once
// The session controller's side of showing shared pictures: binds the session view's
// VideoSurfaceItem and its window, records whether the item can draw shared frames, carries
// the newest published GpuSharedFrame from the sink (decode thread) to the item (GUI thread),
// paces pictures on fast displays so that a submitted picture is presented before the next
// one replaces it, and measures presentation: the render node stamps when it took a picture,
// the window's next swap stamps when it reached the screen.
//
// Thread affinity: the object lives on the GUI thread and every member function is for the
// GUI thread unless it says "any thread". The decode thread only calls offerGpuFrame and the
// read-only tests; the render thread reaches this object only through the item's frame
// timing observer, which copies the timing and posts.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "session/frame_timing.h"
#include "media/media_records.h"
#include "media/shared_picture_slot.h"

class VideoSurfaceItem;

namespace koc::media {

// Presentation statistics of the current statistics window (16 words, in this order).
struct PresentationStats {
    std::uint64_t presented = 0;       // records stamped at a swap
    std::uint64_t swaps = 0;           // swaps that found records
    std::uint64_t directPresented = 0; // stamped records whose picture was sampled in place
    std::uint64_t publishToSubmitCount = 0;
    std::uint64_t mailboxToSubmitCount = 0;
    std::uint64_t submitToSwapUsTotal = 0;
    std::uint64_t mailboxToSubmitUsTotal = 0;
    std::uint64_t publishToSubmitUsTotal = 0;
    std::uint64_t swapDelayMaxUs = 0;
    std::uint64_t swapGapMaxUs = 0;
    std::uint64_t drainLt7ms = 0;
    std::uint64_t drainLt12ms = 0;
    std::uint64_t drainGt25ms = 0;
    std::uint64_t deferred = 0;
    std::uint64_t promoted = 0;
    std::uint64_t lastPresentedKey = 0;  // newest picture known to be on screen
};

class SurfacePresenter : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // GUI thread: the video pipeline's current epoch; pictures of another epoch are
        // never applied. Required.
        std::function<std::uint64_t()> pipelineEpoch;
        // GUI thread: a shared picture was given to the item (the controller's first-picture
        // flag, source "GPU"). May be empty.
        std::function<void(const char* source)> surfaceReady;
        // Steady clock in microseconds; defaults to the process's steady clock.
        std::function<std::uint64_t()> nowUs;
        // Refresh rate of the bound window's screen in Hz; defaults to that screen's rate,
        // or 60 without a window or screen.
        std::function<double()> refreshRateHz;
    };

    // Pacing applies from this refresh rate on.
    static constexpr double kPacingMinRefreshHz = 90.0;
    // A submitted picture gets this long to reach the screen before the next is applied.
    static constexpr std::int64_t kSubmitWindowMs = 12;
    static constexpr std::int64_t kPresentTimeoutMs = 25;
    static constexpr std::size_t kMaxDeferred = 2;
    static constexpr std::size_t kMaxPresentedRecords = 16;

    explicit SurfacePresenter(Hooks hooks, QObject* parent = nullptr);
    ~SurfacePresenter() override;

    // Binds the item (a VideoSurfaceItem, or null to unbind) and its window.
    void setVideoSurface(QObject* item);
    // Unbinds item and window and forgets every picture, pacing state and statistic.
    void detachVideoSurface();
    VideoSurfaceItem* videoSurface() const;
    QQuickWindow* boundWindow() const { return boundWindow_.data(); }

    // Decode thread (any thread): keeps frame as the newest picture and makes sure one
    // delivery is queued; a picture that finds a delivery queued replaces the stored one.
    void offerGpuFrame(const GpuSharedFrame& frame);
    // Any thread: makes the bound item leave GPU mode soon (sharing ended).
    void requestSurfaceGpuClear();
    // Leaves GPU mode on the bound item now.
    void clearSurfaceGpu();

    // Any thread. The item draws shared frames, it and the decoder agree on the adapter,
    // sharing is not disabled and an item is bound.
    bool gpuPathReady() const { return sharingReadyFor(decoderAdapterId_.load()); }
    // Any thread. The same for pictures in host memory (every software picture): the item
    // draws shared frames from host memory, sharing is not disabled and an item is bound.
    bool hostSharingReady() const { return sharingReadyFor(kHostMemoryAdapterId); }
    // Any thread: the adapter of the device that produces shared frames (0 = none).
    void setDecoderAdapterId(std::uint64_t id) { decoderAdapterId_.store(id); }
    // Any thread: set by the sink when sharing is unavailable for good.
    void setGpuShareDisabled(bool disabled) { gpuShareDisabled_.store(disabled); }
    bool surfaceSupportsSharedFrames() const { return surfaceShared_.load(); }
    std::uint64_t surfaceAdapterId() const { return surfaceAdapterId_.load(); }
    // Any thread: the bound item for other threads (null when none). Compare only.
    const void* videoSurfaceRaw() const { return videoSurfaceRaw_.load(); }

    // Any thread: counters of offers, offers that found a delivery queued, deliveries run.
    std::uint64_t published() const { return published_.load(); }
    std::uint64_t coalesced() const { return coalesced_.load(); }
    std::uint64_t drained() const { return drained_.load(); }

    // Any thread: whether this presenter may still give the item the picture published under
    // frameKey, or has given it and the item may still draw it: the newest offered until a
    // delivery takes it, the one a delivery is handling, the one given last and those held
    // back by pacing. Once false for a key, it stays false. The frame ring asks this before
    // each publication (Nv12FrameSharer::setUnreadOwner); takes gpuFrameMutex_ only.
    bool mayStillShow(std::uint64_t frameKey) const;

    const PresentationStats& stats() const { return stats_; }
    // For the statistics timer: the window's statistics, then zeroes them (keeping
    // lastPresentedKey) and empties the records waiting for a swap.
    PresentationStats takeStats();
    std::size_t deferredCount() const { return deferredFrames_.size(); }

    // Posted by offerGpuFrame (and by itself when a newer picture arrived meanwhile).
    void deliverGpuFrameToSurface();
    // Applies the oldest picture held back by pacing; the retry timer calls it too.
    void presentNextDeferred(std::int64_t nowMs);
    // Posted from the render thread through the item's frame timing observer.
    void onFramePresented(const koc::media::FrameTiming& timing, std::uint64_t frameKey);
    // Queued from the bound window's frameSwapped.
    void onFrameSwapped();

private:
    struct PresentedRecord {
        std::uint64_t key;
        FrameTiming timing;
    };

    void bindWindow(QQuickWindow* window);
    void unbindWindow();
    void applyGpuFrame(const GpuSharedFrame& frame, std::int64_t nowMs);
    bool epochCurrent(const GpuSharedFrame& frame) const;
    bool sharingReadyFor(std::uint64_t producerAdapterId) const;
    std::uint64_t nowUs() const { return hooks_.nowUs(); }
    double refreshRate() const;
    // GUI thread: copies the given and the deferred keys to showable_, and ends the delivery
    // that handled showable_.delivering.
    void updateShowable();

    Hooks hooks_;
    // Lets callbacks on other threads find out whether this object still exists without
    // touching it: they hold the weak side and check it on the GUI thread.
    std::shared_ptr<SurfacePresenter*> self_;

    QPointer<VideoSurfaceItem> videoSurface_;
    std::atomic<VideoSurfaceItem*> videoSurfaceRaw_{nullptr};
    std::atomic<bool> surfaceShared_{false};
    std::atomic<std::uint64_t> surfaceAdapterId_{0};
    std::atomic<std::uint64_t> decoderAdapterId_{0};
    std::atomic<bool> gpuShareDisabled_{false};
    QPointer<QQuickWindow> boundWindow_;
    QMetaObject::Connection windowDestroyed_;
    QMetaObject::Connection windowSwapped_;

    // Keys of the pictures mayStillShow answers true for; 0 = none.
    struct ShowableKeys {
        std::uint64_t offered = 0;     // latestGpuFrame_ until a delivery takes it
        std::uint64_t delivering = 0;  // taken by the delivery that runs now
        std::uint64_t given = 0;       // the one given to the item last
        std::uint64_t deferred[kMaxDeferred] = {};
    };

    mutable std::mutex gpuFrameMutex_;  // guards latestGpuFrame_ and showable_; never held while calling out
    GpuSharedFrame latestGpuFrame_;
    ShowableKeys showable_;
    std::atomic<bool> gpuPostPending_{false};
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> coalesced_{0};
    std::atomic<std::uint64_t> drained_{0};

    PresentationStats stats_;
    std::deque<PresentedRecord> presentedTimings_;
    std::uint64_t lastDeliveryUs_ = 0;
    std::uint64_t lastSwapUs_ = 0;
    std::uint64_t givenKey_ = 0;      // the picture given to the item last
    std::uint64_t submittedKey_ = 0;
    std::int64_t submitMs_ = 0;
    std::deque<GpuSharedFrame> deferredFrames_;
    QTimer presentRetryTimer_;
};

}  // namespace koc::media
