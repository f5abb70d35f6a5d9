// The hashing that runs ahead of a send: each file comes out prepared in order with its own
// status and the digest of its bytes, a stop ends a hash within a block, and the hasher can
// go while it still works on a file nobody took.
#include "files/send_hasher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <random>

namespace koc {
namespace {

class SendHasherTest : public ::testing::Test {
protected:
    std::string makeFile(const QString& name, std::size_t size) {
        QByteArray data(static_cast<qsizetype>(size), '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& c : data) c = static_cast<char>(random());
        QFile f(dir_.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        hashes_[name] = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
        return f.fileName().toStdString();
    }
    // Zeros without writing them: a large file made at once.
    std::string makeSparse(const QString& name, off_t size) {
        const std::string path = dir_.filePath(name).toStdString();
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    }

    QTemporaryDir dir_;
    std::map<QString, std::string> hashes_;
};

TEST_F(SendHasherTest, EachFileComesPreparedInOrderWithItsOwnStatus) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    struct Row {
        std::string path;
        int status;
        std::uint64_t size;
        QString hashOf;  // empty: no hash
    };
    const Row rows[] = {
        {makeFile("a.bin", 3 * 262'144 + 5), 0, 3 * 262'144 + 5, "a.bin"},
        {dir_.filePath("missing").toStdString(), -1, 0, {}},
        {dir_.filePath("folder").toStdString(), -6, 0, {}},
        {makeFile("empty.bin", 0), 0, 0, "empty.bin"},
        {"/dev/zero", -1, 0, {}},
        {makeFile("b.bin", 262'144), 0, 262'144, "b.bin"},
    };
    std::vector<std::string> paths;
    for (const Row& row : rows) paths.push_back(row.path);
    SendHasher hasher(paths, {});
    EXPECT_EQ(hasher.take(1).status(), -1);  // out of turn
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].path);
        const SendSource file = hasher.take(i);
        EXPECT_EQ(file.status(), rows[i].status);
        EXPECT_EQ(file.path(), rows[i].path);
        if (rows[i].status != 0) continue;
        EXPECT_EQ(file.size(), rows[i].size);
        EXPECT_EQ(file.hashedBytes(), rows[i].size);
        EXPECT_EQ(file.hash(), hashes_[rows[i].hashOf]);
    }
    EXPECT_EQ(hasher.take(0).status(), -1);  // each once
}

TEST_F(SendHasherTest, AStopEndsTheHashWithinABlock) {
    const std::string big = makeSparse("big.bin", 64 << 20);
    std::atomic<int> asked{0};
    // Yes from the fourth question on: before the open, then after two blocks.
    SendHasher hasher({big, big}, [&] { return ++asked > 3; });
    const SendSource file = hasher.take(0);
    EXPECT_EQ(file.status(), -5);
    EXPECT_EQ(hasher.take(1).status(), -5);  // asked before its open: not even opened
    EXPECT_EQ(asked.load(), 5);
}

TEST_F(SendHasherTest, GoesWhileHashingAFileNobodyTook) {
    const std::string big = makeSparse("big.bin", 256 << 20);
    const std::string small = makeFile("small.bin", 10);
    for (int round = 0; round < 3; ++round) {
        SendHasher hasher({small, big, big}, {});
        EXPECT_EQ(hasher.take(0).status(), 0);
        // The hasher works on the second file now; going must stop and join it.
    }
    SendHasher untouched({big}, {});
}

}  // namespace
}  // namespace koc
