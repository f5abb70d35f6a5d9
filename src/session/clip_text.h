#pragma once
// Validators and records of the clipboard-text channel: strict UTF-8, strict Base64 chunks
// with their size limits, and the incoming-transfer record. Pure functions; the record is
// guarded by its owner's lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace koc::session {

inline constexpr std::size_t kClipChunkBytes = 16384;
inline constexpr std::size_t kClipChunkBase64Chars = 21848;  // Base64 length of 16384 bytes
inline constexpr std::size_t kClipTextMaxBytes = 4194304;
inline constexpr std::size_t kLegacyClipLineMaxBytes = 65537;

struct IncomingClipText {
    std::string id;  // empty when none
    std::string text;
    std::uint64_t expected = 0;
    bool active = false;
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point lastActivity{};
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. True for "".
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// Standard Base64 with strict padding and zero pad bits, at most 21848 characters and
// 16384 decoded bytes. `out` is written only on success.
[[nodiscard]] bool decodeClipTextChunk(std::string_view base64, std::string& out);

std::string encodeBase64(std::string_view bytes);

// Canonical decimal id 1..2^64-1, size at most 4 MiB, id different from the current one.
[[nodiscard]] bool beginIncomingClipText(IncomingClipText& state, std::string_view idText, std::int64_t size);
void resetIncomingClipText(IncomingClipText& state);

}  // namespace koc::session
