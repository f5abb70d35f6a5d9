#pragma once
// A private settings store per test, a scripted file picker, and a record of the library's
// signals in the order they came.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QTimer>

#include "base/settings.h"
#include "base/settings_keys.h"
#include "hosts/host_library.h"
#include "platform/file_picker.h"
#include "support/temp_home.h"

namespace koc::test {

// Answers every pick with a fixed outcome and path, after the call has returned, as the real
// dialog does.
class ScriptedFilePicker : public platform::FilePicker {
public:
    platform::FilePickOutcome outcome = platform::FilePickOutcome::Cancelled;
    QString path;
    QList<platform::FilePickRequest> requests;

    void pick(const platform::FilePickRequest& request, platform::FilePickDone done) override {
        requests.append(request);
        QTimer::singleShot(0, [done = std::move(done), outcome = outcome, path = path] { done(outcome, path); });
    }
};

inline void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Every signal of a library as one line each, in order; model resets as "reset".
inline QStringList* recordSignals(HostLibrary& library) {
    auto* log = new QStringList;
    QObject::connect(&library, &QObject::destroyed, [log] { delete log; });
    QObject::connect(&library, &HostLibrary::countChanged, [log] { log->append("count"); });
    QObject::connect(&library, &HostLibrary::storageStatusChanged, [log] { log->append("storage"); });
    QObject::connect(&library, &HostLibrary::lastErrorChanged, [log, &library] {
        log->append("error:" + library.lastError());
    });
    QObject::connect(&library, &HostLibrary::modelReset, [log] { log->append("reset"); });
    QObject::connect(&library, &HostLibrary::hostProfileUpserted,
                     [log](const QVariantMap& p) { log->append("upserted:" + p.value("name").toString()); });
    QObject::connect(&library, &HostLibrary::hostProfileDeleted,
                     [log](const QString& id) { log->append("deleted:" + id); });
    return log;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        storePath_ = home_.configHome() + "/KoWinClient/config.ini";
        QDir().mkpath(home_.configHome() + "/KoWinClient");
        ASSERT_TRUE(importLegacySettings(storePath_, {}));
        ASSERT_TRUE(appSettingsAvailable());
    }

    QString storePath() const { return storePath_; }

    // The stored list as another writer sees it.
    QString storedText() const {
        QSettings settings(storePath_, QSettings::IniFormat);
        return settings.value(settingskey::kHostLibraryLocalProfiles).toString();
    }

    void writeStored(const QString& key, const QVariant& value) const {
        QSettings settings(storePath_, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
    }

    ScopedTempHome home_;
    QString storePath_;
};

}  // namespace koc::test
