/*
 * Starts a child program, reads the port it announces from its output and ends it again, with a
 * time limit on each wait.
 */
#include "device_process.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <csignal>
#include <sys/prctl.h>

DeviceProcess::DeviceProcess(QString program, QObject* parent)
    : QObject(parent), program_(std::move(program)) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // A test run that crashes must not leave the simulator listening behind it.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

DeviceProcess::~DeviceProcess() { stop(); }

int DeviceProcess::start(const QString& pairingCode, const QStringList& options) {
    // The order matters: stop() adds the old run's last output, which clear() must then drop, or
    // the old port could be matched for the new run.
    stop();
    output_.clear();
    process_.start(program_, QStringList{"--port", "0", "--code", pairingCode, "--bind", "127.0.0.1"} + options);
    if (!process_.waitForStarted(10000))
        return 0;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Waits at least 1 ms, since the deadline may pass between the loop's check and this call
        // and leave 0.
        process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        output_ += process_.readAll();
        const auto match = listening.match(QString::fromUtf8(output_));
        if (match.hasMatch())
            return match.captured(1).toInt();
        if (process_.state() != QProcess::Running)
            break;
    }
    return 0;
}

void DeviceProcess::stop() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    // SIGTERM gets 5 s to work before the process is killed.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    output_ += process_.readAll();
}

QString DeviceProcess::output() {
    output_ += process_.readAll();
    return QString::fromUtf8(output_);
}
