/*
 * Accepts loopback connections, records each complete request and answers it from tables the test
 * has filled. In the TLS form the constructor makes a certificate, listens, then replaces the
 * application proxy and the default TLS configuration; the destructor restores that configuration
 * and sets no proxy. A Connection per socket reads CONNECT in the clear, switches to TLS and
 * parses the requests that follow, while the plain form starts with the requests. answer() then
 * tries fixed routes, path handlers and the catch-all, in that order. Connections are driven by
 * socket signals, so the thread's event loop has to run.
 */
#include "support/fake_https_host.h"

#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

namespace koc::test {
namespace {

// Either error is empty and both the certificate and the key are set, or error says which step
// failed.
struct Credentials {
    QSslCertificate certificate;
    QSslKey key;
    QString error;
};

// A self-signed P-256 certificate naming `hosts`, made with the openssl command.
Credentials makeCredentials(const QStringList& hosts) {
    Credentials c;
    // Holds the two PEM files only until this function returns; both are read into memory before
    // that.
    QTemporaryDir dir;
    QStringList names;
    for (const QString& h : hosts) names << QStringLiteral("DNS:") + h;
    QProcess openssl;
    // -nodes leaves the key unencrypted, so it can be read below without a passphrase. Clients
    // check host names against subjectAltName: hosts a.invalid and b.invalid give
    // "DNS:a.invalid,DNS:b.invalid", with a.invalid as the CN.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=") + hosts.value(0), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=") + names.join(QLatin1Char(',')), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   dir.filePath(QStringLiteral("cert.pem"))});
    // waitForFinished also returns false when the command could not be started, so that case ends
    // here too.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        c.error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
        return c;
    }
    QFile cert(dir.filePath(QStringLiteral("cert.pem")));
    QFile key(dir.filePath(QStringLiteral("key.pem")));
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        c.error = QStringLiteral("cannot read the certificate");
        return c;
    }
    c.certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
    c.key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem);
    if (c.certificate.isNull() || c.key.isNull()) c.error = QStringLiteral("cannot parse the certificate");
    return c;
}

// Codes without a case of their own get a filler reason: 503 gives "HTTP/1.1 503 Status".
QByteArray statusLine(int status) {
    switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    default: return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    }
}

}  // namespace

// The text is parsed as a URL, so '/' stays and a space is encoded: "/a b" gives "/a%20b".
QByteArray encodedPath(const QString& text) { return QUrl(text).toEncoded(); }

// One client connection: a CONNECT request in the clear, then TLS with HTTP/1.1 requests
// answered one after the other.
class FakeHttpsHost::Connection : public QObject {
public:
    // The server is the parent, so connections still open are deleted with it; one that
    // disconnects earlier deletes itself.
    Connection(FakeHttpsHost* server, qintptr descriptor) : QObject(server), server_(server) {
        // Plain HTTP on loopback: no CONNECT, the host is the listening address.
        if (server->plain_) host_ = QStringLiteral("127.0.0.1");
        socket_ = new QSslSocket(this);
        socket_->setSocketDescriptor(descriptor);
        connect(socket_, &QSslSocket::readyRead, this, &Connection::onData);
        connect(socket_, &QSslSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    // One readyRead may bring part of a request or several of them. Each pass of the loop
    // completes a pending body or parses one head, and the method returns when buffer_ holds too
    // little for either; the leftover bytes wait there for the next signal.
    void onData() {
        buffer_.append(socket_->readAll());
        for (;;) {
            if (pending_) {
                // Waiting for the body of the request whose head was read.
                if (buffer_.size() < bodyBytes_) return;
                pendingRequest_.body = buffer_.left(bodyBytes_);
                buffer_.remove(0, bodyBytes_);
                pending_ = false;
                // Recorded before the answer is made, so a handler that looks at requests() finds
                // its own request last in the list.
                server_->requests_.append(pendingRequest_);
                respond(server_->answer(pendingRequest_));
                continue;
            }
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray head = buffer_.left(end);
            buffer_.remove(0, end + 4);
            // Splitting at '\n' leaves a '\r' on the lines; the trimmed() calls below remove it.
            const QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            if (host_.isEmpty()) {
                // "CONNECT feed.invalid:443 HTTP/1.1"
                host_ = QString::fromLatin1(requestLine.value(1).split(':').value(0));
                // This reply must leave unencrypted, before the switch to TLS: the client starts
                // its handshake only after reading it.
                socket_->write("HTTP/1.1 200 Connection established\r\n\r\n");
                socket_->setLocalCertificate(server_->certificate_);
                socket_->setPrivateKey(server_->key_);
                socket_->startServerEncryption();
                // From here on readAll() yields decrypted bytes, and with host_ set the next head
                // is parsed as an ordinary request.
                return;
            }
            SeenRequest seen;
            seen.host = host_;
            seen.method = requestLine.value(0);
            seen.target = requestLine.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon <= 0) continue;
                seen.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
            }
            seen.userAgent = seen.header("user-agent");
            pendingRequest_ = seen;
            // Without a Content-Length header this is 0, so the next pass completes the request at
            // once with an empty body.
            bodyBytes_ = seen.header("content-length").toLongLong();
            pending_ = true;
        }
    }

    void respond(const FakeResponse& r) {
        QByteArray head = statusLine(r.status);
        for (const auto& h : r.headers) head += h.first + ": " + h.second + "\r\n";
        // An announced length may exceed what is sent: a 10-byte body announced as 100 leaves the
        // client waiting for 90 more bytes.
        head += "Content-Length: " + QByteArray::number(r.announcedLength >= 0 ? r.announcedLength : r.body.size()) +
                "\r\n\r\n";
        socket_->write(head);
        // A stallAfter of 0 sends the head and no body; -1 sends the whole body.
        QByteArray body = r.stallAfter >= 0 ? r.body.left(r.stallAfter) : r.body;
        if (r.chunkBytes > 0 && r.chunkDelayMs > 0) {
            sendSlowly(body, r.chunkBytes, r.chunkDelayMs);
        } else {
            socket_->write(body);
            // Bytes still queued by the writes above go out before the socket closes.
            if (r.closeAfterBody) socket_->disconnectFromHost();
        }
    }

    // A body of 2500 bytes with chunkBytes 1000 goes out as 1000, 1000 and 500 bytes, delayMs
    // apart; one last call finds nothing left and ends the chain. The timer has this object as its
    // context, so a deleted connection gets no further calls.
    void sendSlowly(QByteArray rest, int chunkBytes, int delayMs) {
        if (rest.isEmpty()) return;
        socket_->write(rest.left(chunkBytes));
        rest.remove(0, chunkBytes);
        QTimer::singleShot(delayMs, this, [this, rest, chunkBytes, delayMs] { sendSlowly(rest, chunkBytes, delayMs); });
    }

    FakeHttpsHost* server_;
    QSslSocket* socket_;
    QByteArray buffer_;
    QString host_;  // empty until the CONNECT line was read
    SeenRequest pendingRequest_;
    qint64 bodyBytes_ = 0;
    bool pending_ = false;  // a head was read; its body is still arriving
};

// An early return leaves ready_ false with the reason in error_, and neither process-wide setting
// has been touched by then. The destructor relies on this and resets nothing for such an object.
FakeHttpsHost::FakeHttpsHost(const QStringList& hosts, Trust trust) {
    const Credentials c = makeCredentials(hosts);
    if (!c.error.isEmpty()) {
        error_ = c.error;
        return;
    }
    certificate_ = c.certificate;
    key_ = c.key;
    // Port 0 lets the system choose a free port; serverPort() passes it to the proxy setting
    // below.
    if (!listen(QHostAddress::LocalHost, 0)) {
        error_ = errorString();
        return;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), serverPort()));
    savedTls_ = QSslConfiguration::defaultConfiguration();
    QSslConfiguration tls = savedTls_;
    // With Untrusted an unchanged copy is installed, so clients using the default configuration
    // fail to verify this server's certificate.
    if (trust == Trust::Trusted) tls.addCaCertificate(certificate_);
    QSslConfiguration::setDefaultConfiguration(tls);
    ready_ = true;
}

FakeHttpsHost::FakeHttpsHost(PlainHttp) : plain_(true) {
    if (!listen(QHostAddress::LocalHost, 0)) {
        error_ = errorString();
        return;
    }
    ready_ = true;
}

FakeHttpsHost::~FakeHttpsHost() {
    if (!ready_ || plain_) return;
    QSslConfiguration::setDefaultConfiguration(savedTls_);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The key joins host and target with a space, as in "feed.invalid /a?b=1". A second call with the
// same pair replaces the earlier response.
void FakeHttpsHost::route(const QString& host, const QByteArray& target, const FakeResponse& response) {
    routes_.insert(host + QLatin1Char(' ') + QString::fromLatin1(target), response);
}

void FakeHttpsHost::handle(const QString& host, const QByteArray& path, Handler handler) {
    handlers_.insert(host + QLatin1Char(' ') + QString::fromLatin1(path), std::move(handler));
}

// A route must match the whole target, query included, while a handler matches the path alone.
// With a route for "/feed?page=1" and a handler for "/feed", a request for "/feed?page=2" goes to
// the handler.
FakeResponse FakeHttpsHost::answer(const SeenRequest& request) const {
    const auto fixed = routes_.constFind(request.host + QLatin1Char(' ') + QString::fromLatin1(request.target));
    if (fixed != routes_.cend()) return fixed.value();
    const auto handler = handlers_.constFind(request.host + QLatin1Char(' ') + QString::fromLatin1(request.path()));
    if (handler != handlers_.cend()) return handler.value()(request);
    if (catchAll_) return catchAll_(request);
    return FakeResponse{404, "not here", {}, -1, -1, 0, 0};
}

QByteArray SeenRequest::header(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first == name) return h.second;
    }
    return {};
}

QByteArray SeenRequest::path() const {
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

// The query is part of the comparison: a request for "/a?x=1" does not count towards "/a".
int FakeHttpsHost::requestCount(const QByteArray& target) const {
    int n = 0;
    for (const SeenRequest& r : requests_) n += r.target == target ? 1 : 0;
    return n;
}

void FakeHttpsHost::incomingConnection(qintptr descriptor) { new Connection(this, descriptor); }

}  // namespace koc::test
