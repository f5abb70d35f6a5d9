#pragma once
// Per-frame timing record that rides with a frame from the transport to the screen.
// It belongs to the media path (hence its namespace) but lives here, header-only, because the
// session layer fills it into BinaryFrame and stands below the media library.
// Every *Us field is a steady-clock reading in microseconds; 0 = not taken.

#include <cstdint>

namespace koc::media {

struct FrameTiming {
    std::uint64_t pts = 0;           // presentation time stamp as the device sent it
    std::uint32_t frameId = 0;       // BinaryFrame::frameId (GPU frames: low 32 bits of the frame key)
    std::uint32_t payloadBytes = 0;  // encoded payload size
    std::uint64_t firstChunkUs = 0;  // first UDP chunk arrived
    std::uint64_t lastChunkUs = 0;   // last UDP chunk arrived
    std::uint64_t reassembledUs = 0; // frame complete
    std::uint64_t releasedUs = 0;    // UDP frame store released it in frame-id order
    std::uint64_t handedOverUs = 0;  // UDP channel handed it to its video callback
    std::uint64_t queuedUs = 0;      // VideoPipeline::submit queued it
    std::uint64_t dequeuedUs = 0;    // decode worker took it
    std::uint64_t decodeStartUs = 0; // decoder began
    std::uint64_t decodeDoneUs = 0;  // decoder produced the picture
    std::uint64_t outputUs = 0;      // picture handed out (same instant as decodeDoneUs)
    std::uint64_t sinkEntryUs = 0;   // pipeline handed the picture to the sink
    std::uint64_t publishStartUs = 0;// sink began publishing a GPU picture
    std::uint64_t publishDoneUs = 0; // shared texture published
    std::uint64_t mailboxPostUs = 0; // posted to the GUI thread
    std::uint64_t presentUs = 0;     // render node consumed it (render thread)
    std::uint64_t swapUs = 0;        // window swapped after presenting it (GUI thread)
    std::uint16_t chunksExpected = 0;// UDP chunks the frame needs (parity included; blocks: data chunks)
    std::uint16_t chunksStored = 0;  // UDP chunks stored, duplicates excluded, saturating
    std::uint16_t deliveryWaitMs = 0;// release wait: releasedUs - reassembledUs in ms, saturating
    std::uint8_t fecRecovered = 0;   // 1 when forward error correction rebuilt data of the frame
    std::uint8_t directSampled = 0;  // 1 when drawn straight from the shared texture
};

}  // namespace koc::media
