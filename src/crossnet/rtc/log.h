#pragma once
// The stack's logger. Every layer writes its records through logAt; nothing is formatted or
// written until InitLogger has installed a callback, and then only records at or above the
// installed level. The callback runs on the thread that logs, under the logger's lock (so the
// records of all threads arrive one at a time); it must not log into the stack again.

#include <cstdarg>
#include <functional>
#include <string>

namespace koc::rtc {

enum class LogLevel : int { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Replaces the callback and the threshold; an empty callback turns logging off.
void InitLogger(LogLevel level, LogCallback callback);

// True when a record of this level would reach the callback.
bool logAdmits(LogLevel level);

// One record: "<where>: <text>". `where` names the writing layer (the callback sees it as the
// record's location prefix, so markers must be searched anywhere in the message).
void logAt(LogLevel level, const char* where, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace koc::rtc
