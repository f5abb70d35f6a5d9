// Import from and export to a host-list file ("*.ko-hosts.json"), for HostLibrary.
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include "hosts/host_documents.h"
#include "hosts/host_library.h"
#include "locale/app_locale.h"
#include "platform/file_picker.h"

namespace koc {
namespace {

const QString kHostFileSuffix = QStringLiteral(".ko-hosts.json");

// Only a save request carries the suffix, the proposed name "hosts.ko-hosts.json" and the replace
// question. Its texts are looked up on each call, so they follow the language stored when the
// dialog is requested.
platform::FilePickRequest hostFileRequest(bool save) {
    platform::FilePickRequest request;
    request.save = save;
    // The same fixed text in both languages.
    request.filterText = QStringLiteral("萨维主机列表 (*.ko-hosts.json)");
    if (save) {
        request.requiredSuffix = kHostFileSuffix;
        request.proposedName = QStringLiteral("hosts") + kHostFileSuffix;
        request.replaceTitle = AppLocale::lookup(QStringLiteral("fileReplaceTitle"));
        request.replaceQuestion = AppLocale::lookup(QStringLiteral("fileReplaceQuestion"));
        request.yesText = AppLocale::lookup(QStringLiteral("yes"));
        request.noText = AppLocale::lookup(QStringLiteral("no"));
    }
    return request;
}

}  // namespace

// Shows the picker; a chosen path goes to `onPath` once the dialog has closed. Cancelling
// clears the error; a picker that fails, or a choice that is no local path, is
// "file_picker_failed".
template <typename Continue>
void HostLibrary::pickHostFile(bool save, Continue onPath) {
    if (!picker_) {
        setLastError(QStringLiteral("file_picker_failed"));
        return;
    }
    // The dialog outlives this call, so the callback owns a copy of `onPath` and watches the
    // library through a QPointer. If the library is destroyed before the dialog closes, `self` is
    // null and the outcome is dropped.
    picker_->pick(hostFileRequest(save), [self = QPointer<HostLibrary>(this), onPath](
                                             platform::FilePickOutcome outcome, const QString& path) {
        if (!self) return;
        if (outcome == platform::FilePickOutcome::Chosen && !path.isEmpty()) {
            // Cleared before the continuation runs, so that an error set by the import or export
            // itself is the one left standing.
            self->clearError();
            onPath(*self, path);
        } else if (outcome == platform::FilePickOutcome::Cancelled) {
            self->clearError();
        } else {
            self->setLastError(QStringLiteral("file_picker_failed"));
        }
    });
}

void HostLibrary::importFromFile() {
    // Tested before the dialog opens, so the user isn't asked for a file that can't be imported.
    // importHosts() tests again because it can also be called directly.
    if (!storageLoaded_) {
        setLastError(QStringLiteral("storage_unavailable"));
        return;
    }
    pickHostFile(false, [](HostLibrary& library, const QString& path) { library.importFromPath(path); });
}

void HostLibrary::importFromPath(const QString& path) {
    const QFileInfo info(path);
    // The case of the suffix is ignored: "Office.KO-HOSTS.JSON" passes, while "hosts.json" is
    // refused before it is opened.
    if (!info.fileName().endsWith(kHostFileSuffix, Qt::CaseInsensitive)) {
        setLastError(QStringLiteral("file_invalid"));
        return;
    }
    // Only a regular file: opening a FIFO or a device would block the GUI thread.
    QFile file(path);
    // The order matters: isFile() must fail first so that open() is never reached for a special
    // file. A file of exactly 524288 bytes is still accepted.
    if (!info.isFile() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxDocumentBytes) {
        setLastError(QStringLiteral("file_read_failed"));
        return;
    }
    // Asks for one byte more than the limit: a file that grew after the size test yields 524289
    // bytes and is refused instead of being cut off unnoticed.
    const QByteArray bytes = file.read(kMaxDocumentBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaxDocumentBytes) {
        setLastError(QStringLiteral("file_read_failed"));
        return;
    }
    (void)importHosts(bytes);
}

bool HostLibrary::importHosts(const QByteArray& bytes) {
    if (!storageLoaded_) {
        setLastError(QStringLiteral("storage_unavailable"));
        return false;
    }
    const HostRowsResult parsed = parseHostListFile(bytes);
    if (!parsed.ok()) {
        setLastError(parsed.error);
        return false;
    }
    const HostRowsResult merged = mergeImportedHosts(profiles_, parsed.rows);
    if (!merged.ok()) {
        setLastError(merged.error);
        return false;
    }
    if (!commit(merged.rows)) return false;
    // Must be read before installRows(), while `profiles_` still holds the old rows. With 3 old
    // rows and 5 merged ones this is 3, and rows 3 and 4 are announced. This relies on the merge
    // placing added rows after the existing ones.
    const qsizetype firstAdded = profiles_.size();
    installRows(merged.rows, false);
    for (qsizetype i = firstAdded; i < profiles_.size(); ++i) emit hostProfileUpserted(profiles_.at(i).toVariantMap());
    return true;
}

void HostLibrary::exportToFile() {
    if (!storageLoaded_) {
        setLastError(QStringLiteral("storage_unavailable"));
        return;
    }
    // The picker runs first: a document found too large is reported after the choice.
    pickHostFile(true, [](HostLibrary& library, const QString& path) { library.exportToPath(path); });
}

void HostLibrary::exportToPath(const QString& path) {
    const QByteArray bytes = exportDocument();
    // exportDocument() has already set the error, and the chosen file hasn't been opened yet.
    if (bytes.isEmpty()) return;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a short
    // write or a failed commit leaves an existing file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
        clearError();
        return;
    }
    file.cancelWriting();
    setLastError(QStringLiteral("file_write_failed"));
}

QByteArray HostLibrary::exportDocument() {
    if (!storageLoaded_) {
        setLastError(QStringLiteral("storage_unavailable"));
        return {};
    }
    QByteArray bytes = serializeHostListFile(profiles_);
    // The same limit as on import: a larger file would be refused by importFromPath().
    if (bytes.size() > kMaxDocumentBytes) {
        setLastError(QStringLiteral("limit_reached"));
        return {};
    }
    clearError();
    return bytes;
}

}  // namespace koc
