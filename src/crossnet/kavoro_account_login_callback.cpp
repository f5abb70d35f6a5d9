// The loopback redirect listener of KavoroAccountLogin: one HTTP/1.1 GET per connection on
// 127.0.0.1, answered with a small page and closed. It never fails the flow: a bad request gets
// the invalid page and the flow keeps waiting for a good one.

#include <QTcpSocket>
#include <QTimer>

#include "crossnet/kavoro_account_login.h"
#include "crossnet/secret_wipe.h"

namespace {

constexpr int kServedConnections = 4;
constexpr qint64 kReadBufferBytes = 8193;
constexpr qsizetype kMaxRequestBytes = 8192;
constexpr int kHeadTimeoutMs = 5000;
constexpr qsizetype kMaxCodeLength = 1024;

const QByteArray kAcceptedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kavoro ID</title><p>登录结果已返回，请关闭此页面。</p>"
    "<p>Sign-in response received. You can close this page.</p>";
const QByteArray kInvalidPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kavoro ID</title><p>登录回调无效，请回到应用重试。</p>"
    "<p>Invalid sign-in response. Return to the app and try again.</p>";
const QByteArray kOversizeResponse = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

QByteArray pageResponse(bool accepted) {
    const QByteArray& page = accepted ? kAcceptedPage : kInvalidPage;
    return QByteArray("HTTP/1.1 ") + (accepted ? "200 OK" : "400 Bad Request") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(page.size()) + "\r\n\r\n" + page;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters RFC 3986 allows in a query, with every '%' starting a two-digit escape: what a
// strict URL parser accepts there.
bool isStrictQuery(const QByteArray& query) {
    static const QByteArray kOther = "-._~!$&'()*+,;=:@/?";
    for (qsizetype i = 0; i < query.size(); ++i) {
        const char c = query.at(i);
        if (c == '%') {
            if (i + 2 >= query.size() || !isHex(query.at(i + 1)) || !isHex(query.at(i + 2))) return false;
            i += 2;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !kOther.contains(c)) return false;
    }
    return true;
}

// The pieces of one redirect request. They hold the authorization code and the state, so they
// are overwritten on every way out of the parser.
struct RedirectScratch {
    QList<QByteArray> lines;
    QList<QByteArray> requestParts;
    QList<QByteArray> items;
    QByteArray head;
    QByteArray query;
    QStringList states;
    QStringList codes;
    QStringList errors;

    ~RedirectScratch() {
        koc::wipeSecretParts(lines);
        koc::wipeSecretParts(requestParts);
        koc::wipeSecretParts(items);
        koc::wipeSecret(head);
        koc::wipeSecret(query);
        for (QStringList* list : {&states, &codes, &errors}) {
            for (QString& value : *list) koc::wipeSecret(value);
        }
    }
};

// Splits `query` into its decoded values of state, code and error.
void readRedirectQuery(RedirectScratch& s) {
    s.items = s.query.split('&');
    for (const QByteArray& item : std::as_const(s.items)) {
        const qsizetype eq = item.indexOf('=');
        const QByteArray rawKey = eq < 0 ? item : item.left(eq);
        const QString key = QUrl::fromPercentEncoding(rawKey);
        QStringList* target = key == QLatin1String("state") ? &s.states
                              : key == QLatin1String("code") ? &s.codes
                              : key == QLatin1String("error") ? &s.errors
                                                               : nullptr;
        if (target == nullptr) continue;
        QByteArray rawValue = eq < 0 ? QByteArray() : item.mid(eq + 1);
        target->append(QUrl::fromPercentEncoding(rawValue));
        koc::wipeSecret(rawValue);
    }
}

}  // namespace

struct KavoroAccountLogin::CallbackConnection {
    QByteArray buffer;      // bytes received so far; zeroed once handled
    quint64 generation = 0;  // flowGeneration at acceptance
    bool served = false;     // a response was written: nothing more is read
};

void KavoroAccountLogin::onCallbackConnection() {
    while (QTcpSocket* socket = callbackServer_.nextPendingConnection()) {
        socket->setParent(this);
        if (state_ != QLatin1String("waiting_for_browser") || !busy_ || !socket->peerAddress().isLoopback()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        callbackSockets_.removeIf([](const QPointer<QTcpSocket>& s) {
            return !s || s->state() == QAbstractSocket::UnconnectedState;
        });
        if (callbackSockets_.size() >= kServedConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        callbackSockets_.append(socket);
        socket->setReadBufferSize(kReadBufferBytes);
        auto connection = std::make_shared<CallbackConnection>();
        connection->generation = flowGeneration_;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection] {
            onCallbackReadyRead(socket, connection);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onCallbackDisconnected(socket); });
        // A complete head is handled (and its bytes zeroed) as soon as it arrives, so whatever
        // is still connected when this fires is either silent or done: either way it goes.
        QTimer::singleShot(kHeadTimeoutMs, socket, [socket] {
            if (socket->state() == QAbstractSocket::ConnectedState) socket->abort();
        });
    }
}

void KavoroAccountLogin::onCallbackReadyRead(QTcpSocket* socket, const std::shared_ptr<CallbackConnection>& connection) {
    // One request per connection: after the response nothing more is read, so the buffer
    // never grows past one read and a pipelined second request gets no answer.
    if (connection->served) return;
    if (flowGeneration_ != connection->generation || state_ != QLatin1String("waiting_for_browser")) {
        socket->abort();
        return;
    }
    QByteArray chunk = koc::takeOwned(socket->readAll());
    connection->buffer.append(chunk.constData(), chunk.size());
    koc::wipeSecret(chunk);
    if (connection->buffer.size() > kMaxRequestBytes) {
        connection->served = true;
        socket->write(kOversizeResponse);
        socket->disconnectFromHost();
        koc::zeroSecret(connection->buffer);
        return;
    }
    if (!connection->buffer.contains("\r\n\r\n")) return;
    connection->served = true;
    QByteArray request = koc::ownedCopy(connection->buffer);
    koc::zeroSecret(connection->buffer);
    const bool accepted = handleCallback(request, socket, connection->generation);
    koc::wipeSecret(request);
    // A receiver of the state change may have ended the flow and dropped this socket.
    if (socket->state() != QAbstractSocket::ConnectedState) return;
    socket->write(pageResponse(accepted));
    socket->disconnectFromHost();
}

void KavoroAccountLogin::onCallbackDisconnected(QTcpSocket* socket) {
    callbackSockets_.removeAll(QPointer<QTcpSocket>(socket));
    socket->deleteLater();
}

bool KavoroAccountLogin::handleCallback(const QByteArray& request, QTcpSocket* socket, quint64 generation) {
    if (generation != flowGeneration_ || state_ != QLatin1String("waiting_for_browser") || !busy_) return false;
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0 || headEnd > kMaxRequestBytes) return false;
    RedirectScratch s;
    s.head = request.left(headEnd);
    s.lines = s.head.split('\n');
    if (s.lines.isEmpty()) return false;
    s.requestParts = s.lines.first().trimmed().split(' ');
    if (s.requestParts.size() != 3 || s.requestParts[0] != "GET" || s.requestParts[2] != "HTTP/1.1") return false;
    const QByteArray& target = s.requestParts[1];

    const QByteArray expectedHost = "127.0.0.1:" + QByteArray::number(redirectUri_.port(-1));
    bool hostSeen = false;
    for (qsizetype i = 1; i < s.lines.size() && !hostSeen; ++i) {
        const QByteArray line = s.lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 1 || line.left(colon).compare("Host", Qt::CaseInsensitive) != 0) continue;
        if (line.mid(colon + 1).trimmed().compare(expectedHost, Qt::CaseInsensitive) != 0) return false;
        hostSeen = true;
    }
    if (!hostSeen) return false;

    if (!target.startsWith('/') || target.contains('#') || target.contains('\r') || target.contains('\n')) {
        return false;
    }
    // The path goes through the strict URL parser; the query, which carries the code, is read
    // here into buffers of our own so that it can be wiped.
    const qsizetype mark = target.indexOf('?');
    const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(target.left(mark < 0 ? target.size() : mark)),
                   QUrl::StrictMode);
    if (!url.isValid() || url.path(QUrl::FullyDecoded) != redirectUri_.path(QUrl::FullyDecoded) || url.hasFragment()) {
        return false;
    }
    if (mark >= 0) s.query = target.mid(mark + 1);
    if (!isStrictQuery(s.query)) return false;
    readRedirectQuery(s);
    if (s.states.size() != 1 || s.states.first() != expectedState_) return false;

    if (s.errors.size() == 1 && s.codes.isEmpty() && !s.errors.first().isEmpty()) {
        // The provider's error word is neither interpreted nor logged.
        callbackServer_.close();
        abortPendingLogin(socket);
        setState(QStringLiteral("cancelled"));
        return true;
    }
    if (s.codes.size() == 1 && s.errors.isEmpty() && !s.codes.first().isEmpty() &&
        s.codes.first().size() <= kMaxCodeLength && !s.codes.first().contains(QChar(0))) {
        callbackServer_.close();
        dropCallbackSockets(socket);
        koc::wipeSecret(expectedState_);
        const quint64 current = flowGeneration_;
        setState(QStringLiteral("exchanging"));
        if (flowGeneration_ == current) exchangeCode(s.codes.first());
        return true;
    }
    return false;
}
