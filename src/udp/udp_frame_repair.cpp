// The repair side of UdpFrameAssembler: repair requests for frames in progress, the choice
// and bookkeeping of repair-status queries, giving frames up, and the expiry sweep that ends
// every frame whose time is over so the in-order release never waits long.
#include <algorithm>
#include <limits>

#include "udp/udp_frame_assembler.h"

namespace koc::udp {

namespace {

// Each pass works on millisecond ages of frames, taken from their first and last chunk times.
// collectRepairRequests asks for missing chunks at most twice per frame and gives the frame a
// repair deadline. takeRepairStatusCandidates then picks frames that need a status query, and
// markRepairStatusRequested moves such a frame from the normal timing to a reply deadline.
// abandonFrame and expireFrames end frames, both through dropFrame. The two functions that take a
// round-trip time store it in rttBaseMs_, and the later timing decisions, including the expiry
// sweep, use that stored value.
constexpr std::int64_t kFrameRepairHorizonMs = 1200;
constexpr std::size_t kMaxPairs = kUdpMaxRepairPairs;

std::int64_t toMs(std::uint64_t us) { return static_cast<std::int64_t>(us / 1000); }

// Stops at the int64 maximum instead of overflowing when b is positive. The callers here add a
// horizon or a window, both positive, to a time.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

}  // namespace

// The wait doubles with each request already sent, but with a known round trip it is at least that
// trip plus 15 ms, so an answer can arrive first. With base 40, e is 25; after one request the
// doubled value is 50 and the result is 55.
std::int64_t UdpFrameAssembler::Timetable::resendInterval(std::uint8_t requests, std::int64_t base) const {
    const std::int64_t doubled = e << requests;
    return base > 0 ? std::max(doubled, base + 15) : doubled;
}

// Derives the waits from the round trip: e and f are the least age and idle time for the newest
// frame, g replaces both once a newer id was seen, and window is the time given to a repair. Base
// 100 gives e 25, f 25, g 10 and window 220; without a measured round trip the fixed set applies.
UdpFrameAssembler::Timetable UdpFrameAssembler::timetable() const {
    const std::int64_t base = rttBaseMs_;
    if (base <= 0) return {8, 20, 5, 50};
    const std::int64_t e = std::clamp<std::int64_t>((3 * base + 1) / 2, 6, 25);
    return {e, std::max<std::int64_t>(e, 20), std::clamp<std::int64_t>(base / 3, 4, 10),
            std::clamp<std::int64_t>(2 * base + 20, 50, 1100)};
}

std::int64_t UdpFrameAssembler::repairWindowMs() const { return timetable().window; }

// Projects how old the frame will be when complete, assuming chunks keep arriving at the pace so
// far. With 5 of 10 chunks after 20 ms the projection is 40; a round trip of 30 adds 60 and the
// fixed margin 100, giving 200 ms. The result never exceeds 950. The caller must pass got of at
// least 1, since it is a divisor.
std::int64_t UdpFrameAssembler::estimate(std::int64_t elapsed, std::uint64_t total, std::uint64_t got) const {
    constexpr std::int64_t kCap = 950;
    // Must run before the multiplication below, which could otherwise overflow.
    if (elapsed > 0 && total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / elapsed))
        return kCap;
    const std::int64_t projected = elapsed * static_cast<std::int64_t>(total) / static_cast<std::int64_t>(got);
    const std::int64_t j = rttBaseMs_ > 0 ? std::min<std::int64_t>(2 * rttBaseMs_, 100) : 0;
    if (projected >= 850 || j >= 850 - projected) return kCap;
    const std::int64_t floor = std::clamp<std::int64_t>(minFrameWaitMs_, 60, 250);
    return std::min<std::int64_t>(std::max(j + projected + 100, floor), kCap);
}

std::int64_t UdpFrameAssembler::estimateCompletionMs(const ChunkFrame& f) const {
    const std::int64_t elapsed = std::max<std::int64_t>(f.lastChunkMs - f.firstChunkMs, 0);
    return estimate(elapsed, std::max<std::uint64_t>(f.cells.count, 1), std::max<std::uint64_t>(f.cells.receivedCount, 1));
}

std::int64_t UdpFrameAssembler::estimateCompletionMs(const BlockFrame& f) const {
    const std::int64_t elapsed = std::max<std::int64_t>(f.lastChunkMs - f.firstChunkMs, 0);
    // The first sum is done in 64 bits because a 32-bit frameSize near its maximum would wrap. The
    // size is rounded up to whole 1200-byte chunks, and the total passed on is a quarter more:
    // 100000 bytes give 84 data chunks and a total of 105.
    const std::uint64_t d = (std::uint64_t(f.frameSize) + 1199) / 1200;
    std::uint64_t got = 0;
    for (const FecBlock& b : f.blocks)
        if (b.started) got += b.cells.receivedCount;
    return estimate(elapsed, std::max<std::uint64_t>((5 * d + 3) / 4, 1), std::max<std::uint64_t>(got, 1));
}

std::vector<RepairRequest> UdpFrameAssembler::collectRepairRequests(std::uint64_t nowUs, std::int64_t srttMs) {
    const std::int64_t now = toMs(nowUs);
    // A negative srttMs, meaning no sample yet, becomes 0 and selects the fixed timetable.
    rttBaseMs_ = std::clamp<std::int64_t>(srttMs, 0, 500);
    const Timetable t = timetable();
    const std::int64_t base = rttBaseMs_;
    std::vector<RepairRequest> result;

    auto newerThan = [&](std::uint32_t id) { return haveHighest_ && static_cast<std::int32_t>(highest_ - id) > 0; };
    auto tooEarly = [&](const RepairState& r) {
        return r.repairCount >= 2 || (r.lastRequestMs >= 0 && now - r.lastRequestMs < t.resendInterval(r.repairCount, base));
    };
    auto tailDue = [&](std::int64_t first, std::int64_t last, std::int64_t est, std::int64_t minIdle) {
        const std::int64_t elapsed = std::max<std::int64_t>(last - first, 0);
        // Holes at the end of a frame may just be chunks still on their way, so they are requested
        // only when about one repair window is left before the frame would expire. elapsed + 250
        // is the earliest age at which the idle limit in expireFrames can apply. With an estimate
        // of 200, elapsed 20, a minimum wait of 100 and a window of 50, the tail is due at age
        // 150.
        const std::int64_t due =
            std::max<std::int64_t>(0, std::min(est, std::max(minFrameWaitMs_, elapsed + 250)) - std::max(minIdle, t.window));
        return now >= first && now - first >= due;
    };
    // Appends the unstored data indices below the limit; false when no data chunk is stored.
    auto scanSlots = [&](const Slots& s, bool newer, bool due, std::uint16_t first, RepairRequest& req) {
        // Only data chunks are requested; with FEC the indices from k up are parity.
        const std::uint16_t n = s.k ? std::min(s.k, s.count) : s.count;
        int hi = -1;
        for (int i = n - 1; i >= 0; --i)
            if (s.received[i]) {
                hi = i;
                break;
            }
        // Without a stored data chunk the request stays empty, and commit then sends nothing and
        // uses up no attempt.
        if (hi < 0) return;
        bool parityStored = false;
        for (std::uint16_t i = n; i < s.count && !parityStored; ++i) parityStored = s.received[i];
        // Any of these signs means the sender has gone past the last data chunk, so holes up to n
        // count as lost. Otherwise the scan stops at the highest stored index: with chunks 0, 1
        // and 4 of 10 it asks for 2 and 3, and for 5 to 9 only once the tail is known or due.
        const bool tailKnown = s.received[n - 1] || newer || parityStored;
        const int limit = (tailKnown || due) ? n : hi;
        for (int i = 0; i < limit && req.pairs.size() < kMaxPairs; ++i)
            if (!s.received[i]) req.pairs.emplace_back(first == kRepairNoBlock ? kRepairNoBlock : first, std::uint16_t(i));
    };
    auto commit = [&](RepairState& r, std::int64_t firstChunkMs, RepairRequest&& req) {
        if (req.pairs.empty()) return;
        r.lastRequestMs = now;
        if (r.firstRequestMs < 0) r.firstRequestMs = now;
        // expireFrames keeps the frame until this deadline, so the answer has a chance to arrive.
        // A first chunk at 1000, a request at 1100 and a window of 50 give 1150; the horizon caps
        // it at 1200 ms after the first chunk however often requests go out.
        r.repairDeadlineMs = std::min(saturatingAdd(firstChunkMs, kFrameRepairHorizonMs), saturatingAdd(now, t.window));
        ++r.repairCount;
        result.push_back(std::move(req));
    };

    for (auto& [id, f] : chunkFrames_) {
        if (queried_.count(id)) continue;
        const bool newer = newerThan(id);
        // Once a newer frame has been seen, this one is probably sent in full, so its holes are
        // requested sooner.
        const std::int64_t minAge = newer ? t.g : t.e, minIdle = newer ? t.g : t.f;
        if (now - f.firstChunkMs < minAge) continue;
        if (now - f.lastChunkMs < minIdle || tooEarly(f.repair)) continue;
        RepairRequest req{id, {}};
        const bool due = tailDue(f.firstChunkMs, f.lastChunkMs, estimateCompletionMs(f), minIdle);
        scanSlots(f.cells, newer, due, kRepairNoBlock, req);
        commit(f.repair, f.firstChunkMs, std::move(req));
    }
    for (auto& [id, f] : blockFrames_) {
        if (queried_.count(id)) continue;
        const bool newer = newerThan(id);
        const std::int64_t minAge = newer ? t.g : t.e, minIdle = newer ? t.g : t.f;
        if (now - f.firstChunkMs < minAge || now - f.lastChunkMs < minIdle || tooEarly(f.repair)) continue;
        // Blocks before the last started one are treated as fully sent, just like frames older
        // than the newest.
        int lastStarted = -1;
        for (std::size_t b = 0; b < f.blocks.size(); ++b)
            if (f.blocks[b].started) lastStarted = int(b);
        const bool due = tailDue(f.firstChunkMs, f.lastChunkMs, estimateCompletionMs(f), minIdle);
        RepairRequest req{id, {}};
        for (std::size_t b = 0; b < f.blocks.size() && req.pairs.size() < kMaxPairs; ++b) {
            const FecBlock& blk = f.blocks[b];
            // A block with no chunk yet is left out here; takeRepairStatusCandidates picks up such
            // frames instead.
            if (!blk.started || blk.done) continue;
            scanSlots(blk.cells, newer || int(b) < lastStarted, due, std::uint16_t(b), req);
        }
        commit(f.repair, f.firstChunkMs, std::move(req));
    }
    return result;
}

// Needs at least one earlier repair request. After a single one the frame must also be within 50
// ms of its estimated completion: with an estimate of 200 it qualifies from age 150, after two
// requests from age 100.
bool UdpFrameAssembler::wantsStatus(std::int64_t age, std::int64_t idle, std::int64_t idleMin,
                                    std::uint8_t repairCount, std::int64_t estimateMs) const {
    return repairCount >= 1 && age >= 100 && idle >= idleMin && (repairCount >= 2 || age + 50 >= estimateMs);
}

std::vector<std::uint32_t> UdpFrameAssembler::takeRepairStatusCandidates(std::uint64_t nowUs, std::int64_t srttMs,
                                                                         std::size_t max) {
    const std::int64_t now = toMs(nowUs);
    rttBaseMs_ = std::clamp<std::int64_t>(srttMs, 0, 500);
    const std::int64_t idleMin = std::clamp<std::int64_t>(2 * rttBaseMs_ + 20, 50, 120);
    if (statusQueries_) {
        for (const auto& [id, f] : chunkFrames_) {
            if (candidates_.size() >= 8) break;
            if (queried_.count(id)) continue;
            const std::int64_t age = std::max<std::int64_t>(now - f.firstChunkMs, 0);
            const std::int64_t idle = std::max<std::int64_t>(now - f.lastChunkMs, 0);
            if (wantsStatus(age, idle, idleMin, f.repair.repairCount, estimateCompletionMs(f))) queueCandidate(id);
        }
        for (const auto& [id, f] : blockFrames_) {
            if (candidates_.size() >= 8) break;
            if (queried_.count(id)) continue;
            const std::int64_t age = std::max<std::int64_t>(now - f.firstChunkMs, 0);
            const std::int64_t idle = std::max<std::int64_t>(now - f.lastChunkMs, 0);
            const auto started = std::count_if(f.blocks.begin(), f.blocks.end(), [](const FecBlock& b) { return b.started; });
            // A block that never started gets no repair request of its own, so the frame qualifies
            // without one.
            const bool unstarted = std::size_t(started) < f.blockCount && age >= 100 && idle >= idleMin;
            if (unstarted || wantsStatus(age, idle, idleMin, f.repair.repairCount, estimateCompletionMs(f)))
                queueCandidate(id);
        }
    }
    std::vector<std::uint32_t> taken;
    while (taken.size() < max && !candidates_.empty()) {
        const std::uint32_t id = candidates_.front();
        candidates_.pop_front();
        // An id may have finished or been queried while it waited in the queue, so it is checked
        // again; stale ids are discarded and do not count towards max.
        if (isTracked(id) && !queried_.count(id)) taken.push_back(id);
    }
    return taken;
}

bool UdpFrameAssembler::markRepairStatusRequested(std::uint32_t frameId, std::int64_t replyDeadlineMs) {
    if (!statusQueries_ || !isTracked(frameId) || queried_.count(frameId) || queried_.size() >= kMaxQueried)
        return false;
    std::int64_t anchorMs, repairDeadline = -1;
    if (auto it = chunkFrames_.find(frameId); it != chunkFrames_.end()) {
        anchorMs = it->second.firstChunkMs;
        repairDeadline = it->second.repair.repairDeadlineMs;
        // Remembered at query time so that a later failure is counted as a partial frame, not a
        // fully lost one.
        queriedWithData_.insert(frameId);
    } else if (auto bt = blockFrames_.find(frameId); bt != blockFrames_.end()) {
        anchorMs = bt->second.firstChunkMs;
        repairDeadline = bt->second.repair.repairDeadlineMs;
        queriedWithData_.insert(frameId);
    } else {
        // An accepted id found in neither frame map must be a placeholder, whose clock starts when
        // the gap was noticed; at() throws if it is not there.
        anchorMs = missing_.at(frameId);
    }
    queried_.insert(frameId);
    // The query never shortens a repair already under way. With an anchor of 1000, a repair
    // deadline of 1150 and a reply deadline of 1300 the result is 1300, and it can never pass
    // 2200.
    const std::int64_t awaited = repairDeadline >= 0 ? std::max(replyDeadlineMs, repairDeadline) : replyDeadlineMs;
    statusDeadline_[frameId] = std::min(saturatingAdd(anchorMs, kFrameRepairHorizonMs), awaited);
    return true;
}

bool UdpFrameAssembler::abandonFrame(std::uint32_t frameId, std::uint64_t nowUs) {
    if (!queried_.count(frameId) || !isTracked(frameId)) return false;
    // Read before the drop, so the answer does not depend on what dropFrame removes. The maps are
    // checked too because chunks may have arrived after the query.
    const bool hadData = queriedWithData_.count(frameId) || chunkFrames_.count(frameId) || blockFrames_.count(frameId);
    dropFrame(frameId, hadData ? FrameDropReason::Timeout : FrameDropReason::Gap, nowUs);
    setOutcome(frameId, FrameOutcome::RepairFailed);
    ++counters_.failed;
    if (hadData) {
        ++counters_.partialFail;
        ++counters_.partTO;
    } else {
        ++counters_.gapTO;
        ++counters_.fullyLost;
    }
    return true;
}

std::size_t UdpFrameAssembler::expireFrames(std::uint64_t nowUs) {
    const std::int64_t now = toMs(nowUs);
    const std::int64_t idleLimit = std::clamp<std::int64_t>(3 * rttBaseMs_ + 50, 250, 500);
    std::size_t ended = 0;

    // A queried frame is judged by its status deadline alone; one without a recorded deadline is
    // due at once.
    auto statusDue = [&](std::uint32_t id) {
        if (!queried_.count(id)) return false;
        const auto it = statusDeadline_.find(id);
        return it == statusDeadline_.end() || it->second <= now;
    };
    auto endRecord = [&](std::uint32_t id, bool due) {
        const bool withData = queriedWithData_.count(id) > 0;
        // The last argument holds back the release, which runs once at the end of the sweep.
        dropFrame(id, FrameDropReason::Timeout, nowUs, false);
        if (due) {
            setOutcome(id, FrameOutcome::RepairFailed);
            ++counters_.failed;
            if (withData) ++counters_.partialFail;
        }
        ++counters_.partTO;
        ++ended;
    };
    auto expired = [&](std::uint32_t id, const RepairState& r, std::int64_t first, std::int64_t last,
                       std::int64_t est) {
        // An open repair deadline protects the frame from both the age and the idle limit.
        const bool held = r.repairDeadlineMs >= 0 && now < r.repairDeadlineMs;
        return !queried_.count(id) && !held && (now - first > est || now - last >= idleLimit);
    };

    // Ids are collected first and dropped after the loop, because removing entries from a map
    // while iterating over it can invalidate the iterator.
    std::vector<std::pair<std::uint32_t, bool>> ends;
    for (const auto& [id, f] : chunkFrames_) {
        const bool due = statusDue(id);
        if (due || expired(id, f.repair, f.firstChunkMs, f.lastChunkMs, estimateCompletionMs(f))) ends.emplace_back(id, due);
    }
    for (auto [id, due] : ends) endRecord(id, due);
    ends.clear();
    for (const auto& [id, f] : blockFrames_) {
        const bool due = statusDue(id);
        if (due || expired(id, f.repair, f.firstChunkMs, f.lastChunkMs, estimateCompletionMs(f))) ends.emplace_back(id, due);
    }
    for (auto [id, due] : ends) endRecord(id, due);

    ends.clear();
    for (const auto& [id, noticed] : missing_) {
        // Ids that have data were already judged by the loops above.
        if (chunkFrames_.count(id) || blockFrames_.count(id)) continue;
        const auto deadline = statusDeadline_.find(id);
        if (queried_.count(id) && deadline != statusDeadline_.end()) {
            if (now >= deadline->second) ends.emplace_back(id, true);
        } else if (now - noticed > minFrameWaitMs_) {
            ends.emplace_back(id, false);
        }
    }
    // missing_ is unordered, so the ids are sorted to drop them in serial order, also across the
    // 32-bit wrap.
    std::sort(ends.begin(), ends.end(), [](auto a, auto b) { return SerialLess{}(a.first, b.first); });
    for (auto [id, atDeadline] : ends) {
        dropFrame(id, FrameDropReason::Gap, nowUs, false);
        ++counters_.gapTO;
        ++counters_.fullyLost;
        if (atDeadline) {
            setOutcome(id, FrameOutcome::RepairFailed);
            ++counters_.failed;
        }
        ++ended;
    }
    release(nowUs);
    return ended;
}

}  // namespace koc::udp
