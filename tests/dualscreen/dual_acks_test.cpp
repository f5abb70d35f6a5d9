// The readers of DUAL_START_ACK and of the stream-1 UDP_ENABLE_ACK, over hostile bodies too.
#include <gtest/gtest.h>

#include <string>

#include "dualscreen/dual_acks.h"

namespace {

using koc::dualscreen::parseDualStartAck;
using koc::dualscreen::parseDualUdpGrant;

// Hex text of 64 digits decodes to 32 bytes of 0xAA, the length the grant reader takes for both
// token and salt, so one constant serves wherever the test needs a well-formed field.
const std::string kHex64(64, 'a');

// The first row leaves out the optional fields: the encode size falls back to width and height,
// and displayId reads as 0. The second gives ok and stream as quoted text, which counts the same
// as true and 1, and takes the port at its upper bound, 65535.
TEST(DualStartAck, AcceptedRepliesFillEveryField) {
    struct Row {
        const char* body;
        int stream, width, height, encodeWidth, encodeHeight;
        long long displayId;
        unsigned port;
    };
    const Row rows[] = {
        {R"({"ok":true,"stream":1,"width":1920,"height":1080,"port":5004})", 1, 1920, 1080, 1920, 1080, 0, 5004},
        {R"({"ok":"true","stream":"1","width":2560,"height":1440,"port":65535,"displayId":7,"encodeWidth":1280,"encodeHeight":720})",
         1, 2560, 1440, 1280, 720, 7, 65535},
        // Negative display id reads as 0; encode sizes of 0 or beyond 32 bits count as absent.
        {R"({"ok":true,"stream":0,"width":800,"height":600,"port":1,"displayId":-3,"encodeWidth":0,"encodeHeight":4294967297})",
         0, 800, 600, 800, 600, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        const auto ack = parseDualStartAck(r.body);
        ASSERT_TRUE(ack.has_value());
        EXPECT_TRUE(ack->ok);
        EXPECT_EQ(ack->stream, r.stream);
        EXPECT_EQ(ack->width, r.width);
        EXPECT_EQ(ack->height, r.height);
        EXPECT_EQ(ack->encodeWidth, r.encodeWidth);
        EXPECT_EQ(ack->encodeHeight, r.encodeHeight);
        EXPECT_EQ(ack->displayId, r.displayId);
        EXPECT_EQ(ack->port, r.port);
    }
}

// A refusal is still a readable reply: the optional holds a value whose ok is false. Callers
// therefore have to check both, since an empty optional means the body could not be read at all.
TEST(DualStartAck, RefusalsKeepOnlyTheReason) {
    const auto plain = parseDualStartAck(R"({"ok":false})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->ok);
    EXPECT_TRUE(plain->reason.empty());
    // The body names no stream, so these two are the values the result starts with: stream 1 and
    // port 0.
    EXPECT_EQ(plain->stream, 1);
    EXPECT_EQ(plain->port, 0);
    // Fields of a refusal are not read, whatever they hold.
    const auto busy = parseDualStartAck(R"({"ok":false,"reason":"busy","port":99999,"width":"x"})");
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->reason, "busy");
    EXPECT_EQ(busy->width, 0);
}

// Only true and the exact text "true" accept a reply, so 1 and "True" give nothing. A required
// field that is absent, repeated, fractional or out of range fails the whole body. The oversized
// numbers are picked to look valid when cut to 32 bits: 4294969216 - 4294967296 = 1920, and
// 4294967297 would become stream 1.
TEST(DualStartAck, MalformedRepliesGiveNothing) {
    const char* bodies[] = {
        "",
        "not json",
        R"({"ok":1,"stream":1,"width":1,"height":1,"port":1})",
        R"({"ok":"True","stream":1,"width":1,"height":1,"port":1})",
        R"({"stream":1,"width":1,"height":1,"port":1})",
        R"({"ok":true,"width":1920,"height":1080,"port":5004})",
        R"({"ok":true,"stream":1,"width":0,"height":1080,"port":5004})",
        R"({"ok":true,"stream":1,"width":1920,"height":1080,"port":0})",
        R"({"ok":true,"stream":1,"width":1920,"height":1080,"port":65536})",
        R"({"ok":true,"stream":-1,"width":1920,"height":1080,"port":5004})",
        // A required value beyond its 32-bit field is out of range, not its low 32 bits.
        R"({"ok":true,"stream":1,"width":4294969216,"height":1080,"port":5004})",
        R"({"ok":true,"stream":4294967297,"width":1920,"height":1080,"port":5004})",
        R"({"ok":true,"stream":1,"width":1920,"height":1080,"port":5004,"port":5005})",
        R"({"ok":true,"stream":1,"width":1920,"height":1080,"port":5004.5})",
        R"([{"ok":true}])",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parseDualStartAck(body).has_value());
    }
}

TEST(DualUdpAck, DecimalIdsAreStringsOfDigitsWithin64Bits) {
    struct Row {
        const char* body;
        bool readable;
        unsigned long long value;
    };
    const Row rows[] = {
        {R"({"attemptId":"42"})", true, 42},
        {R"({"attemptId":"0007"})", true, 7},
        {R"({"attemptId":"18446744073709551615"})", true, 18446744073709551615ULL},
        {R"({"attemptId":"18446744073709551616"})", false, 0},
        {R"({"attemptId":"99999999999999999999999"})", false, 0},
        {R"({"attemptId":42})", false, 0},
        {R"({"attemptId":""})", false, 0},
        {R"({"attemptId":"-1"})", false, 0},
        {R"({"attemptId":"1 "})", false, 0},
        {R"({"attemptId":"\u0031"})", false, 0},
        {R"({"other":"1"})", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        const auto id = koc::dualscreen::jsonDecimalId(r.body, "attemptId");
        EXPECT_EQ(id.has_value(), r.readable);
        // An empty optional must not be dereferenced, so the value column counts only for readable
        // rows.
        if (id) {
            EXPECT_EQ(*id, r.value);
        }
    }
}

TEST(DualUdpAck, GrantNeedsSessionTokenAndSalt) {
    // The salt is 16 bytes of 0x00 followed by 16 of 0xFF, so checking bytes 0 and 31 shows both
    // ends decoded in order, with upper-case digits accepted. The two flags come once as the
    // number 1 and once as the string "1", and both read as set.
    const std::string good = R"({"sessionId":"9","token":")" + kHex64 + R"(","salt":")" + std::string(32, '0') +
                             std::string(32, 'F') + R"(","port":6000,"audioRed":1,"frameRepair":"1"})";
    const auto grant = parseDualUdpGrant(good);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->sessionId, 9u);
    EXPECT_EQ(grant->token[0], 0xAA);
    EXPECT_EQ(grant->salt[0], 0x00);
    EXPECT_EQ(grant->salt[31], 0xFF);
    EXPECT_EQ(grant->port, 6000);
    EXPECT_TRUE(grant->audioRed);
    EXPECT_TRUE(grant->frameRepair);

    // Two fields without braces, so a row can put a session id in front and further fields behind.
    const std::string material = R"("token":")" + kHex64 + R"(","salt":")" + kHex64 + R"(")";
    struct Row {
        std::string body;
        bool valid;
        unsigned port;
        bool audioRed;
    };
    // A session id of "0", or one given as a bare number, voids the grant, and so does a token of
    // 63 digits or one whose 64th character is not hex. The port is treated more mildly than in
    // the start reply: 70000 reads as 0 and the grant stands. For audioRed, neither 2 nor true
    // counts as set.
    const Row rows[] = {
        {R"({"sessionId":"0",)" + material + "}", false, 0, false},
        {R"({"sessionId":5,)" + material + "}", false, 0, false},
        {R"({"sessionId":"5","token":")" + std::string(63, 'a') + R"(","salt":")" + kHex64 + R"("})", false, 0, false},
        {R"({"sessionId":"5","token":")" + std::string(63, 'a') + R"(g","salt":")" + kHex64 + R"("})", false, 0,
         false},
        {R"({"sessionId":"5","token":")" + kHex64 + R"("})", false, 0, false},
        // Without a usable port the grant names none: the caller uses the DUAL_START_ACK's.
        {R"({"sessionId":"5",)" + material + "}", true, 0, false},
        {R"({"sessionId":"5",)" + material + R"(,"port":70000,"audioRed":2})", true, 0, false},
        {R"({"sessionId":"5",)" + material + R"(,"port":0,"audioRed":true})", true, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        const auto g = parseDualUdpGrant(r.body);
        EXPECT_EQ(g.has_value(), r.valid);
        if (g.has_value()) {
            EXPECT_EQ(g->port, r.port);
            EXPECT_EQ(g->audioRed, r.audioRed);
        }
    }
}

}  // namespace
