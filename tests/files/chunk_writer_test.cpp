// The writer thread of incoming chunks: every byte lands in order and is hashed, a failing
// disk is reported at the drain and stops further writes, and a small queue still carries a
// large file.
#include "files/chunk_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <random>

#include "files/flat_json.h"

namespace koc {
namespace {

std::shared_ptr<const std::vector<std::uint8_t>> chunk(std::mt19937& random, std::size_t n) {
    auto data = std::make_shared<std::vector<std::uint8_t>>(n);
    for (auto& b : *data) b = static_cast<std::uint8_t>(random());
    return data;
}

TEST(ChunkWriter, WritesAndHashesInOrderThroughASmallQueue) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("out.bin").toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    platform::Sha256 sha;
    WriteTarget target{fd, &sha};
    std::vector<std::uint8_t> all;
    {
        ChunkWriter writer(100'000);  // smaller than the file: pushes wait for the writer
        std::mt19937 random(5);
        for (int i = 0; i < 64; ++i) {
            auto c = chunk(random, 1000 + static_cast<std::size_t>(i) * 997);
            all.insert(all.end(), c->begin(), c->end());
            writer.push(target, c);
        }
        EXPECT_TRUE(writer.drain(target));
    }
    ::close(fd);
    const auto digest = sha.finish();
    ASSERT_TRUE(digest.has_value());
    const QByteArray expected = QCryptographicHash::hash(
        QByteArrayView(all.data(), static_cast<qsizetype>(all.size())), QCryptographicHash::Sha256);
    EXPECT_EQ(digestHex(digest->data()), expected.toHex().toStdString());
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray written = f.readAll();
    ASSERT_EQ(static_cast<std::size_t>(written.size()), all.size());
    EXPECT_EQ(std::memcmp(written.constData(), all.data(), all.size()), 0);
}

TEST(ChunkWriter, AFailedWriteShowsAtTheDrainAndStopsTheFile) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    WriteTarget full{fd, nullptr};
    ChunkWriter writer;
    std::mt19937 random(9);
    writer.push(full, chunk(random, 4096));
    EXPECT_FALSE(writer.drain(full));
    EXPECT_TRUE(writer.failed(full));
    writer.push(full, chunk(random, 4096));  // dropped: the file is lost already
    EXPECT_FALSE(writer.drain(full));
    ::close(fd);
}

}  // namespace
}  // namespace koc
