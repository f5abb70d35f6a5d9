// The RTC log filter: which lines of the stack reach the program log, and exactly how.
#include <gtest/gtest.h>

#include "session/rtc_log_filter.h"
#include "support/captured_stderr.h"

namespace koc::crossnet {
namespace {

// Feeds marked log messages to the RTC filter and compares the text that comes out. The first test
// works on filterRtcMessage alone, which returns the rewritten line or an empty optional, so
// accepted and dropped messages can be checked without any output. The second goes through
// rtcLogFilter, captures stderr and looks for the same kind of text with the active generation
// inserted. That generation is a variable outside the call, so its value when a message arrives
// decides the tag.
TEST(RtcLogFilter, AcceptsAndPrintsOnlyCheckedLines) {
    // Sits at the accepted limits: the id is the largest 64-bit unsigned value, and raising
    // in_init_count or in_init_bytes by one, as done further down, makes the whole line invalid.
    const std::string handshake =
        "KO_SAFE_SCTP_HANDSHAKE id=18446744073709551615 in_init_count=255 in_init_bytes=16711425 out_init_count=1 "
        "out_init_bytes=86 in_init_ack_count=0 in_init_ack_bytes=0 out_init_ack_count=0 out_init_ack_bytes=0 "
        "in_cookie_echo_count=0 in_cookie_echo_bytes=0 out_cookie_echo_count=0 out_cookie_echo_bytes=0 "
        "in_cookie_ack_count=0 in_cookie_ack_bytes=0 out_cookie_ack_count=0 out_cookie_ack_bytes=0";
    // Rows come in near pairs that pin one rule each. Text before the marker is cut, but a
    // trailing space drops the line. Keys of a STUN resolve line may swap and print in a fixed
    // order, while the SCTP association line must have state before code. Numbers keep their
    // spelling, so index=00 prints as 00, and a code of eleven digits passes where the same value
    // in twelve is dropped.
    struct Case {
        std::string message;
        const char* printed;  // null: dropped
    } cases[] = {
        {"ice: KO_SAFE_STUN_TIMEOUT endpoint=192.0.2.1:3478", "[RTC] stun timeout endpoint=192.0.2.1:3478"},
        {"KO_SAFE_STUN_TIMEOUT endpoint=[2001:db8::1]:3478", "[RTC] stun timeout endpoint=[2001:db8::1]:3478"},
        {"KO_SAFE_STUN_TIMEOUT endpoint=loopback:3478", "[RTC] stun timeout endpoint=loopback:3478"},
        {"KO_SAFE_STUN_TIMEOUT endpoint=2001:db8::1:3478", nullptr},
        {"KO_SAFE_STUN_TIMEOUT endpoint=[fe80::1%eth0]:3478", nullptr},
        {"KO_SAFE_STUN_TIMEOUT endpoint=stun.example:3478", nullptr},
        {"KO_SAFE_STUN_TIMEOUT endpoint=192.0.2.1:0", nullptr},
        {"KO_SAFE_STUN_TIMEOUT endpoint=192.0.2.1:65536", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN port=3478 index=0", "[RTC] stun resolve_begin index=0 port=3478"},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=00 port=3478", "[RTC] stun resolve_begin index=00 port=3478"},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=4 port=3478", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0 port=0", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0 index=1 port=3478", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0 port=3478 extra=1", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0 port", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN index=0 port=", nullptr},
        {"KO_SAFE_STUN_RESOLVE_BEGIN =0 port=3478", nullptr},
        {"KO_SAFE_STUN_MAPPED server=loopback:3478 mapped=public:40000",
         "[RTC] stun mapped server=loopback:3478 mapped=public:40000"},
        {"KO_SAFE_STUN_ERROR endpoint=192.0.2.1:3478 code=420", "[RTC] stun error endpoint=192.0.2.1:3478 code=420"},
        {"x KO_SAFE_STUN_CAPACITY_REACHED", "[RTC] stun capacity_reached"},
        {"KO_SAFE_STUN_CAPACITY_REACHED ", nullptr},
        {"KO_SAFE_DTLS_PHASE=handshake_start", "[RTC] phase name=handshake_start"},
        {"KO_SAFE_DTLS_PHASE=handshake_start ", nullptr},
        {"KO_SAFE_DTLS_PHASE=handshake", nullptr},
        {"KO_SAFE_DTLS_ERROR phase=read code=-28928", "[RTC] phase name=dtls_read code=-28928"},
        {"KO_SAFE_DTLS_ERROR code=0 phase=write", "[RTC] phase name=dtls_write code=0"},
        {"KO_SAFE_DTLS_ERROR phase=close code=1", nullptr},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=-9984", "[RTC] phase name=dtls_verify code=-9984"},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=00000000001", "[RTC] phase name=dtls_verify code=00000000001"},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=1000001", nullptr},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=-1000001", nullptr},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=-", nullptr},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=+1", nullptr},
        {"KO_SAFE_DTLS_VERIFY_ERROR code=000000000001", nullptr},
        {"KO_SAFE_SCTP_PHASE=association_complete", "[RTC] phase name=association_complete"},
        {"KO_SAFE_SCTP_ERROR code=22 phase=bind", "[RTC] phase name=sctp_bind code=22"},
        {"KO_SAFE_SCTP_ASSOC state=4 code=0", "[RTC] sctp_assoc_failure state=4 code=0"},
        {"KO_SAFE_SCTP_ASSOC code=0 state=4", nullptr},
        {"KO_SAFE_SCTP_ASSOC state=65536 code=0", nullptr},
        {handshake, nullptr},  // replaced below by the expected text
        {"KO_SAFE_SCTP_HANDSHAKE id=1 in_init_bytes=1 in_init_count=1", nullptr},
        {"SCTP connected", nullptr},
        {"Using STUN server 0 on UDP port 3478", nullptr},
    };
    for (auto& c : cases) {
        auto printed = filterRtcMessage(c.message);
        // This row must be caught before the null test below, since its null would otherwise mean
        // that the line is expected to be dropped.
        if (c.message == handshake) {
            ASSERT_TRUE(printed);
            // The marker and the space after it take 23 characters, so the rest starts at "id="
            // and must be printed unchanged.
            EXPECT_EQ(*printed, "[RTC] sctp_handshake_summary " + handshake.substr(23));
            continue;
        }
        if (c.printed) {
            // Asserting first keeps the dereference below from touching an empty optional; a
            // failure here ends the test and skips the remaining rows.
            ASSERT_TRUE(printed) << c.message;
            EXPECT_EQ(*printed, c.printed) << c.message;
        } else {
            EXPECT_FALSE(printed) << c.message << " -> " << printed.value_or("");
        }
    }
    // Each limit is one above the value in the valid line, with all other fields left alone, so a
    // rejection can only come from that field.
    for (const char* limit : {"in_init_count=256", "in_init_bytes=16711426"}) {
        std::string bad = handshake;
        std::string key = std::string(limit).substr(0, std::string(limit).find('='));
        auto at = bad.find(key + "=");
        // Replaces the key and its value up to the next space: in_init_count=255 becomes
        // in_init_count=256.
        bad.replace(at, bad.find(' ', at) - at, limit);
        EXPECT_FALSE(filterRtcMessage(bad)) << limit;
    }
    std::string id21 = handshake;
    // Swaps the 20-digit id for one with a further digit, which no longer fits in 64 bits.
    id21.replace(id21.find("id=") + 3, 20, "184467440737095516150");
    EXPECT_FALSE(filterRtcMessage(id21));
}

TEST(RtcLogFilter, PrintsTheActiveGenerationOnceTagged) {
    // Must exist before the first filter call, or that line would miss the capture.
    test::CapturedStderr err;
    // Zero is still printed as active_generation=0 rather than left out.
    activeRtcGeneration = 0;
    rtcLogFilter(rtc::LogLevel::Verbose, "KO_SAFE_SCTP_PHASE=association_start");
    activeRtcGeneration = 42;
    rtcLogFilter(rtc::LogLevel::Error, "dtls: KO_SAFE_DTLS_PHASE=fingerprint_ok");
    rtcLogFilter(rtc::LogLevel::Info, "a line of the stack without a marker");
    // Puts the shared value back so that later tests in this process don't inherit 42.
    activeRtcGeneration = 0;
    std::string text = err.text().toStdString();
    // The closing newline in the pattern proves that nothing follows the phase name.
    EXPECT_NE(text.find("] [RTC] active_generation=0 phase name=association_start\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [RTC] active_generation=42 phase name=fingerprint_ok\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("without a marker"), std::string::npos);
    // The tag goes inside the existing prefix, so the prefix must not appear twice.
    EXPECT_EQ(text.find("[RTC] [RTC]"), std::string::npos);
}

}  // namespace
}  // namespace koc::crossnet
