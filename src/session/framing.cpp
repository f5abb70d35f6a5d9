/*
 * Splits one byte stream that mixes text lines of the form type|payload with binary media records,
 * and builds such lines and records. splitSessionStream appends the new bytes to the splitter's
 * buffer and loops: four bytes that match a magic go to binaryRecord, other input to textLine,
 * until more bytes are needed. Video chunks gather in the splitter's assembly fields until the one
 * flagged last completes the frame. The splitter carries its position from call to call, so each
 * stream needs its own and must be fed in order. Callbacks run inside the call.
 */
#include "session/framing.h"

#include <algorithm>
#include <cstring>

namespace koc::session {
namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
std::uint32_t readLe32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

std::uint64_t readLe64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool isMagic(std::uint32_t v) {
    return v == kMagicVideoFrame || v == kMagicAudioFrame || v == kMagicVideoChunk;
}

// True when the 1..3 buffered bytes could still become one of the three magics.
bool isMagicPrefix(const char* p, std::size_t n) {
    static constexpr char kPrefix[] = "AMF";
    return n < 4 && std::memcmp(p, kPrefix, n) == 0;
}

// lineScanned counts from head, so it is void once head moves. The buffer may be cleared here, so
// whatever is needed from it must be copied out first.
void consume(StreamSplitter& s, std::size_t n) {
    s.head += n;
    s.lineScanned = 0;
    if (s.head == s.buffer.size()) {
        s.buffer.clear();
        s.head = 0;
    }
}

// Drops the consumed prefix once it dominates the buffer, keeping appends amortised.
void compact(StreamSplitter& s) {
    if (s.head > 0 && s.head >= s.buffer.size() / 2) {
        s.buffer.erase(0, s.head);
        s.head = 0;
    }
}

// Continue means that at least one byte was consumed, which is what lets the loop in
// splitSessionStream end. Wait means that nothing more can be done until further bytes arrive.
enum class Step { Continue, Wait };

Step binaryRecord(StreamSplitter& s, std::uint32_t magic, const FrameCallback& onVideo,
                  const FrameCallback& onAudio) {
    const char* p = s.buffer.data() + s.head;
    const std::size_t avail = s.buffered();
    const std::size_t headerSize = magic == kMagicVideoChunk ? kMediaChunkHeaderSize : kMediaFrameHeaderSize;
    if (avail < headerSize) return Step::Wait;
    const std::uint32_t length = readLe32(p + 4);
    // Checked before waiting for the body: otherwise a false header could hold up the stream until
    // as many bytes as it claims had arrived.
    if (length == 0 || length > kMaxMediaFrameBytes || (magic == kMagicVideoChunk && length > kMaxMediaChunkBytes)) {
        s.resetAssembly();
        consume(s, 1);  // resynchronise byte by byte
        return Step::Continue;
    }
    if (avail < headerSize + length) return Step::Wait;
    const std::uint64_t pts = readLe64(p + 8);
    const auto* body = reinterpret_cast<const std::uint8_t*>(p + headerSize);

    if (magic != kMagicVideoChunk) {
        const FrameCallback& target = magic == kMagicAudioFrame ? onAudio : onVideo;
        if (target) {
            BinaryFrame frame;
            frame.pts = pts;
            frame.payload.assign(body, body + length);
            // A whole video frame replaces a half-assembled one; chunks still to come for the old
            // frame then fail the s.active test below.
            if (magic == kMagicVideoFrame && s.active) s.resetAssembly();
            // Consumed before the callback runs, so the splitter is already past this record even
            // if the callback throws.
            consume(s, headerSize + length);
            target(std::move(frame));
        } else {
            consume(s, headerSize + length);
        }
        return Step::Continue;
    }

    const std::uint32_t frameId = readLe32(p + 16);
    const std::uint32_t total = readLe32(p + 20);
    const std::uint32_t offset = readLe32(p + 24);
    const std::uint8_t flags = static_cast<std::uint8_t>(p[28]);
    const bool first = (flags & kChunkFlagFirst) != 0;
    const bool last = (flags & kChunkFlagLast) != 0;
    // offset <= total is tested before the subtraction, which would otherwise wrap around.
    bool valid = frameId != 0 && total != 0 && total <= kMaxMediaFrameBytes && offset <= total &&
                 length <= total - offset;
    if (valid && first) valid = offset == 0;
    // A later chunk must start exactly where the previous one ended: after two chunks of 1000
    // bytes, only offset 2000 fits. A gap or a repeat drops the frame, and its remaining chunks
    // are refused until one flagged first arrives.
    if (valid && !first)
        valid = s.active && s.frameId == frameId && s.total == total && s.pts == pts && s.received == offset;
    if (!valid) {
        s.resetAssembly();
        // The length was plausible here, so the whole record is skipped and the stream stays in
        // step, unlike after a bad length.
        consume(s, headerSize + length);
        return Step::Continue;
    }
    if (first) {
        s.assembled.clear();
        s.assembled.reserve(total);
        s.frameId = frameId;
        s.total = total;
        s.pts = pts;
        s.received = 0;
        s.active = true;
    }
    s.assembled.insert(s.assembled.end(), body, body + length);
    s.received += length;
    consume(s, headerSize + length);
    if (last) {
        // A last chunk that leaves the frame short of its total drops the frame.
        if (s.received == s.total && onVideo) {
            BinaryFrame frame;
            frame.frameId = s.frameId;
            frame.pts = s.pts;
            frame.payload = std::move(s.assembled);
            s.resetAssembly();
            onVideo(std::move(frame));
        } else {
            s.resetAssembly();
        }
    } else if (s.received == s.total) {
        s.resetAssembly();  // a frame must end with a chunk flagged last
    }
    return Step::Continue;
}

Step textLine(StreamSplitter& s, const MessageCallback& onMessage) {
    const char* p = s.buffer.data() + s.head;
    const std::size_t avail = s.buffered();
    // Resumes where the previous search stopped, so a long line arriving in small pieces is not
    // searched from its start each time.
    const void* lf = std::memchr(p + s.lineScanned, '\n', avail - s.lineScanned);
    if (!lf) {
        if (avail > kMaxTextLineBytes) {
            // Bound what one connection can make us hold; the rest of this line, up to its
            // line feed, is skipped as it arrives.
            s.buffer.clear();
            s.head = 0;
            s.lineScanned = 0;
            s.skippingToLineFeed = true;
        } else {
            s.lineScanned = avail;
        }
        return Step::Wait;
    }
    const std::size_t lineEnd = static_cast<const char*>(lf) - p;
    std::string_view line(p, lineEnd);
    // Reached when an overlong line is buffered together with its line feed, so it can be dropped
    // at once without the skipping state.
    if (line.size() > kMaxTextLineBytes) {
        consume(s, lineEnd + 1);
        return Step::Continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t bar = line.find('|');
    // The type must not be empty but the payload may be: "a|" passes, "|b" is dropped.
    if (line.empty() || bar == std::string_view::npos || bar == 0 || !onMessage) {
        consume(s, lineEnd + 1);
        return Step::Continue;
    }
    ProtocolMessage msg;
    // Only the first bar separates: "a|b|c" gives type "a" and payload "b|c". Both are copied
    // because line points into the buffer that consume may clear.
    msg.type.assign(line.substr(0, bar));
    msg.payload.assign(line.substr(bar + 1));
    consume(s, lineEnd + 1);
    onMessage(std::move(msg));
    return Step::Continue;
}

}  // namespace

// Nothing is escaped: a line feed in either part would end the line early for textLine, and a bar
// in the type would move the split.
std::string formatMessageLine(std::string_view type, std::string_view payload) {
    std::string line;
    line.reserve(type.size() + payload.size() + 2);
    line.append(type);
    line.push_back('|');
    line.append(payload);
    line.push_back('\n');
    return line;
}

std::vector<std::uint8_t> encodeMediaFrame(std::uint32_t magic, std::uint64_t pts, const std::uint8_t* payload,
                                           std::size_t length) {
    std::vector<std::uint8_t> out(kMediaFrameHeaderSize + length);
    putLe32(out.data(), magic);
    putLe32(out.data() + 4, static_cast<std::uint32_t>(length));
    putLe64(out.data() + 8, pts);
    // payload may be null when length is 0.
    if (length) std::memcpy(out.data() + kMediaFrameHeaderSize, payload, length);
    return out;
}

std::vector<std::uint8_t> encodeMediaChunk(std::uint64_t pts, std::uint32_t frameId, std::uint32_t total,
                                           std::uint32_t offset, std::uint8_t flags, const std::uint8_t* payload,
                                           std::size_t length) {
    std::vector<std::uint8_t> out(kMediaChunkHeaderSize + length, 0);
    putLe32(out.data(), kMagicVideoChunk);
    putLe32(out.data() + 4, static_cast<std::uint32_t>(length));
    putLe64(out.data() + 8, pts);
    putLe32(out.data() + 16, frameId);
    putLe32(out.data() + 20, total);
    putLe32(out.data() + 24, offset);
    out[28] = flags;
    if (length) std::memcpy(out.data() + kMediaChunkHeaderSize, payload, length);
    return out;
}

void appendChunkedFrame(std::vector<std::uint8_t>& out, std::uint64_t pts, std::uint32_t frameId,
                        const std::uint8_t* payload, std::size_t length, std::size_t chunkBytes) {
    // A chunk size of 0 would never advance the loop, and binaryRecord refuses chunks above the
    // upper bound.
    chunkBytes = std::clamp<std::size_t>(chunkBytes, 1, kMaxMediaChunkBytes);
    // With chunks of 1000, a frame of 2500 bytes becomes records at offsets 0, 1000 and 2000, the
    // final one holding 500 bytes. A frame that fits one chunk carries both flags, and an empty
    // frame appends nothing.
    for (std::size_t offset = 0; offset < length; offset += chunkBytes) {
        const std::size_t n = std::min(chunkBytes, length - offset);
        std::uint8_t flags = 0;
        if (offset == 0) flags |= kChunkFlagFirst;
        if (offset + n == length) flags |= kChunkFlagLast;
        auto rec = encodeMediaChunk(pts, frameId, static_cast<std::uint32_t>(length),
                                    static_cast<std::uint32_t>(offset), flags, payload + offset, n);
        out.insert(out.end(), rec.begin(), rec.end());
    }
}

void StreamSplitter::resetAssembly() {
    assembled.clear();
    frameId = 0;
    total = 0;
    received = 0;
    pts = 0;
    active = false;
}

void StreamSplitter::reset() {
    buffer.clear();
    head = 0;
    lineScanned = 0;
    skippingToLineFeed = false;
    resetAssembly();
}

void splitSessionStream(StreamSplitter& s, const std::uint8_t* bytes, std::size_t length,
                        const MessageCallback& onMessage, const FrameCallback& onVideo,
                        const FrameCallback& onAudio) {
    if (!bytes || length == 0) return;
    // The rest of an overlong line is dropped before it reaches the buffer; a magic inside it is
    // not looked for.
    if (s.skippingToLineFeed) {
        const void* lf = std::memchr(bytes, '\n', length);
        if (!lf) return;
        const std::size_t skipped = static_cast<const std::uint8_t*>(lf) - bytes + 1;
        bytes += skipped;
        length -= skipped;
        s.skippingToLineFeed = false;
        if (length == 0) return;
    }
    compact(s);
    s.buffer.append(reinterpret_cast<const char*>(bytes), length);

    for (;;) {
        const std::size_t avail = s.buffered();
        if (avail == 0) return;
        const char* p = s.buffer.data() + s.head;
        // "AM" waits here, since it may begin a record or a line, while "AB" goes to textLine at
        // once.
        if (avail < 4 && isMagicPrefix(p, avail)) return;
        Step step;
        if (avail >= 4 && isMagic(readLe32(p)))
            step = binaryRecord(s, readLe32(p), onVideo, onAudio);
        else
            step = textLine(s, onMessage);
        if (step == Step::Wait) return;
    }
}

}  // namespace koc::session
