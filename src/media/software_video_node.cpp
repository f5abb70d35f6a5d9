#include "media/software_video_node.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <utility>

#include "media/rgb_picture_worker.h"

namespace koc::media {

SoftwareVideoNode::SoftwareVideoNode(QQuickWindow* window, std::shared_ptr<RgbPictureWorker> worker)
    : window_(window), worker_(std::move(worker)) {}

void SoftwareVideoNode::setPicture(const QImage* picture) {
    picture_ = picture;
    markDirty(QSGNode::DirtyMaterial);
}

void SoftwareVideoNode::setRect(const QRectF& rect) {
    if (rect == rect_) return;
    rect_ = rect;
    markDirty(QSGNode::DirtyGeometry);
}

void SoftwareVideoNode::render(const RenderState* state) {
    QSGRendererInterface* rif = window_ != nullptr ? window_->rendererInterface() : nullptr;
    auto* painter = rif != nullptr ? static_cast<QPainter*>(rif->getResource(window_, QSGRendererInterface::PainterResource))
                                   : nullptr;
    if (painter == nullptr || rect_.isEmpty()) return;
    const QRegion* clip = state->clipRegion();
    if (clip != nullptr && !clip->isEmpty()) painter->setClipRegion(*clip, Qt::ReplaceClip);  // before the transform
    painter->setTransform(matrix()->toTransform());
    painter->setOpacity(inheritedOpacity());
    if (picture_ == nullptr || picture_->isNull()) return;  // the item makes no node before a picture
    const QRectF device = painter->transform().mapRect(rect_);
    if (device.size().toSize() == picture_->size() && painter->transform().type() <= QTransform::TxTranslate) {
        // One pixel per pixel: the picture is opaque, so putting it in place of what lies
        // below (rather than blending over it) looks the same and is a copy of its rows.
        if (inheritedOpacity() >= 1.0) painter->setCompositionMode(QPainter::CompositionMode_Source);
        painter->drawImage(rect_.topLeft(), *picture_);
    } else {
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter->drawImage(rect_, *picture_);
    }
}

}  // namespace koc::media
