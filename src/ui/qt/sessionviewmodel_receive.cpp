// SessionViewModel: the receive's room. Builds koc::controller::ReceiveFeature over the file
// transfers' shared state, the paste and the facts of the facade it asks for, forwards its
// signals, and the receive's properties and invokables to it. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/crossnet/crossnet_feature.h"
#include "controller/paste/paste_feature.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"

void SessionViewModel::buildReceiveFeature() {
    using koc::controller::ReceiveFeature;
    ReceiveFeature::Needs needs{
        [this] { return ReceiveFeature::Needs::Endpoint{m_host.trimmed(), m_port.trimmed(), m_pairingCode.trimmed()}; },
        // The clipboard text sync sees this change as the controller's own.
        [this](QMimeData* data) { m_clipboardText->setOwnClipboardMimeData(data); },
        [this] { cancelFilePaste(); },
    };
    m_receive = std::make_unique<ReceiveFeature>(m_ctx, *m_transfers, *m_crossnet, *m_paste, std::move(needs));
    connect(m_receive.get(), &ReceiveFeature::receiveTargetBusyChanged, this, &SessionViewModel::receiveTargetBusyChanged);
    connect(m_receive.get(), &ReceiveFeature::receivePhaseChanged, this, &SessionViewModel::receivePhaseChanged);
    connect(m_receive.get(), &ReceiveFeature::receiveCountChanged, this, &SessionViewModel::receiveCountChanged);
    connect(m_receive.get(), &ReceiveFeature::receiveProgressChanged, this, &SessionViewModel::receiveProgressChanged);
    connect(m_receive.get(), &ReceiveFeature::pendingOfferChanged, this, &SessionViewModel::pendingOfferChanged);
}

bool SessionViewModel::receiveTargetBusy() const { return m_receive->receiveTargetBusy(); }
int SessionViewModel::receivePhase() const { return m_receive->receivePhase(); }
int SessionViewModel::receiveCount() const { return m_receive->receiveCount(); }
int SessionViewModel::receiveProgress() const { return m_receive->receiveProgress(); }
QString SessionViewModel::receiveMessage() const { return m_receive->receiveMessage(); }
int SessionViewModel::pendingOfferCount() const { return m_receive->pendingOfferCount(); }
qlonglong SessionViewModel::pendingOfferBytes() const { return m_receive->pendingOfferBytes(); }
QString SessionViewModel::pendingOfferHint() const { return m_receive->pendingOfferHint(); }

void SessionViewModel::setFileMountOptions(const koc::platform::FileMount::Options& options) {
    m_receive->setFileMountOptions(options);
}
void SessionViewModel::changeReceiveTarget() { m_receive->changeReceiveTarget(); }
void SessionViewModel::ignorePendingOffer() { m_receive->ignorePendingOffer(); }
