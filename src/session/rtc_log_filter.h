#pragma once
// The log filter of the WebRTC stack: of everything the stack logs, only its own checked
// diagnostic lines (marked KO_SAFE_) reach the program log, each as one short "[RTC] " line
// that carries the active RTC generation. Everything else is dropped.
//
// Threads: the stack calls the filter on whichever thread logs; the filter keeps no state
// between calls and writes through appLog, whose mutex is the innermost lock.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crossnet/rtc/log.h"

namespace koc::crossnet {

// The connection generation of the latest peer connection; printed in every line.
extern std::atomic<std::uint64_t> activeRtcGeneration;

struct SafeField {
    std::string key;
    std::string value;
};

// Installs rtcLogFilter as the stack's logger at Info, once per process.
void installRtcLogFilter();
// The stack's log callback.
void rtcLogFilter(rtc::LogLevel level, std::string message);
// What rtcLogFilter prints for `message` ("[RTC] ..."), or nothing when it drops it.
std::optional<std::string> filterRtcMessage(const std::string& message);
// "[RTC] active_generation=<n> <text without its own leading "[RTC] ">".
void printRtcDiagnostic(const std::string& text);

bool parseSafeFields(const std::string& message, const std::string& marker, std::vector<SafeField>& fields);
bool hasExactKeys(const std::vector<SafeField>& fields, const std::vector<std::string>& names);
bool hasKeysInOrder(const std::vector<SafeField>& fields, const std::vector<std::string>& names);
std::string fieldValue(const std::vector<SafeField>& fields, const std::string& name);
bool isDecimalAtMost(const std::string& value, std::uint32_t limit);
bool isCodeValue(const std::string& value);
bool isUnsigned64Decimal(const std::string& value);
// A numeric endpoint ("192.0.2.1:3478", "[2001:db8::1]:3478"), or the scope form the stack
// writes outside verbose mode ("loopback:3478", "private:..", "public:..").
bool isEndpointLiteral(const std::string& value);

}  // namespace koc::crossnet
