// Where the two windows go while the second display runs, and where the main window goes back
// to: a second window that the window system keeps on the wrong screen, a change of the
// screen mapping, and the main window's return in each state it may have been in.
#include "controller/dual/dual_session.h"

#include "support/captured_stderr.h"
#include "support/qt_messages.h"

#include <QTimer>

namespace koc::test {
namespace {

// Holds a window on one screen, as a window system that refuses the move would: whatever
// moves it elsewhere is undone on the next turn of the event loop.
class ScreenPin : public QObject {
public:
    ScreenPin(QWindow& window, QScreen& screen)
        : window_(window), screen_(screen), home_(screen.geometry().topLeft() + QPoint(100, 100), QSize(800, 600)) {
        window.installEventFilter(this);
    }
    ~ScreenPin() override { window_.removeEventFilter(this); }
    int undone() const { return undone_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            QTimer::singleShot(0, this, [this] { holdBack(); });
        return false;
    }

private:
    void holdBack() {
        if (!window_.isVisible() || (window_.screen() == &screen_ && window_.geometry() == home_)) return;
        ++undone_;
        window_.showNormal();  // a full-screen window takes no geometry of its own
        window_.setScreen(&screen_);
        window_.setGeometry(home_);
    }

    QWindow& window_;
    QScreen& screen_;
    const QRect home_;
    int undone_ = 0;
};

class DualPlacementTest : public DualSessionTest {
protected:
    // A device whose second display sends nothing: placement needs the stream active only.
    void startQuietDevice() {
        startDevice();
        display2_->setSendsMedia(false);
    }
    bool waitActive() {
        return waitFor([this] { return controller_->dualScreenActive(); });
    }
};

TEST_F(DualPlacementTest, ASecondWindowHeldOnTheWrongScreenIsPlacedTwiceMoreThenTheDualScreenEnds) {
    CapturedStderr err;
    startQuietDevice();
    primaryWindow_->show();
    ScreenPin pin(*dualWindow_, *screenNamed("LEFT"));
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitActive());

    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenNotice() == text("dualScreenWindowFailed"); }))
        << err.text().constData();
    const QByteArray log = err.text();
    const qsizetype retry1 = log.indexOf("secondary=LEFT/RIGHT native=LEFT (primary)/RIGHT attempt=1); retry");
    const qsizetype remap1 = log.indexOf("[DualScreen] native remap attempt=1 ");
    const qsizetype retry2 = log.indexOf("secondary=LEFT/RIGHT native=LEFT (primary)/RIGHT attempt=2); retry");
    const qsizetype remap2 = log.indexOf("[DualScreen] native remap attempt=2 ");
    const qsizetype failed = log.indexOf(
        "[DualScreen] mapped windows failed verification after 2 retries (primary=LEFT/LEFT native=LEFT (primary)/LEFT "
        "(primary), secondary=LEFT/RIGHT native=LEFT (primary)/RIGHT); leaving dual screen\n");
    ASSERT_GE(retry1, 0) << log.constData();
    EXPECT_LT(retry1, remap1);
    EXPECT_LT(remap1, retry2);
    EXPECT_LT(retry2, remap2);
    EXPECT_LT(remap2, failed);
    EXPECT_FALSE(log.contains("mapped windows checked"));
    EXPECT_GE(pin.undone(), 3) << "the layout and both retries moved it";

    EXPECT_FALSE(controller_->dualScreenActive());
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_FALSE(dualWindow_->isVisible());
    EXPECT_NE(primaryWindow_->visibility(), QWindow::FullScreen) << "the main window was windowed before";
}

TEST_F(DualPlacementTest, AMappingChangeLaysTheWindowsOutAgainAndVoidsTheChecksOfTheOldLayout) {
    const QString kRaised = QStringLiteral("This plugin does not support raise()");
    QtMessageRecorder qt;
    CapturedStderr err;
    startQuietDevice();
    primaryWindow_->show();
    // The user swaps the screens as the stream becomes active, before the first layout's
    // check is due: that check must not judge the new layout by the old mapping.
    bool swapped = false;
    const QMetaObject::Connection swap =
        QObject::connect(controller_.get(), &SessionViewModel::dualScreenChanged, controller_.get(), [&] {
            if (swapped || !controller_->dualScreenActive()) return;
            swapped = true;
            controller_->setDualPrimaryLocalDisplay(QStringLiteral("RIGHT"));
        });
    const bool connected = connect() && waitActive();
    QObject::disconnect(swap);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(controller_->dualSecondaryLocalDisplayId(), "LEFT");
    ASSERT_TRUE(waitPlaced("RIGHT", "LEFT"));
    ASSERT_TRUE(waitFor([&] { return err.text().contains("[DualScreen] mapped windows checked:"); }));
    // Past the moments of every check the first layout could have made (350 ms, then 800 ms
    // after each retry).
    QTest::qWait(2000);
    QByteArray log = err.text();
    EXPECT_EQ(log.count("[DualScreen] applied:"), 2);
    EXPECT_EQ(log.count("[DualScreen] mapped windows checked:"), 1);
    EXPECT_TRUE(log.contains("[DualScreen] mapped windows checked: primary=RIGHT native=RIGHT")) << log.constData();
    EXPECT_FALSE(log.contains("mapped window check failed"));

    // The activation raised the second window (this platform says so for every raise); a
    // mapping change does not, so the window the user works in keeps the keyboard.
    EXPECT_TRUE(qt.warnings().contains(kRaised)) << qt.warnings().join('\n').toStdString();
    qt.clear();
    controller_->setDualSecondaryLocalDisplay(QStringLiteral("RIGHT"));
    EXPECT_EQ(controller_->dualPrimaryLocalDisplayId(), "LEFT");
    ASSERT_TRUE(waitPlaced("LEFT", "RIGHT"));
    ASSERT_TRUE(waitFor([&] { return err.text().count("[DualScreen] mapped windows checked:") == 2; }));
    EXPECT_FALSE(qt.warnings().contains(kRaised));
    EXPECT_TRUE(controller_->dualScreenActive());
}

TEST_F(DualPlacementTest, TheMainWindowGoesBackAsItWasOrOnlyLeavesFullScreenOnceTheSessionIsGone) {
    struct Row {
        const char* what;
        QWindow::Visibility before;
        bool authenticated;  // false: the stop comes from the lost connection
        QWindow::Visibility after;
    };
    // A windowed main window's return with the session still up is the closing test's
    // (dual_display_test.cpp).
    const Row rows[] = {
        {"maximised", QWindow::Maximized, true, QWindow::Maximized},
        {"full screen", QWindow::FullScreen, true, QWindow::FullScreen},
        {"windowed, connection lost", QWindow::Windowed, false, QWindow::Windowed},
        {"maximised, connection lost", QWindow::Maximized, false, QWindow::Windowed},
        {"full screen, connection lost", QWindow::FullScreen, false, QWindow::Windowed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        startQuietDevice();
        // On RIGHT, where the second window goes: the main window has to move for it.
        primaryWindow_->setScreen(screenNamed("RIGHT"));
        primaryWindow_->setGeometry(2100, 100, 1280, 720);
        primaryWindow_->setVisibility(row.before);
        ASSERT_TRUE(waitFor([&] {
            return primaryWindow_->screen()->name() == "RIGHT" && primaryWindow_->visibility() == row.before;
        }));
        const QRect shown = primaryWindow_->geometry();
        ASSERT_TRUE(connect());
        ASSERT_TRUE(waitActive());
        ASSERT_TRUE(waitPlaced());

        if (row.authenticated)
            controller_->requestDualScreenExit();
        else
            loseConnection();
        ASSERT_FALSE(controller_->dualScreenActive());
        EXPECT_FALSE(dualWindow_->isVisible());
        ASSERT_TRUE(waitFor([&] { return primaryWindow_->visibility() == row.after; })) << primaryWindow_->visibility();
        if (row.authenticated) {
            EXPECT_TRUE(waitFor([&] { return primaryWindow_->geometry() == shown; }));
            EXPECT_EQ(primaryWindow_->screen()->name(), "RIGHT");
        }
        if (row.authenticated)
            EXPECT_TRUE(waitSent({"DUAL_STOP"}, 1));
        else
            EXPECT_TRUE(sent({"DUAL_STOP"}).empty()) << "no DUAL_STOP without a connection";
        endSession();
    }
}

}  // namespace
}  // namespace koc::test
