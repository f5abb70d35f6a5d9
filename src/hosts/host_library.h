#pragma once
// The user's saved hosts as a list model for QML (the context property "hostLibrary"), stored as
// one JSON text under "hostLibrary/localProfiles" of the program's settings store.
//
// Several running instances may share that store. Every write therefore happens under a lock
// file beside the settings file and only when the stored text is still the text this object
// last read or wrote (compare-and-swap); when another writer got there first the list is
// reloaded and the write reports "changed_refresh" instead of overwriting. A stored list that
// fails any check is never overwritten: the library stays read-only until the program restarts.
//
// Every outcome reaches the user through `lastError`: a short word (the dialog shows the text
// of "hostError_" + word), or the empty text after success. Changes reset the whole model.
//
// Import and export pick their file through an asynchronous platform::FilePicker: the
// invokable returns while the dialog is open and the operation goes on when it closes.
//
// Thread affinity: GUI thread only. No mutex: the only lock is the lock file, which serialises
// the writers of all instances. A commit may block the GUI thread for up to 1000 ms waiting
// for it.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "hosts/host_profile.h"

namespace koc::platform {
class FilePicker;
}

namespace koc {

class HostLibrary : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool storageWritable READ storageWritable NOTIFY storageStatusChanged)
    Q_PROPERTY(bool recentConnectionAvailable READ recentConnectionAvailable NOTIFY recentConnectionChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    enum Role {
        HostIdRole = Qt::UserRole + 1,
        NameRole,
        ProtocolRole,
        AddressRole,
        PortRole,
        CanConnectRole,
    };
    Q_ENUM(Role)

    // No parent. Loads the stored list, then evaluates the last connection; signals emitted
    // here reach no receiver.
    HostLibrary();
    ~HostLibrary() override;

    int count() const { return int(profiles_.size()); }
    bool storageWritable() const;
    bool recentConnectionAvailable() const { return recentConnectionAvailable_; }
    QString lastError() const { return lastError_; }
    const QList<HostProfile>& profiles() const { return profiles_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void clearError();
    // toVariantMap() of the first row with exactly this id plus "valid" true; {"valid": false}.
    Q_INVOKABLE QVariantMap hostById(const QString& hostId) const;
    Q_INVOKABLE void refreshRecentConnection();
    // Adds (empty id) or updates the host; true when stored.
    Q_INVOKABLE bool saveHost(const QString& hostId, const QString& name, const QString& protocol,
                              const QString& address, const QString& portText);
    Q_INVOKABLE bool removeHost(const QString& hostId);
    // Adds the last connection as a "kop" host; true when stored.
    Q_INVOKABLE bool importLastConnection();
    // Pick, read and import a host-list file; the outcome arrives in `lastError` and the rows.
    Q_INVOKABLE void importFromFile();
    // Pick a name and write the host-list file; the outcome arrives in `lastError`.
    Q_INVOKABLE void exportToFile();

    // The file's bytes merged into the library; true when hosts were added and stored.
    bool importHosts(const QByteArray& bytes);
    // The host-list file of the current rows; empty on failure (with the error set).
    QByteArray exportDocument();
    // Stores `newRows` under the lock when the stored text is unchanged; `profiles()` is not
    // touched by a successful commit. False with the reason in `lastError`.
    bool commit(const QList<HostProfile>& newRows);

    // Replaces the picker that import and export use (tests install a scripted one).
    void setFilePicker(std::shared_ptr<platform::FilePicker> picker);

signals:
    void countChanged();
    void storageStatusChanged();
    void recentConnectionChanged();
    void lastErrorChanged();
    void hostProfileUpserted(QVariantMap profile);
    void hostProfileDeleted(QString hostId);

private:
    void setLastError(const QString& word);
    void loadFromSettings();
    // Resets the model to `rows`, then countChanged (always, or only on a count change) and
    // clears the error; the caller emits its own change signal afterwards.
    void installRows(const QList<HostProfile>& rows, bool countChangedOnlyWhenDifferent);
    int rowOf(const QString& hostId) const;
    // pickHostFile's continuations.
    void importFromPath(const QString& path);
    void exportToPath(const QString& path);
    template <typename Continue>
    void pickHostFile(bool save, Continue onPath);

    QList<HostProfile> profiles_;
    QString lastSeenText_;
    QString lastError_;
    bool storageLoaded_ = false;
    bool recentConnectionAvailable_ = false;
    std::shared_ptr<platform::FilePicker> picker_;
};

}  // namespace koc
