#pragma once
// Opening a file the way the desktop does on a double click (the shell's "open" verb).

#include <QString>

#include <functional>

class QObject;

namespace koc::platform {

enum class ShellOpenResult {
    Started,    // the desktop's opener took the file (it ended with success)
    Cancelled,  // the user declined to let it start (an elevation prompt)
    Failed,     // anything else; the detail says why
};

// What an open came to, with an English reason for the log when it failed.
using ShellOpenDone = std::function<void(ShellOpenResult result, const QString& detail)>;

// Hands the file at the absolute `path` to the desktop's opener and reports how that ended:
// the opener may find no program for the file and fail after it has started, so only its exit
// status says whether the file was opened. The path reaches the opener as one element of an
// argument vector, never through a shell, so no character of it is interpreted.
//
// Never blocks. `done` runs exactly once on the calling thread's event loop (a refusal before
// anything starts, such as a relative path, runs it before shellOpen returns), unless
// `context` is destroyed first: then it never runs, and an opener still running is ended with
// it. Call it on a thread with an event loop (the GUI thread).
void shellOpen(const QString& path, QObject* context, ShellOpenDone done);

}  // namespace koc::platform
