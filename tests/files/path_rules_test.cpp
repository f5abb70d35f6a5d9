/*
 * Holds the rules for paths and names against tables of inputs with the answer each must get, then
 * tries directory creation on a real temporary folder. In the tree table small helpers build the
 * entries, and each row pairs them with an announced total. The last test works below one open
 * descriptor in a fixed order: it makes a/b, then puts a link and a plain file in the way and
 * checks that nothing gets past them.
 */
#include "files/path_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace koc {
namespace {

TEST(PathRules, RelativePathTable) {
    struct Row {
        // A std::string rather than a C string, because one row has a zero byte in the middle and
        // passes its length of 3; a C string would end at the a.
        std::string path;
        bool safe;
    };
    // 32 parts are 63 bytes long and 33 are 65, so only the count can make the second one fail.
    std::string parts32, parts33;
    for (int i = 0; i < 32; ++i) parts32 += (i ? "/p" : "p");
    parts33 = parts32 + "/p";
    const Row rows[] = {
        {"a/b.txt", true},        {"", false},           {"/a", false},       {"a\\b", false},
        {"c:x", false},           {"C:\\x", false},      {"a//b", false},     {"a/", false},
        {"./a", false},           {"a/../b", false},     {"../x", false},     {"a/b.", false},
        {"a/b ", false},          {"a/b?", false},       {"a|b", false},      {"aux", false},
        {"LPT9.log", false},      {"CON", false},        {"nul.txt", false},  {"Com1.tar.gz", false},
        {"conin$", false},      {"CONOUT$.log", false}, {"com0", true},          {"LPT\xC2\xB2", false}, {"con1", true},     {"com10", true},
        {"console", true},        {std::string("a\0b", 3), false},           {"a\x01", false},
        {"a\x7f", false},         {"\xe6\x96\x87\xe4\xbb\xb6/x", true},      {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},  // one part over 255 bytes
        {parts32, true},          {parts33, false},
    };
    for (const Row& row : rows) EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.path;
    // 4096 bytes can pass, 4097 cannot.
    std::string long4096;
    while (long4096.size() < 4096) long4096 += (long4096.empty() ? "" : "/") + std::string(200, 'x');
    // The loop stops at 4220 bytes (200, then 20 times 201). Cut to 4096 there are 21 parts of at
    // most 200 bytes, so neither the part count nor a part's length decides, only the total.
    long4096.resize(4096);
    if (long4096.back() == '/') long4096.back() = 'y';
    EXPECT_TRUE(isSafeRelativePath(long4096));
    EXPECT_FALSE(isSafeRelativePath(long4096 + "z"));
}

TEST(PathRules, ReceivedNamesAreMadeCreatable) {
    struct Row {
        std::string name;
        std::string safe;
    };
    // Only what follows the last slash or backslash counts, and trailing dots and spaces go; if
    // nothing is left the name is ko_file. The 304-byte name is cut at its end, so it loses .txt.
    const Row rows[] = {
        {"D:\\Users\\x\\photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"a:b?.txt", "a_b_.txt"},
        {"...", "ko_file"},
        {"..", "ko_file"},
        {"", "ko_file"},
        {"name. . ", "name"},
        {"\x01\x02", "__"},
        {std::string(300, 'a') + ".txt", std::string(255, 'a')},
    };
    for (const Row& row : rows) EXPECT_EQ(safeReceiveFileName(row.name), row.safe) << row.name;
    // A cut never splits a UTF-8 sequence.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xe6\x96\x87";
    EXPECT_EQ(safeReceiveFileName(wide).size(), 255u);
    // Broken UTF-8 would turn into replacement characters in QString and come back as other bytes,
    // so equality shows that the 85 characters of 3 bytes are whole.
    EXPECT_TRUE(QString::fromUtf8(safeReceiveFileName(wide).c_str()).toUtf8().toStdString() == safeReceiveFileName(wide));
}

TEST(PathRules, CaseInsensitiveEquality) {
    EXPECT_TRUE(pathEqualsIgnoreCase("Docs/A.txt", "docs/a.TXT"));
    EXPECT_FALSE(pathEqualsIgnoreCase("", ""));
    EXPECT_FALSE(pathEqualsIgnoreCase("a", "b"));
    EXPECT_TRUE(pathEqualsIgnoreCase("\xc3\x84", "\xc3\xa4"));  // Ä and ä
}

std::vector<TreeEntry> tree(std::initializer_list<TreeEntry> entries) { return entries; }
TreeEntry dir(const char* path) { return {"", path, 0, true}; }
TreeEntry file(const char* path, std::uint64_t size) { return {"/l/" + std::string(path), path, size, false}; }

TEST(PathRules, TreeValidationTable) {
    struct Row {
        const char* name;
        std::vector<TreeEntry> entries;
        std::uint64_t total;
        bool valid;
    };
    // The folder and 20 children, with parents present, names distinct and a total of 0, so the
    // count is the only ground for refusal.
    std::vector<TreeEntry> twentyOne{dir("d")};
    for (int i = 0; i < 20; ++i) twentyOne.push_back(dir(("d/" + std::to_string(i)).c_str()));
    // Row "plain" pairs Docs with docs/a.txt: a parent is found whatever its letter case. In the
    // row over 200 MiB the sum matches the total, so the limit alone refuses it.
    const Row rows[] = {
        {"plain", tree({dir("Docs"), file("docs/a.txt", 3)}), 3, true},
        {"parent after child", tree({file("d/a", 1), dir("d")}), 1, true},
        {"sum one short", tree({dir("d"), file("d/a", 3)}), 4, false},
        {"case duplicate", tree({dir("Docs"), dir("DOCS")}), 0, false},
        {"dir with local path", tree({{"/x", "d", 0, true}}), 0, false},
        {"file without local path", tree({{"", "f", 1, false}}), 1, false},
        {"missing parent", tree({file("a/x.txt", 1)}), 1, false},
        {"unsafe path", tree({dir("a/../b")}), 0, false},
        {"21 entries", twentyOne, 0, false},
        {"over 200 MiB", tree({file("a", kMaxTransferBytes), file("b", 1)}), kMaxTransferBytes + 1, false},
        {"exactly 200 MiB", tree({file("a", kMaxTransferBytes)}), kMaxTransferBytes, true},
    };
    for (const Row& row : rows) EXPECT_EQ(validateTreeEntries(row.entries, row.total), row.valid) << row.name;
}

TEST(PathRules, MakeDirectoriesRefusesLinksAndCreatesNothingThroughThem) {
    QTemporaryDir root, outside;
    const int fd = ::open(root.path().toUtf8().constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // False says the last part is a file: a and b are made, c.txt is not. With true the last part
    // is a folder too.
    EXPECT_TRUE(makeDirectoriesAt(fd, "a/b/c.txt", false));
    EXPECT_TRUE(QDir(root.filePath("a/b")).exists());
    EXPECT_FALSE(QFile::exists(root.filePath("a/b/c.txt")));
    EXPECT_TRUE(makeDirectoriesAt(fd, "a/b", true));  // existing folders count

    ASSERT_EQ(::symlink(outside.path().toUtf8().constData(), root.filePath("link").toUtf8().constData()), 0);
    EXPECT_FALSE(makeDirectoriesAt(fd, "link/x", true));
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(makeDirectoriesAt(fd, "../escape", true));
    QFile f(root.filePath("plain"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_FALSE(makeDirectoriesAt(fd, "plain/x", true));  // a file in the way
    ::close(fd);
}

}  // namespace
}  // namespace koc
