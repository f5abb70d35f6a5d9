// SessionViewModel: the cursor shape shown over the remote picture, following the device's
// cursor style while the pointer is over the picture. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/dualscreen/dual_screen_feature.h"

void SessionViewModel::showCursorShape(Qt::CursorShape shape) {
    if (shape == m_remoteCursorShape) return;
    m_remoteCursorShape = shape;
    emit remoteCursorShapeChanged();
}

void SessionViewModel::setRemoteCursorAreaActive(bool active) {
    if (!active) {
        m_cursorAreaActive = false;
        showCursorShape(Qt::ArrowCursor);
        return;
    }
    // The second display draws its own cursor; the main view keeps the arrow meanwhile.
    if (m_dual->dualScreenEngaged()) {
        resetRemoteCursorStyle();
        return;
    }
    if (m_cursorAreaActive) return;
    m_cursorAreaActive = true;
    showCursorShape(m_deviceCursorValid ? m_deviceCursorShape : Qt::ArrowCursor);
}

void SessionViewModel::resetRemoteCursorStyle() {
    m_deviceCursorValid = false;
    m_cursorAreaActive = false;
    m_deviceCursorShape = Qt::ArrowCursor;
    showCursorShape(Qt::ArrowCursor);
}
