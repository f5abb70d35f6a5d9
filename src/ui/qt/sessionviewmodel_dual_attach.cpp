// SessionViewModel: the window and the video item that the dual-screen window of the user
// interface registers. Both are held weakly: QML owns them and may destroy them at any time.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "dualscreen/dual_screen_stream.h"
#include "media/video_surface_item.h"

#include <QQuickWindow>

void SessionViewModel::attachDualScreenWindow(QObject* window) {
    // A window registered again (or replaced) keeps a single visibility connection.
    if (m_dualScreenWindow) disconnect(m_dualScreenWindow, nullptr, this, nullptr);
    m_dualScreenWindow = qobject_cast<QQuickWindow*>(window);
    if (!m_dualScreenWindow) return;
    // The pointer clears itself when the window goes. A visibility change is answered on the
    // next turn of the event loop, once the window system has settled.
    connect(m_dualScreenWindow, &QWindow::visibleChanged, this,
            [this] { QMetaObject::invokeMethod(this, [this] { onDualScreenWindowVisibleChanged(); }, Qt::QueuedConnection); });
}

void SessionViewModel::attachDualScreenSurface(QObject* item) {
    auto* surface = qobject_cast<VideoSurfaceItem*>(item);
    if (surface == m_dualScreenSurface) return;
    if (m_dualScreenSurface) disconnect(m_dualScreenSurface, nullptr, this, nullptr);
    m_dualScreenSurface = surface;
    if (!surface) return;
    connect(surface, &VideoSurfaceItem::renderApiDetected, this, [this](bool shared, qulonglong adapterId) {
        // Kept for the next start of the second display's stream, and applied to a stream
        // that runs now: it may draw into an item that is not this one (registered later),
        // whose reports it would never hear itself.
        m_dualRenderShared = shared;
        m_dualRenderAdapterId = adapterId;
        if (m_dual.stream) m_dual.stream->setRenderTarget(shared, adapterId);
    });
    surface->checkRenderApi();
}

QQuickWindow* SessionViewModel::dualScreenWindow() const { return m_dualScreenWindow.data(); }
