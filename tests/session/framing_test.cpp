/*
 * Checks how a byte stream is split into text messages and media frames, and how those records are
 * encoded. The table cases each pair a stream with the records it must yield, and run() feeds the
 * stream in chosen pieces to one splitter and writes down what comes out. The same result is
 * required however the stream is cut, because a receiver cannot choose where its reads end.
 * Separate tests cover state kept between calls, empty callbacks and the exact bytes written.
 */
#include "session/framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace koc::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The left side is taken by value, so a chain of several pieces keeps appending to a temporary and
// leaves the named inputs unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives a pattern that depends on position and seed: seed 1 yields 1, 8, 15 and so on, modulo 256.
// Lost, swapped or repeated pieces therefore show up in the checksum.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Bytes frame(std::uint32_t magic, std::uint64_t pts, const Bytes& payload) {
    return encodeMediaFrame(magic, pts, payload.data(), payload.size());
}

// The time stamp defaults to 5, which is the value the expected chunked frames name.
Bytes chunk(std::uint32_t id, std::uint32_t total, std::uint32_t offset, std::uint8_t flags, const Bytes& payload,
            std::uint64_t pts = 5) {
    return encodeMediaChunk(pts, id, total, offset, flags, payload.data(), payload.size());
}

// Every delivered record, as one comparable line each: "M type payload", "V id pts size sum",
// "A id pts size sum".
std::vector<std::string> run(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    // The cuts are absolute offsets, rising and within the stream; a falling pair would make cut -
    // pos wrap to a huge size. With no cuts the whole stream goes in as one piece.
    std::vector<std::string> out;
    auto describe = [&out](char kind, const BinaryFrame& f) {
        // The sum depends on byte order: 1, 2 gives 33 while 2, 1 gives 63. Overflow just wraps,
        // as the type is unsigned, so even a 40000-byte payload compares as one short line.
        unsigned sum = 0;
        for (auto b : f.payload) sum = sum * 31 + b;
        out.push_back(std::string(1, kind) + " " + std::to_string(f.frameId) + " " + std::to_string(f.pts) + " " +
                      std::to_string(f.payload.size()) + " " + std::to_string(sum));
    };
    // One splitter serves all the pieces, so a record cut in two can be completed by a later call.
    StreamSplitter state;
    MessageCallback onMessage = [&out](ProtocolMessage&& m) { out.push_back("M " + m.type + " " + m.payload); };
    FrameCallback onVideo = [&](BinaryFrame&& f) { describe('V', f); };
    FrameCallback onAudio = [&](BinaryFrame&& f) { describe('A', f); };
    std::size_t pos = 0;
    for (std::size_t cut : cuts) {
        splitSessionStream(state, stream.data() + pos, cut - pos, onMessage, onVideo, onAudio);
        pos = cut;
    }
    // Feeds what follows the last cut, or the whole stream when there was none.
    splitSessionStream(state, stream.data() + pos, stream.size() - pos, onMessage, onVideo, onAudio);
    return out;
}

// Must keep the same sum and layout as the lambda in run(), or the frame cases fail although the
// splitter is right.
std::string describeFrame(char kind, std::uint32_t id, std::uint64_t pts, const Bytes& payload) {
    unsigned sum = 0;
    for (auto b : payload) sum = sum * 31 + b;
    return std::string(1, kind) + " " + std::to_string(id) + " " + std::to_string(pts) + " " +
           std::to_string(payload.size()) + " " + std::to_string(sum);
}

struct StreamCase {
    // Also becomes the test's name, so it must stay distinct after spaces and punctuation turn
    // into underscores.
    const char* name;
    Bytes stream;
    std::vector<std::string> expected;
};

std::vector<StreamCase> streamCases() {
    const Bytes small = filled(10, 1);
    // The sizes add up to 40000, the total the chunk headers announce; the second and third pieces
    // start at 16384 and 32768.
    const Bytes c0 = filled(16384, 2), c1 = filled(16384, 3), c2 = filled(7232, 4);
    const Bytes whole = c0 + c1 + c2;
    // Four magic bytes and twelve zeros make a complete 16-byte header whose length field is 0.
    Bytes zeroLengthHeader = bytesOf("AMFR") + Bytes(12, 0);
    // The payload is one byte longer than the full pieces above. The announced total of 20000
    // still has room for it, so the piece size alone is out of range.
    Bytes oversizedChunk = chunk(1, 20000, 0, kChunkFlagFirst, Bytes(16385, 0));
    // Has no line feed, so the limit is passed while the line is still open.
    Bytes longLine(kMaxTextLineBytes + 1, 'x');
    // Expected records stand in stream order, and an empty list means nothing may be delivered.
    // Whole frames are expected with id 0, chunked ones with the id from their header. Several
    // damaged streams end in an OK line or a good frame, to show that reading recovers. In the
    // unflagged case the first chunk already fills 10 of 10 bytes, and the empty last chunk after
    // it must not complete the frame.
    return {
        {"text lines", bytesOf("PING|\nSERVER_INFO|{\"a\":1}\nPONG|{}\r\n"),
         {"M PING ", "M SERVER_INFO {\"a\":1}", "M PONG {}"}},
        {"two carriage returns keep one", bytesOf("PONG|{}\r\r\n"), {"M PONG {}\r"}},
        {"payload may hold a bar", bytesOf("T|a|b\n"), {"M T a|b"}},
        {"lines without a type are dropped", bytesOf("|x\nnobar\n\nOK|\n"), {"M OK "}},
        {"incomplete line waits", bytesOf("A|1\nB|2"), {"M A 1"}},
        {"whole video and audio frames", frame(kMagicVideoFrame, 77, small) + frame(kMagicAudioFrame, 78, small),
         {describeFrame('V', 0, 77, small), describeFrame('A', 0, 78, small)}},
        // After a bad header the scan moves one byte; the header's remaining bytes then read as
        // a text line without a "|", which is dropped.
        {"zero length header resynchronises onto the next line", zeroLengthHeader + bytesOf("\nOK|{}\n"),
         {"M OK {}"}},
        {"chunked frame reassembles",
         chunk(7, 40000, 0, kChunkFlagFirst, c0) + chunk(7, 40000, 16384, 0, c1) +
             chunk(7, 40000, 32768, kChunkFlagLast, c2),
         {describeFrame('V', 7, 5, whole)}},
        {"missing middle chunk abandons the frame, the next first chunk starts cleanly",
         chunk(7, 40000, 0, kChunkFlagFirst, c0) + chunk(7, 40000, 32768, kChunkFlagLast, c2) +
             chunk(8, 10, 0, kChunkFlagFirst | kChunkFlagLast, small),
         {describeFrame('V', 8, 5, small)}},
        {"last chunk short of the total delivers nothing",
         chunk(7, 40000, 0, kChunkFlagFirst, c0) + chunk(7, 40000, 16384, kChunkFlagLast, c1) + bytesOf("OK|\n"),
         {"M OK "}},
        {"whole frame replaces a half assembled one",
         chunk(7, 40000, 0, kChunkFlagFirst, c0) + frame(kMagicVideoFrame, 9, small) +
             chunk(7, 40000, 16384, 0, c1) + chunk(7, 40000, 32768, kChunkFlagLast, c2),
         {describeFrame('V', 0, 9, small)}},
        {"chunk of another frame id is invalid",
         chunk(7, 20, 0, kChunkFlagFirst, small) + chunk(6, 20, 10, kChunkFlagLast, small), {}},
        {"chunk with a changed time stamp is invalid",
         chunk(7, 20, 0, kChunkFlagFirst, small, 1) + chunk(7, 20, 10, kChunkFlagLast, small, 2), {}},
        {"frame id zero is invalid", chunk(0, 10, 0, kChunkFlagFirst | kChunkFlagLast, small) + bytesOf("OK|\n"),
         {"M OK "}},
        {"first chunk with an offset is invalid", chunk(3, 20, 10, kChunkFlagFirst | kChunkFlagLast, small), {}},
        {"chunk past the total is invalid", chunk(3, 5, 0, kChunkFlagFirst | kChunkFlagLast, small), {}},
        {"filled but unflagged frame is abandoned",
         chunk(3, 10, 0, kChunkFlagFirst, small) + chunk(3, 10, 10, kChunkFlagLast, Bytes{}), {}},
        {"oversized chunk resynchronises byte by byte", oversizedChunk + bytesOf("\nOK|\n"), {"M OK "}},
        {"oversized line is dropped with its tail", longLine + bytesOf("AMFR|tail\nOK|1\n"), {"M OK 1"}},
    };
}

class SplitterTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SplitterTable, SameRecordsWholeBytewiseAndInRandomPieces) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(run(c.stream, {}), c.expected) << "fed whole";

    std::vector<std::size_t> every;
    // Short streams are cut after every byte, which puts a boundary inside each header, payload
    // and line ending. From 200000 bytes on the cuts are 997 apart, at 1, 998, 1995 and so on, to
    // limit the number of calls.
    if (c.stream.size() < 200000)
        for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    else
        for (std::size_t i = 1; i < c.stream.size(); i += 997) every.push_back(i);
    EXPECT_EQ(run(c.stream, every), c.expected) << "fed in tiny pieces";

    // A fixed seed makes a failing round repeatable. The generator lives outside the loop, so each
    // round goes on with new cuts.
    std::mt19937 rng(1234);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t pos = 0;
        while (true) {
            // Each piece is 1 to 5000 bytes long, never empty.
            pos += 1 + rng() % 5000;
            // Leaving before the push keeps all cuts inside the stream; run() adds the remainder
            // itself.
            if (pos >= c.stream.size()) break;
            cuts.push_back(pos);
        }
        EXPECT_EQ(run(c.stream, cuts), c.expected) << "random pieces, round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SplitterTable, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) {
                             std::string n;
                             // Test names may not hold spaces or punctuation, so "text lines"
                             // becomes "text_lines".
                             for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                             return n;
                         });

TEST(Splitter, DiscardedLongLineIsSkippedUpToItsLineFeedAcrossCallbacks) {
    // The tail of an oversized line arrives after the discard; it holds what would parse
    // as a media header and as a message if it were read as a record boundary.
    StreamSplitter state;
    std::vector<std::string> got;
    MessageCallback onMessage = [&](ProtocolMessage&& m) { got.push_back(m.type); };
    FrameCallback onFrame = [&](BinaryFrame&&) { got.push_back("frame"); };
    std::string big(kMaxTextLineBytes + 1, 'x');
    splitSessionStream(state, reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), onMessage, onFrame,
                       onFrame);
    // The oversized part is dropped at once rather than held until its line feed comes.
    EXPECT_EQ(state.buffered(), 0u);
    // None of these bytes is a line feed (the frame's payload is 0, 7, 14, 21), so the skip must
    // last through the whole call and deliver nothing.
    Bytes tail = frame(kMagicVideoFrame, 1, filled(4, 0)) + bytesOf("EVIL|{}");
    splitSessionStream(state, tail.data(), tail.size(), onMessage, onFrame, onFrame);
    EXPECT_TRUE(got.empty());
    // The first line feed only ends the discarded line; the next byte starts a normal record.
    Bytes rest = bytesOf("\nGOOD|{}\n");
    splitSessionStream(state, rest.data(), rest.size(), onMessage, onFrame, onFrame);
    EXPECT_EQ(got, std::vector<std::string>{"GOOD"});
}

TEST(Splitter, EmptyCallbacksDropTheirRecordsOnly) {
    // One record of each kind: a video frame, an audio frame, a frame in a single chunk and a text
    // line.
    Bytes stream = frame(kMagicVideoFrame, 1, filled(3, 0)) + frame(kMagicAudioFrame, 2, filled(3, 0)) +
                   chunk(4, 3, 0, kChunkFlagFirst | kChunkFlagLast, filled(3, 0)) + bytesOf("A|\n");
    StreamSplitter state;
    int audio = 0;
    // Only audio has a receiver. The others must still be consumed, or the audio frame behind the
    // first one would not be reached and bytes would stay buffered.
    splitSessionStream(state, stream.data(), stream.size(), {}, {}, [&](BinaryFrame&&) { ++audio; });
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(state.buffered(), 0u);
}

TEST(Framing, LineAndRecordBytesAreExact) {
    EXPECT_EQ(formatMessageLine("PING", ""), "PING|\n");
    EXPECT_EQ(formatMessageLine("AUTH", "{\"a\":1}"), "AUTH|{\"a\":1}\n");
    const std::uint8_t payload[] = {0xAA, 0xBB};
    // Numbers are written lowest byte first: the length 2 as 2, 0, 0, 0 and the time stamp as 8
    // down to 1.
    EXPECT_EQ(encodeMediaFrame(kMagicAudioFrame, 0x0102030405060708ull, payload, 2),
              (Bytes{'A', 'M', 'F', 'A', 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xAA, 0xBB}));
    Bytes c = encodeMediaChunk(1, 0x11223344, 0x100, 0x20, kChunkFlagLast, payload, 2);
    // A 32-byte header and 2 payload bytes.
    ASSERT_EQ(c.size(), 34u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), bytesOf("AMFC"));
    // Four 32-bit fields, lowest byte first: frame id, total 0x100, offset 0x20 and payload length
    // 2.
    EXPECT_EQ(Bytes(c.begin() + 16, c.begin() + 32),
              (Bytes{0x44, 0x33, 0x22, 0x11, 0, 1, 0, 0, 0x20, 0, 0, 0, 2, 0, 0, 0}));
}

}  // namespace
}  // namespace koc::session
