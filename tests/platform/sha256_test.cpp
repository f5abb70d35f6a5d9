/*
 * Checks the one-shot sha256 and the streaming Sha256 against fixed digests, and the streaming one
 * also against the system's sha256sum. The streaming object takes data through update and gives
 * the digest from finish, after which it can be fed again. restart drops what was fed without
 * giving a digest.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <random>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace {

using koc::platform::Sha256;

std::string hex(const koc::platform::Sha256Digest& d) {
    return QByteArray(reinterpret_cast<const char*>(d.data()), int(d.size())).toHex().toStdString();
}

TEST(Sha256, KnownAnswers) {
    struct Row {
        std::string input;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding spills into a block of its own.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        const auto whole = koc::platform::sha256(row.input.data(), row.input.size());
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(hex(*whole), row.digest) << row.input.size() << " bytes";
        // The same bytes fed in uneven pieces, across block boundaries.
        Sha256 pieces;
        // Piece sizes run 1, 4, 13, 40, 121, 364, 62 and so on; the + 1 keeps a step from being 0,
        // which would stall the loop. The offset moves by the old step before the next is worked
        // out, and min cuts the last piece: "abc" goes in as 1 and 2 bytes. Empty input makes no
        // update.
        for (std::size_t at = 0, step = 1; at < row.input.size(); at += step, step = step * 3 % 1031 + 1)
            pieces.update(row.input.data() + at, std::min(step, row.input.size() - at));
        const auto streamed = pieces.finish();
        ASSERT_TRUE(streamed.has_value());
        EXPECT_EQ(hex(*streamed), row.digest) << row.input.size() << " bytes in pieces";
    }
}

// No restart stands between the first finish and "abc", so a leftover "stale" would change the
// second digest; the last one is that of no input.
TEST(Sha256, FinishStartsAfresh) {
    Sha256 digest;
    digest.update("stale", 5);
    ASSERT_TRUE(digest.finish().has_value());
    digest.update("abc", 3);
    EXPECT_EQ(hex(*digest.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    digest.update("stale", 5);
    digest.restart();
    EXPECT_EQ(hex(*digest.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// 200 MiB read in the file channel's block size, against the system's sha256sum.
TEST(Sha256, LargeFileMatchesTheSystemTool) {
    // 209715200 bytes, exactly 800 blocks of 262144, so whole blocks hit the size without a
    // remainder.
    constexpr std::size_t kBytes = 200u << 20;
    constexpr std::size_t kBlock = 0x40000;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("big.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        std::mt19937_64 random(2024);
        std::vector<std::uint64_t> block(kBlock / 8);
        for (std::size_t written = 0; written < kBytes; written += kBlock) {
            for (auto& v : block) v = random();
            ASSERT_EQ(file.write(reinterpret_cast<const char*>(block.data()), qint64(kBlock)), qint64(kBlock));
        }
    }
    // The writer's scope has ended, which flushed and closed the file; the tool then runs beside
    // the hashing below.
    QProcess tool;
    tool.start("sha256sum", {path});
    ASSERT_TRUE(tool.waitForStarted()) << "sha256sum is needed";

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<char> buffer(kBlock);
    Sha256 digest;
    // read gives 0 at the end and -1 on an error; either ends the loop, and data missed that way
    // shows as a digest mismatch.
    for (qint64 n; (n = file.read(buffer.data(), qint64(buffer.size()))) > 0;) digest.update(buffer.data(), std::size_t(n));
    const auto ours = digest.finish();
    ASSERT_TRUE(ours.has_value());

    ASSERT_TRUE(tool.waitForFinished(120000));
    ASSERT_EQ(tool.exitCode(), 0);
    // sha256sum prints 64 hex digits and then the file name.
    const std::string expected = tool.readAllStandardOutput().left(64).toStdString();
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hex(*ours), expected);
}

}  // namespace
