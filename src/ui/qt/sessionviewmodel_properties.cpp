// SessionViewModel: computed properties and the plain setters of the form and switches.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/dualscreen/dual_screen_feature.h"

#include <QGuiApplication>
#include <QScreen>

QString SessionViewModel::clientVersion() const { return QStringLiteral("1.6.1"); }

void SessionViewModel::setHost(const QString& value) {
    if (value == m_host) return;
    m_host = value;
    emit hostChanged();
}

void SessionViewModel::setPort(const QString& value) {
    if (value == m_port) return;
    m_port = value;
    emit portChanged();
}

void SessionViewModel::setPairingCode(const QString& value) {
    if (value == m_pairingCode) return;
    m_pairingCode = value;
    emit pairingCodeChanged();
}

QString SessionViewModel::negotiatedCodec() const {
    if (!m_ctx.authenticated) return QStringLiteral("--");
    return m_negotiatedHevc.load() ? QStringLiteral("HEVC") : QStringLiteral("H.264");
}

