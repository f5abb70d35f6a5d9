// SessionViewModel: the request for another remote display and its time-out; the device's
// answer, DISPLAY_CHANGED, ends the switch earlier (sessionviewmodel_dispatch.cpp). At most one
// switch is in flight. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "session/remote_session.h"

#include <QTimer>

namespace {
constexpr int kDisplaySwitchTimeoutMs = 10000;
}

void SessionViewModel::selectDisplay(qulonglong id) {
    if (m_ctx.destroying.load() || !m_session || !m_ctx.authenticated.load() || m_displaySwitching || m_displays.size() < 2)
        return;
    if (id == kNoDisplay || id == m_currentDisplayId) return;
    m_displaySwitching = true;
    m_requestedDisplayId = id;
    m_displayNotice = {};
    const std::uint64_t generation = m_ctx.connectGeneration.load();
    emit displaysChanged();
    // The answer (DISPLAY_CHANGED) or the time-out ends the switch; a lost request is the
    // time-out's case.
    (void)m_session->sendIfAuthenticated("SELECT_DISPLAY", "{\"id\":" + std::to_string(id) + "}");
    koc::appLog(stderr, "[Display] select requested id=%llu\n", static_cast<unsigned long long>(id));
    QTimer::singleShot(kDisplaySwitchTimeoutMs, this,
                       [this, id, generation] { onDisplaySwitchTimeout(id, generation); });
}

void SessionViewModel::onDisplaySwitchTimeout(qulonglong id, std::uint64_t generation) {
    if (m_ctx.destroying.load() || generation != m_ctx.connectGeneration.load() || !m_displaySwitching ||
        m_requestedDisplayId != id)
        return;
    m_displaySwitching = false;
    m_requestedDisplayId = kNoDisplay;
    m_displayNotice = KeptText::key(QStringLiteral("displaySwitchTimeout"));
    koc::appLog(stderr, "[Display] switch timeout id=%llu\n", static_cast<unsigned long long>(id));
    emit displaysChanged();
}
