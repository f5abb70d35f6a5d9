#pragma once
// Scene-graph node that shows shared pictures in a window drawn by Qt Quick's software scene
// graph: it paints the RGB picture the video surface's conversion worker made
// (rgb_picture_worker.h), opaque, with the scene graph's own painter. The picture was
// converted to the device pixels its rectangle covers, on whole pixels, so painting it is a
// copy, one pixel per pixel; after a resize, until the next picture, it is scaled smoothly.
//
// Thread affinity: the scene graph's (GUI) thread: set in the item's node update, painted
// in the renderer's pass.

#include <QRectF>
#include <QSGRenderNode>
#include <memory>

class QImage;
class QQuickWindow;

namespace koc::media {

class RgbPictureWorker;

class SoftwareVideoNode final : public QSGRenderNode {
public:
    // worker is kept alive while the node may paint one of its pictures.
    SoftwareVideoNode(QQuickWindow* window, std::shared_ptr<RgbPictureWorker> worker);

    // The picture to paint: one of the worker's, unchanged until its next takeNewest.
    void setPicture(const QImage* picture);
    bool hasPicture() const { return picture_ != nullptr; }
    // Where to paint it, in item coordinates.
    void setRect(const QRectF& rect);

    void render(const RenderState* state) override;
    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return rect_; }

private:
    QQuickWindow* const window_;
    const std::shared_ptr<RgbPictureWorker> worker_;
    const QImage* picture_ = nullptr;
    QRectF rect_;
};

}  // namespace koc::media
