/*
 * Writes timestamped lines to a C stream and routes Qt's messages into the same output. appLog()
 * and, when enabled, appLogVerbose() hand their arguments to writeLine(), which holds one shared
 * mutex from prefix to flush so that lines from several threads do not mix. The format must bring
 * its own line end, since none is added.
 */
#include "base/log.h"

#include <QString>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace koc {
namespace {

// Guards one whole line: prefix, text and flush. Innermost lock of the program.
std::mutex& logMutex() {
    // Created on first use, so logging during static initialisation finds it ready.
    static std::mutex m;
    return m;
}

void writeLine(std::FILE* stream, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(logMutex());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(now).count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
    // A tick is 100 ns: a remainder of 1234567 gives 123 ms.
    const int millis = static_cast<int>((ticks % 10000000) / 10000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::fprintf(stream, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec, millis);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

}  // namespace

bool verboseLoggingEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("KO_LOG_VERBOSE");
        // Only the first character counts, so "01" also means off. The result is kept for the
        // whole run.
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return enabled;
}

void appLog(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(stream, format, args);
    va_end(args);
}

void appLogBlankLine(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::fputc('\n', stream);
    std::fflush(stream);
}

void appLogVerbose(std::FILE* stream, const char* format, ...) {
    if (!verboseLoggingEnabled()) return;
    va_list args;
    va_start(args, format);
    writeLine(stream, format, args);
    va_end(args);
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Held in a variable because constData() points into it.
    const QByteArray text = message.toUtf8();
    switch (type) {
    // The message is passed as an argument, so percent signs in it are not read as format
    // directives.
    case QtCriticalMsg: appLog(stderr, "[Qt][%s] %s\n", "CRITICAL", text.constData()); break;
    case QtWarningMsg: appLog(stderr, "[Qt][%s] %s\n", "WARNING", text.constData()); break;
    case QtFatalMsg: appLog(stderr, "[Qt][%s] %s\n", "FATAL", text.constData()); break;
    case QtDebugMsg:
    case QtInfoMsg: appLogVerbose(stderr, "[Qt][%s] %s\n", "INFO", text.constData()); break;
    }
}

}  // namespace koc
