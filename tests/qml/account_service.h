#pragma once
// The account side of the cross-network panel's tests: a real KavoroAccountProvider against the
// fake coordination service on 127.0.0.1 (plain HTTP, the "localHttp" backend), with a script
// the tests steer from QML: whether the QR sign-in is created, when the scan is approved, which
// devices the account lists and how the target answers a connection request. GUI thread only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

#include "crossnet/fake_coordinator.h"

namespace koc::crossnet {
class KavoroAccountProvider;
}

class AccountService : public QObject {
    Q_OBJECT
    // A fresh provider after each reset(); the stand-in controller reads it as the real
    // controller would read the provider it owns.
    Q_PROPERTY(QObject* provider READ provider NOTIFY providerChanged)
    Q_PROPERTY(QString endpoint READ endpoint CONSTANT)
    // The provider's QR picture as the controller hands it to QML (a PNG data URL, empty
    // while there is none).
    Q_PROPERTY(QString qrDataUrl READ qrDataUrl NOTIFY qrChanged)
    // The service's answers. createQr false: the sign-in cannot be created (HTTP 503).
    // scanApproved: the pending QR sign-in's next poll is approved for `displayName`.
    // targetAnswer: the target's answer to each connection poll ("pending", "rejected", ...).
    Q_PROPERTY(bool createQr MEMBER createQr_ NOTIFY scriptChanged)
    Q_PROPERTY(bool scanApproved MEMBER scanApproved_ NOTIFY scriptChanged)
    Q_PROPERTY(QString displayName MEMBER displayName_ NOTIFY scriptChanged)
    Q_PROPERTY(QVariantList devices MEMBER devices_ NOTIFY scriptChanged)
    Q_PROPERTY(QString targetAnswer MEMBER targetAnswer_ NOTIFY scriptChanged)

public:
    explicit AccountService(QObject* parent = nullptr);
    ~AccountService() override;

    QObject* provider() const;
    QString endpoint() const;
    QString qrDataUrl() const;

    // A new provider on a clean script; the old one goes with its late replies.
    Q_INVOKABLE void reset();
    // How many requests of the service operation `op` ("create_qr", "cancel_qr", ...) came.
    Q_INVOKABLE int callCount(const QString& op) const;
    // The target device of the last connection request, empty when none came.
    Q_INVOKABLE QString lastTarget() const;

signals:
    void providerChanged();
    void qrChanged();
    void scriptChanged();

private:
    koc::test::ServiceAnswer answer(const koc::test::ServiceCall& call);

    koc::test::FakeCoordinator service_;
    std::unique_ptr<koc::crossnet::KavoroAccountProvider> provider_;
    bool createQr_ = true;
    bool scanApproved_ = false;
    QString displayName_;
    QVariantList devices_;
    QString targetAnswer_;
};
