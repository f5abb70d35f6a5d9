/*
 * Feeds checksum texts to parseChecksumFile and checks which ones yield a digest for the installer
 * of version 1.7.0. Accepted texts differ only in surrounding white space; the rejected ones break
 * the separator, the name, the digit count or the single-line form.
 */
#include <gtest/gtest.h>

#include "app/update/checksum_file.h"
#include "app/update/update_feed.h"

namespace {

// 64 hex digits with the second half in upper case, so the comparison with toLower() proves that
// the parser also normalises the case.
const QByteArray kDigits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

struct ChecksumCase {
    const char* what;
    QByteArray text;
    bool accepted;
};

TEST(ChecksumFile, AcceptsOnlyDigitsTwoSpacesAndTheExpectedName) {
    const QByteArray name = koc::installerFileName("1.7.0").toUtf8();
    const ChecksumCase cases[] = {
        {"plain line", kDigits + "  " + name, true},
        {"final line end", kDigits + "  " + name + "\n", true},
        {"CRLF and leading blank", "\n " + kDigits + "  " + name + "\r\n", true},
        {"one space", kDigits + " " + name, false},
        {"three spaces", kDigits + "   " + name, false},
        {"binary-mode asterisk", kDigits + " *" + name, false},
        {"another version's name", kDigits + "  " + koc::installerFileName("1.7.1").toUtf8(), false},
        {"something after the name", kDigits + "  " + name + " x", false},
        {"two lines", kDigits + "  " + name + "\n" + kDigits + "  " + name, false},
        {"63 digits", kDigits.left(63) + "  " + name, false},
        {"a non-hex digit", "g" + kDigits.mid(1) + "  " + name, false},
        {"digest only", kDigits, false},
        {"empty", "", false},
    };
    for (const ChecksumCase& c : cases) {
        const auto digest = koc::parseChecksumFile(c.text, koc::installerFileName("1.7.0"));
        EXPECT_EQ(digest.has_value(), c.accepted) << c.what;
        // Rejected texts leave no value, so the digest is read only when there is one.
        if (digest) {
            EXPECT_EQ(*digest, kDigits.toLower()) << c.what;
        }
    }
}

}  // namespace
