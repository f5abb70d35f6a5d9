#pragma once
// The system-key hook that main owns: while the session is authenticated and one of our
// windows (the main window, or the dual-screen window while it is visible) has the focus, it
// keeps the keyboard from the desktop (platform::SystemKeyGrab) and forwards the system key
// combinations of decideHookedKey() to the device through its key sender, taking them from
// the normal route. All other keys pass untouched to the session view.
//
// A key whose press was forwarded always has its release forwarded: when the release itself
// can no longer arrive, because the focus left our windows (another application, a lock of
// the screen), the owed releases are sent at that moment.
//
// A held grab also keeps the desktop's screen locker from taking the keyboard, so the grab is
// given back after a minute without local input in our windows and taken again on the next
// input there: an idle desktop can still lock itself.
//
// GUI thread only: the key events, focus changes and state changes all arrive there.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <set>

#include "platform/system_key_grab.h"

namespace koc {

class KeyHookContext : public QObject {
    Q_OBJECT
public:
    // Sends one key (Qt key code, pressed) to the device.
    using KeySender = std::function<void(int qtKey, bool pressed)>;

    KeyHookContext();
    ~KeyHookContext() override;

    // Installs the hook for `mainWindow`; only the first call does anything. Returns whether
    // the platform facility is in place; when it is not, `reason` says why and the hook stays
    // out of the way for the rest of the run.
    bool install(QWindow* mainWindow, KeySender sender, std::string& reason);
    bool installed() const { return installed_; }

    // True while the session is authenticated. Disabling forgets the pressed keys: the session
    // they were pressed in is gone.
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }

    // The dual-screen window while it exists and is visible; null otherwise.
    void setDualScreenWindow(QWindow* window);

    // Gives the keyboard back, forgets the pressed keys, disables and drops the key sender.
    void uninstall();

    // How long the grab outlives the last local input in our windows (milliseconds).
    static constexpr int kIdleReleaseMs = 60000;
    void setIdleReleaseInterval(int ms) { idleTimer_.setInterval(ms); }

    const std::set<int>& pressedKeys() const { return pressedKeys_; }
    bool grabHeld() const { return grab_.holding(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWindow* focusedOwnWindow() const;
    bool isOwnWindow(const QObject* object) const;
    void onIdle();
    // Holds the keyboard while the rule says so; sends owed releases when the focus left us.
    void refresh();

    QPointer<QWindow> mainWindow_;
    QPointer<QWindow> dualScreenWindow_;
    KeySender keySender_;
    platform::SystemKeyGrab grab_;
    bool installed_ = false;
    bool enabled_ = false;
    bool idle_ = false;   // no local input for kIdleReleaseMs: the grab is given back
    bool grabRefusalLogged_ = false;
    QTimer idleTimer_;
    std::set<int> pressedKeys_;  // taken keys whose release is owed to the device
    QMetaObject::Connection focusConnection_;
};

}  // namespace koc
