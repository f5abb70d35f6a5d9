#include "media/nv12_render_node.h"

#include <QQuickWindow>
#include <QSGGeometry>
#include <QSGTextureMaterial>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/log.h"
#include "media/nv12_colour.h"
#include "media/steady_time.h"

#include <private/qrhi_p.h>

namespace koc::media {
namespace {

struct ActiveNodes {
    std::mutex mutex;  // guards nodes; no other lock is ever taken while holding it
    std::map<QQuickWindow*, Nv12RenderNode*> nodes;
};

ActiveNodes& activeRenderNodes() {
    static ActiveNodes* registry = new ActiveNodes();  // used by node destructors at exit too
    return *registry;
}

// Direct sampling, named after the GPU path's shader view on the shared texture: here the
// node keeps the keyed mutex (and so the decoder's picture) of the picture on screen until
// the next picture instead of letting it go once its planes are uploaded. The planes are
// uploaded either way, so here it only keeps the producer's slot locked longer; off unless
// asked for.
bool directSamplingWanted() {
    static const bool wanted = qgetenv("KO_ENABLE_DIRECT_NV12_SRV") == "1";
    return wanted;
}

}  // namespace

bool drawsPixelForPixel(const QRectF& sceneRect, double dpr, QSize pictureSize) {
    if (pictureSize.isEmpty() || !(dpr > 0)) return false;
    // Layout arithmetic (centring, ratios) leaves rounding dust well below this.
    constexpr double kSlack = 1e-3;
    const auto whole = [](double v) { return std::abs(v - std::round(v)) < kSlack; };
    return std::abs(sceneRect.width() * dpr - pictureSize.width()) < kSlack &&
           std::abs(sceneRect.height() * dpr - pictureSize.height()) < kSlack && whole(sceneRect.x() * dpr) &&
           whole(sceneRect.y() * dpr);
}

QRectF snapToDevicePixels(const QRectF& rect, QPointF offset, double dpr) {
    if (!(dpr > 0)) return rect;
    const auto edge = [dpr](double v) { return double(std::lround(v * dpr)) / dpr; };
    const double left = edge(rect.left() + offset.x()), right = edge(rect.right() + offset.x());
    const double top = edge(rect.top() + offset.y()), bottom = edge(rect.bottom() + offset.y());
    return {left - offset.x(), top - offset.y(), right - left, bottom - top};
}

void activateRenderNode(Nv12RenderNode* node) {
    std::function<void()> notifySuperseded;
    {
        ActiveNodes& r = activeRenderNodes();
        std::lock_guard<std::mutex> lock(r.mutex);
        Nv12RenderNode*& slot = r.nodes[node->window()];
        if (slot != nullptr && slot != node) {
            slot->active = false;
            slot->superseded = true;
            notifySuperseded = slot->updateRequest;
        }
        slot = node;
        node->active = true;
    }
    // Both nodes draw in the same window, so the old one lives on this render thread and
    // cannot go away meanwhile; the call only posts.
    if (notifySuperseded) notifySuperseded();
}

Nv12RenderNode::Nv12RenderNode(QQuickWindow* window) : window_(window) {
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4);
    geometry->setDrawingMode(QSGGeometry::DrawTriangleStrip);
    QSGGeometry::updateTexturedRectGeometry(geometry, QRectF(), QRectF());
    setGeometry(geometry);
    setFlags(QSGNode::OwnsGeometry);
    material_ = std::make_unique<Nv12Material>();
    rgbMaterial_ = std::make_unique<QSGTextureMaterial>();
    rgbOpaqueMaterial_ = std::make_unique<QSGOpaqueTextureMaterial>();
    rgbMaterial_->setTexture(&rgb_);
    rgbOpaqueMaterial_->setTexture(&rgb_);
    setMaterial(material_.get());
    drawn_.material = material_.get();
    // Emitted on the render thread once the frame's commands, uploads included, have been
    // submitted; the node goes away on that thread too, disconnecting first.
    if (window_ != nullptr) {
        frameEndConnection_ = QObject::connect(window_, &QQuickWindow::afterFrameEnd, window_,
                                               [this] { frameEnded(); }, Qt::DirectConnection);
    }
}

Nv12RenderNode::~Nv12RenderNode() {
    QObject::disconnect(frameEndConnection_);
    // The renderer lets go of the node, and so of its materials, before they are destroyed.
    if (QSGNode* p = parent()) p->removeChildNode(this);
    {
        ActiveNodes& r = activeRenderNodes();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.nodes.find(window_);
        if (it != r.nodes.end() && it->second == this) r.nodes.erase(it);
    }
    active = false;
    releaseResources();
}

QPointF Nv12RenderNode::uvMax() const {
    const double u = displayedTextureWidth_ >= 1 ? double(displayedVisibleWidth_) / displayedTextureWidth_ : 1.0;
    const double v = displayedTextureHeight_ >= 1 ? double(displayedVisibleHeight_) / displayedTextureHeight_ : 1.0;
    return {u, v};
}

void Nv12RenderNode::releaseDisplayed() {
    if (held_) {
        held_->endRead();
        held_.reset();
    }
    releaseAfterFrame_ = false;
    material_->luma.releaseResources();
    material_->chroma.releaseResources();
    material_->v.releaseResources();
    rgb_.releaseResources();
    rgbPixels_.clear();
    converter_.release();
    displayedKey_ = 0;
    displayedTextureWidth_ = displayedTextureHeight_ = 0;
    displayedVisibleWidth_ = displayedVisibleHeight_ = 0;
}

void Nv12RenderNode::emptyCache() {
    current_.reset();
    currentDirect_ = false;
    for (CacheSlot& slot : cache_) slot = CacheSlot{};
}

void Nv12RenderNode::releaseResources() {
    releaseDisplayed();
    emptyCache();
    pipelineReady_ = false;
    updateDrawing(false);
}

bool Nv12RenderNode::findOrOpenShared() {
    if (current_ && current_->handle() == sharedHandle && current_->width() == textureWidth &&
        current_->height() == textureHeight) {
        return true;
    }
    current_.reset();
    currentDirect_ = false;
    for (const CacheSlot& slot : cache_) {
        if (slot.shared && slot.handle == sharedHandle && slot.epoch == epoch &&
            slot.width == textureWidth && slot.height == textureHeight) {
            current_ = slot.shared;
            currentDirect_ = slot.direct;
            return true;
        }
    }
    // Not opened yet: take a free slot from the cursor on, or evict the one at the cursor.
    const std::size_t start = cacheCursor_ % kCacheSlots;
    ++cacheCursor_;
    std::size_t chosen = start;
    for (std::size_t i = 0; i < kCacheSlots; ++i) {
        if (!cache_[(start + i) % kCacheSlots].shared) {
            chosen = (start + i) % kCacheSlots;
            break;
        }
    }
    CacheSlot& slot = cache_[chosen];
    slot = CacheSlot{};
    std::shared_ptr<SharedPictureSlot> shared = SharedPictureSlot::open(sharedHandle);
    if (!shared) {
        appLog(stderr, "[Nv12Node] shared texture 0x%llX could not be opened\n",
               static_cast<unsigned long long>(sharedHandle));
        return false;
    }
    slot.handle = sharedHandle;
    slot.epoch = epoch;
    slot.width = shared->width();
    slot.height = shared->height();
    slot.shared = shared;
    slot.direct = directSamplingWanted();
    current_ = shared;
    currentDirect_ = slot.direct;
    appLogVerbose(stderr, "[Nv12Node] shared texture opened: %dx%d direct=%d\n", slot.width, slot.height,
                  slot.direct ? 1 : 0);
    return true;
}

Nv12RenderNode::Take Nv12RenderNode::takePicture(std::uint32_t& acquireResult) {
    const std::uint64_t t0 = steadyNowUs();
    const KeyedMutex::Acquire result = current_->keyedMutex().tryAcquire(frameKey);
    const std::uint64_t us = steadyNowUs() - t0;
    diag_.acquireUsTotal += us;
    if (us > diag_.acquireUsMax) diag_.acquireUsMax = us;
    ++diag_.attempts;
    if (result == KeyedMutex::Acquire::Timeout) {
        acquireResult = 258;  // the platform's wait time-out code, as the diagnostics show it
        ++diag_.mutexTimeouts;
        if (redrawRequest) {
            ++diag_.retries;
            redrawRequest(frameKey);
        }
        return Take::None;
    }
    if (result != KeyedMutex::Acquire::Acquired) {
        acquireResult = 0x80;  // abandoned
        ++diag_.mutexFailures;
        return Take::None;
    }
    acquireResult = 0;

    const SharedPicture& picture = current_->picture();
    if (picture.planeCount == 0) {
        current_->endRead();
        ++diag_.mutexFailures;
        return Take::None;
    }
    // The previous picture's planes were uploaded by an earlier frame (frames of a window
    // run one after the other on this thread), or are replaced unsent just below: nothing
    // reads its texture any more.
    if (held_) held_->endRead();
    held_ = current_;
    releaseAfterFrame_ = !currentDirect_;
    displayedKey_ = frameKey;
    displayedTextureWidth_ = textureWidth;
    displayedTextureHeight_ = textureHeight;
    displayedVisibleWidth_ = visibleWidth;
    displayedVisibleHeight_ = visibleHeight;
    displayedColour_ = colourDefault;
    if (drawPath == VideoDrawPath::CpuRgb) {
        material_->luma.releaseResources();
        material_->chroma.releaseResources();
        material_->v.releaseResources();
        convertHeldPicture();
    } else {
        rgb_.releaseResources();
        uploadHeldPlanes();
    }
    if (presentObserver) {
        timing.presentUs = steadyNowUs();
        timing.directSampled = currentDirect_ ? 1 : 0;
        presentObserver(timing, displayedKey_);
    }
    return Take::Taken;
}

void Nv12RenderNode::uploadHeldPlanes() {
    // Uploaded from the decoder's own planes, in their own layout, which the slot holds
    // by reference: the mutex (and so the reference) stays until that is done. Textures have
    // the surface's size; only the visible picture is uploaded into their top-left corner.
    const SharedPicture& picture = held_->picture();
    const int w = held_->width();
    const int h = held_->height();
    const QSize chromaRegion((picture.width + 1) / 2, (picture.height + 1) / 2);
    const auto plane = [&picture](int i, int rows) {
        return QByteArray::fromRawData(reinterpret_cast<const char*>(picture.planes[i]),
                                       qsizetype(picture.strides[i]) * rows);
    };
    material_->threePlanes = picture.planeCount == 3;
    material_->chroma.setKind(material_->threePlanes ? PictureTexture::Kind::ChromaPlane
                                                     : PictureTexture::Kind::Chroma);
    material_->luma.setPixels(plane(0, picture.height), picture.strides[0], QSize(w, h),
                              QSize(picture.width, picture.height));
    material_->chroma.setPixels(plane(1, chromaRegion.height()), picture.strides[1], QSize(w / 2, h / 2),
                                chromaRegion);
    if (material_->threePlanes) {
        material_->v.setPixels(plane(2, chromaRegion.height()), picture.strides[2], QSize(w / 2, h / 2),
                               chromaRegion);
    } else {
        material_->v.releaseResources();
    }
}

void Nv12RenderNode::convertHeldPicture() {
    const SharedPicture& picture = held_->picture();
    if (drawnSize.isEmpty()) return;
    const PicturePlanes planes = planesOf(picture);
    const bool bgra = rhi->isTextureFormatSupported(QRhiTexture::BGRA8);
    const int pitch = drawnSize.width() * 4;
    // The previous picture's bytes went to the renderer with an earlier frame's upload, which
    // has run by now (frames of a window run one after the other on this thread); they are
    // written over in place unless something still shares them.
    const auto written = qsizetype(RgbPictureConverter::destinationBytes(drawnSize.height(), pitch));
    if (rgbPixels_.size() != written || !rgbPixels_.isDetached()) rgbPixels_ = QByteArray(written, Qt::Uninitialized);
    if (!converter_.convert(planes, displayedColour_, drawnSize.width(), drawnSize.height(),
                            bgra ? RgbPictureConverter::Layout::Bgra : RgbPictureConverter::Layout::Rgba,
                            reinterpret_cast<std::uint8_t*>(rgbPixels_.data()), pitch)) {
        return;
    }
    rgb_.setKind(bgra ? PictureTexture::Kind::Bgra : PictureTexture::Kind::Rgba);
    rgb_.setPixels(rgbPixels_, pitch, drawnSize, drawnSize);
}

void Nv12RenderNode::render() {
    if (superseded) {
        // For good: the picture on screen, its slot and the slots held open go back to the
        // producer now, not when the node is destroyed (all cheap once done).
        releaseResources();
        return;
    }
    if (!active || rhi == nullptr) {
        updateDrawing(false);
        return;
    }
    if (!pipelineReady_) {
        pipelineReady_ = true;
        if (!colorimetryNoticeLogged_) {
            appLogVerbose(stderr, "[Nv12Node] colorimetry metadata unavailable; using %s compatibility default\n",
                          nv12ColourParams(colourDefault).name);
            colorimetryNoticeLogged_ = true;
        }
        appLogVerbose(stderr, "[Nv12Node] pipeline ready\n");
    }
    if (epoch != cacheEpoch_) {
        releaseDisplayed();
        emptyCache();
        cacheEpoch_ = epoch;
    }
    if (contentRect.width() <= 0 || contentRect.height() <= 0 || targetSize.isEmpty()) {
        updateDrawing(false);
        return;
    }

    bool tookNew = false;
    std::uint32_t acquireResult = kNoAttempt;
    const bool newPicture = frameKey > displayedKey_ && sharedHandle != 0;
    if (!newPicture && frameKey != 0 && frameKey < displayedKey_) ++diag_.stale;
    if (newPicture && findOrOpenShared()) {
        tookNew = takePicture(acquireResult) == Take::Taken;
    }

    const bool draw = displayedKey_ != 0 && (drawPath == VideoDrawPath::CpuRgb
                                                 ? rgb_.hasPixels()
                                                 : material_->luma.hasPixels() && material_->chroma.hasPixels() &&
                                                       (!material_->threePlanes || material_->v.hasPixels()));
    if (draw) {
        if (tookNew) {
            ++diag_.newFrameReads;
        } else {
            ++diag_.redraws;
        }
    }
    logDiagnostics(tookNew, acquireResult);
    updateDrawing(draw);
}

void Nv12RenderNode::updateDrawing(bool draw) {
    if (!draw) {
        markChanged(material(), QRectF(), QRectF(), drawn_.nearest);
        return;
    }
    ++diag_.draws;
    if (drawPath == VideoDrawPath::CpuRgb) {
        // One texel per device pixel while the picture was converted to the rectangle's size.
        const bool nearest = rgb_.textureSize() == drawnSize;
        const QSGTexture::Filtering filtering = nearest ? QSGTexture::Nearest : QSGTexture::Linear;
        rgbMaterial_->setFiltering(filtering);
        rgbOpaqueMaterial_->setFiltering(filtering);
        markChanged(rgbMaterial_.get(), contentRect, QRectF(0, 0, 1, 1), nearest);
        return;
    }
    const QPointF uv = uvMax();
    // Keep linear filtering half a texel inside the visible picture (luma, then chroma).
    const double tw = std::max(displayedTextureWidth_, 1);
    const double th = std::max(displayedTextureHeight_, 1);
    material_->texClamp[0] = float(uv.x() - 0.5 / tw);
    material_->texClamp[1] = float(uv.y() - 0.5 / th);
    material_->texClamp[2] = float(uv.x() - 1.0 / tw);
    material_->texClamp[3] = float(uv.y() - 1.0 / th);
    material_->colour = displayedColour_;
    const QSGTexture::Filtering filtering = pixelAligned ? QSGTexture::Nearest : QSGTexture::Linear;
    material_->luma.setFiltering(filtering);
    material_->chroma.setFiltering(filtering);
    material_->v.setFiltering(filtering);
    material_->pixelForPixelDrawing = pixelAligned;
    markChanged(material_.get(), contentRect, QRectF(0, 0, uv.x(), uv.y()), pixelAligned);
}

void Nv12RenderNode::markChanged(QSGMaterial* active, const QRectF& rect, const QRectF& sourceRect, bool nearest) {
    // The uniforms (colour rows, clamps, matrix, opacity) and the textures' pixels reach the
    // renderer every frame anyway; the batches are rebuilt only for what is marked here.
    QSGNode::DirtyState dirty;
    if (rect != drawn_.rect || sourceRect != drawn_.sourceRect) {
        QSGGeometry::updateTexturedRectGeometry(geometry(), rect, sourceRect);
        drawn_.rect = rect;
        drawn_.sourceRect = sourceRect;
        dirty |= QSGNode::DirtyGeometry;
    }
    const bool rgb = active != material_.get();
    if (active != drawn_.material) {
        setMaterial(active);
        setOpaqueMaterial(rgb ? rgbOpaqueMaterial_.get() : nullptr);
        drawn_.material = active;
        dirty |= QSGNode::DirtyMaterial;
    }
    // A new filtering, shader program or texture size needs a new pipeline or bindings.
    const QSize textureSize = rgb ? rgb_.textureSize() : material_->luma.textureSize();
    if (nearest != drawn_.nearest || material_->pixelForPixelDrawing != drawn_.pixelForPixel ||
        material_->threePlanes != drawn_.threePlanes || textureSize != drawn_.textureSize) {
        drawn_.nearest = nearest;
        drawn_.pixelForPixel = material_->pixelForPixelDrawing;
        drawn_.threePlanes = material_->threePlanes;
        drawn_.textureSize = textureSize;
        dirty |= QSGNode::DirtyMaterial;
    }
    if (dirty) markDirty(dirty);
}

void Nv12RenderNode::frameEnded() {
    if (!releaseAfterFrame_ || !held_ || material_->luma.holdsUnsentPixels() ||
        material_->chroma.holdsUnsentPixels() || material_->v.holdsUnsentPixels())
        return;
    held_->endRead();
    held_.reset();
    releaseAfterFrame_ = false;
}

void Nv12RenderNode::logDiagnostics(bool tookNew, std::uint32_t acquireResult) {
    const std::uint64_t now = steadyNowUs();
    if (lastDiagUs_ != 0 && now - lastDiagUs_ <= 5'000'000) return;
    lastDiagUs_ = now;
    const int reusePrivateCopy = (tookNew || displayedKey_ == 0 || displayingDirect()) ? 0 : 1;
    appLogVerbose(stderr,
                  "[DIAG:Nv12Render] handle=0x%llX direct=%d acquire=0x%08X attempts=%llu draws=%llu "
                  "mutexTimeouts=%llu mutexFailures=%llu acquireUsTotal=%llu acquireUsMax=%llu "
                  "newFrameReads=%llu redraws=%llu reusePrivateCopy=%d epoch=%u frameKey=%llu "
                  "displayedKey=%llu stale=%llu retries=%llu\n",
                  static_cast<unsigned long long>(sharedHandle), displayingDirect() ? 1 : 0, acquireResult,
                  static_cast<unsigned long long>(diag_.attempts), static_cast<unsigned long long>(diag_.draws),
                  static_cast<unsigned long long>(diag_.mutexTimeouts),
                  static_cast<unsigned long long>(diag_.mutexFailures),
                  static_cast<unsigned long long>(diag_.acquireUsTotal),
                  static_cast<unsigned long long>(diag_.acquireUsMax),
                  static_cast<unsigned long long>(diag_.newFrameReads),
                  static_cast<unsigned long long>(diag_.redraws), reusePrivateCopy, epoch,
                  static_cast<unsigned long long>(frameKey), static_cast<unsigned long long>(displayedKey_),
                  static_cast<unsigned long long>(diag_.stale), static_cast<unsigned long long>(diag_.retries));
    diag_.acquireUsTotal = diag_.acquireUsMax = diag_.newFrameReads = diag_.redraws = 0;
}

}  // namespace koc::media
