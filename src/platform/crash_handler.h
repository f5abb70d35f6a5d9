#pragma once
// Last words of a crashing process. On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) the handler writes a small text dump (signal, code, fault
// address, process and thread ids, backtrace, memory map for offline symbolisation) to the
// dump file, replacing an earlier one, and then lets the default action run, so the process
// still ends by that signal and its exit status shows it.
//
// The handler uses async-signal-safe calls only and runs on an alternate signal stack, so a
// stack overflow is still reported: the installing thread gets one at install time, every
// thread the program starts gets its own through startThread (platform/thread_start.h). A
// thread without one (a library's own thread that never calls into the program) runs the
// handler on its own stack, which an overflow has used up. It writes no log line.

#include <QString>

namespace koc::platform {

// Installs the handler for the whole process. `dumpPath` is the file written on every crash;
// its missing parent folders are created at crash time. Call once on the GUI thread at
// start-up, before other threads exist; a later call replaces the path (not while a crash
// may be in progress). Returns false when a handler or the alternate stack could not be set.
[[nodiscard]] bool installCrashHandler(const QString& dumpPath);

// Gives the calling thread an alternate signal stack of its own (with a guard page below it)
// for as long as the thread runs; it is released when the thread ends, after the alternate
// stack the thread had before, if any, is put back. Later calls on the same thread do nothing,
// so a library thread may call it from each of its callbacks at the cost of one thread-local
// test. Callable before or after installCrashHandler, on any thread; when no stack can be
// mapped the thread simply goes without.
void armCrashStackOnThisThread();

}  // namespace koc::platform
