// Feeds the control-session splitter hostile byte streams cut at fuzzer-chosen points and
// checks the invariants its callers rely on.
#include <cstdlib>

#include "session/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace koc::session;
    if (size < 1) return 0;
    // The first byte picks the piece size pattern, so one input also covers byte-wise feeding.
    const std::size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    StreamSplitter state;
    MessageCallback onMessage = [](ProtocolMessage&& m) {
        if (m.type.empty() || m.type.find('|') != std::string::npos || m.type.find('\n') != std::string::npos ||
            m.payload.find('\n') != std::string::npos)
            std::abort();
    };
    FrameCallback onVideo = [](BinaryFrame&& f) {
        if (f.payload.empty() || f.payload.size() > kMaxMediaFrameBytes) std::abort();
    };
    for (std::size_t pos = 0; pos < size; pos += step) {
        const std::size_t n = pos + step <= size ? step : size - pos;
        splitSessionStream(state, data + pos, n, onMessage, onVideo, onVideo);
        // Whatever stays buffered is one incomplete record: a line within the limit or a
        // media record within its own.
        if (state.buffered() > kMediaChunkHeaderSize + kMaxMediaFrameBytes) std::abort();
        if (state.active && state.received > state.total) std::abort();
    }
    return 0;
}
