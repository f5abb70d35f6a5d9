/*
 * Points descriptor 2 at a temporary file while the object lives, then restores the saved one.
 */
#include "support/captured_stderr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace koc::test {

CapturedStderr::CapturedStderr() {
    if (!file_.open()) {
        ADD_FAILURE() << "cannot create a file for standard error";
        return;
    }
    // Text still buffered belongs to the old target and must leave before the switch.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_.handle(), STDERR_FILENO);
}

CapturedStderr::~CapturedStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

QByteArray CapturedStderr::text() {
    std::fflush(stderr);
    QFile reader(file_.fileName());
    if (!reader.open(QFile::ReadOnly)) return {};
    return reader.readAll();
}

}  // namespace koc::test
