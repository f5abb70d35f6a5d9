#pragma once
// When the desktop takes a clipboard write from this program. A Wayland compositor takes a
// new selection only from the client that has the keyboard focus and drops it silently
// otherwise (Qt still reports the text as its own, so reading it back proves nothing); an X
// server takes it any time.

namespace koc::platform {

// True where a clipboard write made while no window of ours has the focus is lost. GUI
// thread, once the application object exists (false without a GUI application).
bool clipboardWriteNeedsFocus();

}  // namespace koc::platform
