// SessionViewModel: members whose behaviour arrives with the parts of the program they drive.
// Until then each keeps the state it reports at its default.
#include "ui/qt/sessionviewmodel.h"

QString SessionViewModel::minimumServerVersion() const { return QStringLiteral("1.2.0"); }
QString SessionViewModel::recommendedServerVersion() const { return QStringLiteral("1.3.0"); }

void SessionViewModel::setClipboardSync(bool) {}
void SessionViewModel::selectDisplay(qulonglong) {}
void SessionViewModel::attachDualScreenWindow(QObject*) {}
void SessionViewModel::attachDualScreenSurface(QObject*) {}
void SessionViewModel::togglePrimaryWindowFullscreen() {}
void SessionViewModel::sendDualMouseMove(int, int) {}
void SessionViewModel::sendDualMouseButton(int, int, int, bool) {}
void SessionViewModel::sendDualMouseWheel(int, int, int) {}
void SessionViewModel::requestScreenShareRetry() {}
void SessionViewModel::sendMouseMove(int, int) {}
void SessionViewModel::sendMouseButton(int, int, int, bool) {}
void SessionViewModel::sendMouseWheel(int, int, int) {}
void SessionViewModel::sendKey(int, bool) {}
void SessionViewModel::sendKeyEvent(int, bool, const QString&, int) {}
void SessionViewModel::setVideoSurface(QObject*) {}
void SessionViewModel::togglePrivacyShield() {}
void SessionViewModel::requestPrivacyShieldOff() {}
void SessionViewModel::installAutotestSendObserver() {}
void SessionViewModel::sendUdpTune(int, int) {}
void SessionViewModel::invalidateSurfaceGpu() {}
void SessionViewModel::detachVideoSurface() {}
void SessionViewModel::onLocalClipboardChanged() {}
void SessionViewModel::onClipData(std::string_view) {}
void SessionViewModel::onClipTextComplete(std::string_view) {}
void SessionViewModel::onClipTextAnswer(std::string_view, std::uint64_t, ClipAnswer) {}
void SessionViewModel::resetClipboardTextState() {}
