/*
 * Renders one statistics snapshot as a single line of key=value pairs, formatted into a fixed
 * stack buffer and then copied to a string. It keeps no state, and the caller's labels replace
 * only the key names, never the order of the fields.
 */
#include "dualscreen/dual_diagnostics.h"

#include <algorithm>
#include <cstdio>

namespace koc::dualscreen {

std::string formatDualStats(const DualScreenStreamStats& s, bool gpuFrameActive, const DualStatsLabels& labels) {
    char text[2048];  // the longest values take about 950 bytes
    // Arguments are matched to the format by position alone, each label just ahead of the value it
    // names. The casts give every counter the exact type its conversion reads, since variadic
    // arguments are not converted to fit. A new field has to go in at the same place in both
    // lists.
    const int n = std::snprintf(
        text, sizeof text,
        "%s=%llu %s=%llu %s=%llu ackAgeMs=%lld authRxAgeMs=%lld %s=%llu/%lluB rxAgeMs=%lld frameId=%llu ptsUs=%llu "
        "queue=%zu/%zuB queueDrops=%llu waitingDrops=%llu waitingIdr=%d decodeIn=%llu inAgeMs=%lld decodeOut=%llu "
        "outAgeMs=%lld outPtsUs=%llu gpu=%d %s=%llu gpuPub=%llu gpuNoSlot=%llu cpuPub=%llu mailbox=%llu/%llu seq=%llu "
        "publishAgeMs=%lld drainAgeMs=%lld",
        labels.udpFrames, static_cast<unsigned long long>(s.udpFrames), labels.udpLost,
        static_cast<unsigned long long>(s.udpLost), labels.udpIncomplete,
        static_cast<unsigned long long>(s.udpIncomplete), static_cast<long long>(s.ackAgeMs),
        static_cast<long long>(s.authRxAgeMs), labels.callback, static_cast<unsigned long long>(s.callbackFrames),
        static_cast<unsigned long long>(s.callbackBytes), static_cast<long long>(s.rxAgeMs),
        static_cast<unsigned long long>(s.lastFrameId), static_cast<unsigned long long>(s.lastPtsUs),
        static_cast<std::size_t>(s.queueFrames), static_cast<std::size_t>(s.queueBytes),
        static_cast<unsigned long long>(s.queueDrops), static_cast<unsigned long long>(s.waitingDrops),
        s.waitingForKeyFrame ? 1 : 0, static_cast<unsigned long long>(s.decodeIn), static_cast<long long>(s.inAgeMs),
        static_cast<unsigned long long>(s.decodeOut), static_cast<long long>(s.outAgeMs),
        static_cast<unsigned long long>(s.lastDecodedPtsUs), gpuFrameActive ? 1 : 0, labels.gpuAttempts,
        static_cast<unsigned long long>(s.gpuAttempts), static_cast<unsigned long long>(s.gpuPublished),
        static_cast<unsigned long long>(s.gpuNoSlot), static_cast<unsigned long long>(s.cpuPublished),
        static_cast<unsigned long long>(s.mailboxPublished), static_cast<unsigned long long>(s.mailboxDrained),
        static_cast<unsigned long long>(s.mailboxSeq), static_cast<long long>(s.publishAgeMs),
        static_cast<long long>(s.drainAgeMs));
    // snprintf returns the length it wanted, not the length it wrote: a result of 3000 would copy
    // 2047 characters, leaving out the closing NUL. A negative result is a formatting error and
    // gives an empty string.
    return n < 0 ? std::string() : std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

}  // namespace koc::dualscreen
