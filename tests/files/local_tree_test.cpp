// The walk of a copied folder on real files: its limits of 20 entries and 200 MiB (sparse
// files, so nothing is written), the order of its entries, and the links, special files and
// names that refuse the whole copy.
#include "files/local_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace koc {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// An ASSERT in this helper returns from the helper only, so the test goes on after a failed open
// or resize. The resize lengthens the new file without writing data, which is why two files of 100
// MiB cost almost nothing here.
void makeFile(const QString& path, std::int64_t size) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_TRUE(f.resize(size));
}

void makeFiles(const QString& dir, int count) {
    for (int i = 0; i < count; ++i) makeFile(dir + QStringLiteral("/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), 7);
}

// Rows that expect a refusal stop after `accepted`. The fields left out are then empty or zero,
// and the test returns before it reads them.
struct TreeRow {
    const char* name;
    std::function<void(const QString& top)> build;  // fills the copied folder "Top"
    bool accepted;
    std::vector<std::string> firstPaths;  // leading relative paths of an accepted walk, in order
    std::size_t entries;
    std::int64_t total;
};

// GoogleTest finds this by its name and argument type, and prints the row's name in a failure
// message instead of the raw bytes of the struct.
void PrintTo(const TreeRow& row, std::ostream* os) { *os << row.name; }

struct LocalTree : ::testing::TestWithParam<TreeRow> {};

TEST_P(LocalTree, WalkAcceptsOrRefusesTheWholeFolder) {
    const TreeRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString top = dir.filePath(QStringLiteral("Top"));
    ASSERT_TRUE(QDir().mkpath(top));
    row.build(top);
    std::vector<TreeEntry> entries;
    std::int64_t total = 0;
    int files = 0;
    ASSERT_EQ(collectLocalFileTree(top, QStringLiteral("Top"), entries, total, files, 0), row.accepted);
    if (!row.accepted) return;
    // This has to be an ASSERT, because the loop over firstPaths indexes entries and would run
    // past the end of a walk that came out short.
    ASSERT_EQ(entries.size(), row.entries);
    EXPECT_EQ(total, row.total);
    for (std::size_t i = 0; i < row.firstPaths.size(); ++i) EXPECT_EQ(entries[i].relativePath, row.firstPaths[i]) << i;
    std::int64_t sizes = 0;
    int fileEntries = 0;
    for (const TreeEntry& e : entries) {
        // A folder entry carries no local path and a file entry must carry one, so the two
        // properties are checked against each other in both directions.
        EXPECT_EQ(e.isDirectory, e.localPath.empty()) << e.relativePath;
        sizes += static_cast<std::int64_t>(e.size);
        fileEntries += e.isDirectory ? 0 : 1;
    }
    // The total and the file count reported by the walk are compared with sums made from the
    // entries themselves, so a counter that drifts from the list is caught even in rows whose
    // expected total is 0.
    EXPECT_EQ(sizes, total);
    EXPECT_EQ(files, fileEntries);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LocalTree,
    ::testing::Values(
        TreeRow{"a folder and nineteen files are twenty entries", [](const QString& t) { makeFiles(t, 19); }, true,
                {"Top", "Top/f00.txt"}, 20, 19 * 7},
        TreeRow{"a twentieth file is one entry too many", [](const QString& t) { makeFiles(t, 20); }, false},
        TreeRow{"folders count as entries",
                [](const QString& t) {
                    // The top folder, 18 files, x and x/y make 21 entries, one over the limit,
                    // though there are only 18 files.
                    makeFiles(t, 18);
                    QDir(t).mkpath(QStringLiteral("x/y"));
                },
                false},
        TreeRow{"exactly 200 MiB of files",
                [](const QString& t) {
                    makeFile(t + "/a.bin", 100 * kMiB);
                    makeFile(t + "/b.bin", 100 * kMiB);
                },
                true, {"Top", "Top/a.bin", "Top/b.bin"}, 3, 200 * kMiB},
        TreeRow{"one byte more",
                [](const QString& t) {
                    makeFile(t + "/a.bin", 100 * kMiB);
                    makeFile(t + "/b.bin", 100 * kMiB + 1);
                },
                false},
        TreeRow{"an empty folder", [](const QString&) {}, true, {"Top"}, 1, 0},
        TreeRow{"names in code-unit order, hidden ones too, each folder walked in its place",
                [](const QString& t) {
                    // Code-unit order puts '.' (0x2E) before 'B' (0x42) and 'B' before 'a' (0x61).
                    // The content of B follows B at once, ahead of a.txt, and the files are
                    // created in another order so that creation order cannot pass. The sizes 2, 1,
                    // 3 and 4 give the total of 10.
                    makeFile(t + "/b.txt", 2);
                    makeFile(t + "/a.txt", 1);
                    makeFile(t + "/B/inner.txt", 3);
                    makeFile(t + "/.hidden", 4);
                },
                true, {"Top", "Top/.hidden", "Top/B", "Top/B/inner.txt", "Top/a.txt", "Top/b.txt"}, 6, 10},
        TreeRow{"a link to a file",
                [](const QString& t) {
                    // The real file would be accepted alone, so the refusal comes from the link
                    // beside it. The link's target lies inside the copied folder, and that does
                    // not excuse it.
                    makeFile(t + "/real.txt", 5);
                    QFile::link(t + "/real.txt", t + "/alias.txt");
                },
                false},
        TreeRow{"a link to a folder",
                [](const QString& t) {
                    makeFile(t + "/sub/real.txt", 5);
                    QFile::link(t + "/sub", t + "/subalias");
                },
                false},
        TreeRow{"a named pipe",
                [](const QString& t) { ::mkfifo(QFile::encodeName(t + "/pipe").constData(), 0600); }, false},
        TreeRow{"a name the device cannot take", [](const QString& t) { makeFile(t + "/a:b.txt", 1); }, false}));

}  // namespace
}  // namespace koc
