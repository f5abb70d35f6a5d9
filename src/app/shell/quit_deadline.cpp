/*
 * When shutdown overruns its limit, this detaches the file mounts, logs each result, logs the
 * coming exit code and flushes the log before it returns.
 */
#include "app/shell/quit_deadline.h"

#include <cstdio>

#include "base/log.h"
#include "platform/file_mount.h"
#include "platform/quit_signals.h"

namespace koc {

void endOverdueShutdown(int signal) {
    for (const platform::ExitDetach& mount : platform::detachFileMountsForExit()) {
        appLog(stderr, mount.detached ? "[AppExit] file mount detached: %s\n" : "[AppExit] file mount not detached: %s\n",
               mount.mountPoint.c_str());
    }
    // 128 plus the signal number is the shell's convention for an end by signal: SIGTERM, 15,
    // gives 143.
    appLog(stderr, "[AppExit] shutdown still running %lld s after %s; ending the process with code %d\n",
           static_cast<long long>(kQuitShutdownLimit.count()), platform::QuitSignals::name(signal), 128 + signal);
    std::fflush(stderr);
}

}  // namespace koc
