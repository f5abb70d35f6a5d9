#include "platform/shell_open.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "platform/start_environment.h"

namespace koc::platform {

void shellOpen(const QString& path, QObject* context, ShellOpenDone done) {
    if (!QDir::isAbsolutePath(path)) return done(ShellOpenResult::Failed, QStringLiteral("not an absolute path"));
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return done(ShellOpenResult::Failed, QStringLiteral("xdg-open not found"));
    // A child of `context`: it goes with it, and `done` with its connections.
    auto* process = new QProcess(context);
    process->setProgram(opener);
    // Not the variables the client set for its own Qt: the opener and what it starts choose
    // their platform themselves.
    process->setProcessEnvironment(startedProgramEnvironment());
    // As a file URL the argument can never be mistaken for an option of the opener.
    process->setArguments({QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
    // The opener's own lines are of no use here; unread they would only pile up.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process,
                     [process, opener, done](int code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         if (status == QProcess::NormalExit && code == 0) return done(ShellOpenResult::Started, {});
                         done(ShellOpenResult::Failed, status == QProcess::NormalExit
                                                           ? opener + QStringLiteral(" exited with status ") +
                                                                 QString::number(code)
                                                           : opener + QStringLiteral(" ended by a signal"));
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, opener, done](QProcess::ProcessError error) {
        // Only a start that failed has no finished signal to follow.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        done(ShellOpenResult::Failed, QStringLiteral("could not start ") + opener);
    });
    process->start();
}

}  // namespace koc::platform
