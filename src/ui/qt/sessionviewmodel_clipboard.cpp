// SessionViewModel: clipboard text kept in step with the device while synchronisation is on.
// Digests keep a text from bouncing back and forth: a text the controller itself wrote
// (under m_echoFlag), or one both sides already hold (m_lastSyncedDigest), or one on its way
// (m_outgoingDigest) is not posted again. A Control+V held back for an unconfirmed text is
// replayed to the device once the text arrived. GUI thread only; the session's mailbox and
// incoming record are reached through its own locked operations.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"
#include "controller/paste/paste_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "session/remote_session.h"
#include "ui/qt/clipboard_text.h"
#include "ui/qt/key_mapping.h"

#include <QClipboard>
#include <QTimer>

namespace {
constexpr int kInjectStepMs = 40;  // between the four keys of the replayed paste
}

void SessionViewModel::onLocalClipboardChanged() {
    if (!m_ctx.clipboard) return;
    // The receive's own changes (its offer, received files coming back) are nobody else's.
    if (m_receive->absorbClipboardChange()) return;
    // Copied local files become the pending paste; anything else ends it.
    if (m_paste->takeClipboardFiles()) return;
    m_paste->clearPendingPaste();
    if (!m_ctx.authenticated.load() || !m_clipboardSync || m_echoFlag) return;
    const QString text = m_ctx.clipboard->text();
    if (text.isEmpty()) return;
    const QString digest = koc::sha256HexOfUtf8(text);
    if (digest == m_lastSyncedDigest || digest == m_outgoingDigest) return;
    // A newer text replaces the one a held-back paste was waiting for: that paste is dropped.
    m_pasteWaitActive = false;
    m_pasteWaitId.clear();
    postClipboardText(text);
}

QByteArray SessionViewModel::syncClipboardTextOnPaste(const QString& text) { return postClipboardText(text); }

QByteArray SessionViewModel::postClipboardText(const QString& text) {
    if (!m_session || !m_ctx.authenticated.load()) return {};
    const QByteArray utf8 = text.toUtf8();
    m_failureDigest.clear();
    m_outgoingDigest = koc::sha256HexOfUtf8(text);
    m_outgoingSize = static_cast<int>(utf8.size());
    const std::string id = koc::nextClipTextId();
    m_session->postClipText(utf8.toStdString(), id);
    m_outgoingId = QByteArray::fromStdString(id);
    m_outgoingGeneration = m_ctx.connectGeneration.load();
    return m_outgoingId;
}

bool SessionViewModel::writeLocalClipboard(const QString& text) {
    m_echoFlag = true;
    m_ctx.clipboard->setText(text);
    const bool written = m_ctx.clipboard->text() == text;
    m_echoFlag = false;
    return written;
}

void SessionViewModel::onClipData(std::string_view body) {
    const auto text = koc::jsonString(body, "text");
    if (!text || text->empty() || !m_ctx.clipboard || !m_clipboardSync) return;
    const QString value = QString::fromStdString(*text);
    writeLocalClipboard(value);
    m_lastAppliedDigest = m_lastSyncedDigest = koc::sha256HexOfUtf8(value);
}

void SessionViewModel::onClipTextComplete(std::string_view body) {
    const auto id = koc::jsonString(body, "id");
    const auto text = koc::jsonString(body, "text");
    if (!id || !m_session) return;
    if (!text || !m_clipboardSync || !m_ctx.clipboard) {
        (void)m_session->sendIfAuthenticated("CLIPTEXT_ACK", koc::clipTextErrorBody(*id, "unsupported"));
        return;
    }
    const QString value = QString::fromStdString(*text);
    const bool written = writeLocalClipboard(value);
    if (written) m_lastAppliedDigest = m_lastSyncedDigest = koc::sha256HexOfUtf8(value);
    (void)m_session->sendIfAuthenticated(
        "CLIPTEXT_ACK", written ? koc::clipTextAppliedBody(*id) : koc::clipTextErrorBody(*id, "writeFailed"));
}

void SessionViewModel::onClipTextAnswer(std::string_view body, std::uint64_t generation, ClipAnswer kind) {
    const auto id = koc::jsonString(body, "id");
    if (!id || m_outgoingId.isEmpty() || QByteArray::fromStdString(*id) != m_outgoingId) return;
    // The device's own answer must belong to this connection; the session's report of its
    // send always does.
    if (kind == ClipAnswer::DeviceAck && generation != m_outgoingGeneration) return;
    const std::string state = koc::jsonString(body, "state").value_or(std::string());
    const bool waitingForThis = m_pasteWaitActive && m_pasteWaitId == m_outgoingId;
    const bool delivered = kind == ClipAnswer::DeviceAck ? state == "applied" : state == "sent";
    if (delivered) {
        m_lastSyncedDigest = m_outgoingDigest;
        if (kind == ClipAnswer::DeviceAck) m_failureDigest.clear();
        m_outgoingDigest.clear();
        m_outgoingId.clear();
        if (waitingForThis) {
            m_pasteWaitActive = false;
            m_pasteWaitId.clear();
            injectCtrlV();
        }
        return;
    }
    if (state != "error") return;
    m_failureDigest = m_outgoingDigest;
    const std::string reason = koc::jsonString(body, "reason").value_or("unknown");
    const unsigned limit = m_session ? m_session->clipTextLimit() : 0;
    if (kind == ClipAnswer::DeviceAck)
        koc::appLog(stderr, "[Clip] 同步失败(远端回执) id=%s 大小=%d 上限=%u 原因=%s\n", id->c_str(), m_outgoingSize,
                    limit, reason.c_str());
    else
        koc::appLog(stderr, "[Clip] 同步失败(本地发送) id=%s 大小=%d 上限=%u 原因=%s\n", id->c_str(), m_outgoingSize,
                    limit, reason.c_str());
    m_outgoingDigest.clear();
    m_outgoingId.clear();
    if (waitingForThis) {
        m_pasteWaitActive = false;
        m_pasteWaitId.clear();
    }
    showClipTextFailure(QString::fromStdString(reason));
}

// Control down, V down, V up, Control up, 40 ms apart. Each step runs only while the session
// of this connection is authenticated; once it is not, the rest of the sequence is dropped (a
// release never reaches a later connection). The timers' receiver is the controller, so
// nothing runs after it is gone.
void SessionViewModel::injectCtrlV() {
    struct Step {
        int keyCode;
        bool down;
    };
    static constexpr Step kSteps[] = {{koc::kDeviceKeyControl, true},
                                      {koc::kDeviceKeyV, true},
                                      {koc::kDeviceKeyV, false},
                                      {koc::kDeviceKeyControl, false}};
    const std::uint64_t generation = m_ctx.connectGeneration.load();
    const auto send = [this, generation](const Step& step) {
        if (!inputAllowed() || generation != m_ctx.connectGeneration.load()) return;
        m_session->sendKey(static_cast<std::uint32_t>(step.keyCode), step.down);
    };
    send(kSteps[0]);
    for (int i = 1; i < static_cast<int>(std::size(kSteps)); ++i)
        QTimer::singleShot(i * kInjectStepMs, this, [send, i] { send(kSteps[i]); });
}

void SessionViewModel::showClipTextFailure(const QString& reason) {
    const koc::ClipTextFailureNotice notice =
        koc::clipTextFailureNotice(reason, m_outgoingSize, m_session ? m_session->clipTextLimit() : 0);
    m_paste->showFileNotice(notice.key, notice.hintArgs);
}

void SessionViewModel::resetClipboardTextState() {
    m_lastSyncedDigest.clear();
    m_lastAppliedDigest.clear();
    m_outgoingDigest.clear();
    m_failureDigest.clear();
    m_outgoingId.clear();
    m_pasteWaitId.clear();
    m_outgoingSize = 0;
    m_outgoingGeneration = 0;
    m_pasteWaitActive = false;
    m_swallowPasteRelease = false;
    m_echoFlag = false;
}

void SessionViewModel::setClipboardSync(bool value) {
    if (value == m_clipboardSync) return;
    m_clipboardSync = value;
    if (!value) {
        m_outgoingDigest.clear();
        m_outgoingId.clear();
        m_pasteWaitActive = false;
        m_pasteWaitId.clear();
        m_swallowPasteRelease = false;
    }
    // Switched off, the session ends the transfers in flight both ways and refuses every
    // further text the device begins to send.
    if (m_session) m_session->setClipTextReceiveEnabled(value);
    emit clipboardSyncChanged();
}
