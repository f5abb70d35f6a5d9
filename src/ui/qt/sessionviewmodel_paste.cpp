// SessionViewModel: the local paste's room. Builds koc::controller::PasteFeature over the file
// transfers' shared state and the facts of the facade it asks for, forwards its signals, and
// the paste's properties and invokables to it. GUI thread only.
#include "ui/qt/sessionviewmodel.h"
#include "controller/transfers/interface.h"

#include "controller/crossnet/crossnet_feature.h"
#include "controller/paste/paste_feature.h"
#include "controller/receive/receive_feature.h"

void SessionViewModel::buildPasteFeature() {
    using koc::controller::PasteFeature;
    koc::controller::PasteNeeds needs{
        [this] {
            return koc::controller::PasteNeeds::Endpoint{
                m_host.trimmed(), static_cast<std::uint16_t>(m_port.trimmed().toUInt()), m_pairingCode.trimmed()};
        },
        [this] { return m_serverVersion; },
        // The receive is built after the paste; these run only once both exist.
        [this] { return m_receive->receiveBusy(); },
        [this] { return m_receive->receiving(); },
        [this] { m_receive->cancelReceive(); },
    };
    m_paste = std::make_unique<PasteFeature>(m_ctx, *m_crossnet, *m_transfers, std::move(needs));
    connect(m_paste.get(), &PasteFeature::pendingFileCountChanged, this, &SessionViewModel::pendingFileCountChanged);
    connect(m_paste.get(), &PasteFeature::filePastePhaseChanged, this, &SessionViewModel::filePastePhaseChanged);
    connect(m_paste.get(), &PasteFeature::filePasteMessageChanged, this, &SessionViewModel::filePasteMessageChanged);
    connect(m_paste.get(), &PasteFeature::fileHintArgsChanged, this, &SessionViewModel::fileHintArgsChanged);
    connect(m_paste.get(), &PasteFeature::filePasteProgressChanged, this, &SessionViewModel::filePasteProgressChanged);
}

int SessionViewModel::pendingFileCount() const { return m_paste->pendingFileCount(); }
int SessionViewModel::pendingPasteItemCount() const { return m_paste->pendingPasteItemCount(); }
int SessionViewModel::filePastePhase() const { return m_paste->filePastePhase(); }
QString SessionViewModel::filePasteMessage() const { return m_paste->filePasteMessage(); }
QStringList SessionViewModel::fileHintArgs() const { return m_paste->fileHintArgs(); }
int SessionViewModel::filePasteProgress() const { return m_paste->filePasteProgress(); }

void SessionViewModel::cancelPendingFilePaste() { m_paste->cancelPendingFilePaste(); }
void SessionViewModel::cancelFilePaste() { m_paste->cancelFilePaste(); }
void SessionViewModel::dismissManualPasteHint() { m_paste->dismissManualPasteHint(); }
