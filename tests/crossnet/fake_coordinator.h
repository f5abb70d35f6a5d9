#pragma once
// A fake coordination service for the coordinator and provider tests, in either backend mode:
// REST over plain HTTP on 127.0.0.1 ("localHttp"), or one envelope endpoint over HTTPS through
// the shared fake host's loopback proxy ("cloudFunction"), plus a fake development gateway on a
// test port. It routes each request to an operation by its own small table, records every call
// and answers from the test's script. GUI (main) thread only.

#include <QJsonObject>
#include <QList>
#include <functional>
#include <memory>
#include <optional>

#include "crossnet/backend_profile.h"
#include "support/fake_https_host.h"

namespace koc::test {

inline constexpr char kCloudHost[] = "fn.kavoro.test";

// One request as the service understood it.
struct ServiceCall {
    QString op;          // e.g. "create_qr"; empty when the fake found no operation
    QJsonObject args;    // path ids, query values and body members, as the envelope names them
    QJsonObject auth;    // "sessionToken" / "deviceToken" as they arrived (headers or envelope)
    QJsonObject envelope;  // cloud mode: the whole envelope
    SeenRequest request;
};

// What the script answers: a status with data, or with an error code. `raw` replaces the
// whole HTTP answer (faults: sizes, stalls, HTML, broken envelopes).
struct ServiceAnswer {
    int status = 200;
    QJsonObject data;
    QString errorCode;
    std::optional<FakeResponse> raw;
};

class FakeCoordinator {
public:
    enum class Mode { LocalHttp, CloudFunction };
    explicit FakeCoordinator(Mode mode);

    bool ready() const { return host_->ready(); }
    QString error() const { return host_->error(); }
    Mode mode() const { return mode_; }
    koc::crossnet::BackendProfile profile() const;
    // The envelope for `call` with `answer`, as the service would send it.
    static QByteArray envelopeFor(const ServiceCall& call, const ServiceAnswer& answer);

    std::function<ServiceAnswer(const ServiceCall&)> script;
    QList<ServiceCall> calls;
    // The calls of one operation, in order.
    QList<ServiceCall> callsOf(const QString& op) const;

private:
    FakeResponse serve(const SeenRequest& request);

    Mode mode_;
    std::unique_ptr<FakeHttpsHost> host_;
};

// The development gateway: answers every GET of /_dev/gateway-bearer with `answer` (by default
// a valid authorization for `binding`). The coordinator reaches it once the settings name it.
class FakeGateway {
public:
    explicit FakeGateway(const QString& binding);
    bool ready() const { return host_.ready(); }
    quint16 port() const { return host_.serverPort(); }
    QString url() const;
    // A valid six-member answer with this lifetime.
    QJsonObject validAnswer(qint64 expiresInMs = 60000) const;
    std::function<FakeResponse(const SeenRequest&)> answer;
    const QList<SeenRequest>& requests() const { return host_.requests(); }
    int bearersIssued = 0;

private:
    QString binding_;
    FakeHttpsHost host_;
};

// Points the coordinator's development-gateway settings at `url` (empty: switched off).
void setDevGateway(const QString& url);

}  // namespace koc::test
