#pragma once
// The crash dump: "crash.dmp" in appLocalDataFolder(), rewritten on every crash by the
// platform's fatal-signal handler (platform/crash_handler.h).

namespace koc {

// Installs the handler. Start-up calls it once, right after the application object and its
// names exist. Returns false when the handler could not be installed (the run goes on).
bool installCrashDumpFilter();

}  // namespace koc
