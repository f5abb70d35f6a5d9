/*
 * Turns fuzzer input into calls on one UdpFrameAssembler and traps at the first broken rule.
 * StoreDriver::run reads one opcode byte per step, and an operation that needs arguments takes
 * them from the same Reader. After every step the queued frames are drained and the container
 * sizes checked. A finished frame comes either straight from ingestChunk or through
 * takeCompletedFrames, and both routes meet in StoreDriver::released, which checks its timing and
 * passes its id to ReleaseOrder. Time is a counter that only the input advances, so the same bytes
 * replay the same calls.
 */
#pragma once
// Shared by the UDP fuzzers: a reader over the fuzzer's bytes, and the checks every store must
// pass after any call: bounded bookkeeping and release in serial frame-id order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "udp/udp_frame_assembler.h"

namespace koc::udp::fuzz {

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return size_ - pos_; }
    template <typename T>
    T take() {
        // Reading past the end does not fail: missing bytes stay zero. With two bytes left, a
        // 4-byte read on a little-endian machine fills the low half and leaves the high half 0.
        T v{};
        const std::size_t n = std::min(sizeof(T), left());
        std::memcpy(&v, data_ + pos_, n);
        pos_ += n;
        return v;
    }
    // Hands out a pointer into the input itself. Near the end got is smaller than n, so callers
    // may read only got bytes.
    const std::uint8_t* bytes(std::size_t n, std::size_t& got) {
        got = std::min(n, left());
        const std::uint8_t* p = data_ + pos_;
        pos_ += got;
        return p;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Released ids of one store rise in serial order; each re-anchoring of the store allows one
// break (frames released before it may still be queued when the new numbering starts).
class ReleaseOrder {
public:
    void released(const UdpFrameAssembler& store, std::uint32_t frameId) {
        // The difference wraps at 2^32 and is read as signed: 0 after 0xFFFFFFFF gives 1 and is in
        // order, while a repeated id gives 0 and counts as a break.
        if (have_ && static_cast<std::int32_t>(frameId - last_) <= 0) {
            require(store.counters().reanchors > breaksUsed_);
            ++breaksUsed_;
        }
        last_ = frameId;
        have_ = true;
    }

private:
    std::uint64_t breaksUsed_ = 0;
    std::uint32_t last_ = 0;
    bool have_ = false;
};

inline void checkBounds(const UdpFrameAssembler& store) {
    const auto s = store.sizes();
    require(s.chunkFrames <= 8 && s.blockFrames <= 4);
    require(s.placeholders <= 512 && s.recentFinished <= 256 && s.outcomes <= 256);
    require(s.candidates <= 8 && s.queried <= 8);
    const std::size_t span = UdpFrameAssembler::kReanchorSpan + UdpFrameAssembler::kReanchorAhead + 1;
    require(s.finishedAhead <= span && s.completed <= span && s.dropped <= span && s.ready <= span);
}

}  // namespace koc::udp::fuzz

namespace koc::udp::fuzz {

// Drives one store with chunks, clock steps and repair calls in the order the bytes give.
// `repairCalls` false leaves out the repair scan and status calls (the reassembly fuzzer).
class StoreDriver {
public:
    // store_ is declared before video_, so it is built from the parameter; the member is not set
    // yet at that point.
    StoreDriver(bool video, bool repairCalls)
        : store_(video ? 220 : 60, video ? 8 : 64), video_(video), repairCalls_(repairCalls) {}

    void run(Reader& in) {
        while (!in.empty()) step(in);
        store_.expireFrames(nowUs_ + 5'000'000);
        drain();
        checkBounds(store_);
    }

private:
    void step(Reader& in) {
        const std::uint8_t op = in.take<std::uint8_t>();
        switch (op % 8) {
        case 0:
        case 1: chunk(in, op % 8 == 1); break;
        case 2: nowUs_ += std::uint64_t(in.take<std::uint16_t>()) * 50; break;
        case 3: store_.expireFrames(nowUs_); break;
        case 4:
            if (repairCalls_) repairScan(in);
            break;
        case 5:
            if (repairCalls_) statusCalls(in);
            break;
        case 6: base_ += in.take<std::uint32_t>(); break;
        case 7:
            // The opcode's upper bits choose the variant: 0x87 resets, 0x47 enables status queries
            // on a video store, 0x07 disables them.
            if (op & 0x80) {
                store_.reset();
                // These records describe the store before the reset; if kept, they could trap on
                // an id that comes back afterwards.
                requests_.clear();
                order_ = ReleaseOrder();
            } else {
                store_.setStatusQueriesEnabled(video_ && (op & 0x40));
            }
            break;
        }
        drain();
        checkBounds(store_);
    }

    void chunk(Reader& in, bool blocked) {
        ChunkInput c;
        // Ids run from 128 below base_ to 127 above it and wrap at zero: base_ 1 with offset -2
        // gives 0xFFFFFFFF.
        c.frameId = base_ + in.take<std::int8_t>();
        c.chunkIndex = in.take<std::uint8_t>();
        c.chunkCount = std::uint16_t(in.take<std::uint8_t>() % 80);
        const std::uint8_t flags = in.take<std::uint8_t>();
        c.fec = flags & 1;
        c.dropMarker = flags & 2;
        c.k = in.take<std::uint8_t>();
        c.pts = flags >> 4;
        // At most 1200, the size of payload_, so the store is not told of more bytes than exist.
        const std::uint16_t length = in.take<std::uint16_t>() % 1201;
        c.length = length;
        c.payload = payload_;
        if (blocked) {
            c.blocked = true;
            c.fec = true;
            // Mostly small frames, now and then up to the 2^24 limit.
            const std::uint32_t raw = in.take<std::uint32_t>();
            c.frameSize = (flags & 8) ? raw % ((1u << 24) + 2) : raw % 300'000;
            // d is the number of 1200-byte data shards, split into blocks of 64. A frameSize of
            // 100000 gives d 84 and two blocks, with k 64 for block 0 and 20 for block 1. Flag 4
            // adds one surplus block and keeps the raw k byte.
            const std::uint32_t d = (c.frameSize + 1199) / 1200;
            c.blockCount = std::uint16_t((d + 63) / 64 + ((flags & 4) ? 1 : 0));
            c.blockIndex = std::uint16_t(in.take<std::uint8_t>() % std::max<std::uint32_t>(c.blockCount, 1));
            if (!(flags & 4) && d) c.k = std::uint16_t(std::min<std::uint32_t>(d - 64 * c.blockIndex, 64));
        } else {
            c.frameSize = (flags & 4) ? std::uint32_t(c.k) * 1200 - (length % 1200) : in.take<std::uint32_t>() % 400'000;
        }
        CompletedFrame out;
        if (store_.ingestChunk(c, nowUs_, out, video_)) released(out);
    }

    void repairScan(Reader& in) {
        const std::int64_t srtt = std::int64_t(in.take<std::uint16_t>() % 700) - 100;
        for (const RepairRequest& r : store_.collectRepairRequests(nowUs_, srtt)) {
            require(!r.pairs.empty() && r.pairs.size() <= kUdpMaxRepairPairs);
            // At most two requests per frame until the numbering restarts.
            if (store_.counters().reanchors != reanchors_) {
                reanchors_ = store_.counters().reanchors;
                requests_.clear();
            }
            require(++requests_[r.frameId] <= 2);
        }
    }

    void statusCalls(Reader& in) {
        const std::size_t max = in.take<std::uint8_t>() % 10;
        for (std::uint32_t id : store_.takeRepairStatusCandidates(nowUs_, in.take<std::int16_t>(), max)) {
            // The give-up byte is read only for an id the store accepted, so how later input is
            // used depends on the store's answers.
            if (!store_.markRepairStatusRequested(id, std::int64_t(nowUs_ / 1000) + in.take<std::uint16_t>() % 600))
                continue;
            if (in.take<std::uint8_t>() & 1) store_.abandonFrame(id, nowUs_);
        }
        if (in.take<std::uint8_t>() & 1) store_.abandonFrame(base_ + in.take<std::int8_t>(), nowUs_);
    }

    void drain() {
        for (CompletedFrame& f : store_.takeCompletedFrames()) released(f);
    }
    void released(const CompletedFrame& f) {
        order_.released(store_, f.frameId);
        require(f.timing.frameId == f.frameId && f.timing.chunksStored >= 1);
        // Equal times are allowed because the clock stands still between clock steps.
        require(f.timing.releasedUs >= f.timing.reassembledUs && f.timing.reassembledUs >= f.timing.firstChunkUs);
        require(f.payload.size() <= (1u << 24));
    }

    UdpFrameAssembler store_;
    const bool video_;
    const bool repairCalls_;
    std::uint64_t nowUs_ = 1'000'000;
    std::uint32_t base_ = 1;
    ReleaseOrder order_;
    std::uint64_t reanchors_ = 0;
    std::map<std::uint32_t, int> requests_;
    std::uint8_t payload_[1200] = {};
};

}  // namespace koc::udp::fuzz
