/*
 * Shows a small always-on-top QML window with the progress of a transfer and a cancel button. The
 * view is built on the first successful start and then only hidden and shown again, so start
 * resets all the state of the previous run. update and the cancel press change fields and let
 * refresh derive the text and bar from them. A press travels from the QML signal through the relay
 * to onCancelPressed, which calls the caller's callback at most once per start.
 */
#include "clipboard/shell_progress.h"

#include "base/log.h"
#include "locale/app_locale.h"

#include <QQmlError>
#include <QQuickItem>
#include <QQuickView>
#include <QThread>
#include <QVariant>
#include <algorithm>

namespace koc::ui {

namespace {
// Carries the QML signal to a callable; the view's root is a plain QML item.
class CancelRelay : public QObject {
    Q_OBJECT
public:
    CancelRelay(std::function<void()> onPressed, QObject* parent) : QObject(parent), onPressed_(std::move(onPressed)) {}
public slots:
    void pressed() { onPressed_(); }

private:
    std::function<void()> onPressed_;
};
}  // namespace

ShellProgressTexts ShellProgressTexts::fromLocale() {
    return {AppLocale::lookup(QStringLiteral("fileShellProgressTitle")),
            AppLocale::lookup(QStringLiteral("fileShellProgressWaiting")),
            AppLocale::lookup(QStringLiteral("fileShellProgressReceiving")),
            AppLocale::lookup(QStringLiteral("fileShellProgressCancel"))};
}

ShellProgress::ShellProgress() = default;

// Stopping drops the cancel callback without calling it.
ShellProgress::~ShellProgress() { stop(); }

bool ShellProgress::start(quint64 hintWindow, quint64 totalBytes, std::function<void()> onCancel,
                          const ShellProgressTexts& texts) {
    // A start during a running transfer ends that one first, without calling its callback.
    stop();
    if (!view_) {
        // Built in a local and moved to view_ only once it is ready, so after a failed load the
        // next start tries again.
        auto view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeViewToRootObject);
        view->setFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
        view->setSource(QUrl(QStringLiteral("qrc:/koc/clipboard/ShellProgressWindow.qml")));
        QQuickItem* root = view->rootObject();
        if (view->status() != QQuickView::Ready || !root) {
            QString why;
            for (const QQmlError& e : view->errors()) why += e.toString() + QLatin1Char(' ');
            appLog(stderr, "[ShellProgress] 创建进度窗口失败 %s\n", why.toUtf8().constData());
            return false;
        }
        // The relay is a child of the view: the connection ends with it.
        auto* relay = new CancelRelay([this] { onCancelPressed(); }, view.get());
        // The signal is declared in QML and has no C++ member to point to, hence the connection by
        // name.
        QObject::connect(root, SIGNAL(cancelPressed()), relay, SLOT(pressed()));
        view_ = std::move(view);
    }
    onCancel_ = std::move(onCancel);
    texts_ = texts;
    doneBytes_ = 0;
    totalBytes_ = totalBytes;
    lineSwitched_ = false;
    cancelNotified_ = false;
    running_ = true;
    QQuickItem* root = view_->rootObject();
    root->setProperty("cancelled", false);
    root->setProperty("cancelText", AppLocale::lookup(QStringLiteral("filePasteCancel")));
    view_->setTitle(texts_.title);
    // The properties are set before the window is shown, so it does not appear with the line and
    // bar of the previous run.
    refresh();
    view_->show();
    view_->raise();
    view_->requestActivate();
    appLog(stderr, "[ShellProgress] 进度窗口已显示 window=0x%llx hint=0x%llx bytes=%llu\n",
           static_cast<unsigned long long>(view_->winId()), static_cast<unsigned long long>(hintWindow),
           static_cast<unsigned long long>(totalBytes));
    return true;
}

void ShellProgress::update(quint64 doneBytes, qint64 totalBytes) {
    if (!running_) return;
    doneBytes_ = doneBytes;
    // A total of zero or less means no new information and keeps the earlier one.
    if (totalBytes > 0) totalBytes_ = static_cast<quint64>(totalBytes);
    refresh();
}

void ShellProgress::stop() {
    if (!running_) return;
    running_ = false;
    onCancel_ = nullptr;
    if (view_) view_->hide();
}

void ShellProgress::refresh() {
    QQuickItem* root = view_->rootObject();
    // Switches once per start: after the first bytes the receiving line stays, even if a later
    // update reports 0.
    if (!lineSwitched_ && doneBytes_ != 0) lineSwitched_ = true;
    QString line = lineSwitched_ ? texts_.receivingLine : texts_.waitingLine;
    if (cancelNotified_) line = texts_.cancelMessage;
    root->setProperty("line", line);
    // 50 of 200 bytes gives 0.25, and 250 of 200 is capped at 1.0. An unknown total gives -1,
    // which also avoids a division by zero.
    const double progress =
        totalBytes_ == 0 ? -1.0 : static_cast<double>(std::min(doneBytes_, totalBytes_)) / static_cast<double>(totalBytes_);
    root->setProperty("progress", progress);
}

void ShellProgress::onCancelPressed() {
    Q_ASSERT(QThread::currentThread() == view_->thread());
    if (!running_ || cancelNotified_) return;
    // Set before the callback runs, so a second press is ignored. The window stays open with the
    // cancel message until stop is called.
    cancelNotified_ = true;
    view_->rootObject()->setProperty("cancelled", true);
    refresh();
    // A copy: the callback may stop or restart this window.
    const std::function<void()> callback = onCancel_;
    if (!callback) return;
    // This runs inside a Qt slot, and an exception must not escape into Qt's event handling.
    try {
        callback();
    } catch (...) {
        appLog(stderr, "[ShellProgress] 取消回调失败\n");
    }
}

}  // namespace koc::ui

#include "shell_progress.moc"
