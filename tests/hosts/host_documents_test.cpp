// The stored list and the host-list file: bytes in, rows or one error word out.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "host_fixtures.h"
#include "hosts/host_documents.h"

namespace koc {
namespace {

using test::hostListFile;
using test::hostObject;
using test::storedDocument;
using test::storedHost;

// Feeds bytes to the parsers of two documents, the stored host list and the host-list file, and
// compares the rows or the single error word that comes out. The serializers are checked against
// exact bytes and then read back through their parsers. The two formats differ in their rules:
// stored hosts carry ids and must be unique, while hosts in a file have no id and may repeat. The
// last test joins both sides, merging imported rows into an existing list, where they get their
// ids and lose their duplicates.
constexpr char kIdA[] = "0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b";
constexpr char kIdB[] = "1b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b";

// The copies are identical, which suits the host-list file, as its parser accepts repeated hosts.
// The stored document would refuse them as duplicates. The joined text has no brackets; the
// caller's wrapper supplies them.
QByteArray repeated(const QByteArray& item, int count) {
    QByteArrayList items;
    for (int i = 0; i < count; ++i) items << item;
    return items.join(',');
}

TEST(StoredHostDocument, RefusesEveryBrokenRule) {
    // Numbers count by value, so 8888.0 and 1.0 pass while 8888.5 and "8888" do not. Ids may have
    // braces and upper case, but only as a matching pair around a real, non-null UUID. Endpoints
    // are compared with blanks trimmed and ASCII case ignored: "PC" and " pc" both collide with
    // "pc" on port 8888, while port 8889 makes a different endpoint. Member sets are closed, so an
    // extra member refuses the document.
    const struct {
        const char* label;
        QString text;
        bool ok;
    } cases[] = {
        {"one host", storedDocument(storedHost(kIdA, "pc")), true},
        {"no hosts", storedDocument(""), true},
        {"ids with braces and upper case", storedDocument(storedHost("{0B5C6D1E-2F30-4A41-8B52-C6D7E8F90A1B}", "pc")),
         true},
        {"other layout and order", QString::fromUtf8("{ \"hosts\" : [ {\"port\":8888.0,\"address\":\"pc\",\"protocol\":"
                                                     "\"KOP\",\"name\":\" n \",\"id\":\"") + kIdA + "\"} ],\n"
                                                     "\"schemaVersion\":1.0}", true},
        {"not JSON", "{\"schemaVersion\":1,", false},
        {"array at the top", "[]", false},
        {"schemaVersion 2", storedDocument(storedHost(kIdA, "pc"), "2"), false},
        {"schemaVersion as text", storedDocument(storedHost(kIdA, "pc"), "\"1\""), false},
        {"third top member", QString("{\"schemaVersion\":1,\"hosts\":[],\"x\":0}"), false},
        {"hosts not an array", QString("{\"schemaVersion\":1,\"hosts\":{}}"), false},
        {"sixth member", storedDocument(storedHost(kIdA, "pc", "8888", ",\"note\":\"\"")), false},
        {"id not a UUID", storedDocument(storedHost("office", "pc")), false},
        {"null UUID", storedDocument(storedHost("00000000-0000-0000-0000-000000000000", "pc")), false},
        {"one brace", storedDocument(storedHost("{0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b", "pc")), false},
        {"UUID with trailing text", storedDocument(storedHost("0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b-x", "pc")), false},
        {"port 8888.5", storedDocument(storedHost(kIdA, "pc", "8888.5")), false},
        {"port as text", storedDocument(storedHost(kIdA, "pc", "\"8888\"")), false},
        {"port 0", storedDocument(storedHost(kIdA, "pc", "0")), false},
        {"invalid address", storedDocument(storedHost(kIdA, "a b")), false},
        {"same id twice", storedDocument(storedHost(kIdA, "pc1") + "," + storedHost(kIdA, "pc2")), false},
        {"same endpoint by ASCII case", storedDocument(storedHost(kIdA, "PC") + "," + storedHost(kIdB, "pc")), false},
        {"same endpoint by blanks", storedDocument(storedHost(kIdA, " pc") + "," + storedHost(kIdB, "pc")), false},
        {"same address on another port", storedDocument(storedHost(kIdA, "pc") + "," + storedHost(kIdB, "pc", "8889")),
         true},
    };
    for (const auto& c : cases) {
        const HostRowsResult result = parseStoredHostDocument(c.text);
        EXPECT_EQ(result.ok(), c.ok) << c.label;
        // One broken host costs the whole document: the error is the same word for every rule, and
        // no partial list is handed out.
        if (!c.ok) {
            EXPECT_EQ(result.error, "storage_corrupt") << c.label;
            EXPECT_TRUE(result.rows.isEmpty()) << c.label;
        }
    }
}

// 400 hosts must survive the round trip equal and in order; with 401 the document is refused
// instead of being cut down to 400.
TEST(StoredHostDocument, HoldsAtMost400Hosts) {
    for (const int count : {400, 401}) {
        const QList<HostProfile> rows = test::numberedHosts(count);
        const HostRowsResult result = parseStoredHostDocument(QString::fromUtf8(serializeStoredHostDocument(rows)));
        EXPECT_EQ(result.ok(), count <= kMaxHosts) << count;
        if (result.ok()) {
            EXPECT_EQ(result.rows, rows);
        }
    }
}

TEST(StoredHostDocument, WritesCompactSortedMembersAndReadsThemBack) {
    // The second row has an id in braces and upper case, a name outside ASCII and quotes in it, so
    // the test shows that the id is written as it stands, the name stays UTF-8 and the quotes are
    // escaped.
    const QList<HostProfile> rows{{kIdA, "Office", "kop", "10.0.0.2", 8888},
                                  {"{0B5C6D1E-2F30-4A41-8B52-C6D7E8F90A1C}", QString::fromUtf8("客厅 \"PC\""), "vnc",
                                   "pc.local", 5900}};
    const QByteArray bytes = serializeStoredHostDocument(rows);
    // Members are in alphabetical order on both levels, hence "hosts" before "schemaVersion"
    // although the version describes the document. Comparing exact bytes catches a change of order
    // or spacing that reading back would not show.
    EXPECT_EQ(bytes,
              QByteArray("{\"hosts\":[{\"address\":\"10.0.0.2\",\"id\":\"") + kIdA +
                  "\",\"name\":\"Office\",\"port\":8888,\"protocol\":\"kop\"},"
                  "{\"address\":\"pc.local\",\"id\":\"{0B5C6D1E-2F30-4A41-8B52-C6D7E8F90A1C}\",\"name\":\"" +
                  QString::fromUtf8("客厅 \\\"PC\\\"").toUtf8() + "\",\"port\":5900,\"protocol\":\"vnc\"}],"
                  "\"schemaVersion\":1}");
    EXPECT_EQ(parseStoredHostDocument(QString::fromUtf8(bytes)).rows, rows);
}

TEST(HostListFile, RefusesHostileAndMalformedFiles) {
    const QByteArray good = hostObject("Office", "10.0.0.2");
    // Balanced brackets 5000 levels deep. The parser has to turn this into an ordinary error and
    // not exhaust the stack.
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    const struct {
        const char* label;
        QByteArray bytes;
        QString error;  // empty: accepted
    } cases[] = {
        {"one host", hostListFile(good), ""},
        {"byte-order mark", "\xEF\xBB\xBF" + hostListFile(good), ""},
        {"version 1.0", hostListFile(good, {}, "1.0"), ""},
        {"port 8888.0", hostListFile(hostObject("n", "h", "8888.0")), ""},
        {"no hosts", hostListFile(""), ""},
        {"version 2", hostListFile(good, {}, "2"), "file_invalid"},
        {"version as text", hostListFile(good, {}, "\"1\""), "file_invalid"},
        {"fourth member", hostListFile(good, ",\"note\":\"\""), "file_invalid"},
        {"missing format", "{\"version\":1,\"hosts\":[]}", "file_invalid"},
        {"other format tag", "{\"format\":\"x\",\"version\":1,\"hosts\":[]}", "file_invalid"},
        {"member named twice", hostListFile(good, ",\"version\":1"), "file_invalid"},
        {"host member named twice",
         hostListFile("{\"protocol\":\"kop\",\"name\":\"a\",\"address\":\"h\",\"port\":1,\"port\":2}"), "file_invalid"},
        {"member named twice through an escape", hostListFile(good, ",\"versio\\u006e\":1"), "file_invalid"},
        {"hosts not an array", "{\"format\":\"x\",\"version\":1,\"hosts\":{}}", "file_invalid"},
        {"host with an id", hostListFile("{\"id\":\"x\",\"protocol\":\"kop\",\"name\":\"n\",\"address\":\"h\",\"port\":1}"),
         "file_invalid"},
        {"element not an object", hostListFile("1"), "file_invalid"},
        {"upper-case protocol", hostListFile(hostObject("n", "h", "8888", "\"KOP\"")), "file_invalid"},
        {"protocol with blanks", hostListFile(hostObject("n", "h", "8888", "\" kop\"")), "file_invalid"},
        {"port 8888.5", hostListFile(hostObject("n", "h", "8888.5")), "file_invalid"},
        {"port as text", hostListFile(hostObject("n", "h", "\"8888\"")), "file_invalid"},
        {"port 0", hostListFile(hostObject("n", "h", "0")), "file_invalid"},
        {"port 65536", hostListFile(hostObject("n", "h", "65536")), "file_invalid"},
        {"port 1e400", hostListFile(hostObject("n", "h", "1e400")), "file_invalid"},
        {"escaped NUL in a name", hostListFile(hostObject("a\\u0000b", "h")), "file_invalid"},
        {"escaped control character", hostListFile(hostObject("a\\u001bb", "h")), "file_invalid"},
        {"bidirectional override", hostListFile(hostObject("a\xE2\x80\xAE" "b", "h")), "file_invalid"},
        {"lone surrogate", hostListFile(hostObject("a\\ud800b", "h")), "file_invalid"},
        {"invalid UTF-8", hostListFile(hostObject("a\xC3(b", "h")), "file_invalid"},
        {"overlong UTF-8", hostListFile(hostObject("a\xC0\xAF", "h")), "file_invalid"},
        {"deep nesting", deep, "file_invalid"},
        {"truncated", hostListFile(good).chopped(1), "file_invalid"},
        {"400 hosts", hostListFile(repeated(good, 400)), ""},
        {"401 hosts", hostListFile(repeated(good, 401)), "limit_reached"},
    };
    for (const auto& c : cases) {
        const HostRowsResult result = parseHostListFile(c.bytes);
        EXPECT_EQ(result.error, c.error) << c.label;
        // A caller that looked only at the rows would still get nothing from a refused file,
        // including the one with 401 hosts.
        if (!result.ok()) {
            EXPECT_TRUE(result.rows.isEmpty()) << c.label;
        }
    }
}

TEST(HostListFile, SizeLimitIsExact) {
    const QByteArray file = hostListFile(hostObject("n", "h"));
    QByteArray atLimit = file;
    // Spaces after the closing brace are legal JSON, so the padding changes the size and nothing
    // else. One more space must give limit_reached, which sets a file that is too large apart from
    // a broken one.
    atLimit.append(QByteArray(kMaxDocumentBytes - file.size(), ' '));
    ASSERT_EQ(atLimit.size(), kMaxDocumentBytes);
    EXPECT_TRUE(parseHostListFile(atLimit).ok());
    EXPECT_EQ(parseHostListFile(atLimit + ' ').error, "limit_reached");
}

TEST(HostListFile, ImportedHostsAreValidatedAndTrimmed) {
    const HostRowsResult result = parseHostListFile(hostListFile(
        hostObject("  Office  ", " PC.local ", "8888.0") + "," + hostObject("Mac", "mac.local", "5900", "\"macos\"")));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.rows.size(), 2);
    // Blanks around the name and the address are removed, but the case of "PC.local" is kept; case
    // is ignored only when endpoints are compared. The id stays empty until the merge assigns one.
    EXPECT_EQ(result.rows[0], (HostProfile{"", "Office", "kop", "PC.local", 8888}));
    EXPECT_EQ(result.rows[1], (HostProfile{"", "Mac", "macos", "mac.local", 5900}));
}

TEST(HostListFile, WritesIndentedSortedMembersWithoutIds) {
    const QList<HostProfile> rows{{kIdA, "Office", "kop", "10.0.0.2", 8888}};
    const QByteArray bytes = serializeHostListFile(rows);
    // Unlike the stored form, this one is indented by four spaces and ends with a newline. The
    // members are sorted again, and the host's id is left out.
    EXPECT_EQ(bytes, QByteArray("{\n"
                                "    \"format\": \"") + product::kHostListFormatTag + "\",\n"
                                "    \"hosts\": [\n"
                                "        {\n"
                                "            \"address\": \"10.0.0.2\",\n"
                                "            \"name\": \"Office\",\n"
                                "            \"port\": 8888,\n"
                                "            \"protocol\": \"kop\"\n"
                                "        }\n"
                                "    ],\n"
                                "    \"version\": 1\n"
                                "}\n");
    const HostRowsResult back = parseHostListFile(bytes);
    ASSERT_TRUE(back.ok());
    // The same host comes back with an empty id, so exporting and importing does not carry an
    // identity over.
    EXPECT_EQ(back.rows, (QList<HostProfile>{{"", "Office", "kop", "10.0.0.2", 8888}}));
    EXPECT_EQ(parseHostListFile(serializeHostListFile({})).rows.size(), 0);
}

TEST(MergeImportedHosts, SkipsKnownEndpointsAndKeepsFileOrder) {
    const QList<HostProfile> existing{{kIdA, "Saved", "kop", "pc.local", 8888}};
    // The first row matches the saved host by case-insensitive address and port, so it is dropped
    // and its new name ignored. The third repeats the second within the import, and the earlier
    // one wins. The fourth differs by port and counts as new, which makes 1 + 2 = 3 rows.
    const QList<HostProfile> imported{{"", "Renamed", "kop", "PC.LOCAL", 8888},
                                      {"", "New", "kop", "new.local", 8888},
                                      {"", "New again", "kop", "new.local", 8888},
                                      {"", "Other port", "kop", "pc.local", 9999}};
    const HostRowsResult merged = mergeImportedHosts(existing, imported);
    ASSERT_TRUE(merged.ok());
    ASSERT_EQ(merged.rows.size(), 3);
    // The existing rows come first and stay untouched, id and name included.
    EXPECT_EQ(merged.rows[0], existing[0]);
    EXPECT_EQ(merged.rows[1].name, "New");
    EXPECT_EQ(merged.rows[2].name, "Other port");
    // Imported rows arrive without an id, so the merge must give each a valid one of its own; the
    // stored document refuses a missing or repeated id.
    EXPECT_TRUE(isStoredHostId(merged.rows[1].id));
    EXPECT_NE(merged.rows[1].id, merged.rows[2].id);

    EXPECT_EQ(mergeImportedHosts(existing, {imported[0]}).error, "import_no_new");
    EXPECT_EQ(mergeImportedHosts(existing, {}).error, "import_no_new");
    // The list is already full, yet the answer is import_no_new. Duplicates are dropped before the
    // limit is applied, so importing known hosts again is not reported as an overflow.
    EXPECT_EQ(mergeImportedHosts(test::numberedHosts(400), test::numberedHosts(3)).error, "import_no_new");
    // 399 and 2 new hosts make 401, which fails the whole import instead of adding the one that
    // would fit. The second argument keeps the new hosts apart from the first 399; with a single
    // one, as below, the total is exactly 400 and passes.
    EXPECT_EQ(mergeImportedHosts(test::numberedHosts(399), test::numberedHosts(2, 399)).error, "limit_reached");
    EXPECT_EQ(mergeImportedHosts(test::numberedHosts(399), test::numberedHosts(1, 399)).rows.size(), 400);
}

}  // namespace
}  // namespace koc
