#pragma once
// The real update checker and installer, wired as start-up wires them, on the fake release
// feed over loopback HTTPS: the feed's names never resolve, and every request reaches the
// fake host through its proxy. The installer's launcher only counts what it would have
// started, so nothing downloaded is ever run. GUI thread only.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class InstallerUpdater;
class UpdateChecker;

namespace koc::test {
class FakeHttpsHost;
}

class UpdateFeedFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(int launches READ launches NOTIFY launchesChanged)

public:
    // Points the feed settings at the fake host before the checker and the installer read them.
    explicit UpdateFeedFixture(const QString& currentVersion, QObject* parent);
    ~UpdateFeedFixture() override;

    UpdateChecker* checker() const { return checker_; }
    InstallerUpdater* installer() const { return installer_; }
    int launches() const { return launches_; }

    // Publishes `tag` with an installer of `installerBytes` bytes, sent in `chunks` equal
    // pieces `chunkDelayMs` apart, and a checksum file that names its digest, or another's.
    Q_INVOKABLE void publish(const QString& tag, int installerBytes, int chunks, int chunkDelayMs,
                             bool checksumMatches);

signals:
    void launchesChanged();

private:
    std::unique_ptr<koc::test::FakeHttpsHost> host_;
    UpdateChecker* checker_ = nullptr;
    InstallerUpdater* installer_ = nullptr;
    int launches_ = 0;
};
