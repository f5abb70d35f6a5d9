#pragma once
// PasteInterface: what the rest of the session controller may ask of the local paste to the
// device (the pending files the clipboard copied, the paste that sends them, the file notice
// it shows). The paste feature implements it; the facade hands it to the features that need
// it at construction. GUI thread only, every member.

#include <QString>
#include <QStringList>

namespace koc::controller {

class PasteInterface {
public:
    // What a Control+V press is to the paste.
    enum class CtrlV {
        NotTaken,              // not the paste's: it goes on (to the device as keys)
        Taken,                 // consumed: a paste started or was refused with a notice
        TakenSwallowRelease,   // consumed, and its key release must not reach the device either
    };

    virtual ~PasteInterface() = default;

    // Local files or a folder were copied and wait for a Control+V.
    virtual bool localPastePending() const = 0;
    // Offers a Control+V press to the paste; it starts the pending paste, or refuses it with a
    // notice when it is over the limits. NotTaken while nothing is pending, a paste sends, or a
    // notice shows other than the end of a paste that failed or was cancelled (which the press
    // ends).
    virtual CtrlV takeCtrlV() = 0;

    // The local clipboard changed: its copied local items become the pending paste. False
    // when it holds no URLs (then the caller ends the pending paste with clearPendingPaste).
    virtual bool takeClipboardFiles() = 0;
    virtual void clearPendingPaste() = 0;
    // Forgets the pending local files (a device copy took the clipboard).
    virtual void forgetPendingLocalFiles() = 0;
    // A paste is sending (phase 1 or 2) and took the pending paste that is recorded now, so a
    // later copy on the device must not drop it.
    virtual bool runningPasteOwnsPending() const = 0;

    // A paste is sending: phase 1 (bytes) or 2 (waiting for the device).
    virtual bool sending() const = 0;
    // Shows `key` as the file notice (phase 3) for its own time; while a paste sends, the
    // notice waits until that paste's result notice has ended (the latest one wins).
    virtual void showFileNotice(const QString& key, const QStringList& hintArguments = {}) = 0;

protected:
    PasteInterface() = default;
    PasteInterface(const PasteInterface&) = default;
    PasteInterface& operator=(const PasteInterface&) = default;
};

}  // namespace koc::controller
