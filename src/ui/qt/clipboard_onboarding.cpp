#include "ui/qt/clipboard_onboarding.h"

#include <QSettings>

#include "base/settings.h"
#include "base/settings_keys.h"

namespace {
// The revision the current guide stores once shown; anything lower asks for the guide.
constexpr int kShownRevision = 2;
}  // namespace

ClipboardOnboarding::ClipboardOnboarding(const QString& settingsPath, QObject* parent)
    : QObject(parent), settingsPath_(settingsPath) {
    const auto settings = openSettings();
    // toInt() of a non-numeric text is 0, so a damaged value shows the guide.
    const int revision = settings->value(koc::settingskey::kOnboardingClipboardPasteRevision, 0).toInt();
    if (settings->status() != QSettings::NoError) qWarning("%s", "读取剪贴板引导配置失败");
    required_ = revision < kShownRevision;
}

void ClipboardOnboarding::markShown() {
    if (!required_) return;
    {
        const auto settings = openSettings();
        settings->setValue(koc::settingskey::kOnboardingClipboardPasteRevision, kShownRevision);
        settings->sync();
        if (settings->status() != QSettings::NoError) qWarning("%s", "剪贴板引导已展示状态写入用户配置失败");
    }
    required_ = false;
    emit requiredChanged();
}

std::unique_ptr<QSettings> ClipboardOnboarding::openSettings() const {
    return settingsPath_.isEmpty() ? koc::openAppSettings() : koc::openAppSettingsAt(settingsPath_);
}
