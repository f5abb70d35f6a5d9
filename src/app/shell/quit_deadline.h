#pragma once
// The bound on the client's end after a quit signal (platform/quit_signals.h): the ordinary
// end (the window closes, the session ends, the file mount goes) takes well under a second;
// when it is still running kQuitShutdownLimit after the signal, something hangs (a join, an
// unmount, a blocked read) and endOverdueShutdown ends the process without it.

#include <chrono>

namespace koc {

inline constexpr std::chrono::seconds kQuitShutdownLimit{5};

// On the quit signals' own thread, while the GUI thread may be stuck anywhere: detaches the
// file mount (lazily, so that no dead folder stays behind and waiting readers get errors once
// the process has gone) and logs what it did and that the process ends with 128 + `signal`.
void endOverdueShutdown(int signal);

}  // namespace koc
