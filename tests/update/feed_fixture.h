/*
 * Gives update tests a temporary home and a local server, and writes the server's host names into
 * the settings before the server starts. Tests derive from the fixture and reach the server
 * through server_.
 */
#pragma once
// A test home whose settings point the update feed at the fake release server.

#include <gtest/gtest.h>

#include "base/settings.h"
#include "app/update/update_feed.h"
#include "support/fake_https_host.h"
#include "release_json.h"
#include "support/temp_home.h"

#include <QSignalSpy>
#include <memory>

namespace koc::test {

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(koc::migrateLegacySettings());
        const auto settings = koc::openAppSettings();
        settings->setValue(koc::kUpdateFeedHostKey, kTestFeed.feedHost);
        settings->setValue(koc::kUpdateFeedOwnerKey, kTestFeed.owner);
        settings->setValue(koc::kUpdateFeedProjectKey, kTestFeed.project);
        settings->setValue(koc::kUpdateAttachmentHostKey, kTestFeed.attachmentHost);
        settings->sync();
        startServer(FakeHttpsHost::Trust::Trusted);
    }

    void startServer(FakeHttpsHost::Trust trust) {
        // Without this reset the new server would be constructed while the old one still exists,
        // because the assignment destroys the old one last.
        server_.reset();
        server_ = std::make_unique<FakeHttpsHost>(QStringList{kTestFeed.feedHost, kTestFeed.attachmentHost}, trust);
        ASSERT_TRUE(server_->ready()) << server_->error().toStdString();
    }

    // Generous: only a broken program waits this long.
    static constexpr int kWaitMs = 20000;

    ScopedTempHome home_;
    std::unique_ptr<FakeHttpsHost> server_;
};

}  // namespace koc::test
