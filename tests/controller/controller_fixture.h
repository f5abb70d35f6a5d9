#pragma once
// A controller of its own for each test, on a settings store of its own.

#include <gtest/gtest.h>

#include "app/settings.h"
#include "support/temp_home.h"
#include "ui/qt/sessionviewmodel.h"

#include <QSettings>

#include <memory>

namespace koc::test {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
    }

    // Settings written before makeController() are what its constructor reads.
    std::unique_ptr<QSettings> settings() { return koc::openAppSettings(); }

    std::unique_ptr<SessionViewModel> makeController(RemoteFrameProvider* provider = nullptr) {
        auto controller = createSessionViewModel(provider, sessionViewModelLayoutToken());
        EXPECT_NE(controller, nullptr);
        return controller;
    }

    ScopedTempHome home_;
};

}  // namespace koc::test
