// SessionViewModel: the second remote display's side until the dual-screen subsystem exists.
// Its stage stays idle, so nothing is placed, sent or stopped; starting reports why it did not.
#include "ui/qt/sessionviewmodel.h"

#include "app/log.h"

#include <QGuiApplication>

void SessionViewModel::startDualScreen() {
    koc::appLog(stderr, "[DualScreen] not started (local screens=%d, remote displays=%zu)\n",
                static_cast<int>(QGuiApplication::screens().size()),
                static_cast<std::size_t>(m_displays.size()));
}

void SessionViewModel::stopDualScreen(const QString&, bool) { resetRemoteCursorStyle(); }

void SessionViewModel::applyDualScreenWindows(bool) {}

void SessionViewModel::setDualScreenNotice(const QString& key) {
    if (key == m_dualScreenNotice) return;
    m_dualScreenNotice = key;
    emit dualScreenNoticeChanged();
}

// Stream 1 is never requested, so its answers find nothing to apply.
void SessionViewModel::onDualStartAck(const QByteArray&) {}
void SessionViewModel::onDualUdpEnableAck(const QByteArray&) {}

// The dual-screen window is never shown yet, so its visibility changes need no answer.
void SessionViewModel::onDualScreenWindowVisibleChanged() {}
