// CrossNetworkFeature: the cross-network state and its hooks. GUI thread only.
#include "controller/crossnet/crossnet_feature.h"

#include "controller/context/controller_context.h"
#include "crossnet/kavoro_account_provider.h"

#include <QBuffer>
#include <QSettings>

namespace koc::controller {

using koc::crossnet::BackendProfile;

CrossNetworkFeature::CrossNetworkFeature(const ControllerContext& context, Surroundings surroundings)
    : ctx_(context), surroundings_(std::move(surroundings)) {}

CrossNetworkFeature::~CrossNetworkFeature() = default;

// These are the same conditions that applyBackendProfile checks before it accepts a change; keep
// the two in step, or an edit that looks allowed will be refused.
bool CrossNetworkFeature::coordinatorUrlChangeAllowed() const {
    return accountProvider_ && !surroundings_.busy() && !ctx_.connected;
}

// accountProvider_ may be null, so every use of it is guarded; the getters then answer with a
// neutral value, here "signed_out".
QString CrossNetworkFeature::accountStatus() const {
    return accountProvider_ ? accountProvider_->status() : QStringLiteral("signed_out");
}

QString CrossNetworkFeature::accountDisplayName() const {
    return accountProvider_ ? accountProvider_->accountDisplayName() : QString();
}

QImage CrossNetworkFeature::accountQrImage() const {
    return accountProvider_ ? accountProvider_->qrImage() : QImage();
}

// Encodes the image as PNG in memory and returns it as a base64 data URL, so no temporary file is
// needed. A missing image or a failed encoding gives an empty string.
QString CrossNetworkFeature::accountQrDataUrl() const {
    const QImage image = accountQrImage();
    if (image.isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QString CrossNetworkFeature::accountQrUrl() const {
    return accountProvider_ ? accountProvider_->qrUrl() : QString();
}

bool CrossNetworkFeature::accountAuthenticated() const {
    return accountProvider_ && accountProvider_->authenticated();
}

QVariantList CrossNetworkFeature::accountDevices() const {
    return accountProvider_ ? accountProvider_->devices() : QVariantList();
}

QString CrossNetworkFeature::crossNetworkConnectionStatus() const {
    return accountProvider_ ? accountProvider_->connectionStatus() : QStringLiteral("idle");
}

// The mode cannot be switched on in this version.
void CrossNetworkFeature::setCrossNetworkMode(bool) {}

void CrossNetworkFeature::setBackendMode(const QString& value) {
    const QString mode = value.trimmed();
    if (mode == backendMode_) return;
    // Each mode has its own remembered endpoint, so switching modes brings back the address last
    // applied for that mode. Any mode other than "cloudFunction" takes the local one.
    applyBackendProfile(mode, mode == QLatin1String("cloudFunction") ? cloudEndpoint_ : localEndpoint_);
}

void CrossNetworkFeature::setCoordinatorUrl(const QString& value) {
    const QString url = value.trimmed();
    if (url == coordinatorUrl_) return;
    applyBackendProfile(backendMode_, url);
}

bool CrossNetworkFeature::applyBackendProfile(const QString& mode, const QString& endpoint) {
    // Refuses without a status message while busy, connected or lacking a provider; an invalid
    // profile, checked next, does set one.
    if (surroundings_.busy() || ctx_.connected || !accountProvider_) return false;
    BackendProfile profile{mode, endpoint, 1};
    if (!profile.validate(nullptr)) {
        ctx_.setStatus(ControllerContext::localizedText("crossnetStatus_invalidCoordinatorProfile"), false);
        return false;
    }
    const QString trimmed = endpoint.trimmed();
    // An endpoint that differs from the current one just by outer spaces counts as unchanged:
    // success, with no provider call, settings write or signal.
    if (mode == backendMode_ && trimmed == coordinatorUrl_) return true;
    // The provider must accept the profile before anything is stored, so a refusal leaves the
    // fields and the saved settings as they were.
    if (!accountProvider_->applyBackendProfile(profile)) return false;
    backendMode_ = mode;
    coordinatorUrl_ = trimmed;
    // Updates the endpoint of the chosen mode alone; the other mode's address is kept for a later
    // switch.
    if (mode == QLatin1String("cloudFunction"))
        cloudEndpoint_ = trimmed;
    else
        localEndpoint_ = trimmed;

    if (auto settings = ControllerContext::openSettings()) {
        settings->setValue(QStringLiteral("crossnet/backendMode"), mode);
        // An empty endpoint removes its keys instead of saving an empty value. The coordinatorUrl
        // key mirrors the local endpoint even in cloud mode, so it can differ from
        // coordinatorUrl_.
        if (localEndpoint_.isEmpty()) {
            settings->remove(QStringLiteral("crossnet/localEndpoint"));
            settings->remove(QStringLiteral("crossnet/coordinatorUrl"));
        } else {
            settings->setValue(QStringLiteral("crossnet/localEndpoint"), localEndpoint_);
            settings->setValue(QStringLiteral("crossnet/coordinatorUrl"), localEndpoint_);
        }
        if (cloudEndpoint_.isEmpty())
            settings->remove(QStringLiteral("crossnet/cloudEndpoint"));
        else
            settings->setValue(QStringLiteral("crossnet/cloudEndpoint"), cloudEndpoint_);
        settings->remove(QStringLiteral("crossnet/backendEndpoint"));
        settings->sync();
    }
    // Emitted last, so listeners that read back the mode or address see the new values.
    emit crossNetworkChanged();
    return true;
}

void CrossNetworkFeature::loginKavoroAccount() {}

void CrossNetworkFeature::cancelKavoroLogin() {
    if (accountProvider_) accountProvider_->cancelLogin();
}

void CrossNetworkFeature::logoutKavoroAccount() {
    if (accountProvider_) accountProvider_->logout();
}

void CrossNetworkFeature::requestCrossNetworkConnection(const QString&) {}

void CrossNetworkFeature::onControlChannelOpen() {
    if (mode_ && accountProvider_) accountProvider_->setConnectionStatus(QStringLiteral("control_channel_open"));
}

void CrossNetworkFeature::onAuthenticated() {
    if (!mode_ || !accountProvider_) return;
    // Polling stops before the status turns to "connected", as signalling is no longer needed once
    // the device has authenticated the session.
    accountProvider_->stopSignalPolling();
    accountProvider_->setConnectionStatus(QStringLiteral("connected"));
}

void CrossNetworkFeature::onConnectionLost() {
    if (!mode_ || !accountProvider_) return;
    accountProvider_->stopSignalPolling();
    accountProvider_->setConnectionStatus(QStringLiteral("connection_failed"));
    accountProvider_->cancelConnection();
    // Set again because cancelConnection runs in between: whatever status the cancel leaves, the
    // failure is the last one set here.
    accountProvider_->setConnectionStatus(QStringLiteral("connection_failed"));
}

void CrossNetworkFeature::onDisconnectBegun() {
    if (mode_ && accountProvider_) accountProvider_->cancelConnection();
}

// With the mode on, the message and the disconnect happen even without a provider; with the mode
// off, nothing happens at all.
void CrossNetworkFeature::failConnection(const QString& text) {
    if (!mode_) return;
    ctx_.setStatus(text, false);
    if (accountProvider_) {
        accountProvider_->stopSignalPolling();
        accountProvider_->setConnectionStatus(QStringLiteral("connection_failed"));
    }
    surroundings_.disconnectAsync();
    // Repeated after the disconnect has been started, so that a status change made during that
    // call does not hide the failure.
    if (accountProvider_) accountProvider_->setConnectionStatus(QStringLiteral("connection_failed"));
}

}  // namespace koc::controller
