#pragma once
// Key material that must not outlive its use: the pairing code and keys derived from it.
// Every byte is overwritten with zeros when the value is replaced or destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace koc::session {

// Overwrites memory in a way the compiler may not elide.
void wipeBytes(void* data, std::size_t size);

class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) { assign(text); }  // NOLINT: plain assignment from text is the use
    SecretString(const SecretString& other) { assign(other.view()); }
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(std::string_view text);
    ~SecretString() { clear(); }

    void assign(std::string_view text);
    void clear();
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }

private:
    std::string text_;
};

// A fixed-size key, wiped on destruction.
template <std::size_t N>
struct SecretKey {
    std::array<std::uint8_t, N> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { wipeBytes(bytes.data(), bytes.size()); }
};

}  // namespace koc::session
