#pragma once
// A whole file read with plain system calls, as a copying program reads it: its bytes, and
// the errno of the call that ended the reading (0 at the end of the file).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace koc::test {

struct ReadOutcome {
    std::string bytes;
    int error = 0;
};

inline ReadOutcome readWholeFile(const std::string& path) {
    ReadOutcome out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadOutcome{{}, errno};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            out.error = errno;
            break;
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace koc::test
