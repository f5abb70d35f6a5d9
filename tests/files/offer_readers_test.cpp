/*
 * Checks how the text of an offer becomes file lists, tree manifests, totals and reason words, and
 * which names and paths are accepted. The tree tests begin with a valid offer that lists its files
 * twice, once in the flat list and once inside the tree, and then spoil a detail of it. Where both
 * lists carry that detail, a row edits both, so that the refusal comes from the bad value and not
 * from a disagreement between the lists. The later tests call one function at a time with small
 * inputs on either side of a rule.
 */
#include "files/offer_readers.h"

#include <gtest/gtest.h>

namespace koc {
namespace {

// A valid tree offer in directory mode; the rows of the table edit it.
std::string treeOffer(const std::string& tree, const std::string& files, int count) {
    // The parts are joined as they are, with no check that they agree, so a row can give a count
    // or a list that contradicts the tree. The flat list comes before the tree in the result.
    return R"({"files":[)" + files + R"(],"count":)" + std::to_string(count) + R"(,"tree":)" + tree + "}";
}
// Consistent in itself: the sizes 10 and 5 give the total of 15, and the folder "a" is listed as
// the parent of a/x.jpg.
const std::string kTree =
    R"({"batch":"b-1","root":"Photos","dirs":["a"],"files":[{"id":"f1","path":"a/x.jpg","size":10},{"id":"f2","path":"b.txt","size":5}],"totalBytes":15})";
const std::string kFiles =
    R"({"id":"f1","name":"x.jpg","path":"a/x.jpg","size":10},{"id":"f2","name":"b.txt","path":"b.txt","size":5})";

// Changes the first match only. In a whole offer a file's path is found in the flat list first, so
// rows that need it changed in both places edit kTree and kFiles separately. A text that is not
// found fails the test, or a mistyped row would quietly check the unchanged offer.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(OfferReaders, FlatListTakesWhatItCanName) {
    // Of the five items, the one without an id, the one whose id is a number and the bare 5 are
    // dropped, and the rest of the list is still used. A size given as text is read as a number
    // here, which the tree rules below refuse.
    const auto files = parseOfferFiles(
        R"({"files":[{"id":"1","name":"a.txt","size":3},{"name":"no id"},{"id":7},{"id":"2","size":"123"},5]})");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a.txt");
    EXPECT_EQ(files[0].size, 3);
    EXPECT_EQ(files[1].name, "2");  // named by its id
    EXPECT_EQ(files[1].size, 123);
    EXPECT_TRUE(parseOfferFiles("not json").empty());
}

TEST(OfferReaders, TreeRulesTable) {
    struct Row {
        // `present` says whether the offer carries a tree at all, `valid` whether that tree may be
        // used. A null tree or unreadable JSON counts as absent; an array is present but not
        // valid.
        const char* name;
        std::string offer;
        bool present;
        bool valid;
    };
    const std::string good = treeOffer(kTree, kFiles, 2);
    // Has 21 folders, d0 to d20, with no files, a total of 0 and a matching count of 0, so only
    // the number of entries breaks a rule.
    std::string twentyOne = R"({"batch":"b","root":"R","dirs":[)";
    for (int i = 0; i < 21; ++i) twentyOne += std::string(i ? "," : "") + "\"d" + std::to_string(i) + "\"";
    twentyOne += R"(],"files":[],"totalBytes":0})";
    // The rows for fractional sizes and for a file listed twice keep their other figures in step:
    // 10.5 + 5 equals the total of 15.5, and two listings still match the count of 2. The batch
    // rows mark the limit, with 64 characters accepted and 65 refused.
    const Row rows[] = {
        {"valid", good, true, true},
        {"null tree", R"({"tree":null})", false, false},
        {"array tree", R"({"tree":[]})", true, false},
        {"mode null", replaced(good, R"("root":"Photos")", R"("root":"Photos","publishMode":null)"), true, false},
        {"mode Items", replaced(good, R"("root":"Photos")", R"("root":"Photos","publishMode":"Items")"), true, false},
        {"batch 65", replaced(good, "b-1", std::string(65, 'b')), true, false},
        {"batch 64", replaced(good, "b-1", std::string(64, 'b')), true, true},
        {"batch with dot", replaced(good, "b-1", "b.1"), true, false},
        {"root with slash", replaced(good, "\"Photos\"", "\"a/b\""), true, false},
        {"21 entries", treeOffer(twentyOne, "", 0), true, false},
        {"size as text", treeOffer(replaced(kTree, R"("f2","path":"b.txt","size":5)", R"("f2","path":"b.txt","size":"5")"), kFiles, 2),
         true, false},
        {"fractional size",
         treeOffer(replaced(replaced(kTree, R"("a/x.jpg","size":10)", R"("a/x.jpg","size":10.5)"), "\"totalBytes\":15",
                            "\"totalBytes\":15.5"),
                   kFiles, 2),
         true, false},
        {"total off by one", replaced(good, "\"totalBytes\":15", "\"totalBytes\":16"), true, false},
        {"count missing", R"({"files":[)" + kFiles + R"(],"tree":)" + kTree + "}", true, false},
        {"name not the path's", replaced(good, R"("name":"b.txt")", R"("name":"c.txt")"), true, false},
        {"file listed twice",
         treeOffer(kTree,
                   replaced(kFiles, R"("f2","name":"b.txt","path":"b.txt","size":5)", R"("f1","name":"x.jpg","path":"a/x.jpg","size":10)"),
                   2),
         true, false},
        {"traversal",
         treeOffer(replaced(kTree, R"("f1","path":"a/x.jpg")", R"("f1","path":"../x.jpg")"),
                   replaced(kFiles, R"("path":"a/x.jpg")", R"("path":"../x.jpg")"), 2),
         true, false},
        {"missing parent", replaced(good, R"("dirs":["a"])", R"("dirs":[])"), true, false},
        {"NUL in a path",
         treeOffer(replaced(kTree, R"("f2","path":"b.txt")", R"("f2","path":"b\u0000.txt")"),
                   replaced(kFiles, R"("path":"b.txt")", R"("path":"b\u0000.txt")"), 2),
         true, false},
        {"not json", "{", false, false},
    };
    for (const Row& row : rows) {
        const TreeManifest m = parseOfferTree(row.offer);
        EXPECT_EQ(m.present, row.present) << row.name;
        EXPECT_EQ(m.valid, row.valid) << row.name;
    }
    const TreeManifest m = parseOfferTree(good);
    EXPECT_FALSE(m.itemsMode);
    EXPECT_EQ(m.root, "Photos");
    EXPECT_EQ(m.displayName, "Photos");
    // The folder "a" and the two files make three entries; the root is not counted. At the top
    // level there are only "a" and b.txt.
    EXPECT_EQ(m.entryCount, 3);
    EXPECT_EQ(m.topLevelCount, 2);
    EXPECT_EQ(m.totalBytes, 15);
    // Here "dirs" follows "batch" directly, while kTree has "root" between them, so the text is
    // written anew from the parsed tree and is not a copy of the input.
    EXPECT_TRUE(m.treeJson.startsWith(R"({"batch":"b-1","dirs":["a"])")) << m.treeJson.toStdString();
}

TEST(OfferReaders, ItemsModeDisplayName) {
    // In items mode the root is only a container. With a single item at the top level, that item
    // gives the display name, so it is "a" and not "R", even though two files lie below it.
    const std::string oneFolder =
        treeOffer(R"({"batch":"b","root":"R","publishMode":"items","dirs":["a"],"files":[{"id":"x","path":"a/x.txt","size":1},{"id":"y","path":"a/y.txt","size":1}],"totalBytes":2})",
                  R"({"id":"x","name":"x.txt","path":"a/x.txt","size":1},{"id":"y","name":"y.txt","path":"a/y.txt","size":1})", 2);
    TreeManifest m = parseOfferTree(oneFolder);
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(m.topLevelCount, 1);
    EXPECT_EQ(m.displayName, "a");
    // Two items at the top level leave no single name to show, so the display name stays empty.
    const std::string twoFiles =
        treeOffer(R"({"batch":"b","root":"R","publishMode":"items","dirs":[],"files":[{"id":"x","path":"a.txt","size":1},{"id":"y","path":"b.txt","size":1}],"totalBytes":2})",
                  R"({"id":"x","name":"a.txt","path":"a.txt","size":1},{"id":"y","name":"b.txt","path":"b.txt","size":1})", 2);
    m = parseOfferTree(twoFiles);
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(m.topLevelCount, 2);
    EXPECT_TRUE(m.displayName.isEmpty());
}

TEST(OfferReaders, TotalsFoldersAndReasons) {
    EXPECT_EQ(offerTotalBytes(R"({"files":[{"id":"1","size":5},{"id":"2","size":7}]})"), 12);
    // A file with no size makes the total one more than the limit, so a caller that compares the
    // total with kMaxOfferBytes refuses the offer instead of taking the file as empty.
    EXPECT_EQ(offerTotalBytes(R"({"files":[{"id":"1"}]})"), kMaxOfferBytes + 1);
    // Only the flat file list is added up; the total that a tree states for itself is not used.
    EXPECT_EQ(offerTotalBytes(R"({"tree":{"totalBytes":300000000}})"), 0);
    EXPECT_EQ(offerTotalBytes("[]"), 0);
    EXPECT_EQ(countOfferFolders(R"({"folders": 3})"), 3);
    EXPECT_EQ(countOfferFolders(R"({"folders":"3"})"), 3);
    // One space after the colon is accepted but two are not, so the number is looked for by a
    // fixed pattern and the result falls back to 0.
    EXPECT_EQ(countOfferFolders(R"({"folders":  3})"), 0);
    EXPECT_EQ(countOfferFolders(R"({"folders":99999999999999999999})"), INT_MAX);  // saturates
    EXPECT_EQ(offerRejectReason(R"({"reject":"limit"})"), "limit");
    EXPECT_TRUE(offerRejectReason(R"({"reject":1})").isEmpty());
    // Code -12 has its own reason, while -21 and even 0 give the general one.
    EXPECT_EQ(transferErrorReason(-12), "localFileFailed");
    EXPECT_EQ(transferErrorReason(-21), "transferFailed");
    EXPECT_EQ(transferErrorReason(0), "transferFailed");
    // Only an announcement the receive limits refused says so; the flag means nothing else.
    EXPECT_EQ(receiveFailureReason(-10, true), "limitExceeded");
    EXPECT_EQ(receiveFailureReason(-10, false), "invalidMetadata");
    EXPECT_EQ(receiveFailureReason(-14, true), "checksumFailed");
}

TEST(OfferReaders, WindowsNames) {
    struct Row {
        QString name;
        bool safe;
    };
    // Device names are refused in any letter case and with an extension, and the superscript one
    // counts as a digit. COM0 and LPT10 lie outside the numbers 1 to 9 and are allowed, as is a
    // name that merely begins with CON. A trailing dot or space is refused. The length is limited
    // both ways: 255 characters pass and 256 do not, and 100 characters of three bytes each are
    // too long as UTF-8.
    const Row rows[] = {
        {"aux.txt", false}, {QString::fromUtf8("com\xC2\xB9"), false}, {"lpt9", false}, {"CONIN$", false},
        {"COM0", true},     {"LPT10", true},  {"CON .txt", true},  {"CONX", true},
        {"a.", false},      {"a ", false},    {"a:b", false},      {".", false},
        {QString(255, 'n'), true}, {QString(256, 'n'), false},
        {QString(100, QChar(0x6587)), false},  // 100 characters but 300 UTF-8 bytes
        {QString::fromUtf8("a\x7f"), true},
    };
    for (const Row& row : rows) EXPECT_EQ(isSafeWindowsName(row.name), row.safe) << row.name.toStdString();
    EXPECT_TRUE(sameWindowsName("x.TXT", "X.txt"));
}

TEST(OfferReaders, DescriptorsOfATree) {
    QList<VirtualFileEntry> out;
    // The root is put in front of the given items and slashes become backslashes. A file's index
    // is its position in the finished list, so b.txt gets 2 after R and R\a, and folders get -1.
    ASSERT_TRUE(buildOfferDescriptors("R", false, {{"a", 0, true}, {"a/b.txt", 4, false}}, &out));
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].relativePath, "R");
    EXPECT_EQ(out[1].relativePath, "R\\a");
    EXPECT_EQ(out[2].relativePath, "R\\a\\b.txt");
    EXPECT_EQ(out[0].fileIndex, -1);
    EXPECT_EQ(out[1].fileIndex, -1);
    EXPECT_EQ(out[2].fileIndex, 2);
    // Kept so that the refused calls below can be shown not to have cleared or extended the
    // caller's list.
    const QList<VirtualFileEntry> before = out;
    // The four refusals have different causes: no item for the parent folder A, two names that
    // differ only in case, no items at all in items mode, and an empty part between two slashes.
    EXPECT_FALSE(buildOfferDescriptors("R", false, {{"A/b.txt", 1, false}}, &out));
    EXPECT_FALSE(buildOfferDescriptors("R", true, {{"x.txt", 1, false}, {"X.TXT", 1, false}}, &out));
    EXPECT_FALSE(buildOfferDescriptors("R", true, {}, &out));
    EXPECT_FALSE(buildOfferDescriptors("R", true, {{"a//b", 1, false}}, &out));
    EXPECT_EQ(out.size(), before.size());  // left as it was
    // The same empty list is accepted in directory mode, because the root folder itself is
    // something to paste.
    ASSERT_TRUE(buildOfferDescriptors("R", false, {}, &out));  // the top folder alone
    EXPECT_EQ(out.size(), 1);
}

TEST(OfferReaders, PathContainment) {
    // Letter case is ignored, so Cache matches cache.
    EXPECT_TRUE(isPathUnderRoot({"/tmp/Cache/x/f.txt"}, "/tmp/cache/x"));
    // The root is a plain text prefix of this path, but the match has to end at a separator, and
    // xy is a different folder from x.
    EXPECT_FALSE(isPathUnderRoot({"/tmp/cache/xy/f.txt"}, "/tmp/cache/x"));
    EXPECT_FALSE(isPathUnderRoot({"/a"}, ""));
}

}  // namespace
}  // namespace koc
