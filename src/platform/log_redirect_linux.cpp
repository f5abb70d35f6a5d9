#include "platform/log_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace koc::platform {

bool redirectStderrToFile(const QString& path) {
    // Open first and swap descriptors after: reopening the stream in place would close the
    // old standard error before knowing whether the new file can be had.
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(stderr);
    const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace koc::platform
