#pragma once
// Cryptographically secure random numbers from the operating system. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace koc::platform {

// Fills `size` bytes; false when the system source fails (nothing usable was written).
[[nodiscard]] bool secureRandom(void* out, std::size_t size);

// One 32-bit value, or nothing when the source fails.
std::optional<std::uint32_t> secureRandom32();

}  // namespace koc::platform
