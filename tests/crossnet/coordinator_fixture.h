#pragma once
// A coordinator client against the fake coordination service, with the settings store of a
// private home so that the development-gateway switch can be set per test.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <memory>

#include "base/settings.h"
#include "crossnet/coordinator_client.h"
#include "fake_coordinator.h"
#include "support/temp_home.h"

namespace koc::test {

struct CallResult {
    int calls = 0;
    int status = -1;
    QJsonObject object;
};

inline koc::crossnet::CoordinatorReplyCallback capture(CallResult& r) {
    return [&r](int status, const QJsonObject& object) {
        ++r.calls;
        r.status = status;
        r.object = object;
    };
}

inline std::string compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

class CoordinatorFixture : public ::testing::Test {
protected:
    void start(FakeCoordinator::Mode mode) {
        ASSERT_TRUE(koc::migrateLegacySettings());
        service_ = std::make_unique<FakeCoordinator>(mode);
        ASSERT_TRUE(service_->ready()) << service_->error().toStdString();
        client_ = std::make_unique<koc::crossnet::CoordinatorClient>();
        ASSERT_TRUE(client_->setBackendProfile(service_->profile(), nullptr));
        if (mode == FakeCoordinator::Mode::CloudFunction) {
            gateway_ = std::make_unique<FakeGateway>(service_->profile().endpoint);
            ASSERT_TRUE(gateway_->ready());
            setDevGateway(gateway_->url());
        }
    }

    bool wait(const CallResult& r, int ms = 5000) {
        return QTest::qWaitFor([&r] { return r.calls > 0; }, ms);
    }

    ScopedTempHome home_;
    std::unique_ptr<FakeCoordinator> service_;
    std::unique_ptr<FakeGateway> gateway_;
    std::unique_ptr<koc::crossnet::CoordinatorClient> client_;
};

}  // namespace koc::test
