/*
 * Catches the warnings Qt emits while a recorder lives. Qt calls a plain function with no user
 * data, so the static handler finds its object through one process-wide pointer. Messages do not
 * reach the previous handler.
 */
#include "support/qt_messages.h"

#include <atomic>

namespace koc::test {
namespace {
std::atomic<QtMessageRecorder*> active{nullptr};
}

QtMessageRecorder::QtMessageRecorder() {
    // Set before the handler is installed, so its first message finds the recorder.
    active.store(this);
    previous_ = qInstallMessageHandler(&QtMessageRecorder::handler);
}

QtMessageRecorder::~QtMessageRecorder() {
    qInstallMessageHandler(previous_);
    active.store(nullptr);
}

QStringList QtMessageRecorder::warnings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
}

void QtMessageRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.clear();
}

void QtMessageRecorder::handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    QtMessageRecorder* self = active.load();
    if (self == nullptr || type != QtWarningMsg) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->warnings_.append(message);
}

}  // namespace koc::test
