#pragma once
// Start-up wiring of main's system-key hook (KeyHookContext). GUI thread.

class QQuickWindow;
class SessionViewModel;

namespace koc {

class KeyHookContext;

// Installs the hook on the main window's first frame or after 1500 ms, whichever comes first
// (one shared flag; only the first call installs). The installation logs its outcome, follows
// the controller's authentication from then on and marks "键盘钩子安装(首帧后)" either way.
// The hook forwards keys through the controller while it exists.
void armKeyHookInstall(KeyHookContext& hook, QQuickWindow* mainWindow, SessionViewModel* controller);

}  // namespace koc
