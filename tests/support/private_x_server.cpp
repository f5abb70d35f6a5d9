#include "support/private_x_server.h"

namespace koc::test {

using namespace std::chrono_literals;

PrivateXServer::PrivateXServer() {
    // -displayfd 1: the server picks a free display and writes its number to our pipe.
    if (!process_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"})) return;
    if (!process_.waitForOutput("\n", 30s)) return;
    const QString number = QString::fromStdString(process_.output()).trimmed();
    if (!number.isEmpty()) display_ = QStringLiteral(":") + number;
}

PrivateXServer::~PrivateXServer() {
    if (!process_.running()) return;
    process_.terminate();
    if (!process_.waitForFinished(10s)) {
        process_.kill();
        process_.waitForFinished(10s);
    }
}

}  // namespace koc::test
