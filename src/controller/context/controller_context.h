#pragma once
// ControllerContext: what every feature of the session controller shares, and nothing more:
// the connection's facts, the way back to the GUI thread, the status sinks, settings, the
// clock and the application's clipboard.
//
// Ownership and lifetime: the facade (SessionViewModel) owns the one context, builds it before
// any feature and destroys it after the last one; each feature keeps a reference it is handed
// at construction.
//
// Writers: only the facade writes the connection's facts (the generation, connected,
// authenticated, the session pointer, destroying); features read them. The session pointer and
// the clipboard are set while the facade is constructed, before any worker thread starts, and
// stay until the facade's destructor has stopped every feature.
//
// Thread affinity: the atomics, post() and postGate() may be used from any thread; everything
// else on the GUI thread.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QClipboard;
class QObject;
class QSettings;

namespace koc {
class GuiMailbox;
class GuiPostGate;
namespace session {
class RemoteSession;
}
}  // namespace koc

namespace koc::controller {

class ControllerContext {
public:
    // Where a feature reports the session's status sentence and a failed connection; the
    // facade installs both before any feature runs.
    struct StatusSinks {
        std::function<void(const QString& text, bool busy)> status;
        std::function<void(const QString& text)> failure;
    };

    // The mailbox becomes a child of `owner` (the facade), so that it lives until the owner's
    // destructor has joined every worker that may still post.
    explicit ControllerContext(QObject* owner);
    ~ControllerContext();
    ControllerContext(const ControllerContext&) = delete;
    ControllerContext& operator=(const ControllerContext&) = delete;

    // The connect generation: advanced by every attempt that passes validation, every
    // disconnect and every lost connection. Work stamped with an older one is dropped.
    std::atomic<std::uint64_t> connectGeneration{1};
    // Set first in the facade's destructor; posted results and timers then do nothing.
    std::atomic<bool> destroying{false};
    // The transport is up / the device accepted the pairing code. Also read by the decode
    // worker and the UDP runtime.
    std::atomic<bool> connected{false};
    std::atomic<bool> authenticated{false};

    // The control session (owned by the facade); null only while the facade is built.
    session::RemoteSession* session = nullptr;
    // The application's clipboard, not owned; may be absent (no GUI application).
    QClipboard* clipboard = nullptr;

    // Runs `call` on the GUI thread, from any thread, in posting order; dropped unrun when the
    // facade goes first.
    void post(std::function<void()> call) const;
    // For callbacks that may outlive the facade (a virtual clipboard's): closed first in the
    // facade's destructor.
    const std::shared_ptr<GuiPostGate>& postGate() const { return postGate_; }

    // A control message to the device when the session is authenticated; false when it did
    // not go out.
    bool sendControl(const char* type, const std::string& body) const;

    void setStatusSinks(StatusSinks sinks) { sinks_ = std::move(sinks); }
    void setStatus(const QString& text, bool busy) const { sinks_.status(text, busy); }
    void setFailed(const QString& text) const { sinks_.failure(text); }

    // Steady-clock milliseconds. Any thread.
    static std::int64_t steadyNowMs();
    // A fresh settings object (never null; a disabled store reads defaults).
    static std::unique_ptr<QSettings> openSettings();
    // The text of `key` in the language of the moment.
    static QString localizedText(const char* key);

private:
    GuiMailbox* const mailbox_;
    const std::shared_ptr<GuiPostGate> postGate_;
    StatusSinks sinks_;
};

}  // namespace koc::controller
