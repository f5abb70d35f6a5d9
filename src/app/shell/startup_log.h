#pragma once
// The log file of start-up: "KoWinClientQt.log" in appLocalDataFolder(), appended to by every
// run and never truncated or rotated.

namespace koc {

// Creates the folder, makes the file the process's standard error (appending) and writes the
// run's opening lines. When that fails, writes "[App] log open failed: <path>" to the standard
// error that was there before and returns false; the run goes on. GUI thread, once, after the
// application object and its names exist.
bool openLogFile();

}  // namespace koc
