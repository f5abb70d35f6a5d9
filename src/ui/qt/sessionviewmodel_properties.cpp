// SessionViewModel: computed properties and the plain setters of the form and switches.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"

#include "controller/dualscreen/dual_screen_feature.h"

#include <QGuiApplication>
#include <QScreen>

// The form texts are stored exactly as typed, and the paste and receive code trims them when it
// builds an endpoint. Each setter stores before it emits, so a slot that reads the property back
// gets the new value. The getters further down hold no state: they go straight to the presentation
// or the statistics object, so both must exist before a binding first reads them.
QString SessionViewModel::clientVersion() const { return QStringLiteral("1.6.1"); }

void SessionViewModel::setHost(const QString& value) {
    // An equal value returns without a signal. That ends a two-way binding's loop: the field
    // writes the host, hostChanged refreshes the field, and the second write stops here.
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

// The picture and the statistics.
bool SessionViewModel::frameInfoReady() const { return m_presentation->frameInfoReady(); }
int SessionViewModel::frameWidth() const { return m_presentation->frameWidth(); }
int SessionViewModel::frameHeight() const { return m_presentation->frameHeight(); }
int SessionViewModel::frameSize() const { return m_presentation->frameSize(); }
bool SessionViewModel::videoFrameReady() const { return m_presentation->videoFrameReady(); }
QString SessionViewModel::frameSource() const { return m_presentation->frameSource(); }
QImage SessionViewModel::currentImage() const { return m_presentation->currentImage(); }
QString SessionViewModel::negotiatedCodec() const { return m_presentation->negotiatedCodec(); }
void SessionViewModel::setVideoSurface(QObject* item) { m_presentation->setVideoSurface(item); }
int SessionViewModel::fps() const { return m_stats->fps(); }
int SessionViewModel::rttMs() const { return m_stats->rttMs(); }
QString SessionViewModel::mediaChannel() const { return m_stats->mediaChannel(); }
int SessionViewModel::udpLoss() const { return m_stats->udpLoss(); }
int SessionViewModel::udpRtt() const { return m_stats->udpRtt(); }
bool SessionViewModel::videoStalled() const { return m_stats->videoStalled(); }

