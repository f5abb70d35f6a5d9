/*
 * Puts off installing the keyboard hook until the window has shown a frame, with a timer as
 * fallback, then ties the hook to the controller's authentication. armKeyHookInstall gives one
 * closure to both triggers, and the first to fire runs installKeyHook. The hook is captured by
 * reference and so must outlive the window, whose destruction drops the triggers and the
 * subscription.
 */
#include "app/shell/startup_key_hook.h"

#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/profiler.h"
#include "app/shell/key_hook.h"
#include "controller/input/key_mapping.h"
#include "ui/qt/sessionviewmodel.h"

namespace koc {

namespace {

constexpr int kInstallFallbackMs = 1500;

// A null controller, whether never given or destroyed since, counts as not authenticated.
void updateKeyHookEnabled(KeyHookContext& hook, const QPointer<SessionViewModel>& controller) {
    hook.setEnabled(controller && controller->authenticated());
}

void installKeyHook(KeyHookContext& hook, QQuickWindow* mainWindow, const QPointer<SessionViewModel>& controller) {
    // The controller's sendKey logs the "[KeyDbg]" line and sends only while authenticated.
    auto sendHookedKey = [controller](int qtKey, bool pressed) {
        if (controller) controller->sendKey(qtKeyToDeviceKeyCode(qtKey), pressed);
    };
    std::string reason;
    if (hook.install(mainWindow, std::move(sendHookedKey), reason)) {
        appLog(stderr, "[KeyHook] installed (active only when session authed + foreground)\n");
    } else {
        appLog(stderr, "[KeyHook] keyboard grab unavailable: %s\n", reason.c_str());
    }
    std::fflush(stderr);
    if (controller) {
        QObject::connect(controller, &SessionViewModel::authenticatedChanged, mainWindow,
                         [&hook, controller] { updateKeyHookEnabled(hook, controller); });
    }
    // The signal reports changes only, so a login completed before the installation would go
    // unnoticed without this first call.
    updateKeyHookEnabled(hook, controller);
    perfMark("键盘钩子安装(首帧后)");
}

}  // namespace

void armKeyHookInstall(KeyHookContext& hook, QQuickWindow* mainWindow, SessionViewModel* controller) {
    // Both copies of the closure share this flag: if a frame at 200 ms installs the hook, the
    // timer at 1500 ms finds true and does nothing.
    auto done = std::make_shared<std::atomic_bool>(false);
    QPointer<SessionViewModel> guarded(controller);
    auto once = [&hook, mainWindow, guarded, done] {
        if (!done->exchange(true)) installKeyHook(hook, mainWindow, guarded);
    };
    QObject::connect(mainWindow, &QQuickWindow::frameSwapped, mainWindow, once, Qt::SingleShotConnection);
    // A window that is never exposed swaps no frame, so the timer makes sure the hook still gets
    // installed.
    QTimer::singleShot(kInstallFallbackMs, mainWindow, once);
}

}  // namespace koc
