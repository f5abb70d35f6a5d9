// Clipboard text between the local clipboard and the simulated device, both ways.
#include "connected_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include <algorithm>

namespace {

using koc::test::ConnectedControllerTest;
using koc::sim::SessionControls;

// Copies text on the local clipboard, or has the simulated device send some, then checks the lines
// the client sent, the texts the device applied and what the clipboard ends up holding. Each test
// calls connectTo() first, with a device config when the device must refuse or limit text. Where a
// test proves that nothing happened, it first waits for a later message whose effect is visible,
// because an absence checked too early would pass for the wrong reason.
constexpr int kCtrl = Qt::ControlModifier;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

class ClipboardSyncTest : public ConnectedControllerTest {
protected:
    void SetUp() override {
        ConnectedControllerTest::SetUp();
        // The clipboard belongs to the whole process, so text from an earlier test would still be
        // there. Clearing it here, before connectTo() creates the controller, keeps that text from
        // counting as something to sync.
        clipboard()->clear();
    }
    // Counts the CLIPTEXT_BEGIN lines the client sent, one for each transfer it opened; 0 means
    // that no text even started on its way.
    std::size_t begins() const { return sent({"CLIPTEXT_BEGIN"}).size(); }
    // Sends the whole chord in the order a keyboard gives it. "\x16" is the character Control
    // turns V into: 0x56 with the upper three bits cleared is 0x16. The last release carries no
    // modifier, since Control is up by then.
    void pressControlV() {
        controller_->sendKeyEvent(Qt::Key_Control, true, "", kCtrl);
        controller_->sendKeyEvent(Qt::Key_V, true, "\x16", kCtrl);
        controller_->sendKeyEvent(Qt::Key_V, false, "\x16", kCtrl);
        controller_->sendKeyEvent(Qt::Key_Control, false, "", Qt::NoModifier);
    }
};

TEST_F(ClipboardSyncTest, CopiedTextReachesTheDeviceOnceAndItsOwnTextIsNotSentBack) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    clipboard()->setText(QStringLiteral("héllo"));
    ASSERT_TRUE(device_->controls().waitForClipboardTexts(1, std::chrono::milliseconds(kWaitMs)));
    // The device gets UTF-8: é is U+00E9, which becomes the two bytes c3 a9, so the five
    // characters arrive as six bytes.
    EXPECT_EQ(device_->controls().appliedClipboardTexts().front(), "h\xc3\xa9llo");

    clipboard()->setText(QStringLiteral("héllo"));  // the same text again: already synced
    ASSERT_TRUE(SessionControls::sendClipData(*peer_, "from the device"));
    ASSERT_TRUE(waitFor([] { return clipboard()->text() == QLatin1String("from the device"); }));
    // Chunked, as a device with the chunked transfer sends it; the client confirms it.
    const std::string big(20000, 'z');
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "77", big));
    // Two acknowledgements belong to this transfer and only the last is compared. Once it says
    // "applied", the clipboard can be read without another wait.
    ASSERT_TRUE(waitSent({"CLIPTEXT_ACK"}, 2));
    EXPECT_EQ(sent({"CLIPTEXT_ACK"}).back(), R"(CLIPTEXT_ACK|{"id":"77","state":"applied"})");
    EXPECT_EQ(clipboard()->text().toStdString(), big);
    // The single transfer is the first copy of "héllo".
    EXPECT_EQ(begins(), 1u) << "neither the repeated copy nor the device's texts went back";
}

TEST_F(ClipboardSyncTest, ControlVWaitsForTheTextAndIsReplayedOnceTheDeviceHasIt) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    clipboard()->setText(QStringLiteral("paste me"));
    pressControlV();  // the text is still on its way
    // Six lines are two from the user's own Control, sent at once while V is held back, and four
    // from the replay, which presses and releases Control around V again.
    ASSERT_TRUE(waitSent({"KPRESS", "KREL"}, 6));
    EXPECT_EQ(sent({"KPRESS", "KREL"}),
              (std::vector<std::string>{R"(KPRESS|{"keyCode":2072})", R"(KREL|{"keyCode":2072})",
                                        R"(KPRESS|{"keyCode":2072})", R"(KPRESS|{"keyCode":2038})",
                                        R"(KREL|{"keyCode":2038})", R"(KREL|{"keyCode":2072})"}));
    // The replay came after the device applied the text.
    const auto lines = peer_->lines();
    // Both searches run on the same copy of the lines, so their positions can be compared. Were
    // CLIPTEXT_END absent, its position would be the list's size, which is past V, and the check
    // would fail.
    const auto end = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.type == "CLIPTEXT_END"; });
    const auto v = std::find_if(lines.begin(), lines.end(),
                                [](const auto& l) { return l.type == "KPRESS" && l.payload == R"({"keyCode":2038})"; });
    EXPECT_LT(end - lines.begin(), v - lines.begin());
}

TEST_F(ClipboardSyncTest, RefusedTextIsReportedAndPostedAgainByControlVWithoutPasting) {
    koc::sim::SimDeviceConfig config;
    config.controls.clipboardText = koc::sim::ControlAnswer::Fail;
    config.controls.clipboardTextFailReason = "writeFailed";
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    clipboard()->setText(QStringLiteral("abc"));
    ASSERT_TRUE(waitFor([this] { return controller_->filePasteMessage() == QLatin1String("clipboardSyncFailedDetail"); }));
    // The first argument is the size of the text in bytes, 3 for "abc"; the second carries the
    // device's own reason behind a prefix.
    EXPECT_EQ(controller_->fileHintArgs(), (QStringList{"3", "clipReason_writeFailed"}));
    EXPECT_EQ(controller_->filePastePhase(), 3);

    pressControlV();
    // The first CLIPTEXT_END came from the copy, the second from Control+V.
    ASSERT_TRUE(waitSent({"CLIPTEXT_END"}, 2));  // the same text posted once more
    // Lines of one connection are handled in order: once a marker the device sent after its
    // second refusal is applied, the refusal was handled too, and a replay would have sent its
    // first key at once.
    ASSERT_TRUE(SessionControls::sendClipData(*peer_, "marker"));
    ASSERT_TRUE(waitFor([] { return clipboard()->text() == QLatin1String("marker"); }));
    EXPECT_EQ(sent({"KPRESS", "KREL"}),
              (std::vector<std::string>{R"(KPRESS|{"keyCode":2072})", R"(KREL|{"keyCode":2072})"}))
        << "the paste was cancelled, not replayed and not sent as a plain key";
}

TEST_F(ClipboardSyncTest, TextOverTheDeviceLimitShowsTheLimit) {
    koc::sim::SimDeviceConfig config;
    config.info.clipTextMax = 8;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    clipboard()->setText(QStringLiteral("twenty bytes of text"));
    ASSERT_TRUE(waitFor([this] { return controller_->filePasteMessage() == QLatin1String("clipboardTooLarge"); }));
    // The text is 20 bytes against a limit of 8, and the message carries both numbers.
    EXPECT_EQ(controller_->fileHintArgs(), (QStringList{"20", "8", "clipReason_tooLarge"}));
    // The client compares the size with the limit the device announced before it opens a transfer,
    // so no line goes out.
    EXPECT_EQ(begins(), 0u);
}

TEST_F(ClipboardSyncTest, SwitchedOffNothingCrossesEitherWayUntilSwitchedOnAgain) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    QSignalSpy changed(controller_.get(), &SessionViewModel::clipboardSyncChanged);
    controller_->setClipboardSync(false);
    controller_->setClipboardSync(false);
    // The second call sets the value already held and must not signal again.
    EXPECT_EQ(changed.count(), 1);
    clipboard()->setText(QStringLiteral("stays here"));
    ASSERT_TRUE(SessionControls::sendClipData(*peer_, "not taken"));
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "5", "not taken either"));
    ASSERT_TRUE(waitSent({"CLIPTEXT_ACK"}, 1));
    // A chunked text is answered even while sync is off, with an error under its own id, so the
    // sending device learns that it was not taken.
    EXPECT_EQ(sent({"CLIPTEXT_ACK"}).front(), R"(CLIPTEXT_ACK|{"id":"5","state":"error","reason":"unsupported"})");
    // Handled in order on the GUI thread: once this state shows, CLIPDATA was handled too.
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "started"));
    ASSERT_TRUE(waitFor([this] { return controller_->screenShareStatus() == text("screenShareStarted"); }));
    EXPECT_EQ(clipboard()->text(), "stays here");
    EXPECT_EQ(begins(), 0u);

    controller_->setClipboardSync(true);
    clipboard()->setText(QStringLiteral("now it goes"));
    ASSERT_TRUE(device_->controls().waitForClipboardTexts(1, std::chrono::milliseconds(kWaitMs)));
    // Looking at the first applied text also shows that switching on did not send "stays here"
    // belatedly.
    EXPECT_EQ(device_->controls().appliedClipboardTexts().front(), "now it goes");
}

}  // namespace
