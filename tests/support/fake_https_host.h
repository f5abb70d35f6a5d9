#pragma once
// A stand-in for outside HTTPS services (and, in its plain form, for a loopback HTTP service): an HTTPS server on 127.0.0.1 that the program's real
// request code reaches through an HTTP CONNECT proxy. Requests keep the services' own host
// names (which never resolve), so the address rules under test see real names, port 443
// included, while every byte stays on loopback. The server's certificate is made at test time
// by the openssl command and trusted only by this process, only while a host object exists.
// GUI (main) thread only.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <functional>

namespace koc::test {

struct FakeResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // besides Content-Length
    qint64 announcedLength = -1;  // Content-Length to announce instead of the body's size
    qint64 stallAfter = -1;       // send this many body bytes, then nothing (the connection stays)
    int chunkBytes = 0;           // with chunkDelayMs: send the body in pieces of this size
    int chunkDelayMs = 0;
    bool closeAfterBody = false;  // close the connection once the body (or its part) is out
};

struct SeenRequest {
    QString host;         // from the CONNECT line
    QByteArray method;
    QByteArray target;    // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case, values trimmed
    QByteArray body;      // as many bytes as Content-Length announced
    QByteArray userAgent;

    // The first header of that (lower-case) name, or a null array.
    QByteArray header(const QByteArray& name) const;
    // The target up to '?'.
    QByteArray path() const;
};

class FakeHttpsHost : public QTcpServer {
    Q_OBJECT
public:
    enum class Trust { Trusted, Untrusted };
    using Handler = std::function<FakeResponse(const SeenRequest&)>;

    // Listens, installs itself as the application's proxy and, unless told otherwise, trusts
    // its certificate, which names `hosts`. Check ready() before use.
    explicit FakeHttpsHost(const QStringList& hosts, Trust trust = Trust::Trusted);
    // Plain HTTP/1.1 on 127.0.0.1 instead (a loopback service, reached without the proxy);
    // requests carry the host "127.0.0.1".
    struct PlainHttp {};
    explicit FakeHttpsHost(PlainHttp);
    ~FakeHttpsHost() override;

    bool ready() const { return ready_; }
    QString error() const { return error_; }

    // Answers `target` (path and query, encoded as the client sends it) on `host`, any method.
    void route(const QString& host, const QByteArray& target, const FakeResponse& response);
    // Answers every request for `path` (the target up to '?') on `host` that no fixed route
    // names, with what `handler` returns for it. Anything else gets 404.
    void handle(const QString& host, const QByteArray& path, Handler handler);
    // Answers every request that no route or handler names (instead of 404).
    void setCatchAll(Handler handler) { catchAll_ = std::move(handler); }
    const QList<SeenRequest>& requests() const { return requests_; }
    // How many requests asked for `target` on any host.
    int requestCount(const QByteArray& target) const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    class Connection;
    friend class Connection;
    FakeResponse answer(const SeenRequest& request) const;

    QHash<QString, FakeResponse> routes_;  // key: host + " " + target
    QHash<QString, Handler> handlers_;     // key: host + " " + path
    Handler catchAll_;
    QList<SeenRequest> requests_;
    QSslCertificate certificate_;
    QSslKey key_;
    QSslConfiguration savedTls_;
    bool ready_ = false;
    bool plain_ = false;
    QString error_;
};

// The percent-encoded form of `text` as it appears in a request path.
QByteArray encodedPath(const QString& text);

}  // namespace koc::test
