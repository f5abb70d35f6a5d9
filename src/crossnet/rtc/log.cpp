/*
 * Keeps one process-wide callback and an atomic threshold. A record is checked against the
 * threshold without a lock, formatted on the caller's stack, then delivered under the mutex that
 * InitLogger also takes.
 */
#include "crossnet/rtc/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace koc::rtc {
namespace {

std::mutex& loggerMutex() {
    static std::mutex m;  // guards loggerCallback() and serialises the callback's calls
    return m;
}
LogCallback& loggerCallback() {
    static LogCallback cb;
    return cb;
}
std::atomic<int> threshold{0};  // LogLevel::None: nothing admitted until a logger is installed

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    std::lock_guard lock(loggerMutex());
    loggerCallback() = std::move(callback);
    threshold.store(loggerCallback() ? static_cast<int>(level) : 0, std::memory_order_release);
}

bool logAdmits(LogLevel level) {
    int l = static_cast<int>(level);
    return l > 0 && l <= threshold.load(std::memory_order_acquire);
}

void logAt(LogLevel level, const char* where, const char* format, ...) {
    if (!logAdmits(level))
        return;
    char text[1024];
    // A record is cut to 1023 characters, prefix included; a prefix that does not fit is dropped
    // and the text starts at offset 0.
    int n = std::snprintf(text, sizeof text, "%s: ", where);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        n = 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + n, sizeof text - n, format, args);
    va_end(args);
    std::lock_guard lock(loggerMutex());
    // InitLogger may have run since the first check, so both conditions are tested again under the
    // lock.
    if (loggerCallback() && logAdmits(level))
        loggerCallback()(level, std::string(text));
}

}  // namespace koc::rtc
