#include "support/temp_home.h"

#include <QDir>
#include <cstdlib>

namespace koc::test {
namespace {

constexpr const char* kVars[5] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                  "XDG_RUNTIME_DIR"};

void pointAt(const QString& root) {
    const QString sub[5] = {root, root + "/config", root + "/data", root + "/cache", root + "/runtime"};
    for (int i = 0; i < 5; ++i) {
        QDir().mkpath(sub[i]);
        qputenv(kVars[i], sub[i].toLocal8Bit());
    }
    QFile::setPermissions(sub[4], QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace

void isolateUserFolders() {
    // Lives for the whole process and is removed when it exits; a death test's child leaves
    // through _exit and so leaves the parent's folder alone.
    static QTemporaryDir root;
    pointAt(root.path());
}

ScopedTempHome::ScopedTempHome() {
    for (int i = 0; i < 5; ++i) saved_[i] = qgetenv(kVars[i]);
    pointAt(dir_.path());
}

ScopedTempHome::~ScopedTempHome() {
    for (int i = 0; i < 5; ++i) qputenv(kVars[i], saved_[i]);
}

}  // namespace koc::test
