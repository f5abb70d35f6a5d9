/*
 * Checks the one-time import of older settings into config.ini, and how the program carries on
 * when a store cannot be read, removed or created. Each migration test lays files out in a fresh
 * home, calls migrateLegacySettings and then compares four things: the return value, the warnings,
 * the stored keys and the files left behind. A marker key in config.ini records that the import is
 * done; without it the next start tries again. The path of the legacy store is fixed once per
 * process, so the fixture empties that place itself.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>

#include "base/settings.h"
#include "platform/legacy_settings.h"
#include "support/qt_messages.h"
#include "support/temp_home.h"

namespace {

// Makes the parent folders and replaces any earlier content, which lets a test repair a broken
// file. The assertion leaves this helper only: a failed open marks the test as failed, but the
// caller goes on. The file is closed, and so written out, on return.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QFile::WriteOnly | QFile::Truncate)) << path.toStdString();
    f.write(text);
}

// A fresh user home with the three stores the migration reads.
class Migration : public ::testing::Test {
protected:
    // Qt works out the native settings folder once per process, on first use. Pin it to the
    // process's isolated home now, before a test points the environment elsewhere, and clear
    // the legacy store before every case instead.
    static void SetUpTestSuite() { (void)legacyPath(); }
    void SetUp() override { freshHome(); }
    // Runs before each test and again for each table row. The old home is destroyed before the new
    // one is made, so the two never exist together.
    void freshHome() {
        home_.reset();
        home_.emplace();
        // One test leaves a folder where the legacy file belongs, so both forms are cleared: the
        // first call deals with a folder, the second with a file.
        QDir(legacyPath()).removeRecursively();
        QFile::remove(legacyPath());
    }
    QString configDir() const { return home_->configHome() + "/KoWinClient"; }
    QString configIni() const { return configDir() + "/config.ini"; }
    // The folder name appears twice in this path, since configDir() already ends with it.
    QString onboardingIni() const { return configDir() + "/KoWinClient/onboarding.ini"; }
    // Opens the store just to ask for its path, so the tests follow whatever place the platform
    // code picks.
    static QString legacyPath() { return koc::platform::openLegacySettings()->fileName(); }

    // Reads config.ini with a plain QSettings rather than through the functions under test. A
    // missing key gives an empty string, so the tests compare with "" to show that nothing was
    // stored.
    QString stored(const char* key) const {
        QSettings s(configIni(), QSettings::IniFormat);
        return s.value(key).toString();
    }

    // Optional so that a test can throw its home away and build another midway.
    std::optional<koc::test::ScopedTempHome> home_;
};

// One starting state and its outcome. A null text means that the file is not written at all; an
// empty expected value means that the key must be absent.
struct FirstStartCase {
    const char* name;
    const char* config;      // existing config.ini, or nullptr
    const char* legacy;      // older version's native store, or nullptr
    const char* onboarding;  // older clipboard-guide file, or nullptr
    const char* lastHost;    // expected values afterwards
    const char* preferHevc;
    const char* revision;
};

TEST_F(Migration, FirstStartImportsOnceAndRemovesTheLegacyStore) {
    const FirstStartCase cases[] = {
        {"upgrade copies every legacy key and takes the largest revision", nullptr,
         "[connection]\nlastHost=10.1.2.3\nlastPort=9000\n[video]\npreferHevc=true\n"
         "[locale]\nlanguage=en\n[update]\nlastDismissedDate=2026-01-02\n"
         "[onboarding]\nclipboardPasteRevision=1\n",
         "[onboarding]\nclipboardPasteRevision=2\n", "10.1.2.3", "true", "2"},
        {"a key already in config.ini keeps its value", "[connection]\nlastHost=192.168.0.5\n",
         "[connection]\nlastHost=10.1.2.3\n[video]\npreferHevc=true\n", nullptr, "192.168.0.5", "true", ""},
        {"the revision of config.ini is never lowered", "[onboarding]\nclipboardPasteRevision=2\n",
         "[onboarding]\nclipboardPasteRevision=1\n", "[onboarding]\nclipboardPasteRevision=1\n", "", "", "2"},
        {"registry revision above config.ini wins", "[onboarding]\nclipboardPasteRevision=1\n",
         "[onboarding]\nclipboardPasteRevision=3\n", nullptr, "", "", "3"},
        {"nothing to import still writes the marker", nullptr, nullptr, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before left the marker in its config.ini, which would keep this row from
        // importing.
        freshHome();
        if (c.config) writeFile(configIni(), c.config);
        if (c.legacy) writeFile(legacyPath(), c.legacy);
        if (c.onboarding) writeFile(onboardingIni(), c.onboarding);

        // A new recorder for each row, so a warning is reported under the row that caused it.
        koc::test::QtMessageRecorder messages;
        EXPECT_TRUE(koc::migrateLegacySettings());
        EXPECT_TRUE(messages.warnings().isEmpty()) << messages.warnings().join('|').toStdString();
        EXPECT_TRUE(koc::appSettingsAvailable());
        EXPECT_EQ(koc::appSettingsPath(), configIni());
        EXPECT_EQ(stored("connection/lastHost"), c.lastHost);
        EXPECT_EQ(stored("video/preferHevc"), c.preferHevc);
        EXPECT_EQ(stored("onboarding/clipboardPasteRevision"), c.revision);
        EXPECT_EQ(stored("migration/legacySettingsImported"), "true");
        EXPECT_FALSE(QFileInfo::exists(legacyPath()));
    }
}

TEST_F(Migration, LaterStartDoesNotImportAgainButRetriesTheRemoval) {
    // The marker next to a legacy file that still exists is the state after an import whose
    // cleanup failed.
    writeFile(configIni(), "[migration]\nlegacySettingsImported=true\n");
    writeFile(legacyPath(), "[connection]\nlastHost=10.1.2.3\n");
    koc::test::QtMessageRecorder messages;
    EXPECT_TRUE(koc::migrateLegacySettings());
    // The host stays absent although the legacy file holds one: the marker stops the import, while
    // the removal is still done.
    EXPECT_EQ(stored("connection/lastHost"), "");
    EXPECT_FALSE(QFileInfo::exists(legacyPath()));
    // With the legacy store gone the next start succeeds at once and stays silent.
    EXPECT_TRUE(koc::migrateLegacySettings());
    EXPECT_TRUE(messages.warnings().isEmpty()) << messages.warnings().join('|').toStdString();
}

TEST_F(Migration, LegacyStoreThatCannotBeRemovedIsRetriedWithAWarning) {
    writeFile(configIni(), "[migration]\nlegacySettingsImported=true\n");
    // A folder with content where the legacy file would be: it cannot be removed as a file.
    writeFile(legacyPath() + "/keep", "x");
    koc::test::QtMessageRecorder messages;
    // False here means that the cleanup is unfinished, not that settings are unusable: the store
    // stays available and the marker stays set, so the next start retries the removal without
    // importing again.
    EXPECT_FALSE(koc::migrateLegacySettings());
    EXPECT_EQ(messages.warnings(), QStringList{"清理旧 HKCU 客户端配置失败，将在下次启动重试"});
    EXPECT_TRUE(koc::appSettingsAvailable());
    EXPECT_EQ(stored("migration/legacySettingsImported"), "true");
}

TEST_F(Migration, UnreadableLegacyStoreKeepsTheStoreAndRetriesNextStart) {
    // The section header lacks its closing bracket, which QSettings reports as a format error.
    writeFile(legacyPath(), "[connection\nlastHost=10.1.2.3\n");
    {
        koc::test::QtMessageRecorder messages;
        EXPECT_FALSE(koc::migrateLegacySettings());
        EXPECT_EQ(messages.warnings(), QStringList{"用户配置读取旧设置失败"});
    }
    EXPECT_TRUE(koc::appSettingsAvailable());
    // No marker and the legacy file still in place: together they let a later start import what
    // could not be read now.
    EXPECT_EQ(stored("migration/legacySettingsImported"), "");
    EXPECT_TRUE(QFileInfo::exists(legacyPath()));

    // The same home with the file repaired stands for the next start, which must now import and
    // clean up.
    writeFile(legacyPath(), "[connection]\nlastHost=10.1.2.3\n");
    EXPECT_TRUE(koc::migrateLegacySettings());
    EXPECT_EQ(stored("connection/lastHost"), "10.1.2.3");
    EXPECT_FALSE(QFileInfo::exists(legacyPath()));
}

TEST_F(Migration, UnreadableOnboardingFileStopsBeforeTheMarker) {
    // The legacy store is readable here and the onboarding file is not. One bad source is enough
    // to hold back both the marker and the removal, so the old values remain for another try.
    writeFile(legacyPath(), "[connection]\nlastHost=10.1.2.3\n");
    writeFile(onboardingIni(), "[onboarding\nclipboardPasteRevision=2\n");
    koc::test::QtMessageRecorder messages;
    EXPECT_FALSE(koc::migrateLegacySettings());
    EXPECT_EQ(messages.warnings(), QStringList{"用户配置读取旧剪贴板引导状态失败"});
    EXPECT_TRUE(koc::appSettingsAvailable());
    EXPECT_EQ(stored("migration/legacySettingsImported"), "");
    EXPECT_TRUE(QFileInfo::exists(legacyPath()));
}

// The program must keep running without a store: reads give defaults, writes vanish, and no
// file appears anywhere.
void expectDisabledStore() {
    EXPECT_FALSE(koc::appSettingsAvailable());
    EXPECT_TRUE(koc::appSettingsPath().isEmpty());
    {
        // Writing to the placeholder must not crash; the failure shows in the status after the
        // sync.
        const auto s = koc::openAppSettings();
        s->setValue("locale/language", "en");
        s->sync();
        EXPECT_EQ(s->status(), QSettings::AccessError);
    }
    // A newly opened object gives the caller's default, so the "en" written above was not carried
    // over.
    EXPECT_EQ(koc::openAppSettings()->value("locale/language", "zh").toString(), "zh");
}

TEST_F(Migration, MalformedSettingsFileDisablesTheStore) {
    // The same broken header as in the legacy tests, but in config.ini itself. Here it costs the
    // whole store, whereas an unreadable legacy file leaves config.ini in use.
    writeFile(configIni(), "[connection\nlastHost=1.2.3.4\n");
    koc::test::QtMessageRecorder messages;
    EXPECT_FALSE(koc::migrateLegacySettings());
    EXPECT_EQ(messages.warnings(), QStringList{"用户配置读取失败"});
    expectDisabledStore();
}

TEST_F(Migration, SettingsFolderThatCannotBeCreatedDisablesTheStore) {
    // A regular file where the settings root should be: no folder can be made there.
    const QString blocker = home_->path() + "/not-a-folder";
    writeFile(blocker, "x");
    // A path below a regular file cannot be created by any user, root included, so this works
    // where taking away permissions would not.
    qputenv("XDG_CONFIG_HOME", blocker.toLocal8Bit());
    koc::test::QtMessageRecorder messages;
    EXPECT_FALSE(koc::migrateLegacySettings());
    // The order counts: first the warning that the folder could not be obtained, then the one that
    // setting it up failed.
    EXPECT_EQ(messages.warnings(), (QStringList{"无法获取用户低完整性配置目录", "用户配置目录初始化失败"}));
    expectDisabledStore();
    // The blocker is still the one file directly in the home, so neither the migration nor the
    // write in expectDisabledStore left another beside it.
    EXPECT_EQ(QDir(home_->path()).entryList(QDir::Files), QStringList{"not-a-folder"});
}

TEST(AppSettings, OpenedObjectsShareTheFileOnceFlushed) {
    koc::test::ScopedTempHome home;
    // The store must be set up before it is opened; in a fresh home this also proves that a start
    // with nothing to import succeeds.
    ASSERT_TRUE(koc::migrateLegacySettings());
    {
        const auto writer = koc::openAppSettings();
        writer->setValue("connection/lastPort", "7001");
        // The sync puts the value into the file, and its status tells whether that worked, before
        // other objects look for it.
        writer->sync();
        ASSERT_EQ(writer->status(), QSettings::NoError);
    }
    EXPECT_EQ(koc::openAppSettings()->value("connection/lastPort").toString(), "7001");
    // Opening by explicit path must reach the same file as the default way.
    EXPECT_EQ(koc::openAppSettingsAt(koc::appSettingsPath())->value("connection/lastPort").toString(), "7001");
    // An explicit empty path is the disabled placeholder, whatever the store's state.
    EXPECT_FALSE(koc::openAppSettingsAt(QString())->contains("connection/lastPort"));
}

}  // namespace
