// SessionViewModel: the audio properties and invokables, forwarded to the audio feature.
#include "ui/qt/sessionviewmodel.h"

#include "controller/audio/audio_feature.h"

// Passes each audio property and call straight to m_audio and keeps no copy of the state here, so
// m_audio has to exist before any of these methods runs.
bool SessionViewModel::audioSupported() const { return m_audio->audioSupported(); }
bool SessionViewModel::audioOn() const { return m_audio->audioOn(); }
bool SessionViewModel::muted() const { return m_audio->muted(); }
int SessionViewModel::avDriftMs() const { return m_audio->avDriftMs(); }
bool SessionViewModel::avDriftValid() const { return m_audio->avDriftValid(); }

void SessionViewModel::setMuted(bool value) { m_audio->setMuted(value); }
void SessionViewModel::toggleMute() { m_audio->toggleMute(); }
