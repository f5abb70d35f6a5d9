#pragma once
// The device simulator program, run beside a QML test as the real peer of the client: the
// test reaches it only over loopback TLS, as a user's client would. GUI thread only.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class DeviceProcess : public QObject {
    Q_OBJECT

public:
    explicit DeviceProcess(QString program, QObject* parent = nullptr);
    ~DeviceProcess() override;

    // Starts the simulator on an ephemeral port of 127.0.0.1 with `pairingCode` and the
    // program's further `options` ("--displays", "2", ...) and waits (up to 10 s) until it
    // listens. The port, or 0 when it did not start.
    Q_INVOKABLE int start(const QString& pairingCode, const QStringList& options = {});
    // Ends the simulator and waits for it. Idempotent.
    Q_INVOKABLE void stop();
    // Everything the simulator has written so far (its log and its announcement).
    Q_INVOKABLE QString output();

private:
    QString program_;
    QProcess process_;
    QByteArray output_;
};
