/*
 * Shows video in a Qt Quick scene, taking either a shared picture handle or a plain QImage. The
 * setters store the picture on the GUI thread and ask for an update; updatePaintNode then runs on
 * the render thread, while the GUI thread is blocked, and builds the node that suits the mode and
 * the scene graph. Under the software scene graph a worker converts shared pictures first, and its
 * result is picked up at a later paint. Which path applies is settled once a window exists, and
 * announced through renderApiDetected. Failed draws come back as keyed retry requests, which are
 * honoured only while that key is still current.
 */
#include "media/video_surface_item.h"

#include "media/steady_time.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleTextureNode>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "media/nv12_colour.h"
#include "media/nv12_render_node.h"
#include "media/rgb_picture_worker.h"
#include "media/shared_picture_slot.h"
#include "media/software_video_node.h"

using namespace koc;

namespace {

// Render thread: runs fn on the application's thread later, only if the item still exists.
void postToItem(const QPointer<VideoSurfaceItem>& item, std::function<void(VideoSurfaceItem&)> fn) {
    // The call is addressed to the application, not the item, because the item may be gone by now.
    // The QPointer is tested inside the queued call, on the thread that owns the item, so it
    // cannot be deleted between the test and the use.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [item, fn = std::move(fn)] {
            if (item) fn(*item);
        },
        Qt::QueuedConnection);
}

}  // namespace

VideoSurfaceItem::VideoSurfaceItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
    // One timer serves all retries; retryPending_ mirrors whether it is running.
    redrawRetryTimer_.setSingleShot(true);
    connect(&redrawRetryTimer_, &QTimer::timeout, this, [this] {
        retryPending_ = false;
        // The picture may have been withdrawn during the delay.
        if (!gpuMode_ || frameKey_ == 0) return;
        // With the software scene graph a repaint alone would show the old conversion again, so
        // the picture must be converted anew.
        if (softwareSceneGraph_) {
            requestConversion();
        } else {
            update();
        }
    });
}

VideoSurfaceItem::~VideoSurfaceItem() = default;

void VideoSurfaceItem::setFrameTimingObserver(FrameTimingObserver observer) {
    frameTimingObserver_ = std::move(observer);
}

// Fits the frame inside the item, centred and with its aspect ratio kept. A 1920x1080 frame in a
// 960x960 item gets the scale min(0.5, 0.89) = 0.5, hence 960x540 at y = 210. Any size that is
// zero or negative gives an empty rectangle.
QRectF VideoSurfaceItem::contentRectFor(int frameWidth, int frameHeight) const {
    const double w = width();
    const double h = height();
    if (frameWidth <= 0 || frameHeight <= 0 || w <= 0 || h <= 0) return {};
    const double s = std::min(w / frameWidth, h / frameHeight);
    return {(w - frameWidth * s) / 2, (h - frameHeight * s) / 2, frameWidth * s, frameHeight * s};
}

QRectF VideoSurfaceItem::contentRect() const {
    // The visible size counts here, not the texture size, which may include padding.
    if (gpuMode_) return contentRectFor(visibleWidth_, visibleHeight_);
    return contentRectFor(image_.width(), image_.height());
}

void VideoSurfaceItem::setImage(QImage image) {
    image_ = std::move(image);
    // A null image clears the display without taking a serial, so it is not counted as a new
    // picture in updateCpuNode.
    if (!image_.isNull()) ++imageSerial_;
    update();
    emit imageChanged();
    // In GPU mode the rectangle does not depend on the image.
    if (!gpuMode_) emit contentRectChanged();
}

void VideoSurfaceItem::setGpuFrame(quintptr sharedHandle, int texW, int texH, int visibleW, int visibleH) {
    // Key 0 marks a picture without an identity: requestRedrawRetry, the retry timer and
    // requestConversion all ignore it.
    setGpuFrame(sharedHandle, texW, texH, visibleW, visibleH, 0);
}

void VideoSurfaceItem::setGpuFrame(quintptr sharedHandle, int texW, int texH, int visibleW, int visibleH,
                                   qulonglong frameKey) {
    // The old values are taken before the members are overwritten, as the checks below compare
    // against them.
    const bool oldMode = gpuMode_;
    const std::uint64_t oldKey = frameKey_;
    const bool visibleChanged = visibleW != visibleWidth_ || visibleH != visibleHeight_;
    const bool sizesChanged = texW != textureWidth_ || texH != textureHeight_ || visibleChanged;

    sharedHandle_ = sharedHandle;
    textureWidth_ = texW;
    textureHeight_ = texH;
    visibleWidth_ = visibleW;
    visibleHeight_ = visibleH;
    frameKey_ = frameKey;
    gpuMode_ = sharedHandle != 0;

    // A new picture gets a full set of retries, while the same key set again keeps its count.
    if (frameKey != oldKey) {
        retryKey_ = frameKey;
        retryCount_ = 0;
    }
    // Without a handle there is nothing to redraw, so a retry already on its way is cancelled.
    if (sharedHandle == 0) {
        redrawRetryTimer_.stop();
        retryPending_ = false;
        retryKey_ = 0;
        retryCount_ = 0;
    }
    if (gpuMode_ != oldMode || sizesChanged || (sharedHandle == 0 && oldMode)) {
        appLogVerbose(stderr, "[VideoSurface] gpuFrame handle=0x%llX mode=%s tex=%dx%d vis=%dx%d\n",
                      static_cast<unsigned long long>(sharedHandle), gpuMode_ ? "on" : "off", texW, texH,
                      visibleW, visibleH);
    }
    // A change of texture size alone does not move the content rectangle and is not signalled.
    if (gpuMode_ != oldMode || (gpuMode_ && visibleChanged)) emit contentRectChanged();
    if (softwareSceneGraph_ && gpuMode_) {
        // When the software path was already in GPU mode the function stops after this. On the
        // switch from image mode it goes on to update(), so that the node drawing the old image is
        // removed.
        requestConversion();
        // The worker asks for the node update once the picture is converted.
        if (oldMode) return;
    }
    update();
}

// Raises the epoch that updateGpuNode hands to the node at the next paint, and grants the current
// picture a fresh set of retries.
void VideoSurfaceItem::invalidateGpu() {
    ++surfaceEpoch_;
    retryKey_ = frameKey_;
    retryCount_ = 0;
    update();
}

void VideoSurfaceItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // The rectangle is in item coordinates, so a plain move does not change it.
    if (newGeometry.width() != oldGeometry.width() || newGeometry.height() != oldGeometry.height()) {
        emit contentRectChanged();
    }
}

void VideoSurfaceItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // The renderer can only be asked through a window, so detection starts when the item enters a
    // scene.
    if (change == ItemSceneChange) checkRenderApi();
}

// Runs on the GUI thread and repeats by timer until the API is settled, here or in
// discoverRenderDevice.
void VideoSurfaceItem::checkRenderApi() {
    renderApiRetryPending_.store(false);
    if (renderApiSettled_.load()) return;
    QQuickWindow* w = window();
    QSGRendererInterface* rif = w != nullptr ? w->rendererInterface() : nullptr;
    if (rif != nullptr) {
        const QSGRendererInterface::GraphicsApi api = rif->graphicsApi();
        if (QSGRendererInterface::isApiRhiBased(api)) {
            update();  // the render thread confirms the device and reports
        } else if (api == QSGRendererInterface::Software) {
            // Shared pictures in host memory are converted and painted (SoftwareVideoNode).
            renderApiSettled_.store(true);
            softwareSceneGraph_ = true;
            media::logSoftwareSceneGraphDrawing();
            // Queued, so receivers run after the change of scene has finished.
            QMetaObject::invokeMethod(
                this, [this] { emit renderApiDetected(true, media::kHostMemoryAdapterId); }, Qt::QueuedConnection);
            return;
        } else if (api != QSGRendererInterface::Unknown) {
            renderApiSettled_.store(true);
            appLogVerbose(stderr, "[VideoSurface] RHI backend=%d, not D3D11; GPU path disabled\n", int(api));
            emit renderApiDetected(false, 0);
            return;
        }
    }
    // Reached without a window, without a renderer interface, with an unknown API, or with an RHI
    // that no paint has confirmed yet. Polling goes on because update() brings no paint while the
    // window is not being rendered.
    scheduleRenderApiRetry();
}

void VideoSurfaceItem::scheduleRenderApiRetry() {
    // The exchange admits one timer at a time. The timer is tied to this object, so it does not
    // fire after the item is destroyed.
    if (renderApiSettled_.load() || renderApiRetryPending_.exchange(true)) return;
    QTimer::singleShot(kRenderApiRetryMs, this, [this] {
        renderApiRetryPending_.store(false);
        checkRenderApi();
    });
}

// Called from the paint path, where the RHI may be queried. It leaves everything unsettled if the
// device is not there yet, so the next paint tries again.
void VideoSurfaceItem::discoverRenderDevice() {
    QQuickWindow* w = window();
    QSGRendererInterface* rif = w != nullptr ? w->rendererInterface() : nullptr;
    if (rif == nullptr || !QSGRendererInterface::isApiRhiBased(rif->graphicsApi())) return;
    if (rhi_ == nullptr) {
        rhi_ = static_cast<QRhi*>(rif->getResource(w, QSGRendererInterface::RhiResource));
        // Chosen once per device; a re-attach clears rhi_ and so leads to a new choice.
        if (rhi_ != nullptr) drawPath_ = media::chooseVideoDrawPath(*rhi_);
    }
    // The exchange makes the report go out once, even though every later paint may come through
    // here.
    if (rhi_ == nullptr || renderApiSettled_.exchange(true)) return;
    renderApiRetryPending_.store(false);
    QMetaObject::invokeMethod(
        this,
        [this] {
            appLogVerbose(stderr, "[VideoSurface] RHI ready, shared frames from adapter 0x%llX\n",
                          static_cast<unsigned long long>(media::kHostMemoryAdapterId));
            emit renderApiDetected(true, media::kHostMemoryAdapterId);
        },
        Qt::QueuedConnection);
}

// Handles a failed draw on the GUI thread. Requests queued for a picture that has since been
// replaced carry an old key and are dropped.
void VideoSurfaceItem::requestRedrawRetry(std::uint64_t key) {
    if (!gpuMode_ || key == 0 || key != frameKey_) return;
    if (key != retryKey_) {
        retryKey_ = key;
        retryCount_ = 0;
    }
    // The retry already scheduled covers this one and uses up no further attempt.
    if (retryPending_) return;
    // Counts 0 to 4 index the delay table, so there are five attempts. After that nothing is
    // scheduled until a new key arrives or invalidateGpu resets the count.
    if (retryCount_ <= 4) {
        const int delay = kRetryDelaysMs[retryCount_];
        ++retryCount_;
        retryPending_ = true;
        redrawRetryTimer_.start(delay);
    }
}

QSGNode* VideoSurfaceItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    // Clearing both the pointer and the settled flag makes the discovery below fetch the device
    // again in this same paint, and the raised epoch reaches the node with it.
    if (reattachRequested.exchange(false)) {
        rhi_ = nullptr;
        renderApiSettled_.store(false);
        ++surfaceEpoch_;
        appLogVerbose(stderr, "[VideoSurface] re-attach requested: RHI device cache dropped, epoch=%u\n",
                      surfaceEpoch_);
    }
    if (!renderApiSettled_.load()) discoverRenderDevice();
    QSGNode* node = nullptr;
    if (width() > 0 && height() > 0) {
        if (gpuMode_ && sharedHandle_ != 0) {
            // Each of the three functions reuses oldNode if it has the right type and otherwise
            // returns a new node or null.
            node = softwareSceneGraph_ ? updateSoftwareNode(oldNode) : updateGpuNode(oldNode);
        } else {
            node = updateCpuNode(oldNode);
        }
    }
    // The scene graph only adopts the node returned; one that is replaced (a change of mode)
    // or given up (no picture, no size) would stay in the tree and go on drawing the last
    // picture, so it is freed here.
    if (node != oldNode) delete oldNode;
    return node;
}

QSGNode* VideoSurfaceItem::updateGpuNode(QSGNode* oldNode) {
    QQuickWindow* w = window();
    // The cast also yields null for a node left by another mode; updatePaintNode frees that one.
    auto* node = dynamic_cast<media::Nv12RenderNode*>(oldNode);
    if (node == nullptr) {
        node = new media::Nv12RenderNode(w);
        QPointer<VideoSurfaceItem> self(this);
        // The node calls these outside the GUI thread, so they go through postToItem and hold no
        // raw pointer to the item.
        node->redrawRequest = [self](std::uint64_t key) {
            postToItem(self, [key](VideoSurfaceItem& item) { item.requestRedrawRetry(key); });
        };
        node->updateRequest = [self] { postToItem(self, [](VideoSurfaceItem& item) { item.update(); }); };
        media::activateRenderNode(node);
    }
    if (rhi_ == nullptr) discoverRenderDevice();
    // Resources belong to the device that made them, so they are released before the node is given
    // another one.
    if (node->rhi != rhi_) {
        node->releaseResources();
        node->rhi = rhi_;
    }
    // Copies both callbacks into the node, so reporting does not read the item's members later.
    node->presentObserver = [first = frameTimingObserver_, second = presentProbe](
                                const media::FrameTiming& timing, std::uint64_t key) {
        if (first) first(timing, key);
        if (second) second(timing, key);
    };
    // Timing records carry only the low 32 bits of the key: 0x100000005 becomes 5. The stored
    // timing is taken only if it belongs to this picture.
    const auto keyId = static_cast<std::uint32_t>(frameKey_ & 0xFFFFFFFFu);
    if (currentTiming.frameId == keyId) node->timing = currentTiming;
    node->timing.frameId = keyId;
    // This picture has not been presented yet, so values from an earlier one must not remain.
    node->timing.presentUs = 0;
    node->timing.swapUs = 0;
    node->timing.directSampled = 0;

    node->drawPath = forcedDrawPath.value_or(drawPath_);
    QSize drawnSize;
    QRectF rect = node->drawPath == media::VideoDrawPath::CpuRgb ? devicePixelRect(drawnSize) : contentRect();
    node->sharedHandle = sharedHandle_;
    node->frameKey = frameKey_;
    node->textureWidth = textureWidth_;
    node->textureHeight = textureHeight_;
    node->visibleWidth = visibleWidth_;
    node->visibleHeight = visibleHeight_;
    node->colourDefault = media::defaultNv12Colour(visibleWidth_);
    node->epoch = surfaceEpoch_;
    node->pixelAligned = false;
    // Along CpuRgb the picture is converted to the device pixels it covers.
    node->drawnSize = drawnSize;
    if (w != nullptr) {
        const double dpr = w->effectiveDevicePixelRatio();
        // The window size in device pixels: 1280x720 at a ratio of 1.5 gives 1920x1080.
        node->targetSize = QSize(int(std::lround(w->width() * dpr)), int(std::lround(w->height() * dpr)));
        bool invertible = false;
        const QTransform toScene = itemTransform(nullptr, &invertible);
        // Under rotation or scaling, picture pixels cannot line up one to one with the screen, so
        // pixelAligned stays false.
        const bool translated = invertible && toScene.type() <= QTransform::TxTranslate;
        if (node->drawPath != media::VideoDrawPath::CpuRgb) {
            node->pixelAligned = translated && media::drawsPixelForPixel(rect.translated(toScene.dx(), toScene.dy()),
                                                                         dpr, QSize(visibleWidth_, visibleHeight_));
        }
    } else {
        node->targetSize = QSize();
    }
    node->contentRect = rect;
    logFirstContentRect(rect);
    // Comes after all fields are filled in, so the node works on one consistent picture.
    node->render();
    presentedCount.fetch_add(1);
    return node;
}

std::uint64_t VideoSurfaceItem::softwareConversions() const { return worker_ ? worker_->conversions() : 0; }

// Returns the rectangle in item coordinates and writes its size in device pixels, which stays
// empty without a window. Snapping applies only if the item is merely moved. The size follows the
// full transform: 640x360 at a ratio of 1.5 gives 960x540, and twice that if the item is scaled by
// 2.
QRectF VideoSurfaceItem::devicePixelRect(QSize& deviceSize) const {
    QRectF rect = contentRect();
    deviceSize = QSize();
    QQuickWindow* w = window();
    if (w == nullptr) return rect;
    const double dpr = w->effectiveDevicePixelRatio();
    bool invertible = false;
    const QTransform toScene = itemTransform(nullptr, &invertible);
    if (invertible && toScene.type() <= QTransform::TxTranslate)
        rect = media::snapToDevicePixels(rect, QPointF(toScene.dx(), toScene.dy()), dpr);
    deviceSize = (toScene.mapRect(rect).size() * dpr).toSize();
    return rect;
}

void VideoSurfaceItem::requestConversion() {
    if (!gpuMode_ || sharedHandle_ == 0 || frameKey_ == 0) return;
    QSize size;
    devicePixelRect(size);
    // With no area to cover there is nothing to convert to.
    if (size.isEmpty()) return;
    // Created on first use. The node shares ownership, so the worker can outlive the item, which
    // is why its callbacks hold a QPointer.
    if (!worker_) {
        QPointer<VideoSurfaceItem> self(this);
        worker_ = std::make_shared<media::RgbPictureWorker>(media::RgbPictureWorker::Callbacks{
            [self] { postToItem(self, [](VideoSurfaceItem& item) { item.update(); }); },
            [self](std::uint64_t key) {
                postToItem(self, [key](VideoSurfaceItem& item) { item.requestRedrawRetry(key); });
            }});
    }
    media::RgbPictureWorker::Job job;
    job.sharedHandle = sharedHandle_;
    job.frameKey = frameKey_;
    job.colour = media::defaultNv12Colour(visibleWidth_);
    job.size = size;
    const auto keyId = static_cast<std::uint32_t>(frameKey_ & 0xFFFFFFFFu);
    // Same matching by the low 32 bits as in updateGpuNode.
    if (currentTiming.frameId == keyId) job.timing = currentTiming;
    job.timing.frameId = keyId;
    job.timing.presentUs = 0;
    job.timing.swapUs = 0;
    job.timing.directSampled = 0;
    worker_->request(job);
}

void VideoSurfaceItem::reportPresented(const media::FrameTiming& timing, std::uint64_t key) const {
    if (frameTimingObserver_) frameTimingObserver_(timing, key);
    if (presentProbe) presentProbe(timing, key);
}

QSGNode* VideoSurfaceItem::updateSoftwareNode(QSGNode* oldNode) {
    if (!worker_) return nullptr;  // nothing converted yet
    auto* node = dynamic_cast<media::SoftwareVideoNode*>(oldNode);
    media::RgbPictureWorker::Converted converted;
    // False means no newer conversion is ready; an existing node then keeps its picture and only
    // its rectangle is brought up to date.
    const bool taken = worker_->takeNewest(converted);
    // Until its first picture is converted the window shows what lies below, as the RHI's
    // node does before it has taken one.
    if (node == nullptr && !taken) return nullptr;
    if (node == nullptr) node = new media::SoftwareVideoNode(window(), worker_);
    if (taken) {
        node->setPicture(converted.image);
        // On this path the present time is the moment the converted picture is handed to the node.
        converted.timing.presentUs = media::steadyNowUs();
        reportPresented(converted.timing, converted.frameKey);
    }
    QSize deviceSize;
    const QRectF rect = devicePixelRect(deviceSize);
    node->setRect(rect);
    logFirstContentRect(rect);
    if (node->hasPicture()) presentedCount.fetch_add(1);
    return node;
}

void VideoSurfaceItem::logFirstContentRect(const QRectF& rect) {
    // Logs once per item, and an empty rectangle does not use up that one chance.
    if (contentRectLogged_ || rect.isEmpty()) return;
    contentRectLogged_ = true;
    QQuickWindow* w = window();
    appLogVerbose(stderr, "[VideoSurface] contentRect=%.1f,%.1f %.1fx%.1f item=%gx%g winVis=%d win=%gx%g dpr=%g\n",
                  rect.x(), rect.y(), rect.width(), rect.height(), width(), height(),
                  w != nullptr ? int(w->visibility()) : -1, w != nullptr ? double(w->width()) : 0.0,
                  w != nullptr ? double(w->height()) : 0.0, w != nullptr ? w->effectiveDevicePixelRatio() : 0.0);
}

QSGNode* VideoSurfaceItem::updateCpuNode(QSGNode* oldNode) {
    const QImage picture = image_;
    QQuickWindow* w = window();
    // Returning null makes updatePaintNode free the old node, which clears the display.
    if (picture.isNull() || w == nullptr) return nullptr;
    auto* node = dynamic_cast<QSGSimpleTextureNode*>(oldNode);
    if (node == nullptr) {
        node = new QSGSimpleTextureNode();
        node->setOwnsTexture(true);
    }
    QSGTexture* previous = node->texture();
    // The texture is rebuilt at every paint, even if only the geometry changed.
    QSGTexture* texture = w->createTextureFromImage(picture);
    texture->setFiltering(QSGTexture::Linear);
    // Ownership is switched off while swapping so that the node does not free the old
    // texture behind our back; we free it ourselves once the new one is in place.
    node->setOwnsTexture(false);
    node->setTexture(texture);
    node->setOwnsTexture(true);
    delete previous;
    node->setFiltering(QSGTexture::Linear);
    node->setRect(contentRect());
    presentedCount.fetch_add(1);
    // A repaint of the same image still raises presentedCount but is not reported to the probe.
    // The serial takes the place of a frame key here.
    if (imageSerial_ != drawnImageSerial_) {
        drawnImageSerial_ = imageSerial_;
        if (presentProbe) {
            media::FrameTiming timing;
            timing.presentUs = media::steadyNowUs();
            presentProbe(timing, imageSerial_);
        }
    }
    return node;
}
