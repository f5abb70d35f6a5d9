#pragma once
// What a private PulseAudio server's null sink played, judged by pitch: shared by the audio
// feature's own tests and the whole controller's.

#include <gtest/gtest.h>

#include "support/pulse_server.h"

#include <QTest>

#include <cstdint>
#include <vector>

namespace koc::test {

// Records `sink` for `ms` while the GUI thread runs.
inline std::vector<std::int16_t> recordSink(PulseServer& pulse, const char* sink, int ms) {
    EXPECT_TRUE(pulse.startRecording(sink));
    QTest::qWait(ms);
    return pulse.stopRecording();
}

// Pitch of one recorded channel: strong at `f`, weak where a wrong rate would put it. Live
// playback keeps only a frame or two queued, so a busy machine leaves short gaps in the
// recording; measured block by block, a gap costs only the block it falls in.
inline void expectPitch(const std::vector<std::int16_t>& pcm, int channel, double f) {
    const double share = playedToneShare(pcm, 2, channel, 48000, f);
    EXPECT_GT(share, 0.15) << "channel " << channel << " at " << f << " Hz";
    EXPECT_GT(share, 10 * playedToneShare(pcm, 2, channel, 48000, f * 1.09)) << "channel " << channel;
}

// Records `sink` until one second of it carries `f` on `channel` (three tries: after a rebuild
// or a format change a loaded machine may take a moment to settle).
inline bool hearsPitch(PulseServer& pulse, const char* sink, int channel, double f) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto pcm = recordSink(pulse, sink, 1000);
        const double share = playedToneShare(pcm, 2, channel, 48000, f);
        if (share > 0.15 && share > 10 * playedToneShare(pcm, 2, channel, 48000, f * 1.09)) return true;
    }
    return false;
}

}  // namespace koc::test
