// SessionViewModel: a change of the system clipboard, for the file features first and then
// for the clipboard text (controller/clipboard), and the synchronisation switch. GUI thread
// only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/receive/receive_feature.h"
#include "controller/paste/paste_feature.h"

bool SessionViewModel::clipboardSync() const { return m_clipboardText->clipboardSync(); }
void SessionViewModel::setClipboardSync(bool value) { m_clipboardText->setClipboardSync(value); }

void SessionViewModel::onLocalClipboardChanged() {
    if (!m_ctx.clipboard) return;
    // The receive's own changes (its offer, received files coming back) are nobody else's.
    if (m_receive->absorbClipboardChange()) return;
    // Copied local files become the pending paste; anything else ends it.
    if (m_paste->takeClipboardFiles()) return;
    m_paste->clearPendingPaste();
    m_clipboardText->onLocalClipboardChanged();
}
