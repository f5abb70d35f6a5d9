#pragma once
// Last words of a crashing process. On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) the handler writes a small text dump (signal, code, fault
// address, process and thread ids, backtrace, memory map for offline symbolisation) to the
// dump file, replacing an earlier one, and then lets the default action run, so the process
// still ends by that signal and its exit status shows it.
//
// The handler uses async-signal-safe calls only and runs on an alternate signal stack on the
// thread that installed it, so a stack overflow of that thread is still reported; other
// threads run it on their own stacks. It writes no log line.

#include <QString>

namespace koc::platform {

// Installs the handler for the whole process. `dumpPath` is the file written on every crash;
// its missing parent folders are created at crash time. Call once on the GUI thread at
// start-up, before other threads exist; a later call replaces the path (not while a crash
// may be in progress). Returns false when a handler or the alternate stack could not be set.
[[nodiscard]] bool installCrashHandler(const QString& dumpPath);

}  // namespace koc::platform
