#pragma once
// The fields that both periodic dual-screen diagnostic lines carry ("[DIAG:DualPipe]" of the
// stream's worker and "[DIAG:DualSurface]" of the controller's watchdog): stream 1's link,
// intake, queue, decoder and publish state from one statistics snapshot. The two lines name a
// few of those fields differently; each passes its own labels.

#include <string>

#include "dualscreen/dual_screen_stream.h"

namespace koc::dualscreen {

struct DualStatsLabels {
    const char* udpFrames;    // the link's frame, lost-frame and incomplete-frame counters
    const char* udpLost;
    const char* udpIncomplete;
    const char* callback;     // frames and bytes the channel handed over
    const char* gpuAttempts;  // publish attempts into the GPU share
};
inline constexpr DualStatsLabels kDualPipeLabels{"udpFrames", "udpLost", "udpIncomplete", "callback", "gpuOut"};
inline constexpr DualStatsLabels kDualSurfaceLabels{"udp", "lost", "incomplete", "cb", "gpuAttempt"};

// "udpFrames=… drainAgeMs=…" (with the given labels), without a line end.
std::string formatDualStats(const DualScreenStreamStats& s, bool gpuFrameActive, const DualStatsLabels& labels);

}  // namespace koc::dualscreen
