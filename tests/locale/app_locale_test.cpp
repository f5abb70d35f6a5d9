// The language of AppLocale: its setting, normalisation, change signal, the lookups by
// language argument and by stored language, and a live switch seen by a QML binding.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>
#include <memory>

#include "locale/app_locale.h"
#include "locale_fixture.h"
#include "support/qt_messages.h"

namespace {

// Keys with distinct texts in both languages, used to tell the languages apart.
const QString kHome = QStringLiteral("navHome");
const QString kHomeZh = QStringLiteral("首页");
const QString kHomeEn = QStringLiteral("Home");

class AppLocaleTest : public koc::test::LocaleHome {};

TEST_F(AppLocaleTest, StoredValueSelectsTheLanguage) {
    struct Case {
        const char* stored;  // nullptr: the key is absent
        const char* language;
    };
    const Case cases[] = {
        {nullptr, "zh"}, {"zh", "zh"}, {"en", "en"}, {"ZH", "en"},
        {"zh_CN", "en"}, {"zh-Hans", "en"}, {"", "en"}, {"fr", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        SetUp();  // a fresh home for each case
        if (c.stored) storeLanguage(QString::fromLatin1(c.stored));
        const AppLocale locale;
        EXPECT_EQ(locale.language(), QLatin1String(c.language));
        EXPECT_EQ(AppLocale::lookup(kHome), QLatin1String(c.language) == QLatin1String("zh") ? kHomeZh : kHomeEn);
        // Reading never writes: an absent setting stays absent until the user switches.
        EXPECT_EQ(storedLanguage().isNull(), c.stored == nullptr);
    }
}

TEST_F(AppLocaleTest, SetLanguageStoresAndSignalsOnlyRealChanges) {
    struct Case {
        const char* start;   // stored before construction; nullptr: absent (Chinese)
        const char* value;   // assigned
        const char* language;
        int emitted;
        const char* stored;  // nullptr: still absent
    };
    const Case cases[] = {
        {nullptr, "zh", "zh", 0, nullptr},
        {nullptr, "en", "en", 1, "en"},
        {nullptr, "fr", "en", 1, "en"},
        {nullptr, "ZH", "en", 1, "en"},
        {"en", "fr", "en", 0, "en"},
        {"en", "zh", "zh", 1, "zh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start ? c.start : "(absent)") + " <- " + c.value);
        SetUp();
        if (c.start) storeLanguage(QString::fromLatin1(c.start));
        AppLocale locale;
        QSignalSpy spy(&locale, &AppLocale::languageChanged);
        locale.setLanguage(QString::fromLatin1(c.value));
        EXPECT_EQ(locale.language(), QLatin1String(c.language));
        EXPECT_EQ(spy.count(), c.emitted);
        if (c.stored)
            EXPECT_EQ(storedLanguage().toString(), QLatin1String(c.stored));
        else
            EXPECT_TRUE(storedLanguage().isNull());
    }
}

TEST_F(AppLocaleTest, ChangeIsStoredBeforeTheSignal) {
    AppLocale locale;
    QString seenByHandler;
    QObject::connect(&locale, &AppLocale::languageChanged,
                     [&] { seenByHandler = AppLocale::lookup(kHome); });
    locale.setLanguage("en");
    EXPECT_EQ(seenByHandler, kHomeEn);
}

TEST_F(AppLocaleTest, LanguageArgumentAloneChoosesTheTable) {
    const AppLocale locale;  // Chinese; its own language must not matter
    struct Case {
        const char* lang;
        QString expected;
    };
    const Case cases[] = {{"zh", kHomeZh}, {"en", kHomeEn}, {"ZH", kHomeEn}, {"", kHomeEn}, {"de", kHomeEn}};
    for (const auto& c : cases) EXPECT_EQ(locale.s(kHome, c.lang), c.expected) << c.lang;
    for (const char* lang : {"zh", "en"}) {
        EXPECT_EQ(locale.s("noSuchKey_42", lang), "noSuchKey_42");
        EXPECT_EQ(locale.s("", lang), "");
        // Keys are case-sensitive.
        EXPECT_EQ(locale.s("NAVHOME", lang), "NAVHOME");
    }
}

TEST_F(AppLocaleTest, NativeLookupFollowsTheStoredLanguageAtEachCall) {
    AppLocale locale;
    const QString before = AppLocale::lookup(kHome);
    locale.setLanguage("en");
    const QString after = AppLocale::lookup(kHome);
    EXPECT_EQ(before, kHomeZh);  // a finished text keeps the language it was made in
    EXPECT_EQ(after, kHomeEn);
    EXPECT_EQ(AppLocale::lookup("noSuchKey_42"), "noSuchKey_42");
    storeLanguage("zh");  // another writer of the setting
    EXPECT_EQ(AppLocale::lookup(kHome), kHomeZh);
}

TEST_F(AppLocaleTest, WithoutASettingsStoreTheSwitchHoldsOnlyForTheRun) {
    {
        koc::test::QtMessageRecorder quiet;  // the disabled store warns once
        disableStore();
    }
    AppLocale locale;
    EXPECT_EQ(locale.language(), "zh");
    QSignalSpy spy(&locale, &AppLocale::languageChanged);
    locale.setLanguage("en");
    EXPECT_EQ(locale.language(), "en");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(locale.s(kHome, locale.language()), kHomeEn);
    // Nothing was kept: native lookups and the next start read the placeholder store.
    EXPECT_EQ(AppLocale::lookup(kHome), kHomeZh);
    EXPECT_EQ(AppLocale().language(), "zh");
}

// What the QML documents do: bind a text to s(key, language) and assign the property.
TEST_F(AppLocaleTest, QmlBindingFollowsALiveSwitch) {
    AppLocale locale;
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("AppLocale", &locale);
    QQmlComponent component(&engine);
    component.setData("import QtQml\n"
                      "QtObject { property string title: AppLocale.s(\"navHome\", AppLocale.language) }\n",
                      QUrl());
    std::unique_ptr<QObject> item(component.create());
    ASSERT_TRUE(item) << component.errorString().toStdString();
    EXPECT_EQ(item->property("title").toString(), kHomeZh);

    QQmlExpression assign(engine.rootContext(), item.get(), "AppLocale.language = \"en\"");
    assign.evaluate();
    ASSERT_FALSE(assign.hasError()) << assign.error().toString().toStdString();
    EXPECT_EQ(locale.language(), "en");
    EXPECT_EQ(item->property("title").toString(), kHomeEn);
    EXPECT_EQ(storedLanguage().toString(), "en");

    locale.setLanguage("zh");
    EXPECT_EQ(item->property("title").toString(), kHomeZh);
}

}  // namespace
