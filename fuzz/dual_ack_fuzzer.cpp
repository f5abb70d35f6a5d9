// Feeds hostile DUAL_START_ACK and stream-1 UDP_ENABLE_ACK bodies to their readers and checks
// what the dual-screen control relies on: an accepted start names a usable display and port,
// and a grant never carries session id 0.
#include <cstdlib>
#include <string>

#include "dualscreen/dual_acks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace koc::dualscreen;
    const std::string body(reinterpret_cast<const char*>(data), size);

    if (const auto ack = parseDualStartAck(body)) {
        if (ack->ok) {
            if (ack->width <= 0 || ack->height <= 0 || ack->port == 0 || ack->stream < 0) std::abort();
            if (ack->encodeWidth <= 0 || ack->encodeHeight <= 0 || ack->displayId < 0) std::abort();
        } else if (ack->width != 0 || ack->port != 0 || ack->stream != 1) {
            std::abort();
        }
    }
    (void)jsonDecimalId(body, "attemptId");
    if (const auto grant = parseDualUdpGrant(body)) {
        if (grant->sessionId == 0) std::abort();
    }
    return 0;
}
