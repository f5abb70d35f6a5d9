#include "app/shell/autotest_harness.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <memory>

#include "base/log.h"
#include "app/shell/autotest_input.h"
#include "app/shell/autotest_options.h"
#include "app/shell/autotest_present.h"
#include "media/video_surface_item.h"
#include "ui/qt/sessionviewmodel.h"

namespace koc {

namespace {

constexpr int kConnectDelayMs = 500;
constexpr int kScriptDelayMs = 2000;

// The session as the script runner sees it, through the controller's own invokables (which
// send only while a session exists and is authenticated).
class ControllerTarget final : public AutoTestInputTarget {
public:
    ControllerTarget(SessionViewModel* controller, QQuickWindow* window) : controller_(controller), window_(window) {}

    bool sessionReady() const override { return controller_ && window_ && controller_->authenticated(); }
    QString mediaChannel() const override { return controller_ ? controller_->mediaChannel() : QString(); }
    void sendMouseButton(int x, int y, int button, bool down) override {
        if (controller_) controller_->sendMouseButton(x, y, button, down);
    }
    void sendMouseWheel(int x, int y, int delta) override {
        if (!controller_) return;
        controller_->sendMouseMove(x, y);
        controller_->sendMouseWheel(x, y, delta);
    }
    void sendKey(int keyCode, bool down) override {
        if (controller_) controller_->sendKey(keyCode, down);
    }
    QQuickWindow* window() const { return window_; }

private:
    QPointer<SessionViewModel> controller_;
    QPointer<QQuickWindow> window_;
};

// The runner and what it drives; held by the one pending step timer.
struct InputRun {
    InputRun(QJsonArray script, SessionViewModel* controller, QQuickWindow* window,
             std::shared_ptr<const AutoTestPresentCounters> counters)
        : target(controller, window), runner(std::move(script), target, std::move(counters)) {}
    ControllerTarget target;
    AutoTestInputRunner runner;
};

void runInputStep(const std::shared_ptr<InputRun>& run);

// The window is the timer's context while it exists; once it is gone the step still runs, so
// that it reports session_not_ready instead of leaving the run waiting.
void scheduleInputStep(const std::shared_ptr<InputRun>& run, int ms) {
    auto next = [run] { runInputStep(run); };
    if (QQuickWindow* window = run->target.window()) {
        QTimer::singleShot(ms, window, next);
    } else {
        QTimer::singleShot(ms, next);
    }
}

void runInputStep(const std::shared_ptr<InputRun>& run) {
    const AutoTestInputRunner::Next next = run->runner.step(QDateTime::currentMSecsSinceEpoch());
    switch (next.kind) {
    case AutoTestInputRunner::Next::Rerun:
        scheduleInputStep(run, next.delayMs);
        break;
    case AutoTestInputRunner::Next::Failed:
        QCoreApplication::exit(kAutoTestFailureExitCode);
        break;
    case AutoTestInputRunner::Next::Finished:
        break;
    }
}

void runAutoTestInput(const QString& path, SessionViewModel* controller, QQuickWindow* window,
                      std::shared_ptr<const AutoTestPresentCounters> counters) {
    std::optional<QJsonArray> script = readAutoTestScript(path);
    if (!script) {
        QCoreApplication::exit(kAutoTestFailureExitCode);
        return;
    }
    auto run = std::make_shared<InputRun>(std::move(*script), controller, window, std::move(counters));
    run->runner.start(QDateTime::currentMSecsSinceEpoch());
    runInputStep(run);
}

void enterAutoTestFullScreen(SessionViewModel* controller, QQuickWindow* window) {
    if (!controller->authenticated()) return;
    if (window->visibility() != QWindow::FullScreen) window->showFullScreen();
    controller->requestPrivacyShieldOff();
}

void autoTestConnect(SessionViewModel* controller, QQuickWindow* window, const AutoTestOptions& options) {
    // The pairing code is a secret: never logged.
    appLog(stderr, "[AutoTest] connect %s:%s\n", options.host.toUtf8().constData(), options.port.toUtf8().constData());
    controller->setHost(options.host);
    controller->setPort(options.port);
    controller->setPairingCode(options.pairingCode);
    QPointer<SessionViewModel> guarded(controller);
    QObject::connect(controller, &SessionViewModel::authenticatedChanged, window, [guarded, window] {
        if (guarded) enterAutoTestFullScreen(guarded, window);
    });
    controller->connectToServer();
}

// Every video surface the window draws now, found through the item tree and the object tree.
QList<VideoSurfaceItem*> videoSurfaces(QQuickWindow* window) {
    QSet<VideoSurfaceItem*> found;
    for (VideoSurfaceItem* s : window->findChildren<VideoSurfaceItem*>()) found.insert(s);
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeLast();
        if (auto* s = qobject_cast<VideoSurfaceItem*>(item)) found.insert(s);
        for (VideoSurfaceItem* s : item->findChildren<VideoSurfaceItem*>()) found.insert(s);
        pending.append(item->childItems());
    }
    // Only what this window draws: the dual-screen window is declared inside the main one, so
    // its surface is among the main window's children too.
    QList<VideoSurfaceItem*> drawnHere;
    for (VideoSurfaceItem* s : found) {
        if (s->window() == window) drawnHere.append(s);
    }
    return drawnHere;
}

}  // namespace

void moveToAutoTestScreen(QQuickWindow* window, int screenIndex) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screenIndex <= 0 || screenIndex >= screens.size()) return;
    QScreen* screen = screens.at(screenIndex);
    window->setScreen(screen);
    window->setGeometry(screen->geometry());
}

void setupAutoTestHarness(const AutoTestOptions& options, SessionViewModel* controller, QQuickWindow* window) {
    const QStringList refused = autoTestArgumentErrors(options);
    if (!refused.isEmpty()) {
        for (const QString& line : refused) appLog(stderr, "%s", line.toUtf8().constData());
        std::fflush(stderr);
        // Queued: the event loop does not run yet, and exit() does nothing outside it.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(kAutoTestFailureExitCode); });
        return;
    }
    if (options.preferH264) controller->setPreferHevc(false);

    QPointer<SessionViewModel> guarded(controller);
    QTimer::singleShot(kConnectDelayMs, window, [guarded, window, options] {
        if (guarded) autoTestConnect(guarded, window, options);
    });

    auto counters = std::make_shared<AutoTestPresentCounters>();
    // Emitted on the render thread when Qt renders on one; the window as context makes the
    // count run queued on the GUI thread.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [counters] { countPresentedFrame(*counters); });
    const QList<VideoSurfaceItem*> surfaces = videoSurfaces(window);
    for (VideoSurfaceItem* surface : surfaces) {
        surface->presentProbe = [counters](const media::FrameTiming& timing, std::uint64_t key) {
            onAutoTestPresent(*counters, timing, key);
        };
    }
    appLog(stderr, "[AutoTestPresent] surfaces=%d\n", static_cast<int>(surfaces.size()));

    if (!options.inputScriptPath.isEmpty()) {
        auto started = std::make_shared<bool>(false);
        const QString path = options.inputScriptPath;
        QObject::connect(controller, &SessionViewModel::authenticatedChanged, window,
                         [guarded, window, started, path, counters] {
            if (!guarded || !guarded->authenticated() || *started) return;
            *started = true;
            QPointer<QQuickWindow> guardedWindow(window);
            QTimer::singleShot(kScriptDelayMs, guarded, [guarded, guardedWindow, path, counters] {
                runAutoTestInput(path, guarded, guardedWindow, counters);
            });
        });
    }

    if (options.exitAfterMs > 0) {
        QTimer::singleShot(options.exitAfterMs, QCoreApplication::instance(), [] {
            appLog(stderr, "[AutoTest] exit timer\n");
            std::fflush(stderr);
            QCoreApplication::exit(0);
        });
    }
}

}  // namespace koc
