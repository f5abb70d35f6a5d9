#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include "login_fixture.h"

namespace {

using namespace koc::test;

const QByteArray kAcceptedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kavoro ID</title><p>登录结果已返回，请关闭此页面。</p>"
    "<p>Sign-in response received. You can close this page.</p>";
const QByteArray kInvalidPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kavoro ID</title><p>登录回调无效，请回到应用重试。</p>"
    "<p>Invalid sign-in response. Return to the app and try again.</p>";
const QByteArray kHeaders =
    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: ";
const QByteArray kAccepted = "HTTP/1.1 200 OK" + kHeaders + "171\r\n\r\n" + kAcceptedPage;
const QByteArray kInvalid = "HTTP/1.1 400 Bad Request" + kHeaders + "178\r\n\r\n" + kInvalidPage;
const QByteArray kOversize = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// One raw connection to the listener: sends the pieces (with a pause between them), then
// collects everything until the listener closes. `closed` is false when it never did.
struct RawExchange {
    QByteArray received;
    bool closed = false;
};

RawExchange exchange(quint16 port, const QList<QByteArray>& pieces, int gapMs = 0, int waitMs = 3000) {
    RawExchange result;
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { result.received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { result.closed = true; });
    bool refused = false;
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError e) {
        refused = refused || e == QAbstractSocket::ConnectionRefusedError;
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return refused || socket.state() == QAbstractSocket::ConnectedState; }, 3000) ||
        refused) {
        return result;
    }
    for (const QByteArray& piece : pieces) {
        socket.write(piece);
        socket.flush();
        if (gapMs > 0) QTest::qWait(gapMs);
    }
    (void)QTest::qWaitFor([&] { return result.closed; }, waitMs);  // the caller reads `closed`
    result.received += socket.readAll();
    return result;
}

class LoginListener : public LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        browser_->follow = false;
        makeLogin();
        login_->login();
        ASSERT_EQ(login_->state(), "waiting_for_browser");
        state_ = KavoroAccountLoginProbe::expectedState(*login_).toLatin1();
        host_header_ = "Host: 127.0.0.1:" + QByteArray::number(port_) + "\r\n";
    }

    QByteArray get(const QByteArray& query, const QByteArray& extraHeaders = {}) const {
        return "GET /callback?" + query + " HTTP/1.1\r\n" + host_header_ + extraHeaders + "\r\n";
    }

    QByteArray state_;
    QByteArray host_header_;
};

TEST_F(LoginListener, RefusedRequestsGetTheInvalidPageAndTheFlowWaits) {
    const QByteArray s = "state=" + state_;
    const QByteArray host = host_header_;
    struct Row {
        const char* name;
        QByteArray request;
    } rows[] = {
        {"another path", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n"},
        {"a longer path", "GET /callback/x?code=c&" + s + " HTTP/1.1\r\n" + host + "\r\n"},
        {"Host localhost", "GET /callback?code=c&" + s + " HTTP/1.1\r\nHost: localhost:" +
                               QByteArray::number(port_) + "\r\n\r\n"},
        {"Host with another port", "GET /callback?code=c&" + s + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"no Host", "GET /callback?code=c&" + s + " HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"the first Host decides", "GET /callback?code=c&" + s + " HTTP/1.1\r\nHost: evil\r\n" + host + "\r\n"},
        {"HTTP/1.0", "GET /callback?code=c&" + s + " HTTP/1.0\r\n" + host + "\r\n"},
        {"POST", "POST /callback?code=c&" + s + " HTTP/1.1\r\n" + host + "\r\n"},
        {"lower-case method", "get /callback?code=c&" + s + " HTTP/1.1\r\n" + host + "\r\n"},
        {"two spaces", "GET  /callback?code=c&" + s + " HTTP/1.1\r\n" + host + "\r\n"},
        {"two states", get("code=c&" + s + "&" + s)},
        {"wrong state", get("code=c&state=" + QByteArray(64, 'a'))},
        {"no state", get("code=c")},
        {"code and error", get("code=c&error=access_denied&" + s)},
        {"two codes", get("code=c&code=d&" + s)},
        {"empty code", get("code=&" + s)},
        {"code of 1025", get("code=" + QByteArray(1025, 'c') + "&" + s)},
        {"code with NUL", get("code=a%00b&" + s)},
        {"empty error", get("error=&" + s)},
        {"neither code nor error", get(s)},
        {"broken escape in the query", get("code=%zz&" + s)},
        {"space in the query", get("code=a b&" + s)},
        {"fragment", "GET /callback?code=c&" + s + "#x HTTP/1.1\r\n" + host + "\r\n"},
        {"absolute form", "GET http://127.0.0.1/callback?code=c&" + s + " HTTP/1.1\r\n" + host + "\r\n"},
        {"binary junk", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16)},
    };
    for (const Row& row : rows) {
        const RawExchange r = exchange(port_, {row.request});
        EXPECT_EQ(r.received, kInvalid) << row.name;
        EXPECT_TRUE(r.closed) << row.name;
        EXPECT_EQ(login_->state(), "waiting_for_browser") << row.name;
    }
    EXPECT_TRUE(KavoroAccountLoginProbe::listening(*login_));
}

TEST_F(LoginListener, AcceptedRedirects) {
    struct Row {
        const char* name;
        std::function<QByteArray()> request;
        const char* state;
    } rows[] = {
        {"code of 1024",
         [this] { return get("code=" + QByteArray(1024, 'c') + "&state=" + state_); },
         "exchanging"},
        {"lower-case host header, code after state, encoded path",
         [this] {
             return "GET /call%62ack?state=" + state_ + "&code=abc HTTP/1.1\r\nhost:127.0.0.1:" +
                    QByteArray::number(port_) + "  \r\n\r\n";
         },
         "exchanging"},
        {"error", [this] { return get("error=access_denied&state=" + state_); }, "cancelled"},
    };
    bool first = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!first) restart();  // a fresh flow, waiting again
        first = false;
        const RawExchange r = exchange(port_, {row.request()});
        EXPECT_EQ(r.received, kAccepted);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(login_->state(), row.state);
        // One redirect closes the listener.
        EXPECT_FALSE(KavoroAccountLoginProbe::listening(*login_));
        const RawExchange again = exchange(port_, {row.request()}, 0, 500);
        EXPECT_TRUE(again.received.isEmpty());
    }
}

TEST_F(LoginListener, HeadsInPiecesAndOversizedOnes) {
    // Answered once the blank line has arrived.
    const QByteArray request = get("code=abc&state=" + state_ + "x");
    RawExchange r = exchange(port_, {request.left(10), request.mid(10, 30), request.mid(40)}, 50);
    EXPECT_EQ(r.received, kInvalid);

    // Over 8192 bytes: the bare 400, at once or in pieces, with or without a blank line.
    const QByteArray big(8193, 'a');
    r = exchange(port_, {big});
    EXPECT_EQ(r.received, kOversize);
    EXPECT_TRUE(r.closed);
    r = exchange(port_, {big.left(5000), big.mid(5000)}, 50);
    EXPECT_EQ(r.received, kOversize);
    r = exchange(port_, {get("state=" + state_ + "&code=c") + QByteArray(8193, 'b')});
    EXPECT_EQ(r.received, kOversize);
    EXPECT_EQ(login_->state(), "waiting_for_browser");

    // 8192 bytes with the blank line at the very end still count as a request.
    QByteArray filler = get("state=" + state_, "X-Pad: ");
    filler.insert(filler.size() - 2, QByteArray(8192 - filler.size() - 2, 'p') + "\r\n");
    ASSERT_EQ(filler.size(), 8192);
    r = exchange(port_, {filler});
    EXPECT_EQ(r.received, kInvalid);
}

TEST_F(LoginListener, OneAnswerPerConnection) {
    // Two requests in one write: one answer, and the second is never looked at (it would
    // have been accepted).
    const QByteArray bad = get("code=c&state=" + QByteArray(64, 'a'));
    const QByteArray good = get("code=c&state=" + state_);
    const RawExchange r = exchange(port_, {bad + good});
    EXPECT_EQ(r.received, kInvalid);
    EXPECT_EQ(login_->state(), "waiting_for_browser");
}

TEST_F(LoginListener, SilentAndExtraConnectionsAreDropped) {
    // Four served connections that say nothing, and one that drips its head too slowly.
    QList<std::shared_ptr<QTcpSocket>> silent;
    QList<bool> closed(4, false);
    for (int i = 0; i < 4; ++i) {
        auto socket = std::make_shared<QTcpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [&closed, i] { closed[i] = true; });
        socket->connectToHost(QHostAddress::LocalHost, port_);
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 3000));
        if (i == 3) socket->write("GET /callback");
        silent << socket;
    }
    QTest::qWait(100);
    // A fifth at the same time gets no answer and is closed at once.
    const RawExchange fifth = exchange(port_, {get("code=c&state=" + state_)}, 0, 1000);
    EXPECT_TRUE(fifth.received.isEmpty());
    EXPECT_TRUE(fifth.closed);
    // The dripping one keeps sending, yet its head never completes within 5 s.
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] { silent[3]->write("?"); });
    drip.start(400);
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed.count(true) == 4; }, 6500));
    for (const auto& s : silent) EXPECT_TRUE(s->readAll().isEmpty());
    EXPECT_EQ(login_->state(), "waiting_for_browser");
    // And a connection is served again once those are gone.
    const RawExchange after = exchange(port_, {get("code=c&state=" + state_)});
    EXPECT_EQ(after.received, kAccepted);
}

TEST_F(LoginListener, ConnectionsOfAnEndedFlowAreDropped) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000));
    QTest::qWait(50);
    login_->cancel();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 3000));
    EXPECT_TRUE(socket.readAll().isEmpty());
}

}  // namespace
