#pragma once
// Polls `condition` every 20 ms until it holds (true) or `ms` have passed (false), for the
// tests that watch a client process from outside: this process's event loop does not run.

#include <QDeadlineTimer>
#include <QThread>
#include <functional>

namespace koc::test {

inline bool waitFor(const std::function<bool()>& condition, int ms = 30000) {
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

}  // namespace koc::test
