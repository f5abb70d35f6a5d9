// SessionViewModel: the file features' shared state, built and wired to the facade's signal,
// and the property and setter it answers. GUI thread only.
#include "controller/transfers/interface.h"
#include "ui/qt/sessionviewmodel.h"

void SessionViewModel::buildFileTransfers() {
    using koc::controller::FileTransfers;
    m_transfers = std::make_unique<FileTransfers>();
    connect(m_transfers.get(), &FileTransfers::fileTransferTasksChanged, this, &SessionViewModel::fileTransferTasksChanged);
}

QVariantList SessionViewModel::fileTransferTasks() const { return m_transfers->tasks.toVariantList(); }
void SessionViewModel::setFileTimeouts(const koc::FileTimeouts& timeouts) { m_transfers->timeouts = timeouts; }
