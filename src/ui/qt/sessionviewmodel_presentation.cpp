// SessionViewModel: the picture on the GUI side. Pictures reach the session view's item as
// shared NV12 frames through the surface presenter, which owns the binding of the item and
// its window, whenever the item draws them; otherwise they arrive as RGB images in the remote
// frame provider (the sink converts them on the decode worker), announced with frameChanged,
// and the session view binds its video element to currentImage. GUI thread only, except
// requestSurfaceGpuClear.
#include "ui/qt/sessionviewmodel.h"

#include "controller/displays/displays_feature.h"
#include "base/log.h"
#include "media/remote_frame_provider.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "media/video_surface_item.h"
#include "session/version_gate.h"
#include "ui/qt/pipeline_adapters.h"

void SessionViewModel::buildSurfacePresenter() {
    koc::media::SurfacePresenter::Hooks hooks;
    // Shutdown stops the pipeline and then detaches the presenter, which forgets its pending
    // picture, so the epoch is never asked for in between.
    hooks.pipelineEpoch = [this]() -> std::uint64_t { return m_pipeline ? m_pipeline->statsSnapshot().epoch : 0; };
    hooks.surfaceReady = [this](const char* source) {
        markSurfaceReady(source);
        // The first pictures of a stream may have taken the image path before the item
        // reported that it draws shared frames; that image is hidden now and only holds memory.
        if (m_frameProvider && !m_frameProvider->currentImage().isNull()) {
            m_frameProvider->setImage(QImage());
            emit frameChanged();
        }
    };
    m_presenter = new koc::media::SurfacePresenter(std::move(hooks), this);
}

void SessionViewModel::setVideoSurface(QObject* item) { m_presenter->setVideoSurface(item); }

void SessionViewModel::detachVideoSurface() { m_presenter->detachVideoSurface(); }

// A new connection: the item's drawing node forgets the shared textures it has opened.
void SessionViewModel::invalidateSurfaceGpu() {
    if (VideoSurfaceItem* item = m_presenter->videoSurface()) item->invalidateGpu();
}

QImage SessionViewModel::currentImage() const {
    return m_frameProvider ? m_frameProvider->currentImage() : QImage();
}

bool SessionViewModel::videoFrameReady() const {
    if (!m_firstPictureShown) return false;
    if (m_emulator) return true;
    if (!m_displays->screenShareReported()) {
        // Devices before 1.6 never report a screen-sharing state: their first picture counts.
        const auto version = koc::session::parseVersionTriple(m_serverVersion.toStdString());
        return !version || version->major == 0 || (version->major == 1 && version->minor < 6);
    }
    return m_displays->screenShareStarted();
}

void SessionViewModel::markSurfaceReady(const char* source) {
    if (m_firstPictureShown) return;
    m_firstPictureShown = true;
    emit videoFrameReadyChanged();
    koc::appLogVerbose(stderr, "[QtFrame] current-session surface ready source=%s\n", source);
}

void SessionViewModel::onCpuFrameReady() {
    if (!m_ctx.destroying.load()) {
        emit frameChanged();
        if (!currentImage().isNull()) markSurfaceReady("CPU");
    }
    m_imagePostPending.store(false);
}

void SessionViewModel::applyFrameSize(int width, int height) {
    if (m_ctx.destroying.load() || (width == m_frameWidth && height == m_frameHeight)) return;
    m_frameWidth = width;
    m_frameHeight = height;
    m_frameInfoReady = true;
    emit frameInfoChanged();
}

void SessionViewModel::clearVideoDisplay(bool recreateDecoder, bool resetPipeline) {
    // Leave GPU mode first, so the item falls back to the (now empty) CPU picture.
    m_presenter->clearSurfaceGpu();
    if (m_frameProvider) m_frameProvider->setImage(QImage());
    m_pipelineSink->forgetPictureSize();
    m_frameWidth = m_frameHeight = m_frameSize = 0;
    m_frameInfoReady = false;
    if (m_firstPictureShown) {
        m_firstPictureShown = false;
        emit videoFrameReadyChanged();
    }
    emit frameInfoChanged();
    emit frameChanged();
    koc::appLogVerbose(stderr, "[QtFrame] display cleared; waiting for new stream\n");
    if (resetPipeline) m_pipeline->reset(recreateDecoder);
}

// Any thread: sharing has ended (software decoding, or sharing unavailable for good).
void SessionViewModel::requestSurfaceGpuClear() { m_presenter->requestSurfaceGpuClear(); }
