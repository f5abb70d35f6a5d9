// Digests, ids, acknowledgement bodies and the failure notice of the clipboard-text exchange.
#include <gtest/gtest.h>

#include "controller/clipboard/clipboard_text.h"

#include <string>

namespace {

// Calls the clipboard-text helpers directly, with no session, device or system clipboard, and
// compares their results with exact literals. The id counter is the one state that lasts between
// calls, so its test compares ids with each other and not with fixed numbers.
TEST(ClipboardText, DigestIsSha256OfTheUtf8Bytes) {
    EXPECT_EQ(koc::sha256HexOfUtf8(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(koc::sha256HexOfUtf8("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Non-ASCII text is hashed as UTF-8, not as UTF-16 or Latin-1.
    EXPECT_EQ(koc::sha256HexOfUtf8(QString::fromUtf8("\xc3\xa9")),
              "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c")
        << "SHA-256 of the bytes C3 A9";
}

TEST(ClipboardText, IdsCountUpAndAreNeverReused) {
    // The first id is taken as found, since the counter may already have moved in this process; if
    // it reads 7, the next two must read 8 and 9.
    const std::uint64_t first = std::stoull(koc::nextClipTextId());
    EXPECT_EQ(std::stoull(koc::nextClipTextId()), first + 1);
    EXPECT_EQ(std::stoull(koc::nextClipTextId()), first + 2);
}

TEST(ClipboardText, AcknowledgementBodies) {
    // The whole string is compared, so key order and the absence of spaces count too.
    EXPECT_EQ(koc::clipTextAppliedBody("12"), R"({"id":"12","state":"applied"})");
    EXPECT_EQ(koc::clipTextErrorBody("12", "writeFailed"), R"({"id":"12","state":"error","reason":"writeFailed"})");
    // A device-chosen id cannot break out of its string.
    EXPECT_EQ(koc::clipTextErrorBody("1\",\"state\":\"applied", "unsupported"),
              R"({"id":"1\",\"state\":\"applied","state":"error","reason":"unsupported"})");
}

TEST(ClipboardText, FailureNotices) {
    struct Row {
        const char* reason;
        std::int32_t size;
        // 0 means no limit was given: the notice then names 65536, as the first row expects.
        std::uint32_t limit;
        const char* key;
        // Order matters: size first, then the limit for tooLarge alone, and last the reason's own
        // key, which is clipReason_unknown for a reason outside the known set.
        QStringList args;
    };
    const Row rows[] = {
        {"tooLarge", 70000, 0, "clipboardTooLarge", {"70000", "65536", "clipReason_tooLarge"}},
        {"tooLarge", 70000, 50000, "clipboardTooLarge", {"70000", "50000", "clipReason_tooLarge"}},
        {"timeout", 12, 50000, "clipboardSyncFailedDetail", {"12", "clipReason_timeout"}},
        {"writeFailed", 3, 0, "clipboardSyncFailedDetail", {"3", "clipReason_writeFailed"}},
        {"disk on fire", 3, 0, "clipboardSyncFailedDetail", {"3", "clipReason_unknown"}},
    };
    for (const Row& row : rows) {
        const koc::ClipTextFailureNotice n = koc::clipTextFailureNotice(row.reason, row.size, row.limit);
        EXPECT_EQ(n.key, row.key) << row.reason;
        EXPECT_EQ(n.hintArgs, row.args) << row.reason;
    }
}

}  // namespace
