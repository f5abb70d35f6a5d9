#pragma once
// Keeps tests away from the real user's files.

#include <QString>
#include <QTemporaryDir>

namespace koc::test {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at a private
// temporary directory that lives until the process exits. Called once by the test main,
// before the Qt application object exists.
void isolateUserFolders();

// A fresh home for one test: the same variables point into a new temporary directory for the
// lifetime of the object and are restored on destruction. Not thread-safe: use it on the test
// thread only, while no other thread reads the environment.
class ScopedTempHome {
public:
    ScopedTempHome();
    ~ScopedTempHome();
    ScopedTempHome(const ScopedTempHome&) = delete;
    ScopedTempHome& operator=(const ScopedTempHome&) = delete;

    QString path() const { return dir_.path(); }
    QString configHome() const { return dir_.path() + "/config"; }
    QString dataHome() const { return dir_.path() + "/data"; }

private:
    QTemporaryDir dir_;
    QByteArray saved_[5];
};

}  // namespace koc::test
