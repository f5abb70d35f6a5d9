#pragma once
// Control-session framing: text lines ("TYPE|{json}\n") and the binary media records
// "AMFR" (whole video frame), "AMFA" (audio frame) and "AMFC" (one chunk of a large video
// frame) that share one byte stream, and the incremental splitter that turns that stream
// back into records.
//
// Pure code: no socket, no lock, no log. The splitter state belongs to one receive thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session/frame_timing.h"

namespace koc::session {

// One text message. `type` is never empty and holds neither '|' nor a line feed when the
// splitter produced it; `payload` is the body (a JSON object or empty), never a line feed.
struct ProtocolMessage {
    std::string type;
    std::string payload;
};

// One encoded media frame (video access unit or audio frame).
struct BinaryFrame {
    std::uint32_t frameId = 0;  // 0 for AMFR/AMFA; the chunks' id for reassembled AMFC frames
    std::uint64_t pts = 0;      // carried unchanged from the record header
    std::vector<std::uint8_t> payload;
    media::FrameTiming timing;  // all zero when produced by the splitter
};

// Wire constants of the media records; all integers are little-endian.
inline constexpr std::uint32_t kMagicVideoFrame = 0x52464D41;  // "AMFR"
inline constexpr std::uint32_t kMagicAudioFrame = 0x41464D41;  // "AMFA"
inline constexpr std::uint32_t kMagicVideoChunk = 0x43464D41;  // "AMFC"
inline constexpr std::size_t kMediaFrameHeaderSize = 16;       // magic, length, pts
inline constexpr std::size_t kMediaChunkHeaderSize = 32;       // + id, total, offset, flags, 3 reserved
inline constexpr std::uint32_t kMaxMediaFrameBytes = 0x4000000;  // 64 MiB
inline constexpr std::uint32_t kMaxMediaChunkBytes = 0x4000;     // 16 KiB
inline constexpr std::size_t kMaxTextLineBytes = 0x100000;       // 1 MiB buffered without a line feed
inline constexpr std::uint8_t kChunkFlagFirst = 0x01;
inline constexpr std::uint8_t kChunkFlagLast = 0x02;

// "type|payload\n", one allocation. Neither argument is checked: callers pass JSON from the
// writer, which never emits a raw line feed.
std::string formatMessageLine(std::string_view type, std::string_view payload);

// Serialisers of the media records, used by the device simulator and tests. The caller keeps
// within the limits above; nothing is checked here so that tests can also build bad records.
std::vector<std::uint8_t> encodeMediaFrame(std::uint32_t magic, std::uint64_t pts,
                                           const std::uint8_t* payload, std::size_t length);
std::vector<std::uint8_t> encodeMediaChunk(std::uint64_t pts, std::uint32_t frameId, std::uint32_t total,
                                           std::uint32_t offset, std::uint8_t flags,
                                           const std::uint8_t* payload, std::size_t length);
// Appends the AMFC records of one frame cut into chunks of at most `chunkBytes` (1..16384).
void appendChunkedFrame(std::vector<std::uint8_t>& out, std::uint64_t pts, std::uint32_t frameId,
                        const std::uint8_t* payload, std::size_t length,
                        std::size_t chunkBytes = kMaxMediaChunkBytes);

// Receive state of one connection. Only the receive thread touches it; reset() is for the
// owner once that thread has ended.
struct StreamSplitter {
    // What has arrived and not yet been consumed is buffer[head .. end). The consumed prefix
    // is dropped lazily so that front removal stays amortised O(1).
    std::string buffer;
    std::size_t head = 0;
    // Set after an oversized line was discarded: bytes up to and including the next line
    // feed are the rest of that line and are never parsed as records.
    bool skippingToLineFeed = false;
    // Bytes of the pending text line already searched for a line feed, so that a long line
    // fed in small pieces is scanned once, not once per piece.
    std::size_t lineScanned = 0;

    // Assembly of a chunked (AMFC) video frame.
    std::uint32_t frameId = 0;
    std::uint32_t total = 0;
    std::uint32_t received = 0;
    std::uint64_t pts = 0;
    bool active = false;
    std::vector<std::uint8_t> assembled;

    void resetAssembly();
    void reset();  // empties the buffer too
    std::size_t buffered() const { return buffer.size() - head; }
};

using MessageCallback = std::function<void(ProtocolMessage&&)>;
using FrameCallback = std::function<void(BinaryFrame&&)>;

// Appends the bytes to the state and delivers every complete record, in stream order. An
// empty callback drops its kind of record. Bad input never stops the splitter: a bad media
// header costs one byte and a rescan, an invalid chunk is skipped with its frame abandoned,
// a line without a type is dropped, and a line longer than 1 MiB is dropped whole: when more
// than 1 MiB is buffered without a line feed the buffer is discarded and everything up to
// the next line feed is skipped, so the tail of that line is never read as records.
void splitSessionStream(StreamSplitter& state, const std::uint8_t* bytes, std::size_t length,
                        const MessageCallback& onMessage, const FrameCallback& onVideo,
                        const FrameCallback& onAudio);

}  // namespace koc::session
