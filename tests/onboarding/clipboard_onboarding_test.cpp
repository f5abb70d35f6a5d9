#include "ui/qt/clipboard_onboarding.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "base/settings.h"
#include "support/qt_messages.h"

namespace {

constexpr char kKey[] = "onboarding/clipboardPasteRevision";

class ClipboardOnboardingTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("config.ini"); }

    void store(const QVariant& value) const {
        QSettings settings(path(), QSettings::IniFormat);
        settings.setValue(kKey, value);
    }

    QVariant stored() const { return QSettings(path(), QSettings::IniFormat).value(kKey); }

    QTemporaryDir dir_;
};

TEST_F(ClipboardOnboardingTest, StoredRevisionDecidesWhetherTheGuideShows) {
    struct Row {
        const char* name;
        QVariant value;  // invalid: key absent
        bool required;
    };
    const Row rows[] = {
        {"absent", QVariant(), true},         {"zero", 0, true},   {"older guide", 1, true},
        {"shown", 2, false},                  {"newer", 7, false}, {"not a number", "abc", true},
        {"numeric text", QStringLiteral("2"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(path());
        if (row.value.isValid()) store(row.value);
        ClipboardOnboarding onboarding(path());
        EXPECT_EQ(onboarding.required(), row.required);
    }
}

TEST_F(ClipboardOnboardingTest, MarkShownStoresOnceAndSignalsOnce) {
    store(1);
    ClipboardOnboarding onboarding(path());
    QSignalSpy changed(&onboarding, &ClipboardOnboarding::requiredChanged);
    onboarding.markShown();
    EXPECT_FALSE(onboarding.required());
    EXPECT_EQ(stored().toInt(), 2);
    EXPECT_EQ(changed.count(), 1);

    // A second call must not touch the file: a value put back meanwhile survives it.
    store(1);
    onboarding.markShown();
    EXPECT_EQ(stored().toInt(), 1);
    EXPECT_EQ(changed.count(), 1);

    // The next run reads what the first call stored (here: what was put back).
    EXPECT_TRUE(ClipboardOnboarding(path()).required());
    store(2);
    EXPECT_FALSE(ClipboardOnboarding(path()).required());
}

TEST_F(ClipboardOnboardingTest, UnavailableStoreShowsTheGuideAndMarkShownStillClearsIt) {
    // The test process never sets up the store, so the program's settings are the read-only
    // placeholder here, as on a machine whose settings folder cannot be made.
    ASSERT_FALSE(koc::appSettingsAvailable());
    koc::test::QtMessageRecorder messages;
    ClipboardOnboarding onboarding;
    EXPECT_TRUE(onboarding.required());
    QSignalSpy changed(&onboarding, &ClipboardOnboarding::requiredChanged);
    onboarding.markShown();
    EXPECT_FALSE(onboarding.required());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(messages.warnings().contains(QStringLiteral("剪贴板引导已展示状态写入用户配置失败")))
        << messages.warnings().join('\n').toStdString();
    // Nothing was kept: the next run shows the guide again.
    EXPECT_TRUE(ClipboardOnboarding().required());
}

TEST_F(ClipboardOnboardingTest, MetaObjectOffersOnlyTheGuideFlagAndMarkShown) {
    ClipboardOnboarding onboarding(path());
    const QMetaObject* meta = onboarding.metaObject();
    const QMetaProperty required = meta->property(meta->indexOfProperty("required"));
    ASSERT_TRUE(required.isValid());
    EXPECT_FALSE(required.isWritable());
    EXPECT_EQ(required.notifySignal().name(), QByteArray("requiredChanged"));
    EXPECT_TRUE(QMetaObject::invokeMethod(&onboarding, "markShown"));
    EXPECT_FALSE(onboarding.property("required").toBool());
}

}  // namespace
