// What a Control+V press is to the pending paste: over the device's file-count or the byte
// limit it is swallowed with the "fileLimitExceeded" notice and the copy is forgotten; within
// them it is the paste's; with nothing to send, before the device gave its file credentials or
// while a notice shows it goes on to the device as keys.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <ostream>

#include "controller/context/controller_context.h"
#include "controller/crossnet/interface.h"
#include "controller/paste/paste_feature.h"
#include "controller/transfers/interface.h"

namespace {

using koc::controller::ControllerContext;
using koc::controller::PasteFeature;
using CtrlV = koc::controller::PasteInterface::CtrlV;

constexpr qint64 kByteLimit = 209'715'200;

class CrossNetworkSwitch final : public koc::controller::CrossNetworkInterface {
public:
    bool crossNetworkMode() const override { return on; }
    bool on = false;
};

class PasteCtrlVTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QGuiApplication::clipboard());
        ASSERT_TRUE(dir_.isValid());
        ctx_.clipboard = QGuiApplication::clipboard();
        ctx_.setStatusSinks({[this](const QString& text, bool) { statuses_ << text; },
                             [this](const QString& text) { statuses_ << text; }});
        feature_ = std::make_unique<PasteFeature>(
            ctx_, crossnet_, transfers_,
            koc::controller::PasteNeeds{[] { return koc::controller::PasteNeeds::Endpoint{}; },
                                        [this] { return deviceVersion_; }, [] { return false; }, [] { return false; },
                                        [] {}});
        transfers_.token = "file-token";
    }

    QString makeFile(const QString& relative, qint64 size) {
        const QString path = dir_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));  // sparse: the limit goes by the size, not the bytes on disk
        return path;
    }

    // The user copies `paths` in a file manager; the clipboard's change reaches the paste.
    void copy(const QStringList& paths) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& p : paths) urls.push_back(QUrl::fromLocalFile(p));
        data->setUrls(urls);
        QGuiApplication::clipboard()->setMimeData(data);
        ASSERT_TRUE(feature_->takeClipboardFiles());
    }

    QTemporaryDir dir_;
    QObject owner_;
    ControllerContext ctx_{&owner_};
    CrossNetworkSwitch crossnet_;
    QStringList statuses_;
    QString deviceVersion_ = QStringLiteral("1.3.0");
    koc::controller::FileTransfers transfers_;
    std::unique_ptr<PasteFeature> feature_;
};

struct LimitCase {
    const char* name;
    const char* deviceVersion;
    int files;            // flat files of 1 KiB each
    int folderFiles;      // files inside one copied folder (0: no folder)
    qint64 bigFileBytes;  // one more file of this size (0: none)
    bool exceeded;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class CtrlVLimits : public PasteCtrlVTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CtrlVLimits, OverALimitTheCopyIsForgottenWithANoticeAndWithinItThePasteTakesTheKeys) {
    const LimitCase& c = GetParam();
    deviceVersion_ = QString::fromLatin1(c.deviceVersion);
    QStringList copied;
    for (int i = 0; i < c.files; ++i) copied << makeFile(QStringLiteral("f%1.bin").arg(i), 1024);
    if (c.folderFiles > 0) {
        for (int i = 0; i < c.folderFiles; ++i) makeFile(QStringLiteral("folder/g%1.bin").arg(i), 1024);
        copied << dir_.filePath(QStringLiteral("folder"));
    }
    if (c.bigFileBytes > 0) copied << makeFile(QStringLiteral("big.bin"), c.bigFileBytes);
    ASSERT_NO_FATAL_FAILURE(copy(copied));
    const int pending = c.files + c.folderFiles + (c.bigFileBytes > 0 ? 1 : 0);
    ASSERT_EQ(feature_->pendingFileCount(), pending);

    EXPECT_EQ(feature_->takeCtrlV(), CtrlV::Taken);
    if (c.exceeded) {
        EXPECT_EQ(feature_->filePastePhase(), 3);
        EXPECT_EQ(feature_->filePasteMessage(), "fileLimitExceeded");
        EXPECT_EQ(feature_->pendingFileCount(), 0);
        EXPECT_FALSE(feature_->localPastePending());
    } else {
        // Within the limits the press is the paste's (with no session here, nothing is sent).
        EXPECT_EQ(feature_->filePastePhase(), 0);
        EXPECT_EQ(feature_->pendingFileCount(), pending);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paste, CtrlVLimits,
    ::testing::Values(LimitCase{"TenFilesToAnOlderDevice", "1.2.9", 10, 0, 0, false},
                      LimitCase{"ElevenFilesToAnOlderDevice", "1.2.9", 11, 0, 0, true},
                      LimitCase{"ElevenFilesToADeviceOfUnknownVersion", "", 11, 0, 0, true},
                      LimitCase{"ElevenFilesToACurrentDevice", "1.3.0", 11, 0, 0, false},
                      LimitCase{"TwentyFilesToACurrentDevice", "1.3.0", 20, 0, 0, false},
                      LimitCase{"TwentyOneFilesToACurrentDevice", "1.3.0", 21, 0, 0, true},
                      // A folder takes as many files as a current device (its own limit of
                      // entries, the folder's included, holds at the copy).
                      LimitCase{"AFolderOfNineteenFilesToAnOlderDevice", "1.2.9", 0, 19, 0, false},
                      LimitCase{"ExactlyTheByteLimit", "1.3.0", 0, 0, kByteLimit, false},
                      LimitCase{"OneByteOverTheByteLimit", "1.3.0", 0, 0, kByteLimit + 1, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(PasteCtrlVTest, WithNothingToSendNoCredentialsOrANoticeShownTheKeysGoToTheDevice) {
    EXPECT_EQ(feature_->takeCtrlV(), CtrlV::NotTaken);

    ASSERT_NO_FATAL_FAILURE(copy({makeFile(QStringLiteral("a.bin"), 10)}));
    transfers_.token.clear();
    EXPECT_EQ(feature_->takeCtrlV(), CtrlV::NotTaken);
    EXPECT_EQ(feature_->pendingFileCount(), 1);  // kept for a Ctrl+V once the device has given them

    transfers_.token = "file-token";
    feature_->showFileNotice(QStringLiteral("receiveTargetChanged"), {QStringLiteral("/sdcard/Download")});
    EXPECT_EQ(feature_->takeCtrlV(), CtrlV::NotTaken);
    EXPECT_EQ(feature_->pendingFileCount(), 1);
    EXPECT_TRUE(statuses_.isEmpty());
}

TEST_F(PasteCtrlVTest, AcrossNetworksThePressAndItsReleaseAreSwallowedWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(copy({makeFile(QStringLiteral("a.bin"), 10)}));
    crossnet_.on = true;
    EXPECT_EQ(feature_->takeCtrlV(), CtrlV::TakenSwallowRelease);
    EXPECT_EQ(statuses_, QStringList{"File transfer is not available in cross-network sessions"});
    EXPECT_EQ(feature_->filePastePhase(), 0);
    EXPECT_EQ(feature_->pendingFileCount(), 1);
}

}  // namespace
