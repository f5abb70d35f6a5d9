/*
 * Runs an Xvfb process for the lifetime of the object. If the server gives no display number,
 * display_ stays empty, and callers must check that before using it.
 */
#include "private_x_server.h"

#include <QDeadlineTimer>

namespace koc::test {

PrivateXServer::PrivateXServer() {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardErrorFile(QProcess::nullDevice());
    // -displayfd 1: the server picks a free display and writes its number to our pipe.
    process_.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!process_.waitForStarted(20000)) return;
    const QDeadlineTimer deadline(30000);
    QByteArray out;
    // Output may arrive in pieces, so reading goes on until the newline; a server that exits early
    // ends the wait.
    while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(500);
        out += process_.readAllStandardOutput();
    }
    const QByteArray number = out.trimmed();
    if (!number.isEmpty()) display_ = QStringLiteral(":") + QString::fromLatin1(number);
}

PrivateXServer::~PrivateXServer() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    // Terminate lets the server clean up its display; kill is the fallback.
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

}  // namespace koc::test
