// DisplaysFeature: the device's displays, the choice of the shown one and its time-out. The
// device's answer, DISPLAY_CHANGED, ends a switch earlier. GUI thread only.
#include "controller/displays/displays_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/context/controller_context.h"
#include "session/remote_session.h"
#include "session/server_info.h"

#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>

namespace koc::controller {

namespace {

constexpr int kDisplaySwitchTimeoutMs = 10000;

KeptText displayReasonText(const QString& reason) {
    if (reason == QLatin1String("invalid")) return KeptText::key(QStringLiteral("displayReasonInvalid"));
    if (reason == QLatin1String("mirror")) return KeptText::key(QStringLiteral("displayReasonMirror"));
    if (reason == QLatin1String("busy")) return KeptText::key(QStringLiteral("displayReasonBusy"));
    if (reason == QLatin1String("unavailable")) return KeptText::key(QStringLiteral("displayReasonUnavailable"));
    return KeptText::key(QStringLiteral("displayReasonUnsupported"));
}

}  // namespace

DisplaysFeature::DisplaysFeature(const ControllerContext& context, DualScreenState& dual, Surroundings surroundings)
    : ctx_(context), dual_(dual), surroundings_(std::move(surroundings)) {}

DisplaysFeature::~DisplaysFeature() = default;

QString DisplaysFeature::displayName(qulonglong id) const {
    if (id == kNoDisplay) return {};
    for (const QVariant& entry : displays_) {
        const QVariantMap display = entry.toMap();
        if (display.value(QStringLiteral("id")).toULongLong() != id) continue;
        const QString name = display.value(QStringLiteral("name")).toString();
        if (!name.isEmpty()) return name;
        return ControllerContext::localizedText("displayUnnamed").arg(id);
    }
    return {};
}

bool DisplaysFeature::displaySelectionAvailable() const {
    // With the second display on and several local screens, the other remote display goes to
    // its own window instead of being chosen here.
    if (dual_.dualScreenEnabled() && QGuiApplication::screens().size() > 1) return false;
    return displays_.size() >= 2;
}

void DisplaysFeature::applyRemoteDisplays(const koc::session::ServerInfo& info) {
    displays_.clear();
    currentId_ = info.currentDisplayId < 0 ? kNoDisplay : static_cast<qulonglong>(info.currentDisplayId);
    bool currentListed = false;
    qulonglong firstPrimary = kNoDisplay;
    for (const koc::session::DisplayInfo& d : info.displays) {
        const auto id = static_cast<qulonglong>(d.id);
        displays_.append(QVariantMap{{QStringLiteral("id"), id},
                                     {QStringLiteral("name"), QString::fromStdString(d.name)},
                                     {QStringLiteral("width"), d.width},
                                     {QStringLiteral("height"), d.height},
                                     {QStringLiteral("primary"), d.primary}});
        if (id == currentId_) currentListed = true;
        if (d.primary && firstPrimary == kNoDisplay) firstPrimary = id;
    }
    // A current display the list does not name falls back to the primary one, if marked.
    if ((currentId_ == kNoDisplay || !currentListed) && firstPrimary != kNoDisplay) currentId_ = firstPrimary;
    currentName_ = displayName(currentId_);
    switching_ = false;
    requestedId_ = kNoDisplay;
    notice_ = {};
    emit displaysChanged();
}

void DisplaysFeature::reset() {
    const bool changed = !displays_.isEmpty() || !currentName_.isEmpty() || !notice_.isEmpty() || switching_ ||
                         currentId_ != kNoDisplay;
    displays_.clear();
    currentName_.clear();
    currentId_ = kNoDisplay;
    requestedId_ = kNoDisplay;
    switching_ = false;
    notice_ = {};
    dual_.resetDualDisplayMapping();
    if (changed) emit displaysChanged();
}

void DisplaysFeature::dismissDisplayNotice() {
    if (notice_.isEmpty()) return;
    notice_ = {};
    emit displaysChanged();
}

void DisplaysFeature::selectDisplay(qulonglong id) {
    if (ctx_.destroying.load() || !ctx_.session || !ctx_.authenticated.load() || switching_ || displays_.size() < 2)
        return;
    if (id == kNoDisplay || id == currentId_) return;
    switching_ = true;
    requestedId_ = id;
    notice_ = {};
    const std::uint64_t generation = ctx_.connectGeneration.load();
    emit displaysChanged();
    // The answer (DISPLAY_CHANGED) or the time-out ends the switch; a lost request is the
    // time-out's case.
    (void)ctx_.session->sendIfAuthenticated("SELECT_DISPLAY", "{\"id\":" + std::to_string(id) + "}");
    koc::appLog(stderr, "[Display] select requested id=%llu\n", static_cast<unsigned long long>(id));
    QTimer::singleShot(kDisplaySwitchTimeoutMs, this,
                       [this, id, generation] { onDisplaySwitchTimeout(id, generation); });
}

void DisplaysFeature::onDisplaySwitchTimeout(qulonglong id, std::uint64_t generation) {
    if (ctx_.destroying.load() || generation != ctx_.connectGeneration.load() || !switching_ || requestedId_ != id)
        return;
    switching_ = false;
    requestedId_ = kNoDisplay;
    notice_ = KeptText::key(QStringLiteral("displaySwitchTimeout"));
    koc::appLog(stderr, "[Display] switch timeout id=%llu\n", static_cast<unsigned long long>(id));
    emit displaysChanged();
}

void DisplaysFeature::onDisplayChanged(const QByteArray& payload, const koc::session::ServerInfo& info) {
    const std::string_view body(payload.constData(), std::size_t(payload.size()));
    switching_ = false;
    requestedId_ = kNoDisplay;
    if (koc::jsonBool(body, "ok").value_or(false)) {
        const auto id = koc::jsonInt64(body, "id");
        const auto width = koc::jsonInt64(body, "width");
        const auto height = koc::jsonInt64(body, "height");
        currentId_ = id && *id >= 0 ? static_cast<qulonglong>(*id) : static_cast<qulonglong>(info.currentDisplayId);
        // A side no picture can have (past the largest accepted, or one 32 bits would
        // truncate) keeps the snapshot's, as the session does: scaling and the pointer clamp
        // must never see a zero, negative or cut-down size.
        const int screenWidth =
            width && koc::session::isUsableScreenSide(*width) ? static_cast<int>(*width) : info.width;
        const int screenHeight =
            height && koc::session::isUsableScreenSide(*height) ? static_cast<int>(*height) : info.height;
        currentName_ = displayName(currentId_);
        if (currentName_.isEmpty()) {
            const auto name = koc::jsonString(body, "name");
            currentName_ = name ? QString::fromStdString(*name) : QString();
        }
        notice_ = {};
        // The pipeline was restarted on the receive thread before the new stream's first
        // frame; the facade must not reset it again, or it would throw that key frame away.
        surroundings_.displaySwitched(screenWidth, screenHeight);
        koc::appLog(stderr, "[Display] switched id=%llu %dx%d\n", static_cast<unsigned long long>(currentId_),
                    screenWidth, screenHeight);
        emit serverInfoChanged();
        emit displaysChanged();
        return;
    }
    const auto reason = koc::jsonString(body, "reason");
    const QString word = reason ? QString::fromStdString(*reason) : QStringLiteral("unsupported");
    notice_ = KeptText::key(QStringLiteral("displaySwitchFailed")).arg(displayReasonText(word));
    koc::appLog(stderr, "[Display] switch failed reason=%s\n", word.toUtf8().constData());
    emit displaysChanged();
}

}  // namespace koc::controller
