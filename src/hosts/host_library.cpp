/*
 * Keeps the saved hosts as a list model and writes changes through to the settings. A change is
 * built on a copy of profiles_, commit stores it if the stored text is still lastSeenText_, and
 * only then does installRows swap it into the model; the signal about the host comes last. If
 * another writer got in between, commit reloads the stored list instead. storageLoaded_ stays
 * false after a failed load and blocks writes, so a list that could not be read is not
 * overwritten. Failures are left as a word in lastError_.
 */
#include "hosts/host_library.h"

#include <QLockFile>
#include <QSettings>
#include <optional>

#include "base/settings.h"
#include "base/settings_keys.h"
#include "hosts/host_documents.h"
#include "platform/file_picker.h"

namespace koc {
namespace {

const QString kStorageUnavailable = QStringLiteral("storage_unavailable");
const QString kStorageWriteFailed = QStringLiteral("storage_write_failed");
const QString kLimitReached = QStringLiteral("limit_reached");
const QString kNotFound = QStringLiteral("not_found");
const QString kDuplicate = QStringLiteral("duplicate");

// Up to this long a commit blocks its calling thread before it gives up with storage_busy.
constexpr int kLockWaitMs = 1000;
constexpr int kStaleLockMs = 30000;
constexpr int kMaxNameUnits = 128;

std::unique_ptr<QSettings> openStore() {
    auto settings = openAppSettings();
    // Without this, a key missing from the app's own settings could be answered from a QSettings
    // fallback location, such as the system-wide one.
    settings->setFallbacksEnabled(false);
    return settings;
}

// The stored list's text, the empty text when absent; none when the value is no string, which
// a hand-edited INI line with bare commas becomes: it must not read as an empty list that the
// next write would replace.
std::optional<QString> readStoredText(QSettings& settings) {
    const QVariant raw = settings.value(QLatin1String(settingskey::kHostLibraryLocalProfiles));
    if (!raw.isValid()) return QString();
    if (raw.typeId() != QMetaType::QString) return std::nullopt;
    return raw.toString();
}

// The controller's last connection, read the same way for the availability test and for the
// take-over: both texts trimmed, the port parsed as a decimal integer.
struct LastConnection {
    QString host;
    int port = 0;
    bool portIsNumber = false;
};

LastConnection readLastConnection() {
    const auto settings = openStore();
    LastConnection last;
    last.host = settings->value(QLatin1String(settingskey::kConnectionLastHost)).toString().trimmed();
    last.port = settings->value(QLatin1String(settingskey::kConnectionLastPort))
                    .toString()
                    .trimmed()
                    .toInt(&last.portIsNumber, 10);
    if (!last.portIsNumber) last.port = 0;
    return last;
}

// The last connection as a "kop" host named after its address; false when it is none.
bool lastConnectionHost(const LastConnection& last, HostProfile& out) {
    QString ignored;
    // The name is the address cut to 128 UTF-16 units, while the address goes in whole. A port
    // that did not parse is 0 here.
    return validateHostProfile(last.host.left(kMaxNameUnits), QStringLiteral("kop"), last.host, last.port, out,
                               ignored);
}

}  // namespace

HostLibrary::HostLibrary() : QAbstractListModel(nullptr), picker_(platform::systemFilePicker()) {
    loadFromSettings();
    refreshRecentConnection();
}

HostLibrary::~HostLibrary() = default;

bool HostLibrary::storageWritable() const {
    return storageLoaded_ && appSettingsAvailable();
}

int HostLibrary::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant HostLibrary::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= profiles_.size()) return {};
    const HostProfile& row = profiles_.at(index.row());
    switch (role) {
    case HostIdRole: return row.id;
    case NameRole: return row.name;
    case ProtocolRole: return row.protocol;
    case AddressRole: return row.address;
    case PortRole: return row.port;
    case CanConnectRole: return row.protocol == QLatin1String("kop");
    default: return {};
    }
}

QHash<int, QByteArray> HostLibrary::roleNames() const {
    return {{HostIdRole, "hostId"},   {NameRole, "name"}, {ProtocolRole, "protocol"},
            {AddressRole, "address"}, {PortRole, "port"}, {CanConnectRole, "canConnect"}};
}

void HostLibrary::setLastError(const QString& word) {
    if (word == lastError_) return;
    lastError_ = word;
    emit lastErrorChanged();
}

void HostLibrary::clearError() {
    setLastError(QString());
}

int HostLibrary::rowOf(const QString& hostId) const {
    for (qsizetype i = 0; i < profiles_.size(); ++i) {
        if (profiles_.at(i).id == hostId) return int(i);
    }
    return -1;
}

QVariantMap HostLibrary::hostById(const QString& hostId) const {
    const int row = rowOf(hostId);
    // An unknown id gives a map with only "valid" set to false, so the caller tests that before
    // reading other members.
    if (row < 0) return {{QStringLiteral("valid"), false}};
    QVariantMap map = profiles_.at(row).toVariantMap();
    map.insert(QStringLiteral("valid"), true);
    return map;
}

void HostLibrary::loadFromSettings() {
    const bool wasLoaded = storageLoaded_;
    storageLoaded_ = false;
    lastSeenText_.clear();
    // A lambda, so that its early returns still reach the status signal below. The rows are
    // replaced only on success; a caller that wants none left after a failure clears them first,
    // as commit does.
    [&] {
        if (!appSettingsAvailable()) {
            setLastError(kStorageUnavailable);
            return;
        }
        const auto settings = openStore();
        const std::optional<QString> text = readStoredText(*settings);
        // Asked after the read, so that an error met while reading is seen before the value is
        // believed.
        if (settings->status() != QSettings::NoError) {
            setLastError(kStorageUnavailable);
            return;
        }
        if (!text) {
            setLastError(QStringLiteral("storage_corrupt"));
            return;
        }
        // No list yet is a valid start: lastSeenText_ stays empty, which is also what commit reads
        // back while the key is absent, so the first save goes through.
        if (text->isEmpty()) {
            storageLoaded_ = true;
            return;
        }
        HostRowsResult parsed = parseStoredHostDocument(*text);
        if (!parsed.ok()) {
            setLastError(parsed.error);
            return;
        }
        profiles_ = std::move(parsed.rows);
        // The text as read, not a new serialisation: commit compares texts, and a stored list with
        // other spacing would otherwise look changed.
        lastSeenText_ = *text;
        storageLoaded_ = true;
    }();
    if (storageLoaded_ != wasLoaded) emit storageStatusChanged();
}

bool HostLibrary::commit(const QList<HostProfile>& newRows) {
    if (!storageLoaded_ || !appSettingsAvailable()) {
        setLastError(kStorageUnavailable);
        return false;
    }
    const QByteArray bytes = serializeStoredHostDocument(newRows);
    if (bytes.size() > kMaxDocumentBytes) {
        setLastError(kLimitReached);
        return false;
    }
    QLockFile lock(appSettingsPath() + QStringLiteral(".host-library.lock"));
    lock.setStaleLockTime(kStaleLockMs);
    if (!lock.tryLock(kLockWaitMs)) {
        setLastError(QStringLiteral("storage_busy"));
        return false;
    }
    {
        // Closed before the lock is released: the compare and the write are one step for
        // every other writer.
        const auto settings = openStore();
        // Brings in what other processes have written, so the comparison below sees the current
        // text.
        settings->sync();
        if (settings->status() != QSettings::NoError) {
            setLastError(kStorageWriteFailed);
            return false;
        }
        const std::optional<QString> current = readStoredText(*settings);
        // Two instances load text X and one stores Y: the other then finds Y, not its X, and
        // writes nothing. A value that is no string fails the test as well.
        if (current && *current == lastSeenText_) {
            const QString text = QString::fromUtf8(bytes);
            settings->setValue(QLatin1String(settingskey::kHostLibraryLocalProfiles), text);
            // setValue may only cache the value; this sync writes it out, so that the status tells
            // whether it was stored.
            settings->sync();
            if (settings->status() != QSettings::NoError) {
                setLastError(kStorageWriteFailed);
                return false;
            }
            lastSeenText_ = text;
            return true;
        }
    }
    // Released before the reload, which only reads, so that other writers do not wait for the
    // model's listeners.
    lock.unlock();

    // Another writer changed the list since this object last saw it: show theirs.
    const int before = count();
    beginResetModel();
    // Cleared because a failed reload leaves profiles_ alone; the old rows would then pass for the
    // stored ones.
    profiles_.clear();
    loadFromSettings();
    endResetModel();
    if (count() != before) emit countChanged();
    // After a failed reload the word that loadFromSettings set stays, as it names the real cause.
    if (storageLoaded_) setLastError(QStringLiteral("changed_refresh"));
    return false;
}

void HostLibrary::installRows(const QList<HostProfile>& rows, bool countChangedOnlyWhenDifferent) {
    const int before = count();
    beginResetModel();
    profiles_ = rows;
    endResetModel();
    // An edit keeps the number of rows, so saveHost passes true; removal and import always change
    // it and pass false.
    if (!countChangedOnlyWhenDifferent || count() != before) emit countChanged();
    clearError();
}

bool HostLibrary::saveHost(const QString& hostId, const QString& name, const QString& protocol,
                           const QString& address, const QString& portText) {
    if (!storageLoaded_) {
        setLastError(kStorageUnavailable);
        return false;
    }
    bool portIsNumber = false;
    const int port = portText.trimmed().toInt(&portIsNumber, 10);
    if (!portIsNumber) {
        setLastError(QStringLiteral("invalid_port"));
        return false;
    }
    HostProfile host;
    QString error;
    if (!validateHostProfile(name, protocol, address, port, host, error)) {
        setLastError(error);
        return false;
    }
    // An empty id asks for a new host, any other for an edit. An id that is gone is an error and
    // does not turn into an add.
    const int row = hostId.isEmpty() ? -1 : rowOf(hostId);
    if (!hostId.isEmpty() && row < 0) {
        setLastError(kNotFound);
        return false;
    }
    host.id = hostId.isEmpty() ? newHostId() : hostId;
    for (const HostProfile& other : profiles_) {
        // The row being edited is left out, or saving it under its old endpoint would count as a
        // duplicate.
        if (other.id != host.id && isSameEndpoint(other, host)) {
            setLastError(kDuplicate);
            return false;
        }
    }
    QList<HostProfile> rows = profiles_;
    // Only an append is held to the limit, so a full list of 400 can still be edited.
    if (row >= 0) {
        rows[row] = host;
    } else if (rows.size() >= kMaxHosts) {
        setLastError(kLimitReached);
        return false;
    } else {
        rows.append(host);
    }
    // On false profiles_ may already hold another writer's rows, so nothing of the copy is used.
    if (!commit(rows)) return false;
    installRows(rows, true);
    emit hostProfileUpserted(host.toVariantMap());
    return true;
}

bool HostLibrary::removeHost(const QString& hostId) {
    if (!storageLoaded_) {
        setLastError(kStorageUnavailable);
        return false;
    }
    const int row = rowOf(hostId);
    if (row < 0) {
        setLastError(kNotFound);
        return false;
    }
    // The id may be a reference into the rows about to be replaced (a caller passing a
    // profile's own id): keep a copy for the signal.
    const QString removedId = hostId;
    QList<HostProfile> rows = profiles_;
    rows.removeAt(row);
    if (!commit(rows)) return false;
    installRows(rows, false);
    emit hostProfileDeleted(removedId);
    return true;
}

void HostLibrary::refreshRecentConnection() {
    HostProfile ignored;
    const bool available = appSettingsAvailable() && lastConnectionHost(readLastConnection(), ignored);
    if (available == recentConnectionAvailable_) return;
    recentConnectionAvailable_ = available;
    emit recentConnectionChanged();
}

bool HostLibrary::importLastConnection() {
    if (!storageLoaded_) {
        setLastError(kStorageUnavailable);
        return false;
    }
    // The flag is brought up to date first, so that a failure below does not leave it claiming a
    // connection that is gone.
    refreshRecentConnection();
    const LastConnection last = readLastConnection();
    HostProfile host;
    if (last.host.isEmpty() || !last.portIsNumber || !lastConnectionHost(last, host)) {
        setLastError(QStringLiteral("no_recent_connection"));
        return false;
    }
    for (const HostProfile& row : profiles_) {
        if (isSameEndpoint(row, host)) {
            setLastError(kDuplicate);
            return false;
        }
    }
    host.id = newHostId();
    if (profiles_.size() >= kMaxHosts) {
        setLastError(kLimitReached);
        return false;
    }
    QList<HostProfile> rows = profiles_;
    rows.append(host);
    if (!commit(rows)) return false;
    installRows(rows, false);
    emit hostProfileUpserted(host.toVariantMap());
    return true;
}

void HostLibrary::setFilePicker(std::shared_ptr<platform::FilePicker> picker) {
    picker_ = std::move(picker);
}

}  // namespace koc
