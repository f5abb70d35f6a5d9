/*
 * Joins data folder and dump name, then returns the platform handler's result.
 */
#include "base/crash_dump.h"

#include "base/app_paths.h"
#include "platform/crash_handler.h"

namespace koc {

bool installCrashDumpFilter() {
    return platform::installCrashHandler(appLocalDataFolder() + QStringLiteral("/crash.dmp"));
}

}  // namespace koc
