#pragma once
// A configured sign-in object against the fake provider, with its states recorded.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "crossnet/kavoro_account_login.h"
#include "fake_oidc_provider.h"
#include "jwt_fixture.h"
#include "support/qt_messages.h"

// Reads the flow's secrets, to see them wiped.
class KavoroAccountLoginProbe {
public:
    static bool secretsEmpty(const KavoroAccountLogin& l) {
        return l.expectedState_.isEmpty() && l.expectedNonce_.isEmpty() && l.codeVerifier_.isEmpty() &&
               l.pendingIdToken_.isEmpty();
    }
    static QString expectedState(const KavoroAccountLogin& l) { return l.expectedState_; }
    static bool listening(const KavoroAccountLogin& l) { return l.callbackServer_.isListening(); }
};

namespace koc::test {

inline const OpensslRsaKey& providerKey() {
    static const OpensslRsaKey key(2048);
    return key;
}

inline KavoroLoginConfig testConfig(quint16 port, int flowLimitMs = 600000) {
    KavoroLoginConfig c;
    c.clientId = kClientId;
    c.redirectUri = QUrl(QStringLiteral("http://127.0.0.1:%1/callback").arg(port));
    c.oauthHost = kOAuthHost;
    c.issuerUrl = kIssuer;
    c.flowLimitMs = flowLimitMs;
    return c;
}

class LoginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(providerKey().error().isEmpty()) << providerKey().error().toStdString();
        host_ = std::make_unique<FakeHttpsHost>(QStringList{kOAuthHost});
        ASSERT_TRUE(host_->ready()) << host_->error().toStdString();
        port_ = freeLoopbackPort();
        provider_ = std::make_unique<FakeOidcProvider>(*host_, providerKey(), testConfig(port_).redirectUri);
        browser_ = std::make_unique<FakeBrowser>();
    }

    // A fresh provider, host and browser, for one row of a table. The old host goes first: it
    // hands the application's proxy and trust back as it found them.
    void restart() {
        login_.reset();
        browser_.reset();
        provider_.reset();
        host_.reset();
        messages_.clear();
        states_.clear();
        SetUp();
    }

    void makeLogin(int flowLimitMs = 600000) {
        login_ = std::make_unique<KavoroAccountLogin>(testConfig(port_, flowLimitMs));
        QObject::connect(login_.get(), &KavoroAccountLogin::stateChanged, login_.get(),
                         [this] { states_ << login_->state(); });
    }

    // Waits until the flow is no longer busy.
    bool waitIdle(int ms = 10000) {
        return QTest::qWaitFor([this] { return !login_->busy(); }, ms);
    }

    QStringList failureLines() const {
        QStringList out;
        for (const QString& w : messages_.warnings()) {
            if (w.startsWith(QStringLiteral("[KavoroAccount] 登录失败"))) out << w;
        }
        return out;
    }

    QtMessageRecorder messages_;
    std::unique_ptr<FakeHttpsHost> host_;
    quint16 port_ = 0;
    std::unique_ptr<FakeOidcProvider> provider_;
    std::unique_ptr<FakeBrowser> browser_;
    std::unique_ptr<KavoroAccountLogin> login_;
    QStringList states_;
};

}  // namespace koc::test
