#pragma once
// The state of one incoming file of a FileChannel; private to the channel's sources.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/chunk_writer.h"
#include "files/file_channel.h"
#include "platform/sha256.h"

namespace koc {

struct FileChannel::ReceiveEntry {
    std::string id, name, expectedHash, batch, relativePath;
    std::string partName;  // below stagingFd_, for flat and tree files alike; empty when none
    std::uint64_t size = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t lastChunkOffset = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> lastChunk;  // also queued for the writer
    int fd = -1;
    platform::Sha256 sha;
    WriteTarget target;  // fd and sha as the writer thread sees them; drained before either goes
    bool hashing = false;
    int code = 0;
    bool overLimits = false;  // code -10 because the receive limits turned the file away

    ReceiveEntry() = default;
    ~ReceiveEntry() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace koc
