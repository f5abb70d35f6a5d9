#pragma once
// The desktop's dialog for choosing a file to open or a name to save under.
//
// A pick is asynchronous: pick() shows the dialog and returns at once, and the caller's work
// goes on in `done` once the dialog has closed. Nothing runs a nested event loop, which would
// re-enter the event delivery of the window whose button started the pick.
//
// Thread affinity: GUI thread only, for pick() and for every call of `done`.

#include <QString>
#include <functional>
#include <memory>

namespace koc::platform {

struct FilePickRequest {
    bool save = false;
    QString filterText;      // one filter, shown as is, e.g. "Hosts (*.ko-hosts.json)"
    QString requiredSuffix;  // save: appended to a chosen name that does not end in it
    QString proposedName;    // save: the name the dialog starts with
    // Save: asked (with %1 = the file's name) before a file that exists is replaced; "No"
    // goes back to the dialog.
    QString replaceTitle;
    QString replaceQuestion;
    QString yesText;
    QString noText;
};

enum class FilePickOutcome {
    Chosen,     // `path` is an absolute local path; for save, consent to replace is given
    Cancelled,  // the user closed the dialog without a choice
    Failed,     // no dialog could be shown, or the choice is no local path
};

using FilePickDone = std::function<void(FilePickOutcome outcome, const QString& path)>;

class FilePicker {
public:
    virtual ~FilePicker() = default;

    // Shows the dialog over the application's focus window (or another of its windows when
    // none has focus). `done` is called exactly once, after the dialog has closed; a failure
    // to show anything is reported through it before pick() returns.
    virtual void pick(const FilePickRequest& request, FilePickDone done) = 0;
};

// The picker of the desktop session: a Qt Quick Dialogs FileDialog in the focus window's QML
// engine. One shared instance.
std::shared_ptr<FilePicker> systemFilePicker();

}  // namespace koc::platform
