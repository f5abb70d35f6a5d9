#pragma once
// An Xvfb server of the test's own. Tests that grab the keyboard, move the focus or own the
// clipboard run on one, so that they neither disturb nor are disturbed by the windows of tests
// running beside them on the shared display. Test thread only.

#include "support/spawned_process.h"

#include <QString>

namespace koc::test {

class PrivateXServer {
public:
    PrivateXServer();   // starts it; display() is empty when that failed
    ~PrivateXServer();  // ends it
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", or empty when the server did not come up.
    QString display() const { return display_; }

private:
    SpawnedProcess process_;
    QString display_;
};

}  // namespace koc::test
