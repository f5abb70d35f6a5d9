// SessionViewModel: the state a cross-network session would show, and its hooks. The mode is
// switched off in this version: no account provider is ever created, so the properties show
// their defaults and every provider call is skipped. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "crossnet/kavoro_account_provider.h"

#include <QBuffer>
#include <QSettings>

using koc::crossnet::BackendProfile;

bool SessionViewModel::coordinatorUrlChangeAllowed() const {
    return m_accountProvider && !m_busy && !m_ctx.connected;
}

QString SessionViewModel::accountStatus() const {
    return m_accountProvider ? m_accountProvider->status() : QStringLiteral("signed_out");
}

QString SessionViewModel::accountDisplayName() const {
    return m_accountProvider ? m_accountProvider->accountDisplayName() : QString();
}

QImage SessionViewModel::accountQrImage() const {
    return m_accountProvider ? m_accountProvider->qrImage() : QImage();
}

QString SessionViewModel::accountQrDataUrl() const {
    const QImage image = accountQrImage();
    if (image.isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QString SessionViewModel::accountQrUrl() const {
    return m_accountProvider ? m_accountProvider->qrUrl() : QString();
}

bool SessionViewModel::accountAuthenticated() const {
    return m_accountProvider && m_accountProvider->authenticated();
}

QVariantList SessionViewModel::accountDevices() const {
    return m_accountProvider ? m_accountProvider->devices() : QVariantList();
}

QString SessionViewModel::crossNetworkConnectionStatus() const {
    return m_accountProvider ? m_accountProvider->connectionStatus() : QStringLiteral("idle");
}

// The mode cannot be switched on in this version.
void SessionViewModel::setCrossNetworkMode(bool) {}

void SessionViewModel::setBackendMode(const QString& value) {
    const QString mode = value.trimmed();
    if (mode == m_backendMode) return;
    applyBackendProfile(mode, mode == QLatin1String("cloudFunction") ? m_cloudEndpoint : m_localEndpoint);
}

void SessionViewModel::setCoordinatorUrl(const QString& value) {
    const QString url = value.trimmed();
    if (url == m_coordinatorUrl) return;
    applyBackendProfile(m_backendMode, url);
}

bool SessionViewModel::applyBackendProfile(const QString& mode, const QString& endpoint) {
    if (m_busy || m_ctx.connected || !m_accountProvider) return false;
    BackendProfile profile{mode, endpoint, 1};
    if (!profile.validate(nullptr)) {
        setStatusText(koc::controller::ControllerContext::localizedText("crossnetStatus_invalidCoordinatorProfile"), false);
        return false;
    }
    const QString trimmed = endpoint.trimmed();
    if (mode == m_backendMode && trimmed == m_coordinatorUrl) return true;
    if (!m_accountProvider->applyBackendProfile(profile)) return false;
    m_backendMode = mode;
    m_coordinatorUrl = trimmed;
    if (mode == QLatin1String("cloudFunction"))
        m_cloudEndpoint = trimmed;
    else
        m_localEndpoint = trimmed;

    if (auto settings = koc::controller::ControllerContext::openSettings()) {
        settings->setValue(QStringLiteral("crossnet/backendMode"), mode);
        if (m_localEndpoint.isEmpty()) {
            settings->remove(QStringLiteral("crossnet/localEndpoint"));
            settings->remove(QStringLiteral("crossnet/coordinatorUrl"));
        } else {
            settings->setValue(QStringLiteral("crossnet/localEndpoint"), m_localEndpoint);
            settings->setValue(QStringLiteral("crossnet/coordinatorUrl"), m_localEndpoint);
        }
        if (m_cloudEndpoint.isEmpty())
            settings->remove(QStringLiteral("crossnet/cloudEndpoint"));
        else
            settings->setValue(QStringLiteral("crossnet/cloudEndpoint"), m_cloudEndpoint);
        settings->remove(QStringLiteral("crossnet/backendEndpoint"));
        settings->sync();
    }
    emit crossNetworkChanged();
    return true;
}

void SessionViewModel::failCrossNetworkConnection(const QString& text) {
    if (!m_crossNetworkMode) return;
    setStatusText(text, false);
    if (m_accountProvider) {
        m_accountProvider->stopSignalPolling();
        m_accountProvider->setConnectionStatus(QStringLiteral("connection_failed"));
    }
    disconnectFromServerAsync();
    if (m_accountProvider) m_accountProvider->setConnectionStatus(QStringLiteral("connection_failed"));
}

void SessionViewModel::loginKavoroAccount() {}

void SessionViewModel::requestCrossNetworkConnection(const QString&) {}

void SessionViewModel::cancelKavoroLogin() {
    if (m_accountProvider) m_accountProvider->cancelLogin();
}

void SessionViewModel::logoutKavoroAccount() {
    if (m_accountProvider) m_accountProvider->logout();
}
