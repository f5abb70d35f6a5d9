#pragma once
// The local paste as the features see it when nothing copied waits for a paste: a Control+V
// is never the paste's, and a notice goes nowhere.

#include "controller/paste/interface.h"

namespace koc::test {

class NothingPending final : public controller::PasteInterface {
public:
    bool localPastePending() const override { return false; }
    CtrlV takeCtrlV() override { return CtrlV::NotTaken; }
    bool takeClipboardFiles() override { return false; }
    void clearPendingPaste() override {}
    void forgetPendingLocalFiles() override {}
    bool runningPasteOwnsPending() const override { return false; }
    bool sending() const override { return false; }
    void showFileNotice(const QString&, const QStringList&) override {}
};

}  // namespace koc::test
