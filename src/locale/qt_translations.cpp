/*
 * Keeps one translator object in step with the interface language. The constructor and each
 * languageChanged signal run apply(), which first takes out what is installed and then loads and
 * installs again only for "zh". installed_ records whether the application holds a pointer to
 * translator_, and both apply() and the destructor rely on it to know if there is something to
 * remove.
 */
#include "locale/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "base/log.h"
#include "locale/app_locale.h"

QString QtTranslations::systemFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

QtTranslations::QtTranslations(AppLocale& locale, QString folder) : locale_(locale), folder_(std::move(folder)) {
    connect(&locale_, &AppLocale::languageChanged, this, &QtTranslations::apply);
    // The signal reports later changes only, so the language already selected at construction
    // needs this first call.
    apply();
}

QtTranslations::~QtTranslations() {
    // The application keeps only a pointer to translator_ and does not own it, so it has to be
    // taken out before the member is destroyed.
    if (installed_) QCoreApplication::removeTranslator(&translator_);
}

void QtTranslations::apply() {
    // Removal comes before load(), which replaces the translator's contents. It also makes every
    // early return below leave a consistent state: nothing installed and installed_ false.
    if (installed_) {
        QCoreApplication::removeTranslator(&translator_);
        installed_ = false;
    }
    if (locale_.language() != QLatin1String("zh")) return;
    // "qt_zh_CN" is the meta catalogue: it loads the catalogues of the Qt modules it names.
    if (!translator_.load(QStringLiteral("qt_zh_CN"), folder_)) {
        koc::appLog(stderr, "[Locale] Qt's Chinese texts not found in %s\n", qPrintable(folder_));
        // A missing catalogue is not fatal: Qt's texts stay in English, and the next switch to
        // Chinese tries the load again.
        return;
    }
    // Takes the call's own result, so a refused installation is not removed later.
    installed_ = QCoreApplication::installTranslator(&translator_);
}
