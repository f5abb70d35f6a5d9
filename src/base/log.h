#pragma once
// The program log: one line per call, "[hh:mm:ss.mmm] " prefix, flushed at once.
// Callers pass stderr (start-up reopens it on the log file) and a printf format that ends in
// "\n". Any thread may log; the log mutex is the innermost lock of the program, so code may
// log while holding its own locks. Never pass peer-supplied text as the format: use "%s".

#include <QtGlobal>
#include <cstdio>

namespace koc {

// True when KO_LOG_VERBOSE is set, non-empty and does not start with '0'. Read once on the
// first call (thread-safe) and cached for the life of the process.
bool verboseLoggingEnabled();

void appLog(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An empty line, under the same lock and with no prefix: the separator between two runs.
void appLogBlankLine(std::FILE* stream);

// Like appLog, but only in verbose mode; costs one test of the cached flag otherwise.
void appLogVerbose(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Qt's message handler: "[Qt][LABEL] text\n" through appLog (critical, warning, fatal) or
// appLogVerbose (debug, info).
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace koc
