// KeptText: a kept status or notice is looked up in the language stored at each reading,
// with its arguments (keys or verbatim strings) filled in one pass.
#include <gtest/gtest.h>

#include "locale/app_locale.h"
#include "locale/kept_text.h"
#include "locale_fixture.h"

namespace {

class KeptTextTest : public koc::test::LocaleHome {};

TEST_F(KeptTextTest, FollowsTheLanguageStoredAtEachReading) {
    const KeptText notice = KeptText::key(QStringLiteral("displaySwitchFailed"))
                                .arg(KeptText::key(QStringLiteral("displayReasonBusy")));
    AppLocale locale;
    locale.setLanguage(QStringLiteral("zh"));
    const QString zh = locale.s("displaySwitchFailed", "zh").arg(locale.s("displayReasonBusy", "zh"));
    EXPECT_EQ(notice.text(), zh);
    locale.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(notice.text(), locale.s("displaySwitchFailed", "en").arg(locale.s("displayReasonBusy", "en")));
    EXPECT_NE(notice.text(), zh);
}

TEST_F(KeptTextTest, FillsArgumentsInOnePass) {
    AppLocale locale;
    locale.setLanguage(QStringLiteral("en"));
    struct Case {
        KeptText text;
        QString expected;
    };
    const Case cases[] = {
        {KeptText(), QString()},
        {KeptText::verbatim(QStringLiteral("The device's own words %1")), QStringLiteral("The device's own words %1")},
        // An argument that holds a placeholder keeps it; a missing argument leaves its mark.
        {KeptText::key(QStringLiteral("displaySwitchFailed")).arg(QStringLiteral("%2 <b>x</b>")),
         locale.s("displaySwitchFailed", "en").replace(QStringLiteral("%1"), QStringLiteral("%2 <b>x</b>"))},
        {KeptText::key(QStringLiteral("displaySwitchFailed")), locale.s("displaySwitchFailed", "en")},
        // A key the tables lack reads as the key itself, as every lookup does.
        {KeptText::key(QStringLiteral("noSuchKey")).arg(QStringLiteral("x")), QStringLiteral("noSuchKey")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text.text(), c.expected);
        EXPECT_EQ(c.text.isEmpty(), c.expected.isEmpty());
    }
}

TEST_F(KeptTextTest, EqualWhenKeyAndArgumentsAre) {
    const KeptText a = KeptText::key(QStringLiteral("displaySwitchFailed")).arg(QStringLiteral("1"));
    EXPECT_EQ(a, KeptText::key(QStringLiteral("displaySwitchFailed")).arg(QStringLiteral("1")));
    EXPECT_NE(a, KeptText::key(QStringLiteral("displaySwitchFailed")).arg(QStringLiteral("2")));
    EXPECT_NE(a, KeptText::key(QStringLiteral("displaySwitchFailed")));
    EXPECT_NE(KeptText::verbatim(QStringLiteral("x")), KeptText::key(QStringLiteral("x")));
    EXPECT_EQ(KeptText(), KeptText::verbatim(QString()));
}

}  // namespace
