// SessionViewModel: the cross-network properties and invokables, forwarded to the feature
// that owns them (controller/crossnet). GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/crossnet/crossnet_feature.h"

// Reads, writes and account calls go straight through to m_crossnet, and no value is cached here,
// so a getter returns whatever the feature reports at that moment. buildCrossNetworkFeature has to
// run before any of them, because they use the pointer unconditionally. In the other direction the
// feature reaches this object through two callbacks and one signal, all set up in that build step.
bool SessionViewModel::crossNetworkMode() const { return m_crossnet->crossNetworkMode(); }
QString SessionViewModel::backendMode() const { return m_crossnet->backendMode(); }
QString SessionViewModel::coordinatorUrl() const { return m_crossnet->coordinatorUrl(); }
bool SessionViewModel::coordinatorUrlChangeAllowed() const { return m_crossnet->coordinatorUrlChangeAllowed(); }
QString SessionViewModel::accountStatus() const { return m_crossnet->accountStatus(); }
QString SessionViewModel::accountDisplayName() const { return m_crossnet->accountDisplayName(); }
QImage SessionViewModel::accountQrImage() const { return m_crossnet->accountQrImage(); }
QString SessionViewModel::accountQrDataUrl() const { return m_crossnet->accountQrDataUrl(); }
QString SessionViewModel::accountQrUrl() const { return m_crossnet->accountQrUrl(); }
bool SessionViewModel::accountAuthenticated() const { return m_crossnet->accountAuthenticated(); }
QVariantList SessionViewModel::accountDevices() const { return m_crossnet->accountDevices(); }
QString SessionViewModel::crossNetworkConnectionStatus() const { return m_crossnet->crossNetworkConnectionStatus(); }
bool SessionViewModel::crossNetworkFileTransferSupported() const {
    return m_crossnet->crossNetworkFileTransferSupported();
}

void SessionViewModel::setCrossNetworkMode(bool value) { m_crossnet->setCrossNetworkMode(value); }
void SessionViewModel::setBackendMode(const QString& value) { m_crossnet->setBackendMode(value); }
void SessionViewModel::setCoordinatorUrl(const QString& value) { m_crossnet->setCoordinatorUrl(value); }

void SessionViewModel::loginKavoroAccount() { m_crossnet->loginKavoroAccount(); }
void SessionViewModel::cancelKavoroLogin() { m_crossnet->cancelKavoroLogin(); }
void SessionViewModel::logoutKavoroAccount() { m_crossnet->logoutKavoroAccount(); }
void SessionViewModel::requestCrossNetworkConnection(const QString& targetDeviceId) {
    m_crossnet->requestCrossNetworkConnection(targetDeviceId);
}

void SessionViewModel::buildCrossNetworkFeature() {
    // The first callback reads m_busy on every call, so the feature sees the current value and not
    // the one at construction; the second lets it begin a disconnect. Both capture this and must
    // not be called after this object is gone.
    m_crossnet = std::make_unique<koc::controller::CrossNetworkFeature>(
        m_ctx, koc::controller::CrossNetworkFeature::Surroundings{[this] { return m_busy; },
                                                                  [this] { disconnectFromServerAsync(); }});
    // The connection belongs to this one feature object, so building a new one needs the connect
    // again.
    connect(m_crossnet.get(), &koc::controller::CrossNetworkFeature::crossNetworkChanged, this,
            &SessionViewModel::crossNetworkChanged);
}
