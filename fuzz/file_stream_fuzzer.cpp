// The file connection's receive loop (lines and CLFT frames, fed in pieces) and the flat
// field scanner on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/file_channel.h"
#include "files/flat_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"id", "code", "accepted", "batch", "size", "pending"}) {
        (void)koc::jsonGetString(body, key);
        (void)koc::jsonGetInt(body, key);
        (void)koc::jsonGetBool(body, key);
        (void)koc::jsonHasKey(body, key);
    }
    (void)koc::FileChannel::parseTreePrepareReply(std::string(body));
    if (size == 0) return 0;
    koc::FileChannel channel;
    const std::size_t piece = 1 + data[0] % 64;
    for (std::size_t at = 1; at < size; at += piece) channel.onData(data + at, std::min(piece, size - at));
    std::string payload;
    (void)channel.waitForMessage("CLIPFILE_ACK", &payload, 0);
    return 0;
}
