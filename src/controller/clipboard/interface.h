#pragma once
// ClipboardTextInterface: what the rest of the session controller may ask of the clipboard
// text kept in step with the device. The clipboard-text feature implements it; the facade
// hands it to the features that need it at construction and keeps it alive until they are
// gone. GUI thread only, every member.
//
// The file features write the system clipboard too (received files as URLs); they do it
// through setOwnClipboardMimeData, so that the change the clipboard signals meanwhile is not
// taken for a copy of the user's. The input asks holdPasteForText on a Control+V press.

#include <functional>

class QMimeData;

namespace koc::controller {

class ClipboardTextInterface {
public:
    virtual ~ClipboardTextInterface() = default;

    // Puts `data` on the system clipboard (which takes ownership) as the controller's own
    // write. Only with the application's clipboard present.
    virtual void setOwnClipboardMimeData(QMimeData* data) = 0;

    // A Control+V press while no local files wait for a paste: true when it is held back
    // until the device confirms this connection's clipboard text (the text that failed to sync
    // is posted once more first). `replay` runs once the device has the text, and never when
    // the text fails, a newer copy replaces it, synchronisation is switched off or the state
    // is reset. The V release that follows the held press is swallowed.
    virtual bool holdPasteForText(std::function<void()> replay) = 0;
    // The next V release is not sent (a press consumed elsewhere asked for it).
    virtual void swallowPasteRelease() = 0;
    // True, once, when the V release now seen is to be swallowed.
    virtual bool takeSwallowedPasteRelease() = 0;

protected:
    ClipboardTextInterface() = default;
    ClipboardTextInterface(const ClipboardTextInterface&) = default;
    ClipboardTextInterface& operator=(const ClipboardTextInterface&) = default;
};

}  // namespace koc::controller
