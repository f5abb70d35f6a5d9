#include "app/shell/startup_log.h"

#include <QDir>

#include "base/app_paths.h"
#include "base/log.h"
#include "platform/log_redirect.h"

namespace koc {

bool openLogFile() {
    const QString folder = appLocalDataFolder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/KoWinClientQt.log");
    if (!platform::redirectStderrToFile(path)) {
        appLog(stderr, "[App] log open failed: %s\n", path.toUtf8().constData());
        return false;
    }
    // An empty line separates the runs; the first line of this run carries its own time.
    appLogBlankLine(stderr);
    appLog(stderr, "[App] started\n");
    appLog(stderr, "[App] build: KoWinClientQt UDP %s %s\n", __DATE__, __TIME__);
    appLog(stderr, "[App] 诊断日志(debug): %s\n", verboseLoggingEnabled() ? "开启" : "关闭(Release 默认)");
    std::fflush(stderr);
    return true;
}

}  // namespace koc
