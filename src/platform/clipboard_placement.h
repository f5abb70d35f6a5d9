#pragma once
// When the desktop takes a clipboard write from this program, and whether it took one. A
// Wayland compositor takes a new selection only from the client that has the keyboard focus,
// stamped with a recent input event of that client, and drops it silently otherwise; Qt still
// reports the text as its own then, so reading it back proves nothing. An X server takes it
// any time, and a read-back is its answer.

#include <QString>

#include <memory>

class QClipboard;

namespace koc::platform {

// True where a clipboard write made while no window of ours has the focus is lost. GUI
// thread, once the application object exists (false without a GUI application).
bool clipboardWriteNeedsFocus();

// Writes clipboard text and tells whether the desktop holds it afterwards.
//
// Under Wayland each write carries a type of its own besides the text, and counts as taken
// once the compositor's selection offers that type: the compositor sends its selection to the
// focused client whenever it changes, so a write it took comes back to us as an offer before
// the answer to a round trip made after it. This is seen on a data device of our own on the
// windows' connection, with an event queue of its own (Qt's queue is never dispatched here).
// A write the compositor did not take is withdrawn from Qt, which would otherwise go on
// reporting it as the clipboard and keep what the desktop holds from the program.
//
// Thread rule: GUI thread only, constructed once the application object exists and destroyed
// before it (the Wayland objects live on its connection).
class ClipboardTextWriter {
public:
    ClipboardTextWriter();
    ~ClipboardTextWriter();
    ClipboardTextWriter(const ClipboardTextWriter&) = delete;
    ClipboardTextWriter& operator=(const ClipboardTextWriter&) = delete;

    // Writes `text` through `clipboard`; true when the desktop now holds this write. Blocks
    // for one round trip to the compositor under Wayland.
    bool write(QClipboard& clipboard, const QString& text);

    struct SelectionWatch;

private:
    std::unique_ptr<SelectionWatch> watch_;  // null outside Wayland or without a data device
    unsigned long long writes_ = 0;
};

}  // namespace koc::platform
