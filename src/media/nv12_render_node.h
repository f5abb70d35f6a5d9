#pragma once
// Scene-graph node that shows shared pictures (nv12_frame_sharer.h: the decoder's planes held
// by reference, NV12 or three planes) in a Qt Quick window. The NV12 render node: where a
// hardware decoder shared NV12 textures it would sample them; here it uploads the planes it
// finds in a shared slot. VideoSurfaceItem creates one per window and refreshes its frame fields on every
// node update; render() then takes a new picture when the producer has released it under
// the frame's key, and otherwise keeps showing the previous one and asks the item for a
// redraw retry. It never waits for the producer or for the GUI thread.
//
// It draws along the path the item chose for the window's renderer (video_draw_path.h):
// with a GPU, the planes are uploaded as they are and converted by the NV12 material's
// shader; on a software rasteriser, each new picture is converted to RGB once on the CPU at
// the size it is shown at and drawn with the scene graph's own opaque texture material, one
// texel per device pixel. Only what changed is marked dirty, so the renderer keeps its
// batches from frame to frame.
//
// Thread affinity: render thread only (render() runs inside the item's node update, while
// the GUI thread is blocked in the scene graph's synchronisation; the end of each of the
// window's frames is seen there too). The two callbacks it calls (redrawRequest,
// presentObserver) only copy data and post.

#include <QByteArray>
#include <QMetaObject>
#include <QRectF>
#include <QSGGeometryNode>
#include <QSize>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "session/frame_timing.h"
#include "media/nv12_material.h"
#include "media/rgb_picture_converter.h"
#include "media/shared_picture_slot.h"
#include "media/video_draw_path.h"

class QQuickWindow;
class QRhi;
class QSGOpaqueTextureMaterial;
class QSGTextureMaterial;

namespace koc::media {

class Nv12RenderNode final : public QSGGeometryNode {
public:
    using PresentObserver = std::function<void(const FrameTiming&, std::uint64_t frameKey)>;

    // Counters of the node's life (never reset) and of the current diagnostics window.
    struct Diagnostics {
        std::uint64_t attempts = 0;
        std::uint64_t draws = 0;
        std::uint64_t mutexTimeouts = 0;
        std::uint64_t mutexFailures = 0;
        std::uint64_t stale = 0;
        std::uint64_t retries = 0;
        std::uint64_t acquireUsTotal = 0;  // reset after each diagnostics line
        std::uint64_t acquireUsMax = 0;    // reset after each diagnostics line
        std::uint64_t newFrameReads = 0;   // reset after each diagnostics line
        std::uint64_t redraws = 0;         // reset after each diagnostics line
    };

    static constexpr std::size_t kCacheSlots = 6;

    explicit Nv12RenderNode(QQuickWindow* window);
    ~Nv12RenderNode() override;

    QQuickWindow* window() const { return window_; }

    // Activity, managed by VideoSurfaceItem's per-window registry: only an active node that
    // no newer node has superseded draws; a superseded one lets go of everything it holds at its
    // next render(), which its updateRequest brings about.
    bool active = false;
    bool superseded = false;

    // The scene graph's RHI for the window (not owned). Set by the item.
    QRhi* rhi = nullptr;

    // Frame fields, written by the item before every render().
    std::uint64_t sharedHandle = 0;
    std::uint64_t frameKey = 0;
    std::int32_t textureWidth = 0;
    std::int32_t textureHeight = 0;
    std::int32_t visibleWidth = 0;
    std::int32_t visibleHeight = 0;
    std::uint8_t colourDefault = 0;  // Nv12Colour id
    std::uint32_t epoch = 0;         // the item's surface epoch
    QRectF contentRect;
    QSize targetSize;                // window size in device pixels
    // The picture lands on the window's device pixels one to one at whole-pixel positions
    // (see drawsPixelForPixel): every fragment then samples a luma texel at its centre, where
    // nearest filtering gives what linear filtering gives, at a fraction of a software
    // rasteriser's cost. Chroma is sampled nearest too: each chroma sample covers its 2x2
    // pixels, as the image path's converter repeats it.
    bool pixelAligned = false;
    // How pictures are drawn (video_draw_path.h). Along CpuRgb each new picture is converted
    // to drawnSize, the device pixels contentRect covers, which the item puts on whole device
    // pixels; the texture is then sampled nearest while it still has that size, and linearly
    // when the rectangle changed size after the conversion, until the next picture.
    VideoDrawPath drawPath = VideoDrawPath::Nv12Shader;
    QSize drawnSize;

    std::function<void(std::uint64_t frameKey)> redrawRequest;  // set once by the item
    // Set once by the item: posts a node update to it. Used when a newer node supersedes
    // this one, so that the retained geometry stops showing the old picture.
    std::function<void()> updateRequest;
    PresentObserver presentObserver;                            // refreshed by the item
    FrameTiming timing;  // of the frame to show; render() stamps presentUs and directSampled

    // Takes a new picture when one is due, then updates what the node draws.
    void render();
    // Drops every texture and the picture on screen (releasing a held keyed mutex); the next
    // render() rebuilds what it needs. Also used when the window's RHI changed.
    void releaseResources();

    // Introspection for tests and diagnostics.
    std::uint64_t displayedKey() const { return displayedKey_; }
    bool displayingDirect() const { return held_ != nullptr && !releaseAfterFrame_; }
    const Diagnostics& diagnostics() const { return diag_; }
    // Texture coordinates of the displayed picture's far corner (visible / texture size).
    QPointF uvMax() const;

private:
    struct CacheSlot {
        std::uint64_t handle = 0;
        std::uint32_t epoch = 0;
        int width = 0;
        int height = 0;
        std::shared_ptr<SharedPictureSlot> shared;
        bool direct = false;
    };

    enum class Take { None, Taken };
    static constexpr std::uint32_t kNoAttempt = 1;  // acquisition result when none was tried

    void releaseDisplayed();
    void emptyCache();
    bool findOrOpenShared();
    Take takePicture(std::uint32_t& acquireResult);
    void uploadHeldPlanes();
    void convertHeldPicture();
    void updateDrawing(bool draw);
    void markChanged(QSGMaterial* material, const QRectF& rect, const QRectF& sourceRect, bool nearest);
    void frameEnded();
    void logDiagnostics(bool tookNew, std::uint32_t acquireResult);

    QQuickWindow* const window_;
    // The node's materials, owned here: the NV12 one, or the scene graph's texture materials
    // on the converted picture (the opaque one at full opacity).
    std::unique_ptr<Nv12Material> material_;
    std::unique_ptr<QSGTextureMaterial> rgbMaterial_;
    std::unique_ptr<QSGOpaqueTextureMaterial> rgbOpaqueMaterial_;
    PictureTexture rgb_{PictureTexture::Kind::Bgra};
    QByteArray rgbPixels_;  // the converted picture; shared with the upload until it ran
    RgbPictureConverter converter_;
    // What the geometry and materials were last set to, so that only changes are marked.
    struct Drawn {
        QSGMaterial* material = nullptr;
        QRectF rect;
        QRectF sourceRect;
        bool nearest = false;
        bool pixelForPixel = false;
        bool threePlanes = false;
        QSize textureSize;
    };
    Drawn drawn_;
    bool pipelineReady_ = false;
    bool colorimetryNoticeLogged_ = false;

    // The shared slot matching the frame fields, borrowed from the cache.
    std::shared_ptr<SharedPictureSlot> current_;
    bool currentDirect_ = false;

    std::array<CacheSlot, kCacheSlots> cache_;
    std::uint64_t cacheCursor_ = 0;
    std::uint32_t cacheEpoch_ = 0;

    // The shared slot of the picture on screen while its keyed mutex is acquired. The
    // planes are uploaded straight from the decoder's picture it holds into the node's own
    // textures, which are the private copy; the picture is let go with the mutex (endRead).
    // Copy mode releases the mutex at the end of the frame that uploaded them
    // (releaseAfterFrame_), direct mode keeps it until the next picture, an epoch change or
    // releaseResources(), and so does copy mode when no frame has uploaded them by then.
    std::shared_ptr<SharedPictureSlot> held_;
    bool releaseAfterFrame_ = false;
    QMetaObject::Connection frameEndConnection_;
    std::uint64_t displayedKey_ = 0;
    int displayedTextureWidth_ = 0;
    int displayedTextureHeight_ = 0;
    int displayedVisibleWidth_ = 0;
    int displayedVisibleHeight_ = 0;
    std::uint8_t displayedColour_ = 0;

    Diagnostics diag_;
    std::uint64_t lastDiagUs_ = 0;  // steady clock of the last diagnostics line; 0 = never
};

}  // namespace koc::media

namespace koc::media {

// Whether a picture of pictureSize (pixels) drawn into sceneRect (the item's content rectangle
// in scene coordinates, reached by translation only) covers exactly pictureSize device pixels
// of a window with device pixel ratio dpr, starting on a pixel boundary.
bool drawsPixelForPixel(const QRectF& sceneRect, double dpr, QSize pictureSize);

// rect (item coordinates, of an item that reaches the scene by a translation by offset) with
// its edges moved to the nearest device-pixel boundaries of a window with device pixel ratio
// dpr.
QRectF snapToDevicePixels(const QRectF& rect, QPointF offset, double dpr);

// The process's registry of the one node per window that may draw. Registers node for its
// window, marking a node registered there before superseded for good, and marks it active.
// Any thread; takes only the registry's own lock.
void activateRenderNode(Nv12RenderNode* node);

}  // namespace koc::media
