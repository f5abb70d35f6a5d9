#include <gtest/gtest.h>

#include <QSignalSpy>

#include "crossnet/kavoro_account_login.h"

namespace {

TEST(AccountLoginUnconfigured, StartsNotConfiguredWithoutEmitting) {
    KavoroAccountLogin login;
    EXPECT_FALSE(login.available());
    EXPECT_EQ(login.state(), QStringLiteral("not_configured"));
    EXPECT_FALSE(login.busy());
    EXPECT_FALSE(login.signedIn());
}

TEST(AccountLoginUnconfigured, CallsAnnounceTheirWords) {
    KavoroAccountLogin login;
    QSignalSpy changed(&login, &KavoroAccountLogin::stateChanged);

    login.cancel();  // not busy: nothing
    EXPECT_EQ(changed.count(), 0);

    login.login();  // announced again, unchanged
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(login.state(), QStringLiteral("not_configured"));

    login.logout();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(login.state(), QStringLiteral("signed_out"));
    EXPECT_FALSE(login.available());

    login.login();  // still not configured after a sign-out
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(login.state(), QStringLiteral("not_configured"));
    EXPECT_FALSE(login.busy());
}

}  // namespace
