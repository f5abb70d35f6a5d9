#pragma once
// The progress window of a receive: a title, the state line, the bar and Cancel.
//
// The receive start opens it with the window that asked for the content, the total size, the
// texts and a cancel callback; the receive progress feeds it the bytes received; the receive
// completion, the reset of the file-transfer state and the controller's destructor stop it.
// The user's Cancel calls the callback once per run and shows the cancel message; the window
// stays until stop(). The window is a display only: nothing that fails here stops a receive.
//
// Thread affinity: GUI thread only, for every member; the callback runs there too (the
// controller's callback only posts). The view is made on the first start and kept hidden
// between runs.

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

class QQuickView;

namespace koc::ui {

struct ShellProgressTexts {
    QString title;          // the window's title
    QString waitingLine;    // the line until the first byte arrives
    QString receivingLine;  // the line from the first byte on
    QString cancelMessage;  // the line once the user pressed Cancel
    // The four texts of "fileShellProgressTitle", "fileShellProgressWaiting",
    // "fileShellProgressReceiving" and "fileShellProgressCancel" in the current language.
    static ShellProgressTexts fromLocale();
};

class ShellProgress {
public:
    ShellProgress();
    ~ShellProgress();  // stop()
    ShellProgress(const ShellProgress&) = delete;
    ShellProgress& operator=(const ShellProgress&) = delete;

    // Stops a previous run, then shows the window with fresh counts. `hintWindow` is the
    // window that asked for the content (0: none); it is only logged, as a window of another
    // client cannot be made our dialog's parent reliably. False when the window could not be
    // made (logged); the receive goes on without it.
    bool start(quint64 hintWindow, quint64 totalBytes, std::function<void()> onCancel,
               const ShellProgressTexts& texts);
    // While running: the bytes so far, and the total when it is above 0. Otherwise nothing.
    void update(quint64 doneBytes, qint64 totalBytes);
    // Hides the window and drops the callback. Idempotent.
    void stop();

    bool running() const { return running_; }
    // The view while one exists (tests look at it).
    QQuickView* view() const { return view_.get(); }

private:
    void onCancelPressed();
    void refresh();

    std::unique_ptr<QQuickView> view_;
    std::function<void()> onCancel_;
    ShellProgressTexts texts_;
    quint64 doneBytes_ = 0;
    quint64 totalBytes_ = 0;
    bool running_ = false;
    bool lineSwitched_ = false;
    bool cancelNotified_ = false;
};

}  // namespace koc::ui
