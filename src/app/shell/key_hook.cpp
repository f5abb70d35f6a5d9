#include "app/shell/key_hook.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <vector>

#include "base/log.h"
#include "app/shell/key_hook_rule.h"

namespace koc {

KeyHookContext::KeyHookContext() {
    idleTimer_.setSingleShot(true);
    idleTimer_.setInterval(kIdleReleaseMs);
    QObject::connect(&idleTimer_, &QTimer::timeout, this, &KeyHookContext::onIdle);
}

KeyHookContext::~KeyHookContext() { uninstall(); }

bool KeyHookContext::install(QWindow* mainWindow, KeySender sender, std::string& reason) {
    if (installed_ || !mainWindow) return installed_;
    if (!grab_.install(reason)) return false;
    mainWindow_ = mainWindow;
    keySender_ = std::move(sender);
    installed_ = true;
    mainWindow->installEventFilter(this);
    focusConnection_ = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { refresh(); });
    refresh();
    return true;
}

void KeyHookContext::setEnabled(bool enabled) {
    enabled_ = enabled;
    idle_ = false;
    if (!enabled) pressedKeys_.clear();
    refresh();
}

void KeyHookContext::setDualScreenWindow(QWindow* window) {
    if (window == dualScreenWindow_) return;
    if (dualScreenWindow_) dualScreenWindow_->removeEventFilter(this);
    dualScreenWindow_ = window;
    if (window && installed_) window->installEventFilter(this);
    refresh();
}

void KeyHookContext::uninstall() {
    idleTimer_.stop();
    grab_.uninstall();
    QObject::disconnect(focusConnection_);
    if (mainWindow_) mainWindow_->removeEventFilter(this);
    if (dualScreenWindow_) dualScreenWindow_->removeEventFilter(this);
    pressedKeys_.clear();
    enabled_ = false;
    installed_ = false;
    keySender_ = nullptr;
}

bool KeyHookContext::isOwnWindow(const QObject* object) const {
    return object && (object == mainWindow_ || (dualScreenWindow_ && object == dualScreenWindow_));
}

QWindow* KeyHookContext::focusedOwnWindow() const {
    QWindow* focus = QGuiApplication::focusWindow();
    return isOwnWindow(focus) ? focus : nullptr;
}

void KeyHookContext::onIdle() {
    idle_ = true;
    refresh();
}

void KeyHookContext::refresh() {
    if (!installed_) return;
    QWindow* focused = focusedOwnWindow();
    if (enabled_ && focused && !idle_) {
        const bool held = grab_.hold(focused);
        if (held && !idleTimer_.isActive()) idleTimer_.start();
        if (!held && !grabRefusalLogged_) {
            appLogVerbose(stderr, "[KeyHook] keyboard grab refused; asked again on the next input\n");
        }
        grabRefusalLogged_ = !held;
        return;
    }
    idleTimer_.stop();
    grab_.release();
    if (focused || pressedKeys_.empty()) return;
    // The releases of these keys will go elsewhere now; the device must not keep them down.
    const std::vector<int> owed(pressedKeys_.begin(), pressedKeys_.end());
    pressedKeys_.clear();
    if (keySender_) {
        for (int key : owed) keySender_(key, false);
    }
}

bool KeyHookContext::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (!isOwnWindow(watched)) return false;
    const bool keyEvent = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    if (keyEvent || type == QEvent::MouseMove || type == QEvent::MouseButtonPress || type == QEvent::Wheel) {
        // Local input: the user is here, so the grab may be held (again) for another while;
        // a grab refused earlier (another client held the keyboard) is asked for again.
        if (idle_ || (enabled_ && !grab_.holding())) {
            idle_ = false;
            refresh();
        } else if (idleTimer_.isActive()) {
            idleTimer_.start();
        }
    }
    if (!keyEvent) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    HookKeyEvent hookEvent;
    hookEvent.qtKey = key->key();
    hookEvent.pressed = type == QEvent::KeyPress;
    hookEvent.altHeld = key->modifiers().testFlag(Qt::AltModifier);
    hookEvent.ctrlHeld = key->modifiers().testFlag(Qt::ControlModifier);
    // X11 core key events do not say whether software made them; none counts as injected.
    hookEvent.injected = false;
    hookEvent.autoRepeat = key->isAutoRepeat();
    HookState state;
    state.enabled = enabled_;
    state.installed = installed_ && mainWindow_;
    state.ourWindowFocused = focusedOwnWindow() != nullptr;
    state.haveSender = static_cast<bool>(keySender_);
    const HookDecision decision = decideHookedKey(hookEvent, state, pressedKeys_);
    // Sent at once rather than posted: the modifier that came by the normal route a moment
    // ago must reach the device first, and this runs in the ordinary event dispatch anyway.
    if (decision.forward) keySender_(decision.key, decision.pressed);
    return decision.take;
}

}  // namespace koc
