// SessionViewModel: the picture on the GUI side. Decoded pictures arrive as RGBA images in the
// remote frame provider (the sink converts them on the decode worker) and are announced with
// frameChanged; the session view binds its video element to currentImage. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "app/log.h"
#include "media/remote_frame_provider.h"
#include "media/video_pipeline.h"
#include "session/version_gate.h"
#include "ui/qt/pipeline_adapters.h"

QImage SessionViewModel::currentImage() const {
    return m_frameProvider ? m_frameProvider->currentImage() : QImage();
}

bool SessionViewModel::videoFrameReady() const {
    if (!m_firstPictureShown) return false;
    if (m_emulator) return true;
    if (m_screenShareState.isEmpty()) {
        // Devices before 1.6 never report a screen-sharing state: their first picture counts.
        const auto version = koc::session::parseVersionTriple(m_serverVersion.toStdString());
        return !version || version->major == 0 || (version->major == 1 && version->minor < 6);
    }
    return m_screenShareState == QLatin1String("started");
}

void SessionViewModel::markSurfaceReady(const char* source) {
    if (m_firstPictureShown) return;
    m_firstPictureShown = true;
    emit videoFrameReadyChanged();
    koc::appLogVerbose(stderr, "[QtFrame] current-session surface ready source=%s\n", source);
}

void SessionViewModel::onCpuFrameReady() {
    if (!m_destroying.load()) {
        emit frameChanged();
        if (!currentImage().isNull()) markSurfaceReady("CPU");
    }
    m_imagePostPending.store(false);
}

void SessionViewModel::applyFrameSize(int width, int height) {
    if (m_destroying.load() || (width == m_frameWidth && height == m_frameHeight)) return;
    m_frameWidth = width;
    m_frameHeight = height;
    m_frameInfoReady = true;
    emit frameInfoChanged();
}

void SessionViewModel::clearVideoDisplay(bool recreateDecoder, bool resetPipeline) {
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

// No GPU picture path exists on this platform, so there is never a GPU picture to drop.
void SessionViewModel::requestSurfaceGpuClear() {}
