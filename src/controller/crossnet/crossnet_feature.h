#pragma once
// CrossNetworkFeature: the state a cross-network session shows (the mode, the coordinator's
// backend profile, the account) and the hooks the connection's life calls into. The mode is
// switched off in this version: no account provider is ever created, so the properties show
// their defaults, the profile setters change nothing and every provider call is skipped.
//
// Owns: the mode, the backend mode and the coordinator URL with the two endpoints they were
// chosen from, and the account provider (never created).
//
// Thread rule: GUI thread, every member, with one exception: the mode is fixed when the feature
// is built (no setter changes it), so crossNetworkMode() may also be read by the disconnect
// worker.
//
// Start/stop/teardown: built by the facade after the context and before the connection's
// machinery, with the two things it asks of its surroundings; destroyed before the context.
// The connection's life calls onControlChannelOpen, onAuthenticated, onConnectionLost,
// onDisconnectBegun and failConnection in its own order; each does nothing outside the mode.
// Nothing runs on its own, so nothing needs stopping.

#include "controller/crossnet/interface.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

namespace koc::crossnet {
class KavoroAccountProvider;
}

namespace koc::controller {

class ControllerContext;

class CrossNetworkFeature : public QObject, public CrossNetworkInterface {
    Q_OBJECT

public:
    // What the feature asks of the connection's owner.
    struct Surroundings {
        std::function<bool()> busy;              // a connection attempt or disconnect is under way
        std::function<void()> disconnectAsync;   // ends the connection without waiting
    };

    CrossNetworkFeature(const ControllerContext& context, Surroundings surroundings);
    ~CrossNetworkFeature() override;

    // CrossNetworkInterface.
    bool crossNetworkMode() const override { return mode_; }

    // Properties.
    QString backendMode() const { return backendMode_; }
    QString coordinatorUrl() const { return coordinatorUrl_; }
    bool coordinatorUrlChangeAllowed() const;
    QString accountStatus() const;
    QString accountDisplayName() const;
    QImage accountQrImage() const;
    QString accountQrDataUrl() const;
    QString accountQrUrl() const;
    bool accountAuthenticated() const;
    QVariantList accountDevices() const;
    QString crossNetworkConnectionStatus() const;
    // Files do not cross networks in this version.
    bool crossNetworkFileTransferSupported() const { return false; }

    // Setters; each does nothing when the value is unchanged or may not change now.
    void setCrossNetworkMode(bool value);
    void setBackendMode(const QString& value);
    void setCoordinatorUrl(const QString& value);

    // Invokables.
    void loginKavoroAccount();
    void cancelKavoroLogin();
    void logoutKavoroAccount();
    void requestCrossNetworkConnection(const QString& targetDeviceId);

    // The connection's life, in the mode only.
    void onControlChannelOpen();
    void onAuthenticated();
    void onConnectionLost();
    void onDisconnectBegun();
    // Shows `text` as the status and ends the connection without waiting.
    void failConnection(const QString& text);

signals:
    void crossNetworkChanged();

private:
    bool applyBackendProfile(const QString& mode, const QString& endpoint);

    const ControllerContext& ctx_;
    const Surroundings surroundings_;
    bool mode_ = false;
    QString backendMode_ = QStringLiteral("localHttp");
    QString coordinatorUrl_;
    QString localEndpoint_;
    QString cloudEndpoint_;
    std::unique_ptr<koc::crossnet::KavoroAccountProvider> accountProvider_{};  // never created
};

}  // namespace koc::controller
