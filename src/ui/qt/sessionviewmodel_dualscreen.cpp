// SessionViewModel: the second display's properties and invokables, forwarded to its feature,
// and the adapter that answers what the feature asks of the facade. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/dualscreen/dual_screen_feature.h"
#include "media/surface_presenter.h"
#include "ui/qt/dual_host_adapter.h"
#include "controller/presentation/presentation_feature.h"
#include "udp/udp_crypto.h"

// The adapter half answers the dual-screen feature's questions from the view model's presentation,
// host name and UDP secret, looking each up at the time of the call. The view model half goes the
// other way and passes property reads and user actions on to m_dual. Apart from localDisplays,
// which is static, these calls need m_dual to be set, because none of them checks it.
QQuickWindow* SessionViewModelDualHost::primaryWindow() const {
    return owner_.m_presentation->primaryWindow();
}

VideoSurfaceItem* SessionViewModelDualHost::primarySurface() const {
    return owner_.m_presentation->primarySurface();
}

// The full qualification matters: inside this member the bare name would find the member itself
// and recurse without end.
std::uint32_t SessionViewModelDualHost::takeKeyFrameRequestId() {
    return koc::controller::takeKeyFrameRequestId();
}

void SessionViewModelDualHost::resetRemoteCursor() { owner_.resetRemoteCursorStyle(); }

// Returns a UTF-8 copy, so the caller's string does not change when the view model's host does.
std::string SessionViewModelDualHost::connectedHost() const { return owner_.m_connectedHost.toStdString(); }

// The lock is held while the secret is read, so another thread that takes the same mutex cannot
// replace it halfway through the derivation. The caller receives its own copy of the 32 bytes and
// needs no lock to use them.
void SessionViewModelDualHost::deriveUdpKey(std::array<std::uint8_t, 32>& key) const {
    koc::udp::UdpKey derived;
    std::lock_guard lock(owner_.m_udpSecretMutex);
    koc::udp::derivePsk(owner_.m_udpSecret, derived);
    key = derived.bytes;
}

bool SessionViewModelDualHost::negotiatedHevc() const { return owner_.m_presentation->negotiatedHevc(); }

// A static call, so the list of local monitors can be read even when no feature object exists.
QVariantList SessionViewModel::localDisplays() const { return koc::controller::DualScreenFeature::localDisplays(); }
QString SessionViewModel::dualPrimaryLocalDisplayId() const { return m_dual->dualPrimaryLocalDisplayId(); }
QString SessionViewModel::dualSecondaryLocalDisplayId() const { return m_dual->dualSecondaryLocalDisplayId(); }
bool SessionViewModel::dualScreenEnabled() const { return m_dual->dualScreenEnabled(); }
bool SessionViewModel::dualScreenActive() const { return m_dual->dualScreenActive(); }
QQuickWindow* SessionViewModel::dualScreenWindow() const { return m_dual->dualScreenWindow(); }
QString SessionViewModel::dualScreenNotice() const { return m_dual->dualScreenNotice(); }
int SessionViewModel::dualScreenWidth() const { return m_dual->dualScreenWidth(); }
int SessionViewModel::dualScreenHeight() const { return m_dual->dualScreenHeight(); }
bool SessionViewModel::dualScreenPictureReady() const { return m_dual->dualScreenPictureReady(); }

void SessionViewModel::setDualScreenEnabled(bool value) { m_dual->setDualScreenEnabled(value); }
void SessionViewModel::setDualPrimaryLocalDisplay(const QString& id) { m_dual->setDualPrimaryLocalDisplay(id); }
void SessionViewModel::setDualSecondaryLocalDisplay(const QString& id) { m_dual->setDualSecondaryLocalDisplay(id); }
void SessionViewModel::attachDualScreenWindow(QObject* window) { m_dual->attachDualScreenWindow(window); }
void SessionViewModel::attachDualScreenSurface(QObject* item) { m_dual->attachDualScreenSurface(item); }
void SessionViewModel::requestDualScreenExit() { m_dual->requestDualScreenExit(); }
void SessionViewModel::togglePrimaryWindowFullscreen() { m_dual->togglePrimaryWindowFullscreen(); }
void SessionViewModel::dismissDualScreenNotice() { m_dual->dismissDualScreenNotice(); }

// The factory is taken by value and moved on, so the feature becomes the holder of whatever the
// callable captured.
void SessionViewModel::setDualChannelFactory(koc::dualscreen::DualChannelFactory factory) {
    m_dual->setDualChannelFactory(std::move(factory));
}

// Replaces the feature's time source. Captured objects must outlive their use by the feature,
// since the callable is kept beyond this call.
void SessionViewModel::setDualScreenClock(std::function<std::int64_t()> clock) {
    m_dual->setDualScreenClock(std::move(clock));
}
