#pragma once
// A stand-in for the release feed and its download hosts: an HTTPS server on 127.0.0.1 that the
// program's real request code reaches through an HTTP CONNECT proxy. Requests keep the feed's
// own host names (which never resolve), so the address rules under test see real addresses,
// port 443 included, while every byte stays on loopback. The server's certificate is made at
// test time and trusted only by this process, only while a server object exists.
// GUI (main) thread only.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

namespace koc::test {

struct FakeResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // besides Content-Length
    qint64 announcedLength = -1;  // Content-Length to announce instead of the body's size
    qint64 stallAfter = -1;       // send this many body bytes, then nothing (the connection stays)
    int chunkBytes = 0;           // with chunkDelayMs: send the body in pieces of this size
    int chunkDelayMs = 0;
};

struct SeenRequest {
    QString host;         // from the CONNECT line
    QByteArray target;    // path and query as sent
    QByteArray userAgent;
};

class FakeReleaseServer : public QTcpServer {
    Q_OBJECT
public:
    enum class Trust { Trusted, Untrusted };

    // Listens, installs itself as the application's proxy and, unless told otherwise, trusts
    // its certificate, which names `hosts`. Check ready() before use.
    explicit FakeReleaseServer(const QStringList& hosts, Trust trust = Trust::Trusted);
    ~FakeReleaseServer() override;

    bool ready() const { return ready_; }
    QString error() const { return error_; }

    // Answers GET `target` (path and query, encoded as the client sends it) on `host`; an
    // unknown target gets 404.
    void route(const QString& host, const QByteArray& target, const FakeResponse& response);
    const QList<SeenRequest>& requests() const { return requests_; }
    // How many requests asked for `target` on any host.
    int requestCount(const QByteArray& target) const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    class Connection;
    friend class Connection;
    const FakeResponse* lookup(const QString& host, const QByteArray& target) const;

    QHash<QString, FakeResponse> routes_;  // key: host + " " + target
    QList<SeenRequest> requests_;
    QSslCertificate certificate_;
    QSslKey key_;
    QSslConfiguration savedTls_;
    bool ready_ = false;
    QString error_;
};

// The percent-encoded form of `text` as it appears in a request path.
QByteArray encodedPath(const QString& text);

}  // namespace koc::test
