// Feeds arbitrary bytes to the control-message JSON reader and checks that its answers agree
// with each other. Input layout: first byte = key length n, next n bytes = key, rest = body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t keyLength = std::min<std::size_t>(data[0], size - 1);
    const std::string_view key = all.substr(1, keyLength);
    // Copy the body into an exactly sized buffer so that any read past its end is caught.
    const std::string body(all.substr(1 + keyLength));

    const bool object = koc::isJsonObject(body);
    const bool has = koc::jsonHasField(body, key);
    koc::JsonField field;
    const bool found = koc::findJsonField(body, key, true, field);
    require(!has || object);
    require(!found || has);

    const auto text = koc::jsonString(body, key);
    require(!text || (found && field.kind == koc::JsonKind::String && *text == field.decoded));
    require(!koc::jsonInt64(body, key) || found);
    require(!koc::jsonNumberInt64(body, key) || (found && field.kind == koc::JsonKind::Number));
    require(!koc::jsonBool(body, key) || found);
    const auto elements = koc::jsonObjectArray(body, key);
    require(elements.empty() || (found && field.kind == koc::JsonKind::Array));
    for (const std::string_view element : elements) {
        require(element.data() >= body.data() && element.data() + element.size() <= body.data() + body.size());
    }

    // What the writer quotes, the reader gives back whenever the bytes are valid UTF-8.
    const std::string quoted = "{\"k\":" + koc::jsonQuoted(all) + "}";
    if (koc::isJsonObject(quoted)) require(koc::jsonString(quoted, "k") == std::string(all));
    return 0;
}
