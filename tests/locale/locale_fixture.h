#pragma once
// A private user home with a working settings store, and direct access to the stored
// language, for the tests of AppLocale.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <optional>

#include "base/settings.h"
#include "support/temp_home.h"

namespace koc::test {

class LocaleHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace();
        ASSERT_TRUE(migrateLegacySettings());
        QCoreApplication::setApplicationVersion(QStringLiteral("1.6.1"));
    }
    void TearDown() override { QCoreApplication::setApplicationVersion(QString()); }

    QString configIni() const { return home_->configHome() + "/KoWinClient/config.ini"; }

    // The raw stored value, read past the store's own API; null when the key is absent.
    QVariant storedLanguage() const {
        return QSettings(configIni(), QSettings::IniFormat).value("locale/language");
    }
    void storeLanguage(const QString& value) {
        auto s = openAppSettings();
        s->setValue("locale/language", value);
        s->sync();
        ASSERT_EQ(s->status(), QSettings::NoError);
    }
    // Starts the run over with a settings file that cannot be read: the store is disabled.
    void disableStore() {
        QFile f(configIni());
        ASSERT_TRUE(f.open(QFile::WriteOnly | QFile::Truncate));
        f.write("[locale\nlanguage=en\n");
        f.close();
        ASSERT_FALSE(migrateLegacySettings());
        ASSERT_FALSE(appSettingsAvailable());
    }

    std::optional<ScopedTempHome> home_;
};

}  // namespace koc::test
