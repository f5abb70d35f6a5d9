#pragma once
// The Qt Quick item that shows the device's screen: QML element "VideoSurface" of module
// "KoWinClient" 1.0 (registered from C++ at start-up). It draws either a CPU picture (the
// `image` property, a textured rectangle) or a shared picture set with setGpuFrame,
// aspect-correct and centred in contentRect, which the QML also uses to map mouse
// coordinates. Shared pictures are drawn by Nv12RenderNode where the window's scene graph
// draws through the RHI, and by SoftwareVideoNode where Qt Quick's software scene graph draws
// it: there each new picture is converted to RGB by the item's conversion worker, off the
// GUI thread, and the node takes the newest converted one at the next node update.
//
// Thread affinity: the GUI thread owns every member. updatePaintNode runs on the render
// thread while the GUI thread is blocked in the scene graph's synchronisation (on the GUI
// thread itself with the software scene graph), so it may read plain members but never waits
// for the GUI thread; what it reports travels back as queued invocations. The atomics are the
// members touched outside that step.

#include <QImage>
#include <QQuickItem>
#include <QRectF>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "session/frame_timing.h"
#include "media/video_draw_path.h"

class QRhi;

namespace koc::media {
class RgbPictureWorker;
}

// QML-facing, so in the global namespace like the other QML-facing classes.
class VideoSurfaceItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(QRectF contentRect READ contentRect NOTIFY contentRectChanged)

public:
    // Called on the render thread with the timing of each newly presented shared picture and
    // its frame key. Must only copy and post.
    using FrameTimingObserver = std::function<void(const koc::media::FrameTiming&, std::uint64_t frameKey)>;

    // Delays of the redraw retries of one frame key, in milliseconds.
    static constexpr int kRetryDelaysMs[5] = {4, 8, 16, 32, 64};
    // How often the render-API probe looks again until the render thread has settled it.
    static constexpr int kRenderApiRetryMs = 50;

    explicit VideoSurfaceItem(QQuickItem* parent = nullptr);
    ~VideoSurfaceItem() override;

    QImage image() const { return image_; }
    QRectF contentRect() const;

    // Replaces the first present observer (an empty function clears it).
    void setFrameTimingObserver(FrameTimingObserver observer);
    // Second present observer, assigned directly by the test harness. Unlike the first it also
    // sees CPU pictures: once per new image, with a key that counts the images set (no pts).
    FrameTimingObserver presentProbe;
    // Timing of the shared picture about to be set; written by the presenter just before
    // setGpuFrame, copied into the node when its frame id matches the key's low 32 bits.
    koc::media::FrameTiming currentTiming;

    // Node updates that produced content (GPU or CPU). Any thread.
    std::atomic<std::uint64_t> presentedCount{0};
    // Set (then call update()) to make the next node update drop the cached render device,
    // for example after the window moved to another screen.
    std::atomic<bool> reattachRequested{false};

    // Tests and benchmarks: shared pictures are drawn along this path whatever the window's
    // renderer is. Read at every node update.
    std::optional<koc::media::VideoDrawPath> forcedDrawPath;

    // Introspection for tests and diagnostics (GUI thread).
    bool gpuMode() const { return gpuMode_; }
    // The window is drawn by Qt Quick's software scene graph (known once the render API is).
    bool softwareSceneGraph() const { return softwareSceneGraph_; }
    // Shared pictures converted for the software scene graph so far.
    std::uint64_t softwareConversions() const;
    std::uint64_t frameKey() const { return frameKey_; }
    std::uint32_t surfaceEpoch() const { return surfaceEpoch_; }
    int retryCount() const { return retryCount_; }
    bool retryPending() const { return retryPending_; }
    int retryDelayMs() const { return redrawRetryTimer_.interval(); }

public slots:
    void setImage(QImage image);
    void setGpuFrame(quintptr sharedHandle, int texW, int texH, int visibleW, int visibleH,
                     qulonglong frameKey);
    void setGpuFrame(quintptr sharedHandle, int texW, int texH, int visibleW, int visibleH);
    // Makes the render node forget every texture it opened (new stream, new decoder).
    void invalidateGpu();
    // Decides (or keeps trying to decide) whether the window's scene graph can draw shared
    // pictures; emits renderApiDetected once when decided.
    void checkRenderApi();
    // GUI thread; posted by the render node when a picture was not yet released for reading.
    void requestRedrawRetry(std::uint64_t frameKey);

signals:
    void imageChanged();
    void contentRectChanged();
    // sharedFramesSupported: the window renders through a graphics backend that draws shared
    // NV12 pictures; adapterId identifies the memory they must live in (0 when unsupported).
    void renderApiDetected(bool sharedFramesSupported, qulonglong adapterId);

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    QRectF contentRectFor(int frameWidth, int frameHeight) const;
    void scheduleRenderApiRetry();
    void discoverRenderDevice();  // render thread
    QSGNode* updateGpuNode(QSGNode* oldNode);
    QSGNode* updateCpuNode(QSGNode* oldNode);
    QSGNode* updateSoftwareNode(QSGNode* oldNode);
    // Software scene graph: asks the conversion worker for the current shared picture.
    void requestConversion();
    // contentRect on whole device pixels where the item reaches the window by a translation;
    // deviceSize gets the device pixels it covers (empty without a window).
    QRectF devicePixelRect(QSize& deviceSize) const;
    void reportPresented(const koc::media::FrameTiming& timing, std::uint64_t frameKey) const;
    void logFirstContentRect(const QRectF& rect);

    QImage image_;
    // Images set so far (GUI thread) and the last one the CPU node drew (render thread); read
    // across only while the scene graph holds the GUI thread in the node update.
    std::uint64_t imageSerial_ = 0;
    std::uint64_t drawnImageSerial_ = 0;
    bool gpuMode_ = false;
    std::uint64_t sharedHandle_ = 0;
    std::uint64_t frameKey_ = 0;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    int visibleWidth_ = 0;
    int visibleHeight_ = 0;
    std::uint32_t surfaceEpoch_ = 0;

    QTimer redrawRetryTimer_;
    std::uint64_t retryKey_ = 0;
    int retryCount_ = 0;
    bool retryPending_ = false;

    std::atomic<bool> renderApiSettled_{false};
    std::atomic<bool> renderApiRetryPending_{false};
    QRhi* rhi_ = nullptr;  // render thread: the window's RHI, cached (not owned)
    koc::media::VideoDrawPath drawPath_ = koc::media::VideoDrawPath::Nv12Shader;  // render thread, for rhi_

    bool softwareSceneGraph_ = false;
    // Software scene graph: converts shared pictures; shared with the node that paints them.
    std::shared_ptr<koc::media::RgbPictureWorker> worker_;

    bool contentRectLogged_ = false;
    FrameTimingObserver frameTimingObserver_;
};
