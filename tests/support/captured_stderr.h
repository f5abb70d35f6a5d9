#pragma once
// Sends the process's standard error (file descriptor 2 and the stdio stream) to a private
// file while the object lives, so a test can read what the program log wrote. The previous
// target is restored on destruction. Test thread only; other threads' writes are captured too.

#include <QByteArray>
#include <QTemporaryFile>

namespace koc::test {

class CapturedStderr {
public:
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Everything written so far.
    QByteArray text();

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

}  // namespace koc::test
