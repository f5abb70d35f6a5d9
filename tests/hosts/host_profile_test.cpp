// The one set of rules for a saved host: validation, endpoint identity and stored ids.
#include <gtest/gtest.h>

#include "hosts/host_profile.h"

namespace koc {
namespace {

// Runs the free functions that decide whether a host may be saved, when two hosts are the same
// endpoint and which stored ids are accepted, walking tables of cases in a loop. The first table
// feeds validateHostProfile, the second holds isSameEndpoint to the same answer as comparing
// endpointKey, and the third feeds isStoredHostId, which must also accept what newHostId makes.
// The tests share no state, and the label or text printed with a failure tells which row broke.
struct ValidationCase {
    const char* label;
    QString name;
    QString protocol;
    QString address;
    int port;
    QString error;  // empty: valid
};

TEST(ValidateHostProfile, FieldsAreCheckedInOrderAndNormalised) {
    // The length limit applies to the trimmed name: two blanks on each side of these 128 units
    // make 132 and still pass, while 129 units without blanks fail.
    const QString name128(128, u'n');
    // The address limit counts UTF-8 bytes, not characters: 253 letters pass, but 127 times U+00E9
    // fails, since each takes two bytes and makes 254.
    const QString address253(253, u'a');
    const ValidationCase cases[] = {
        {"plain", "Office", "kop", "10.0.0.2", 8888, ""},
        {"128 units after trimming", "  " + name128 + "  ", "kop", "h", 1, ""},
        {"129 units", name128 + "n", "kop", "h", 1, "invalid_name"},
        {"empty name", "   ", "kop", "h", 1, "invalid_name"},
        {"name checked before port", "", "kop", "h", 0, "invalid_name"},
        {"control character in name", QString("a") + QChar(0x07), "kop", "h", 1, "invalid_name"},
        {"C1 control in name", QString("a") + QChar(0x85) + "b", "kop", "h", 1, "invalid_name"},
        {"right-to-left override in name", QString("a") + QChar(0x202E) + "b", "kop", "h", 1, "invalid_name"},
        {"isolate in name", QString("a") + QChar(0x2067), "kop", "h", 1, "invalid_name"},
        {"Arabic letter mark in name", QString("a") + QChar(0x061C), "kop", "h", 1, "invalid_name"},
        {"unpaired surrogate in name", QString("a") + QChar(0xD800), "kop", "h", 1, "invalid_name"},
        {"character outside the BMP", QString::fromUtf8("PC \xF0\x9F\x96\xA5"), "kop", "h", 1, ""},
        {"protocol folded and trimmed", "n", "  KOP ", "h", 1, ""},
        {"unknown protocol", "n", "ssh", "h", 1, "invalid_protocol"},
        {"IPv6 literal", "n", "kop", "[fe80::1]", 1, ""},
        {"host name with hyphens", "n", "kop", "my-pc.local", 1, ""},
        {"zone suffix", "n", "kop", "fe80::1%eth0", 1, "invalid_address"},
        {"slash", "n", "kop", "a/b", 1, "invalid_address"},
        {"blank inside", "n", "kop", "a b", 1, "invalid_address"},
        {"at sign", "n", "kop", "user@host", 1, "invalid_address"},
        {"backslash", "n", "kop", "a\\b", 1, "invalid_address"},
        {"253 bytes", "n", "kop", address253, 1, ""},
        {"254 bytes", "n", "kop", address253 + "a", 1, "invalid_address"},
        {"non-ASCII address over 253 bytes in 127 characters", "n", "kop", QString(127, QChar(0x00E9)), 1,
         "invalid_address"},
        {"no-break space inside", "n", "kop", QString("a") + QChar(0x00A0) + "b", 1, "invalid_address"},
        {"port 0", "n", "kop", "h", 0, "invalid_port"},
        {"negative port", "n", "kop", "h", -1, "invalid_port"},
        {"port 65536", "n", "kop", "h", 65536, "invalid_port"},
        {"port 65535", "n", "kop", "h", 65535, ""},
    };
    for (const ValidationCase& c : cases) {
        HostProfile out;
        // A preset id shows that validation leaves it alone, so a profile that already has an id
        // can be filled in place.
        out.id = "kept";
        // Success must not clear the error text, so a caller has to go by the returned bool and
        // not by an empty error.
        QString error = "untouched";
        const bool ok = validateHostProfile(c.name, c.protocol, c.address, c.port, out, error);
        EXPECT_EQ(ok, c.error.isEmpty()) << c.label;
        if (ok) {
            EXPECT_EQ(error, "untouched") << c.label;
            EXPECT_EQ(out.name, c.name.trimmed()) << c.label;
            // Only the protocol is folded, so "  KOP " comes out as "kop"; name and address are
            // trimmed but keep their case.
            EXPECT_EQ(out.protocol, c.protocol.trimmed().toLower()) << c.label;
            EXPECT_EQ(out.address, c.address.trimmed()) << c.label;
            EXPECT_EQ(out.id, "kept") << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
            // Rows that fail on a later field, such as port 0 with the good name "n", also expect
            // an empty name here, so the name may not be written before the other checks have
            // passed.
            EXPECT_TRUE(out.name.isEmpty()) << c.label;
        }
    }
}

TEST(HostEndpoint, OnlyAsciiLettersFoldAndBlanksTrim) {
    // The matching candidate has another id and another name, so only protocol, address and port
    // make up the identity.
    const HostProfile saved{"id", "n", "kop", "MyPC.Local", 8888};
    struct Case {
        HostProfile candidate;
        bool same;
    } cases[] = {
        {{"x", "other", "kop", "  mypc.local ", 8888}, true},
        {{"x", "n", "rdp", "mypc.local", 8888}, false},
        {{"x", "n", "kop", "mypc.local", 8889}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSameEndpoint(saved, c.candidate), c.same) << c.candidate.address.toStdString();
        // The raw fields go in, so endpointKey has to normalise by itself: "  mypc.local " and
        // "MyPC.Local" must give equal keys. If the key and isSameEndpoint disagreed, the two ways
        // of finding a duplicate would differ.
        EXPECT_EQ(endpointKey(saved.protocol, saved.address, saved.port) ==
                      endpointKey(c.candidate.protocol, c.candidate.address, c.candidate.port),
                  c.same);
    }
    // Non-ASCII letters keep their case: different endpoints.
    EXPECT_NE(normalizeAddress(QString::fromUtf8("\xC3\x89" "cole")), normalizeAddress(QString::fromUtf8("\xC3\xA9" "cole")));
    EXPECT_EQ(normalizeAddress(" ABC-z "), "abc-z");
}

TEST(StoredHostId, OnlyWholeUuidTextsPass) {
    // Braces come as a pair or not at all, upper case is accepted, and hyphens are required.
    // Trailing text, a digit outside the hexadecimal range and the well-formed id of all zeros are
    // refused.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b", true},
        {"{0B5C6D1E-2F30-4A41-8B52-C6D7E8F90A1B}", true},
        {"{0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b", false},
        {"0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b}", false},
        {"0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1bxyz", false},
        {"0b5c6d1e2f304a418b52c6d7e8f90a1b", false},
        {"00000000-0000-0000-0000-000000000000", false},
        {"0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1g", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isStoredHostId(c.text), c.ok) << c.text;
    const QString fresh = newHostId();
    // 36 is 32 hexadecimal digits plus four hyphens, so a new id carries no braces.
    EXPECT_EQ(fresh.size(), 36);
    EXPECT_EQ(fresh, fresh.toLower());
    // An id that failed this check would be made by one function and refused by the other.
    EXPECT_TRUE(isStoredHostId(fresh));
}

}  // namespace
}  // namespace koc
