// Qt's own texts follow the interface language: Qt's Chinese catalogue from the system's
// translations folder while Chinese is selected, Qt's English source texts otherwise.
#include <QCoreApplication>
#include <QTemporaryDir>

#include "locale/app_locale.h"
#include "locale/qt_translations.h"
#include "locale_fixture.h"

namespace koc {
namespace {

using QtTranslationsTest = test::LocaleHome;

// The standard Save button's text as every Qt dialog asks for it.
QString qtSave() { return QCoreApplication::translate("QPlatformTheme", "Save"); }

TEST_F(QtTranslationsTest, QtTextsSwitchWithTheInterfaceLanguage) {
    storeLanguage("zh");
    AppLocale locale;
    {
        QtTranslations texts(locale);
        ASSERT_TRUE(texts.installed()) << "qt6-translations-l10n in " << QtTranslations::systemFolder().toStdString();
        EXPECT_EQ(qtSave(), QString::fromUtf8("保存"));

        locale.setLanguage("en");
        EXPECT_FALSE(texts.installed());
        EXPECT_EQ(qtSave(), "Save");

        locale.setLanguage("zh");
        EXPECT_EQ(qtSave(), QString::fromUtf8("保存"));
    }
    EXPECT_EQ(qtSave(), "Save") << "the catalogue outlived its owner";
}

TEST_F(QtTranslationsTest, EnglishAtStartInstallsNothingAndAMissingCatalogueLeavesEnglish) {
    storeLanguage("en");
    AppLocale locale;
    QtTranslations system(locale);
    EXPECT_FALSE(system.installed());
    EXPECT_EQ(qtSave(), "Save");

    const QTemporaryDir empty;
    QtTranslations nowhere(locale, empty.path());
    locale.setLanguage("zh");
    EXPECT_FALSE(nowhere.installed());
    EXPECT_TRUE(system.installed());
}

}  // namespace
}  // namespace koc
