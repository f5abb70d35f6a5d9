#pragma once
// Records the Qt messages (qWarning and friends) emitted while an object lives, so a test can
// assert on the exact warnings a component logs. Installs its own message handler and puts
// the previous one back on destruction. Messages from any thread are recorded.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

namespace koc::test {

class QtMessageRecorder {
public:
    QtMessageRecorder();
    ~QtMessageRecorder();
    QtMessageRecorder(const QtMessageRecorder&) = delete;
    QtMessageRecorder& operator=(const QtMessageRecorder&) = delete;

    // Texts of the warnings (QtWarningMsg) so far, in order.
    QStringList warnings() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable std::mutex mutex_;  // guards warnings_
    QStringList warnings_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace koc::test
