// The fields the two periodic diagnostic lines share, each value in its place under the
// labels of its line.
#include <gtest/gtest.h>

#include "dualscreen/dual_diagnostics.h"

namespace {

using namespace koc::dualscreen;

// The counters hold different numbers, so two fields swapped in the formatter would change the
// text. The ages of -1 check that a negative value is printed as it is.
TEST(DualDiagnostics, EveryValueStandsUnderItsLinesLabel) {
    DualScreenStreamStats s;
    s.udpFrames = 1;
    s.udpLost = 2;
    s.udpIncomplete = 3;
    s.ackAgeMs = -1;
    s.authRxAgeMs = 5;
    s.callbackFrames = 6;
    s.callbackBytes = 7;
    s.rxAgeMs = 8;
    s.lastFrameId = 9;
    // The largest unsigned 64-bit value: printed through a signed type it would come out as -1.
    s.lastPtsUs = 18446744073709551615ull;
    s.queueFrames = 11;
    s.queueBytes = 12;
    s.queueDrops = 13;
    s.waitingDrops = 14;
    s.waitingForKeyFrame = true;
    s.decodeIn = 15;
    s.inAgeMs = 16;
    s.decodeOut = 17;
    s.outAgeMs = 18;
    s.lastDecodedPtsUs = 19;
    s.gpuAttempts = 20;
    s.gpuPublished = 21;
    s.gpuNoSlot = 22;
    s.cpuPublished = 23;
    s.mailboxPublished = 24;
    s.mailboxDrained = 25;
    s.mailboxSeq = 26;
    s.publishAgeMs = 27;
    s.drainAgeMs = -1;
    // Each % marks a label that differs between the two lines; the rest of this text is common to
    // both.
    const std::string tail =
        " ackAgeMs=-1 authRxAgeMs=5 %=6/7B rxAgeMs=8 frameId=9 ptsUs=18446744073709551615 queue=11/12B queueDrops=13 "
        "waitingDrops=14 waitingIdr=1 decodeIn=15 inAgeMs=16 decodeOut=17 outAgeMs=18 outPtsUs=19 gpu=0 %=20 gpuPub=21 "
        "gpuNoSlot=22 cpuPub=23 mailbox=24/25 seq=26 publishAgeMs=27 drainAgeMs=-1";
    // The order of the replacements matters: the first takes the leftmost %, which leaves the
    // second search to find the gpuAttempts place.
    auto expected = [&](const char* head, const char* callback, const char* gpuAttempts) {
        std::string text = head + tail;
        text.replace(text.find('%'), 1, callback);
        text.replace(text.find('%'), 1, gpuAttempts);
        return text;
    };
    EXPECT_EQ(formatDualStats(s, false, kDualPipeLabels),
              expected("udpFrames=1 udpLost=2 udpIncomplete=3", "callback", "gpuOut"));
    EXPECT_EQ(formatDualStats(s, false, kDualSurfaceLabels), expected("udp=1 lost=2 incomplete=3", "cb", "gpuAttempt"));
    // The flag shows only as gpu=0 or gpu=1, so checking this fragment is enough for the true
    // case.
    EXPECT_NE(formatDualStats(s, true, kDualSurfaceLabels).find(" gpu=1 gpuAttempt=20 "), std::string::npos);
}

}  // namespace
