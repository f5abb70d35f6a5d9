// ClipboardTextFeature: the text both ways, the answers to a posted text and the Control+V
// held back for it. GUI thread only.
#include "controller/clipboard/clipboard_text_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/clipboard/clipboard_text.h"
#include "controller/context/controller_context.h"
#include "controller/paste/interface.h"
#include "session/remote_session.h"
#include "clipboard/virtual_file_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QWindow>

#include <string>
#include <utility>

namespace koc::controller {

ClipboardTextFeature::ClipboardTextFeature(ControllerContext& context, PasteInterface& paste, bool writeNeedsFocus)
    : m_ctx(context), m_paste(paste), m_writeNeedsFocus(writeNeedsFocus) {
    if (!m_writeNeedsFocus) return;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
            if (window) placeWaitingText();
        });
    }
}

ClipboardTextFeature::~ClipboardTextFeature() = default;

void ClipboardTextFeature::onLocalClipboardChanged() {
    if (!m_ctx.authenticated.load() || !m_clipboardSync || m_echoFlag) return;
    const QString text = m_ctx.clipboard->text();
    if (text.isEmpty()) return;
    const QString digest = koc::sha256HexOfUtf8(text);
    m_localDigest = digest;
    if (m_waitingText) {
        // What the desktop announces as a window of ours gets the focus: the text it held when
        // the device's text began to wait is older than that one; any other is a newer copy.
        if (digest == m_waitingText->heldDigest || digest == koc::sha256HexOfUtf8(m_waitingText->text)) return;
        koc::appLog(stderr, "[Clip] a local copy replaces the waiting device text id=%s\n",
                    m_waitingText->id.empty() ? "-" : m_waitingText->id.c_str());
        dropWaitingText("cancelled");
        // The device holds its own text now, not the one both sides held before.
        m_lastSyncedDigest.clear();
    }
    if (digest == m_lastSyncedDigest || digest == m_outgoingDigest) return;
    // A newer text replaces the one a held-back paste was waiting for: that paste is dropped.
    dropPasteWait();
    postClipboardText(text);
}

QByteArray ClipboardTextFeature::postClipboardText(const QString& text) {
    if (!m_ctx.session || !m_ctx.authenticated.load()) return {};
    const QByteArray utf8 = text.toUtf8();
    m_failureDigest.clear();
    m_outgoingDigest = koc::sha256HexOfUtf8(text);
    m_outgoingSize = static_cast<int>(utf8.size());
    const std::string id = koc::nextClipTextId();
    m_ctx.session->postClipText(utf8.toStdString(), id);
    m_outgoingId = QByteArray::fromStdString(id);
    m_outgoingGeneration = m_ctx.connectGeneration.load();
    return m_outgoingId;
}

bool ClipboardTextFeature::writeLocalClipboard(const QString& text) {
    m_echoFlag = true;
    const bool written = m_writer.write(*m_ctx.clipboard, text);
    m_echoFlag = false;
    return written;
}

void ClipboardTextFeature::setOwnClipboardMimeData(QMimeData* data) {
    m_echoFlag = true;
    m_ctx.clipboard->setMimeData(data, QClipboard::Clipboard);
    m_echoFlag = false;
}

void ClipboardTextFeature::onClipData(std::string_view body) {
    const auto text = koc::jsonString(body, "text");
    if (!text || text->empty() || !m_ctx.clipboard || !m_clipboardSync) return;
    placeDeviceText(QString::fromStdString(*text), {});
}

void ClipboardTextFeature::onClipTextComplete(std::string_view body) {
    const auto id = koc::jsonString(body, "id");
    const auto text = koc::jsonString(body, "text");
    if (!id || !m_ctx.session) return;
    if (!text || !m_clipboardSync || !m_ctx.clipboard) {
        (void)m_ctx.session->sendIfAuthenticated("CLIPTEXT_ACK", koc::clipTextErrorBody(*id, "unsupported"));
        return;
    }
    placeDeviceText(QString::fromStdString(*text), *id);
}

void ClipboardTextFeature::placeDeviceText(const QString& text, const std::string& id) {
    // Only the newest device text is worth placing; an older one that still waits gives way.
    dropWaitingText("cancelled");
    if (m_writeNeedsFocus && !QGuiApplication::focusWindow()) {
        koc::appLog(stderr, "[Clip] device text waits for the window's focus id=%s\n", id.empty() ? "-" : id.c_str());
        waitForFocus(text, id, false);
        return;
    }
    writeDeviceText(text, id, false);
}

void ClipboardTextFeature::writeDeviceText(QString text, std::string id, bool refusedBefore) {
    const bool written = writeLocalClipboard(text);
    if (!written && m_writeNeedsFocus && !refusedBefore) {
        koc::appLog(stderr, "[Clip] the desktop did not take the device text, it waits for the next focus id=%s\n",
                    id.empty() ? "-" : id.c_str());
        waitForFocus(std::move(text), std::move(id), true);
        return;
    }
    if (written) m_localDigest = koc::sha256HexOfUtf8(text);
    // CLIPDATA asks for no answer and is taken as placed, as a device that sends it expects.
    if (written || id.empty()) m_lastSyncedDigest = koc::sha256HexOfUtf8(text);
    if (id.empty() || !m_ctx.session) return;
    (void)m_ctx.session->sendIfAuthenticated(
        "CLIPTEXT_ACK", written ? koc::clipTextAppliedBody(id) : koc::clipTextErrorBody(id, "writeFailed"));
}

void ClipboardTextFeature::waitForFocus(QString text, std::string id, bool refused) {
    // Without the focus the desktop may show the program no clipboard at all: then the text
    // it last showed is the one it holds.
    const QString now = m_ctx.clipboard->text();
    const QString held = now.isEmpty() ? m_localDigest : koc::sha256HexOfUtf8(now);
    m_waitingText = WaitingText{std::move(text), std::move(id), held, refused};
}

void ClipboardTextFeature::placeWaitingText() {
    if (!m_waitingText) return;
    WaitingText waiting = std::move(*m_waitingText);
    m_waitingText.reset();
    if (!m_ctx.clipboard || !m_clipboardSync || !m_ctx.authenticated.load()) return;
    writeDeviceText(std::move(waiting.text), std::move(waiting.id), waiting.refused);
}

void ClipboardTextFeature::dropWaitingText(const char* reason) {
    if (!m_waitingText) return;
    const std::string id = std::move(m_waitingText->id);
    m_waitingText.reset();
    if (!id.empty() && m_ctx.session)
        (void)m_ctx.session->sendIfAuthenticated("CLIPTEXT_ACK", koc::clipTextErrorBody(id, reason));
}

void ClipboardTextFeature::onClipTextAnswer(std::string_view body, std::uint64_t generation, Answer kind) {
    const auto id = koc::jsonString(body, "id");
    if (!id || m_outgoingId.isEmpty() || QByteArray::fromStdString(*id) != m_outgoingId) return;
    // The device's own answer must belong to this connection; the session's report of its
    // send always does.
    if (kind == Answer::DeviceAck && generation != m_outgoingGeneration) return;
    const std::string state = koc::jsonString(body, "state").value_or(std::string());
    const bool waitingForThis = m_pasteWaitActive && m_pasteWaitId == m_outgoingId;
    const bool delivered = kind == Answer::DeviceAck ? state == "applied" : state == "sent";
    if (delivered) {
        m_lastSyncedDigest = m_outgoingDigest;
        if (kind == Answer::DeviceAck) m_failureDigest.clear();
        m_outgoingDigest.clear();
        m_outgoingId.clear();
        if (waitingForThis) {
            const std::function<void()> replay = std::move(m_pasteReplay);
            dropPasteWait();
            if (replay) replay();
        }
        return;
    }
    if (state != "error") return;
    m_failureDigest = m_outgoingDigest;
    const std::string reason = koc::jsonString(body, "reason").value_or("unknown");
    const unsigned limit = m_ctx.session ? m_ctx.session->clipTextLimit() : 0;
    if (kind == Answer::DeviceAck)
        koc::appLog(stderr, "[Clip] 同步失败(远端回执) id=%s 大小=%d 上限=%u 原因=%s\n", id->c_str(), m_outgoingSize,
                    limit, reason.c_str());
    else
        koc::appLog(stderr, "[Clip] 同步失败(本地发送) id=%s 大小=%d 上限=%u 原因=%s\n", id->c_str(), m_outgoingSize,
                    limit, reason.c_str());
    m_outgoingDigest.clear();
    m_outgoingId.clear();
    if (waitingForThis) dropPasteWait();
    showClipTextFailure(QString::fromStdString(reason));
}

bool ClipboardTextFeature::holdPasteForText(std::function<void()> replay) {
    // While a device offer of ours is the clipboard it holds the device's files, no text, and
    // reading it would start their receive (and block this thread until the read gave up).
    if (!m_clipboardSync || !m_ctx.clipboard || koc::ui::VirtualFileClipboard::ownsSystemClipboard()) return false;
    const QString digest = koc::sha256HexOfUtf8(m_ctx.clipboard->text());
    if (!m_outgoingId.isEmpty() && m_outgoingGeneration == m_ctx.connectGeneration.load()) {
        // This connection's text is still unconfirmed: paste once the device has it.
        waitForClipboardText(m_outgoingId, std::move(replay));
        return true;
    }
    if (!m_failureDigest.isEmpty() && m_failureDigest == digest) {
        // This very text failed to sync earlier: try once more before pasting.
        if (!postClipboardText(m_ctx.clipboard->text()).isEmpty()) {
            waitForClipboardText(m_outgoingId, std::move(replay));
            return true;
        }
    }
    return false;
}

void ClipboardTextFeature::waitForClipboardText(const QByteArray& id, std::function<void()> replay) {
    m_pasteWaitActive = true;
    m_pasteWaitId = id;
    m_pasteReplay = std::move(replay);
    m_swallowPasteRelease = true;
}

void ClipboardTextFeature::dropPasteWait() {
    m_pasteWaitActive = false;
    m_pasteWaitId.clear();
    m_pasteReplay = nullptr;
}

bool ClipboardTextFeature::takeSwallowedPasteRelease() {
    if (!m_swallowPasteRelease) return false;
    m_swallowPasteRelease = false;
    return true;
}

void ClipboardTextFeature::showClipTextFailure(const QString& reason) {
    const koc::ClipTextFailureNotice notice =
        koc::clipTextFailureNotice(reason, m_outgoingSize, m_ctx.session ? m_ctx.session->clipTextLimit() : 0);
    m_paste.showFileNotice(notice.key, notice.hintArgs);
}

void ClipboardTextFeature::forgetOutgoing() {
    m_outgoingDigest.clear();
    m_outgoingId.clear();
    m_failureDigest.clear();
    dropPasteWait();
    m_swallowPasteRelease = false;
}

void ClipboardTextFeature::reset() {
    m_waitingText.reset();  // its connection is gone: there is no one to answer
    m_localDigest.clear();
    m_lastSyncedDigest.clear();
    m_outgoingDigest.clear();
    m_failureDigest.clear();
    m_outgoingId.clear();
    m_outgoingSize = 0;
    m_outgoingGeneration = 0;
    dropPasteWait();
    m_swallowPasteRelease = false;
    m_echoFlag = false;
}

void ClipboardTextFeature::setClipboardSync(bool value) {
    if (value == m_clipboardSync) return;
    m_clipboardSync = value;
    if (!value) {
        dropWaitingText("unsupported");
        m_outgoingDigest.clear();
        m_outgoingId.clear();
        dropPasteWait();
        m_swallowPasteRelease = false;
    }
    // Switched off, the session ends the transfers in flight both ways and refuses every
    // further text the device begins to send.
    if (m_ctx.session) m_ctx.session->setClipTextReceiveEnabled(value);
    emit clipboardSyncChanged();
}

}  // namespace koc::controller
