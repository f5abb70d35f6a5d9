// SessionViewModel: keyboard and pointer input of the remote picture, on its way into the
// session's input queue, and what Control+V means. The senders only queue (they never block
// on the network), so every event goes out at once; ordering, coalescing of moves and
// back-pressure are the queue's. Typed text never enters the log, verbose or not: passwords
// are typed too. GUI thread only.
#include "ui/qt/sessionviewmodel.h"
#include "controller/paste/paste_feature.h"

#include "base/log.h"
#include "controller/dualscreen/interface.h"
#include "session/remote_session.h"
#include "ui/clipboard/virtual_file_clipboard.h"
#include "ui/qt/clipboard_text.h"
#include "ui/qt/input_routing.h"
#include "ui/qt/key_mapping.h"

#include <QClipboard>
#include <QThread>

namespace {
constexpr int kMainStream = 0;
}  // namespace

bool SessionViewModel::inputAllowed() const { return m_session && m_ctx.authenticated.load(); }

// Positions are device pixels of the targeted display, computed by the caller; they go to
// the session as they are, without clamping or scaling.
void SessionViewModel::sendMouseMove(int x, int y) {
    if (inputAllowed()) m_session->sendMouseMove(x, y, kMainStream);
}

void SessionViewModel::sendMouseButton(int x, int y, int button, bool down) {
    if (inputAllowed()) m_session->sendMouseButton(x, y, button, down, kMainStream);
}

void SessionViewModel::sendMouseWheel(int x, int y, int deltaY) {
    if (inputAllowed()) m_session->sendMouseWheel(x, y, deltaY, kMainStream);
}

void SessionViewModel::sendDualMouseMove(int x, int y) {
    if (inputAllowed()) m_session->sendMouseMove(x, y, koc::controller::kDualScreenStream);
}

void SessionViewModel::sendDualMouseButton(int x, int y, int button, bool down) {
    if (inputAllowed()) m_session->sendMouseButton(x, y, button, down, koc::controller::kDualScreenStream);
}

void SessionViewModel::sendDualMouseWheel(int x, int y, int deltaY) {
    if (inputAllowed()) m_session->sendMouseWheel(x, y, deltaY, koc::controller::kDualScreenStream);
}

void SessionViewModel::sendKey(int keyCode, bool down) {
    koc::appLogVerbose(stderr, "[KeyDbg] sendKey keyCode=%d down=%d\n", keyCode, down ? 1 : 0);
    if (!inputAllowed()) return;
    m_session->sendKey(static_cast<std::uint32_t>(keyCode), down);
}

void SessionViewModel::sendKeyEvent(int qtKey, bool down, const QString& text, int modifiers) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!inputAllowed()) return;
    if (koc::isPasteChordPress(qtKey, down, modifiers) && ctrlVPress()) return;
    if (qtKey == Qt::Key_V && !down && m_swallowPasteRelease) {
        m_swallowPasteRelease = false;
        return;
    }
    const koc::KeyRoute route = koc::routeKeyEvent(qtKey, down, text, modifiers);
    if (route.kind == koc::KeyRouteKind::Text) {
        m_session->sendText(text.toStdString());
        return;
    }
    koc::appLogVerbose(stderr, "[KeyDbg] qtKey=0x%X down=%d mods=%d -> vavezoz=%d\n", static_cast<unsigned>(qtKey),
                       down ? 1 : 0, modifiers, route.deviceCode);
    if (route.kind == koc::KeyRouteKind::Unmapped) {
        koc::appLogVerbose(stderr, "[KeyMap] unmapped qtKey=0x%X\n", static_cast<unsigned>(qtKey));
        return;
    }
    m_session->sendKey(static_cast<std::uint32_t>(route.deviceCode), down);
}

void SessionViewModel::waitForClipboardText(const QByteArray& id) {
    m_pasteWaitActive = true;
    m_pasteWaitId = id;
    m_swallowPasteRelease = true;
}

// True when the press was consumed: a clipboard text is confirmed first, or local files are
// pasted. Otherwise Control+V goes to the device as keys and it pastes its own clipboard.
bool SessionViewModel::ctrlVPress() {
    const bool localPastePending = m_paste->localPastePending();
    // While a device offer of ours is the clipboard it holds the device's files, no text, and
    // reading it would start their receive (and block this thread until the read gave up).
    if (!localPastePending && m_clipboardSync && m_ctx.clipboard && !koc::ui::VirtualFileClipboard::ownsSystemClipboard()) {
        const QString digest = koc::sha256HexOfUtf8(m_ctx.clipboard->text());
        if (!m_outgoingId.isEmpty() && m_outgoingGeneration == m_ctx.connectGeneration.load()) {
            // This connection's text is still unconfirmed: paste once the device has it.
            waitForClipboardText(m_outgoingId);
            return true;
        }
        if (!m_failureDigest.isEmpty() && m_failureDigest == digest) {
            // This very text failed to sync earlier: try once more before pasting.
            if (!syncClipboardTextOnPaste(m_ctx.clipboard->text()).isEmpty()) {
                waitForClipboardText(m_outgoingId);
                return true;
            }
        }
    }
    using CtrlV = koc::controller::PasteInterface::CtrlV;
    const CtrlV answer = m_paste->takeCtrlV();
    if (answer == CtrlV::TakenSwallowRelease) m_swallowPasteRelease = true;
    return answer != CtrlV::NotTaken;
}
