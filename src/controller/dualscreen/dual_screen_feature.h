#pragma once
// DualScreenFeature: the second remote display on a second local screen. It asks the device
// for stream 1 (DUAL_START), negotiates that stream's own UDP path, runs the DualScreenStream
// into the dual-screen window's video item, places the main window and the dual-screen window
// full screen on the local screens mapped for them, and stops everything again (DUAL_STOP).
// A 1 s watchdog enforces the stage deadlines and supervises the running stream: key frames
// while it has no picture, two restarts of a start that never drew, the link notice.
//
// Owns: the stage and its deadlines, the stream, the weak pointers to the window and video
// item the QML registered (QML owns both and may destroy them at any time), the local-screen
// mapping, the saved placement of the main window, the notice and the watchdog timer.
//
// Threads: GUI thread only. The stream decodes on threads of its own and hands pictures to
// the registered item itself; this class only starts, polls and stops it. Stale timers are
// made harmless by the layout generation and by the context's destroying flag.
//
// Life: the facade builds it before reading anything else and before any connection (the
// constructor reads the switch from the settings and maps the local screens), starts the
// watchdog with startWatchdog() while it builds its machinery, and forwards the device's
// answers to it. start() is called whenever a start may have become possible (the device's
// facts, the pairing accepted, the switch turned on); stop() by the disconnect (with
// DUAL_STOP) and a lost connection (without); teardown() stops the watchdog and the stream
// in the facade's shutdown, after which only destruction follows.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QString>
#include <QVariantList>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "controller/crossnet/interface.h"
#include "controller/dualscreen/interface.h"
#include "dualscreen/dual_stream_channel.h"
#include "locale/kept_text.h"
#include "media/video_surface_item.h"

class QScreen;
class QTimer;

namespace koc::dualscreen {
class DualScreenStream;
}

namespace koc::controller {

class ControllerContext;

class DualScreenFeature : public QObject, public DualScreenState {
    Q_OBJECT

public:
    // `host` and `crossNetwork` must outlive this object (no start while the session runs over
    // the cross-network path); `parent` is the facade (the watchdog timer is found through it
    // by name, "dualScreenWatchdogTimer").
    DualScreenFeature(ControllerContext& context, DualScreenHost& host, const CrossNetworkInterface& crossNetwork,
                      QObject* parent);
    ~DualScreenFeature() override;

    // --- what the facade's properties read ---
    static QVariantList localDisplays();
    QString dualPrimaryLocalDisplayId() const { return primaryLocalDisplayId_; }
    QString dualSecondaryLocalDisplayId() const { return secondaryLocalDisplayId_; }
    bool dualScreenEnabled() const override { return enabled_; }
    bool dualScreenActive() const { return stage_ == kStageActive; }
    QString dualScreenNotice() const { return notice_.text(); }
    int dualScreenWidth() const { return width_; }
    int dualScreenHeight() const { return height_; }
    bool dualScreenPictureReady() const { return pictureReady_; }
    QQuickWindow* dualScreenWindow() const { return window_.data(); }
    int dualScreenStage() const override { return stage_; }

    // --- the user's (the facade's invokables and setter) ---
    void setDualScreenEnabled(bool value);
    void setDualPrimaryLocalDisplay(const QString& id);
    void setDualSecondaryLocalDisplay(const QString& id);
    void attachDualScreenWindow(QObject* window);
    void attachDualScreenSurface(QObject* item);
    void requestDualScreenExit();
    void togglePrimaryWindowFullscreen();
    void dismissDualScreenNotice();

    // The UDP channel of stream 1 and the clock of the deadlines and the watchdog; tests set
    // their own before a start.
    void setDualChannelFactory(dualscreen::DualChannelFactory factory) { channelFactory_ = std::move(factory); }
    void setDualScreenClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

    // --- the facade's ---
    void startWatchdog();
    // Asks for stream 1 when everything it needs is there; otherwise does nothing.
    void start();
    // Back to one window; `noticeKey` (empty for none) is shown, DUAL_STOP sent when asked and
    // the session can carry it.
    void stop(const QString& noticeKey, bool sendStop);
    void teardown();
    // The connection ended: the next one starts with the restarts of a fresh start.
    void clearRestarts() { restartCount_ = 0; }
    void resetDualDisplayMapping() override;
    void onStartAck(const QByteArray& body);
    void onUdpEnableAck(const QByteArray& body);
    void onStopAck(const QByteArray& body);

signals:
    void dualDisplayMappingChanged();
    void dualScreenChanged();
    void dualScreenNoticeChanged();
    void dualScreenEnabledChanged();
    // The choice of the shown remote display depends on the switch.
    void displaysChanged();

private:
    struct PrimaryWindowPlacement {
        QPointer<QScreen> screen;
        QRect geometry;
        QWindow::Visibility visibility = QWindow::Windowed;
        bool saved = false;
    };

    void sendUdpEnableRequest();
    // Keeps the notice as key and arguments; signals only a change.
    void setNotice(const KeptText& notice);
    static KeptText reasonText(const QString& reason);
    static std::optional<std::uint64_t> makeAttemptId();
    // A session exists, its transport is connected and it is authenticated.
    bool sessionUsable() const;
    std::int64_t nowMs() const;

    // Local screens, left to right then top to bottom.
    static QList<QScreen*> sortedScreens();
    // The screen of the main window (slot 0) or the dual-screen window (slot 1); null if none.
    QScreen* screenForSlot(int slot) const;

    // The windows and the watchdog (dual_screen_windows.cpp).
    void applyWindows(bool activate);
    void verifyWindows(std::uint64_t generation, bool activate);
    void checkPrimarySurfaceReattach(std::uint64_t generation);
    void watchdog();
    void writeSurfaceDiagnostics(bool healthy, std::int64_t pictureAge) const;
    void onWindowVisibleChanged();

    ControllerContext& ctx_;
    DualScreenHost& host_;
    const CrossNetworkInterface& crossNetwork_;

    // The local-screen mapping, by QScreen::name().
    QString primaryLocalDisplayId_;
    QString secondaryLocalDisplayId_;
    bool enabled_ = false;
    int stage_ = kStageIdle;
    int restartCount_ = 0;
    KeptText notice_;
    int width_ = 0;
    int height_ = 0;
    bool pictureReady_ = false;

    // What the dual-screen window registered; cleared when the object goes.
    QPointer<QQuickWindow> window_;
    QPointer<VideoSurfaceItem> surface_;
    bool renderShared_ = false;   // the dual item draws shared frames
    quint64 renderAdapterId_ = 0;  // and on this adapter

    std::int64_t stageDeadlineMs_ = 0;  // of StartRequested and MediaRequested; 0 = none
    std::uint64_t pendingAttemptId_ = 0;
    std::int64_t activeSinceMs_ = 0;
    std::uint16_t udpPort_ = 0;  // of the accepted DUAL_START_ACK
    bool linkNoticeShown_ = false;
    std::int64_t lastKeyFrameRequestMs_ = 0;
    int keyFrameRequests_ = 0;
    std::int64_t lastDiagMs_ = 0;
    std::unique_ptr<dualscreen::DualScreenStream> stream_;
    dualscreen::DualChannelFactory channelFactory_;
    std::function<std::int64_t()> clock_;  // steady milliseconds when empty
    std::uint64_t layoutGeneration_ = 0;
    std::uint64_t primaryUpdatesAtLayout_ = 0;
    int primaryReattachAttempts_ = 0;
    int windowCheckAttempts_ = 0;
    PrimaryWindowPlacement savedPlacement_;

    QTimer* watchdogTimer_ = nullptr;  // a child of this object
};

}  // namespace koc::controller
