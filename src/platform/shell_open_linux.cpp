#include "platform/shell_open.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace koc::platform {

ShellOpenResult shellOpen(const QString& path, QString* detail) {
    auto failure = [detail](const QString& why) {
        if (detail) *detail = why;
        return ShellOpenResult::Failed;
    };
    if (!QDir::isAbsolutePath(path)) return failure(QStringLiteral("not an absolute path"));
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return failure(QStringLiteral("xdg-open not found"));
    // As a file URL the argument can never be mistaken for an option of the opener.
    const QString target = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    if (!QProcess::startDetached(opener, {target})) return failure(QStringLiteral("could not start ") + opener);
    return ShellOpenResult::Started;
}

}  // namespace koc::platform
