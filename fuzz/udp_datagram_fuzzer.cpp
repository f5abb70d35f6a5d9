// Datagrams into the receive handler: raw bytes, and plaintexts the fuzzer seals with the
// session's fixed key (through the simulated device's sealer) so that the chunk, echo, status
// and file paths behind decryption are reached. Whatever arrives: no crash, frames leave each
// store in serial order, and every container stays bounded.
#include <memory>
#include <vector>

#include "device-sim/udp/sim_udp_sender.h"
#include "udp/udp_receive_handler.h"
#include "udp_fuzz_support.h"

namespace {

using namespace koc::udp;
using koc::udp::fuzz::require;

// Each input drives a new handler with a series of steps, while the key material is shared by all
// inputs. A step builds a datagram, sealed or raw, hands it to the handler, may then move the
// clock and run repair, expiry and delivery, and ends by checking both stores' bounds. Released
// frames come back through the event sink, which checks their order.
constexpr std::uint64_t kSession = 0x0102030405060708ull;

// Both ends get the same key and salt, so what the device seals the crypto session can open.
struct Fixed {
    koc::sim::Bytes32 key{}, salt{}, token{};
    UdpCryptoSession crypto;
    std::unique_ptr<koc::sim::SimUdpSender> device;
    Fixed() {
        // No byte wraps: at i = 31 the values are 217, 209 and 63.
        for (int i = 0; i < 32; ++i) {
            key[i] = std::uint8_t(i * 7);
            salt[i] = std::uint8_t(0xF0 - i);
            token[i] = std::uint8_t(0x20 + i);
        }
        require(crypto.init(key.data(), salt.data()));
        device = std::make_unique<koc::sim::SimUdpSender>(koc::sim::SimUdpMaterial{kSession, token, salt, key});
    }
};

// Holds a reference to the handler, which must outlive it; video and audio order are tracked
// apart.
class Events : public UdpReceiveEvents {
public:
    explicit Events(UdpReceiveHandler& h) : handler_(h) {}
    void onFrame(bool video, CompletedFrame&& f) override {
        (video ? videoOrder_ : audioOrder_).released(video ? handler_.videoStore() : handler_.audioStore(), f.frameId);
    }
    void onVideoDrops(const DropEventSummary& s) override { require(!s.empty()); }

private:
    UdpReceiveHandler& handler_;
    koc::udp::fuzz::ReleaseOrder videoOrder_, audioOrder_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixed fixed;
    if (size == 0) return 0;
    koc::udp::fuzz::Reader in(data + 1, size - 1);
    auto handler = std::make_unique<UdpReceiveHandler>();
    UdpToken token;
    std::copy(fixed.token.begin(), fixed.token.end(), token.begin());
    // The first input byte sets the two flags through bits 0 and 1 and is not part of the step
    // stream.
    handler->begin({kSession, token, bool(data[0] & 1), bool(data[0] & 2)});
    Events events(*handler);
    std::uint64_t nowUs = 5'000'000;
    // Type 1 fills three of the eight slots, so it is picked more often than the others.
    static const std::uint8_t kTypes[] = {1, 1, 1, 5, 10, 11, 12, 4};

    while (!in.empty()) {
        const std::uint8_t op = in.take<std::uint8_t>();
        std::vector<std::uint8_t> datagram;
        std::size_t got = 0;
        if (op & 1) {
            const std::uint8_t type = kTypes[in.take<std::uint8_t>() % 8];
            // Sixteen bits straight from the input, so numbers can repeat, run backwards or leave
            // gaps.
            const std::uint32_t seq = in.take<std::uint16_t>();
            std::vector<std::uint8_t> plain;
            // With this bit the plaintext opens with the token's first eight bytes, after a 1 or 2
            // for type 1; without it the fuzzer's bytes stand there instead.
            if (op & 2) {
                if (type == 1) plain.push_back((op & 4) ? 2 : 1);
                plain.insert(plain.end(), fixed.token.begin(), fixed.token.begin() + 8);
            }
            const std::uint8_t* body = in.bytes(in.take<std::uint16_t>() % 1300, got);
            plain.insert(plain.end(), body, body + got);
            datagram = fixed.device->sealWithSeq(type, seq, plain.data(), plain.size());
            // Damage comes after sealing, so it hits the finished datagram. C++17 evaluates the
            // right side of ^= first, so the mask is read before the position; a mask of 0 changes
            // nothing.
            if ((op & 8) && !datagram.empty()) datagram[in.take<std::uint16_t>() % datagram.size()] ^= in.take<std::uint8_t>();
        } else {
            const std::uint8_t* raw = in.bytes(in.take<std::uint16_t>() % 2100, got);
            datagram.assign(raw, raw + got);
        }
        handler->handleDatagram(fixed.crypto, datagram.data(), datagram.size(), nowUs, events);
        if (op & 0x10) {
            // Time never goes back, and one step adds at most 65535 * 20 = 1,310,700 microseconds.
            nowUs += std::uint64_t(in.take<std::uint16_t>()) * 20;
            UdpFrameAssembler& v = handler->videoStore();
            v.collectRepairRequests(nowUs, 20);
            // A frame is abandoned just when marking it succeeded and bit 0x20 is set. The
            // deadline is in milliseconds: 5,000,000 microseconds gives 5300.
            for (std::uint32_t id : v.takeRepairStatusCandidates(nowUs, 20, 2))
                if (v.markRepairStatusRequested(id, std::int64_t(nowUs / 1000) + 300) && (op & 0x20)) v.abandonFrame(id, nowUs);
            v.expireFrames(nowUs);
            handler->audioStore().expireFrames(nowUs);
            handler->deliverReleased(true, events);
            handler->deliverReleased(false, events);
        }
        koc::udp::fuzz::checkBounds(handler->videoStore());
        koc::udp::fuzz::checkBounds(handler->audioStore());
    }
    return 0;
}
