// SessionViewModel: the remote displays and the choice of the shown one. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/dualscreen/dual_screen_feature.h"

QString SessionViewModel::displayName(qulonglong id) const {
    if (id == kNoDisplay) return {};
    for (const QVariant& entry : m_displays) {
        const QVariantMap display = entry.toMap();
        if (display.value(QStringLiteral("id")).toULongLong() != id) continue;
        const QString name = display.value(QStringLiteral("name")).toString();
        if (!name.isEmpty()) return name;
        return koc::controller::ControllerContext::localizedText("displayUnnamed").arg(id);
    }
    return {};
}

KeptText SessionViewModel::displayReasonText(const QString& reason) {
    if (reason == QLatin1String("invalid")) return KeptText::key(QStringLiteral("displayReasonInvalid"));
    if (reason == QLatin1String("mirror")) return KeptText::key(QStringLiteral("displayReasonMirror"));
    if (reason == QLatin1String("busy")) return KeptText::key(QStringLiteral("displayReasonBusy"));
    if (reason == QLatin1String("unavailable")) return KeptText::key(QStringLiteral("displayReasonUnavailable"));
    return KeptText::key(QStringLiteral("displayReasonUnsupported"));
}

void SessionViewModel::applyRemoteDisplays(const koc::session::ServerInfo& info) {
    m_displays.clear();
    m_currentDisplayId =
        info.currentDisplayId < 0 ? kNoDisplay : static_cast<qulonglong>(info.currentDisplayId);
    bool currentListed = false;
    qulonglong firstPrimary = kNoDisplay;
    for (const koc::session::DisplayInfo& d : info.displays) {
        const auto id = static_cast<qulonglong>(d.id);
        m_displays.append(QVariantMap{{QStringLiteral("id"), id},
                                      {QStringLiteral("name"), QString::fromStdString(d.name)},
                                      {QStringLiteral("width"), d.width},
                                      {QStringLiteral("height"), d.height},
                                      {QStringLiteral("primary"), d.primary}});
        if (id == m_currentDisplayId) currentListed = true;
        if (d.primary && firstPrimary == kNoDisplay) firstPrimary = id;
    }
    // A current display the list does not name falls back to the primary one, if marked.
    if ((m_currentDisplayId == kNoDisplay || !currentListed) && firstPrimary != kNoDisplay)
        m_currentDisplayId = firstPrimary;
    m_currentDisplayName = displayName(m_currentDisplayId);
    m_displaySwitching = false;
    m_requestedDisplayId = kNoDisplay;
    m_displayNotice = {};
    emit displaysChanged();
}

void SessionViewModel::resetDisplayState() {
    const bool changed = !m_displays.isEmpty() || !m_currentDisplayName.isEmpty() ||
                         !m_displayNotice.isEmpty() || m_displaySwitching ||
                         m_currentDisplayId != kNoDisplay;
    m_displays.clear();
    m_currentDisplayName.clear();
    m_currentDisplayId = kNoDisplay;
    m_requestedDisplayId = kNoDisplay;
    m_displaySwitching = false;
    m_displayNotice = {};
    m_dual->resetDualDisplayMapping();
    if (changed) emit displaysChanged();
}

void SessionViewModel::dismissDisplayNotice() {
    if (m_displayNotice.isEmpty()) return;
    m_displayNotice = {};
    emit displaysChanged();
}
