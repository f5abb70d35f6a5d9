#pragma once
// ClipboardTextFeature: clipboard text kept in step with the device while synchronisation is
// on, both ways. It owns the digests that keep a text from bouncing back and forth, the text
// on its way out and its transfer id, the Control+V held back until that text is confirmed,
// the echo flag raised while the controller writes the clipboard itself, and the switch.
//
// A text the controller itself wrote (under the echo flag), one both sides already hold (the
// last synced digest) or one on its way (the outgoing digest) is not posted again. A text the
// device refused is remembered by digest, so that a Control+V posts it once more.
//
// Where the desktop takes a clipboard write only from the focused program (Wayland), a device
// text that arrives while no window of ours has the focus would be lost: it waits (the newest
// one) and is placed when one of our windows next gets the focus. It counts as applied (the
// digest, the device's acknowledgement) only once the desktop holds it; one the desktop did not
// take waits for the next focus once more and is answered writeFailed when refused again. The
// newest text wins: the desktop announces what it holds just before it gives a window of ours
// the focus, and a local text other than the one held when the device's text began to wait is
// a copy made since. It replaces the waiting text (answered cancelled) and is posted as any
// local copy is.
//
// Thread rule: GUI thread only, every member. The session's mailbox and incoming record are
// reached through its own locked operations; the connection's facts are the context's.
//
// Start, stop, teardown: the facade builds it after the context and hands it the paste's
// interface, which must outlive it. There is nothing to start. The facade calls
// forgetOutgoing when a connect attempt begins and reset when a connection ends or a
// disconnect finishes; it destroys the feature before the context. No timer or callback of
// its own outlives it.

#include "controller/clipboard/interface.h"
#include "platform/clipboard_placement.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace koc::controller {

class ControllerContext;
class PasteInterface;

class ClipboardTextFeature final : public QObject, public ClipboardTextInterface {
    Q_OBJECT
public:
    // Who answered a posted text: the device's CLIPTEXT_ACK, or the session's report of its
    // own send.
    enum class Answer { DeviceAck, LocalResult };

    // `writeNeedsFocus`: a clipboard write counts only while a window of ours has the focus
    // (the platform's rule unless a test names one).
    ClipboardTextFeature(ControllerContext& context, PasteInterface& paste,
                         bool writeNeedsFocus = platform::clipboardWriteNeedsFocus());
    ~ClipboardTextFeature() override;

    bool clipboardSync() const { return m_clipboardSync; }
    // Does nothing when unchanged. Switched off, the text on its way and a held-back paste are
    // dropped, and the session refuses every further text the device begins to send.
    void setClipboardSync(bool value);

    // The text part of a change of the system clipboard, once the file features have had
    // their say: posts a new text of the user's to the device.
    void onLocalClipboardChanged();
    // CLIPDATA, CLIPTEXT (complete) and the answers to a posted text.
    void onClipData(std::string_view body);
    void onClipTextComplete(std::string_view body);
    void onClipTextAnswer(std::string_view body, std::uint64_t generation, Answer kind);

    // A connect attempt begins: the text on its way, a failed text and a held-back paste
    // belong to the connection before.
    void forgetOutgoing();
    // A connection ended: everything of it, the digests included.
    void reset();

    // ClipboardTextInterface.
    void setOwnClipboardMimeData(QMimeData* data) override;
    bool holdPasteForText(std::function<void()> replay) override;
    void swallowPasteRelease() override { m_swallowPasteRelease = true; }
    bool takeSwallowedPasteRelease() override;

signals:
    void clipboardSyncChanged();

private:
    QByteArray postClipboardText(const QString& text);
    bool writeLocalClipboard(const QString& text);
    // A device text for the local clipboard: `id` is empty for CLIPDATA, which takes no answer.
    void placeDeviceText(const QString& text, const std::string& id);
    // Writes a device text now; one the desktop refused waits for the next focus once.
    void writeDeviceText(QString text, std::string id, bool refusedBefore);
    void waitForFocus(QString text, std::string id, bool refused);
    void placeWaitingText();
    // Drops the waiting device text, answering its transfer with `reason` when it has one.
    void dropWaitingText(const char* reason);
    void waitForClipboardText(const QByteArray& id, std::function<void()> replay);
    void dropPasteWait();
    void showClipTextFailure(const QString& reason);

    ControllerContext& m_ctx;
    PasteInterface& m_paste;

    bool m_clipboardSync = true;
    QString m_lastSyncedDigest;
    QString m_outgoingDigest;
    int m_outgoingSize = 0;
    QString m_failureDigest;
    QByteArray m_outgoingId;
    std::uint64_t m_outgoingGeneration = 0;
    // The held-back Control+V: the id it waits for and what replays it.
    bool m_pasteWaitActive = false;
    QByteArray m_pasteWaitId;
    std::function<void()> m_pasteReplay;
    bool m_swallowPasteRelease = false;
    bool m_echoFlag = false;
    // The digest of the last text the local clipboard showed (a change of it, or a device text
    // the desktop took).
    QString m_localDigest;
    const bool m_writeNeedsFocus;
    platform::ClipboardTextWriter m_writer;
    // The device text that waits for the focus (see the top of this file), the digest of the
    // local text when it began to wait, and whether the desktop refused it once already.
    struct WaitingText {
        QString text;
        std::string id;
        QString heldDigest;
        bool refused = false;
    };
    std::optional<WaitingText> m_waitingText;
};

}  // namespace koc::controller
