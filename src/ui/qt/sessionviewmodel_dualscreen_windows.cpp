// SessionViewModel: the two windows of the dual screen and its watchdog. While stream 1 runs,
// the primary window goes full screen on the monitor mapped for the main display and the
// dual-screen window on the one mapped for the second; the placement is checked and retried,
// the primary picture re-attached when the move stalled it, and the primary window put back
// when the dual screen ends. The 1 s watchdog enforces the stage deadlines and supervises the
// running stream. GUI thread only; stale timers are made harmless by the layout generation.
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "base/log.h"
#include "dualscreen/dual_diagnostics.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/surface_presenter.h"
#include "media/video_surface_item.h"
#include "session/remote_session.h"
#include "ui/qt/pipeline_adapters.h"
#include "ui/qt/screen_placement.h"
#include "ui/qt/sessionviewmodel.h"

namespace {

// Lays out the two windows according to m_dualScreenStage: in the active stage
// applyDualScreenWindows saves the primary's placement and moves both windows, in the others it
// restores what was saved. Each layout arms two timers, one leading to verifyDualWindows and one
// to checkPrimarySurfaceReattach, and both carry the generation number of that layout. The stage
// must therefore be set before applyDualScreenWindows is called. The watchdog works separately
// from these timers, reading the stream's state and ending, restarting or nudging it. Failures
// that cannot be repaired lead to stopDualScreen with a notice key.
constexpr int kVerifyDelayMs = 350;
constexpr int kVerifyRetryDelayMs = 800;
// Two retries mean three checks. They come at about 350, 1150 and 1950 ms after the layout, and
// the third failure leaves the dual screen.
constexpr int kMaxWindowCheckRetries = 2;
constexpr int kReattachCheckMs = 1500;
// With a picture that stays stalled, re-attachments happen about 1500 and 3000 ms after the
// layout, and the check at 4500 ms only logs.
constexpr int kMaxReattachAttempts = 2;
constexpr std::int64_t kDiagnosticsPeriodMs = 5000;
constexpr std::int64_t kNoPictureRestartMs = 6000;
// The first run plus two restarts gives three attempts, each with at least 6 s to show a picture.
constexpr int kMaxRestarts = 2;
constexpr int kRestartDelayMs = 400;
constexpr std::int64_t kKeyFramePictureAgeMs = 1200;
constexpr std::int64_t kKeyFrameIntervalMs = 1500;
constexpr std::int64_t kKeyFrameSlowIntervalMs = 5000;
// The first eight requests may follow each other after 1.5 s, later ones after 5 s, so a long
// outage does not keep the host busy making key frames.
constexpr int kKeyFrameFastRequests = 8;
constexpr std::int64_t kLinkNoticePictureAgeMs = 5000;

// Gives the log lines printable text even for a window without a screen. The bytes are a
// temporary, so constData() may be used only within the same statement.
QByteArray screenName(const QWindow* window) {
    return window && window->screen() ? window->screen()->name().toUtf8() : QByteArray("?");
}

QByteArray nameOf(const QScreen* screen) { return screen ? screen->name().toUtf8() : QByteArray("?"); }

// Does not check for null; callers test the window first.
bool fullScreen(const QWindow* window) { return window->visibility() == QWindow::FullScreen; }

// The flag is set before update(), so the repaint this schedules can already find it. A missing
// surface is ignored, which lets callers pass the presenter's answer on unchecked.
void requestReattach(VideoSurfaceItem* surface) {
    if (!surface) return;
    surface->reattachRequested.store(true);
    surface->update();
}

// On the screen by Qt's model and by geometry, or moved there (covering it).
bool placedOrMoved(QWindow* window, QScreen* screen) {
    // The move is tried only when the first test fails, so a window that is already in place is
    // not disturbed.
    return koc::isWindowOnScreen(window, screen) || koc::moveWindowToScreen(window, screen);
}

}  // namespace

// Null without a presenter or while no window is bound; callers have to test for it.
QQuickWindow* SessionViewModel::primaryWindow() const { return m_presenter ? m_presenter->boundWindow() : nullptr; }

void SessionViewModel::applyDualScreenWindows(bool activate) {
    Q_ASSERT(QThread::currentThread() == thread());
    QQuickWindow* primary = primaryWindow();
    QQuickWindow* second = m_dualScreenWindow.data();
    // Raising the generation here makes the check timers of the last layout return without effect,
    // so they cannot move the windows again after the restore.
    if (m_dualScreenStage != kDualStageActive) {
        // The restore.
        ++m_dual.layoutGeneration;
        if (second && second->isVisible()) second->hide();
        // The flag is cleared before the placement is used, so a second restore finds nothing to
        // do and cannot override where the user has put the window since.
        if (!m_dual.savedPlacement.saved) return;
        m_dual.savedPlacement.saved = false;
        if (!primary) return;
        // The saved monitor may have been unplugged meanwhile; the pointer is then null and the
        // window stays on its present screen.
        if (QScreen* saved = m_dual.savedPlacement.screen.data()) primary->setScreen(saved);
        // The full former placement returns only while the session is authenticated. Otherwise the
        // primary window merely leaves full screen, and the saved geometry is dropped.
        if (m_ctx.authenticated.load()) {
            if (m_dual.savedPlacement.visibility == QWindow::FullScreen) {
                primary->showFullScreen();
            } else {
                // Full screen is left first, so that maximizing or setting the geometry acts on an
                // ordinary window. A maximized window gets no geometry, because the one saved with
                // it is the maximized size.
                if (fullScreen(primary)) primary->showNormal();
                if (m_dual.savedPlacement.visibility == QWindow::Maximized)
                    primary->showMaximized();
                else if (m_dual.savedPlacement.geometry.isValid())
                    primary->setGeometry(m_dual.savedPlacement.geometry);
            }
        } else if (fullScreen(primary)) {
            primary->showNormal();
        }
        return;
    }

    QScreen* primaryScreen = screenForDualSlot(0);
    QScreen* secondaryScreen = screenForDualSlot(1);
    // Two slots on the same monitor count as a failure too: the full-screen windows would cover
    // each other.
    if (!primary || !second || !primaryScreen || !secondaryScreen || primaryScreen == secondaryScreen) {
        stopDualScreen(QStringLiteral("dualScreenFailed"), true);
        return;
    }
    // Saved once per dual-screen run. A second layout while active would otherwise record the
    // mapped full-screen state, and the restore would bring back that instead of the user's own
    // placement.
    if (!m_dual.savedPlacement.saved) {
        m_dual.savedPlacement.screen = primary->screen();
        m_dual.savedPlacement.geometry = primary->geometry();
        m_dual.savedPlacement.visibility = primary->visibility();
        m_dual.savedPlacement.saved = true;
    }
    // The timers below keep this number. If this layout is 4 and another follows, the counter
    // becomes 5 and the timers holding 4 do nothing.
    const std::uint64_t generation = ++m_dual.layoutGeneration;

    // Measured before anything moves, because both the re-attach decision and the log need the
    // state at the start. The window counts as moved if either Qt's screen or the geometry test
    // disagrees with the target.
    const bool wasOnTarget = koc::isWindowOnScreen(primary, primaryScreen);
    const bool moved = !(primary->screen() == primaryScreen && wasOnTarget);
    // A primary that has to change monitors leaves full screen first; one already in place skips
    // this and avoids a needless switch to windowed mode and back.
    if (moved && fullScreen(primary)) primary->setVisibility(QWindow::Windowed);
    if (primary->screen() != primaryScreen) primary->setScreen(primaryScreen);
    const bool placedBefore = koc::moveWindowToScreen(primary, primaryScreen);
    if (!fullScreen(primary)) primary->showFullScreen();
    // Tested again because going full screen can itself put a window on another monitor; if it
    // did, the window is moved once more.
    const bool placedAfter = placedOrMoved(primary, primaryScreen);
    VideoSurfaceItem* primarySurface = m_presenter ? m_presenter->videoSurface() : nullptr;
    if (moved) {
        requestReattach(primarySurface);
        koc::appLog(stderr,
                    "[DualScreen] primary window moved to mapped screen %s (native=%s target=%s placed=%d/%d); "
                    "video surface re-attached\n",
                    screenName(primary).constData(), koc::describeWindow(primary).toUtf8().constData(),
                    koc::displayScreenName(primaryScreen).toUtf8().constData(), placedBefore ? 1 : 0,
                    placedAfter ? 1 : 0);
    }

    // Creates the native window before the first show, so that the native placement below has
    // something to act on.
    second->create();
    const bool dualWasOnTarget = koc::isWindowOnScreen(second, secondaryScreen);
    if (second->isVisible() && fullScreen(second)) second->setVisibility(QWindow::Windowed);
    if (second->screen() != secondaryScreen) second->setScreen(secondaryScreen);
    if (second->geometry() != secondaryScreen->geometry()) second->setGeometry(secondaryScreen->geometry());
    const bool dualPlacedBefore = koc::moveWindowToScreen(second, secondaryScreen);
    // Called even if the window is already full screen, since this is also what makes a hidden
    // window visible.
    second->showFullScreen();
    const bool dualPlacedAfter = placedOrMoved(second, secondaryScreen);
    // Only a caller that asks for it gives the second window the focus; other layouts leave the
    // keyboard where it is.
    if (activate) {
        second->raise();
        second->requestActivate();
    }
    // Each layout starts with a full set of retries, whatever the previous one used up.
    m_dual.windowCheckAttempts = 0;
    const QRect pg = primary->geometry();
    const QRect sg = second->geometry();
    koc::appLog(stderr,
                "[DualScreen] applied: primary screen=%s native=%s targetNative=%s visible=%d geom=%d,%d,%d,%d "
                "fullscreen=%d; second screen=%s native=%s targetNative=%s visible=%d geom=%d,%d,%d,%d "
                "fullscreen=%d winId=%llu nativeMismatch=%d/%d nativePlaced=%d/%d\n",
                screenName(primary).constData(), koc::describeWindow(primary).toUtf8().constData(),
                koc::displayScreenName(primaryScreen).toUtf8().constData(), primary->isVisible() ? 1 : 0, pg.x(),
                pg.y(), pg.width(), pg.height(), fullScreen(primary) ? 1 : 0, screenName(second).constData(),
                koc::describeWindow(second).toUtf8().constData(),
                koc::displayScreenName(secondaryScreen).toUtf8().constData(), second->isVisible() ? 1 : 0, sg.x(),
                sg.y(), sg.width(), sg.height(), fullScreen(second) ? 1 : 0,
                static_cast<unsigned long long>(second->winId()), wasOnTarget ? 0 : 1, dualWasOnTarget ? 0 : 1,
                dualPlacedBefore ? 1 : 0, dualPlacedAfter ? 1 : 0);
    // The baseline for the stall check, read after the windows have been placed. One more
    // presented frame is enough to show that the primary picture survived the move.
    m_dual.primaryUpdatesAtLayout = primarySurface ? primarySurface->presentedCount.load() : 0;
    m_dual.primaryReattachAttempts = 0;
    // With this object as context, Qt drops the pending calls when the view model is destroyed.
    QTimer::singleShot(kReattachCheckMs, this, [this, generation] { checkPrimarySurfaceReattach(generation); });
    QTimer::singleShot(kVerifyDelayMs, this, [this, generation, activate] { verifyDualWindows(generation, activate); });
}

// Compares where the windows ended up with the mapping as it is now, since the slots are looked up
// afresh. If either window is wrong, both are placed again and the check is scheduled once more,
// until it passes or the retries run out.
void SessionViewModel::verifyDualWindows(std::uint64_t generation, bool activate) {
    if (m_ctx.destroying.load() || generation != m_dual.layoutGeneration || m_dualScreenStage != kDualStageActive) return;
    QQuickWindow* primary = primaryWindow();
    QQuickWindow* second = m_dualScreenWindow.data();
    QScreen* primaryScreen = screenForDualSlot(0);
    QScreen* secondaryScreen = screenForDualSlot(1);
    if (!primary || !second || !primaryScreen || !secondaryScreen || primaryScreen == secondaryScreen) return;
    // Stricter than the placement test: a window on the right monitor that is hidden or still
    // windowed also fails.
    auto landed = [](QWindow* w, QScreen* s) {
        return w->screen() == s && koc::isWindowOnScreen(w, s) && w->isVisible() && fullScreen(w);
    };
    const bool primaryOk = landed(primary, primaryScreen);
    const bool secondOk = landed(second, secondaryScreen);
    const QByteArray pNative = koc::describeWindow(primary).toUtf8();
    const QByteArray pTarget = koc::displayScreenName(primaryScreen).toUtf8();
    const QByteArray sNative = koc::describeWindow(second).toUtf8();
    const QByteArray sTarget = koc::displayScreenName(secondaryScreen).toUtf8();
    if (primaryOk && secondOk) {
        const QRect pg = primary->geometry();
        const QRect sg = second->geometry();
        koc::appLog(stderr,
                    "[DualScreen] mapped windows checked: primary=%s native=%s targetNative=%s geom=%d,%d,%d,%d "
                    "secondary=%s native=%s targetNative=%s geom=%d,%d,%d,%d winId=%llu\n",
                    screenName(primary).constData(), pNative.constData(), pTarget.constData(), pg.x(), pg.y(),
                    pg.width(), pg.height(), screenName(second).constData(), sNative.constData(), sTarget.constData(),
                    sg.x(), sg.y(), sg.width(), sg.height(), static_cast<unsigned long long>(second->winId()));
        return;
    }
    if (m_dual.windowCheckAttempts >= kMaxWindowCheckRetries) {
        koc::appLog(stderr,
                    "[DualScreen] mapped windows failed verification after %d retries (primary=%s/%s native=%s/%s, "
                    "secondary=%s/%s native=%s/%s); leaving dual screen\n",
                    m_dual.windowCheckAttempts, screenName(primary).constData(), nameOf(primaryScreen).constData(),
                    pNative.constData(), pTarget.constData(), screenName(second).constData(),
                    nameOf(secondaryScreen).constData(), sNative.constData(), sTarget.constData());
        stopDualScreen(QStringLiteral("dualScreenWindowFailed"), true);
        return;
    }
    // Counted before the retry, so the values run 0, 1, 2 over three failing checks, and the third
    // is stopped by the limit above.
    const int attempt = ++m_dual.windowCheckAttempts;
    koc::appLog(stderr,
                "[DualScreen] mapped window check failed (primary=%s/%s native=%s/%s secondary=%s/%s native=%s/%s "
                "attempt=%d); retry\n",
                screenName(primary).constData(), nameOf(primaryScreen).constData(), pNative.constData(),
                pTarget.constData(), screenName(second).constData(), nameOf(secondaryScreen).constData(),
                sNative.constData(), sTarget.constData(), attempt);

    // Read before the move, which would hide the answer. The picture is re-attached only if the
    // primary was really off its monitor, not when the second window alone caused the retry.
    const bool primaryWasOff = primary->screen() != primaryScreen || !koc::isWindowOnScreen(primary, primaryScreen);
    // Unlike the first layout, a retry leaves full screen even when this window was in place, so
    // the window system has to carry out the whole transition again.
    if (fullScreen(primary)) primary->setVisibility(QWindow::Windowed);
    if (primary->screen() != primaryScreen) primary->setScreen(primaryScreen);
    const bool placedBefore = koc::moveWindowToScreen(primary, primaryScreen);
    primary->showFullScreen();
    const bool placedAfter = placedOrMoved(primary, primaryScreen);
    if (primaryWasOff) requestReattach(m_presenter ? m_presenter->videoSurface() : nullptr);

    if (fullScreen(second)) second->setVisibility(QWindow::Windowed);
    if (second->screen() != secondaryScreen) second->setScreen(secondaryScreen);
    second->setGeometry(secondaryScreen->geometry());
    const bool dualPlacedBefore = koc::moveWindowToScreen(second, secondaryScreen);
    second->showFullScreen();
    const bool dualPlacedAfter = placedOrMoved(second, secondaryScreen);
    koc::appLog(stderr, "[DualScreen] native remap attempt=%d placed=%d/%d,%d/%d actual=%s/%s\n", attempt,
                placedBefore ? 1 : 0, placedAfter ? 1 : 0, dualPlacedBefore ? 1 : 0, dualPlacedAfter ? 1 : 0,
                koc::describeWindow(primary).toUtf8().constData(),
                koc::displayScreenName(primaryScreen).toUtf8().constData());
    if (activate) {
        second->raise();
        second->requestActivate();
    }
    // The generation stays the same because this is still the same layout; a newer layout or a
    // restore ends the chain of retries.
    QTimer::singleShot(kVerifyRetryDelayMs, this,
                       [this, generation, activate] { verifyDualWindows(generation, activate); });
}

// Detects a primary picture that froze in the move by comparing the number of presented frames
// with the baseline. It repeats itself only while the count has not changed.
void SessionViewModel::checkPrimarySurfaceReattach(std::uint64_t generation) {
    if (m_ctx.destroying.load() || generation != m_dual.layoutGeneration || m_dualScreenStage != kDualStageActive) return;
    VideoSurfaceItem* surface = m_presenter ? m_presenter->videoSurface() : nullptr;
    // A hidden or unexposed surface need not present frames, so an unchanged count would prove
    // nothing. The check ends here without another timer.
    if (!surface || !surface->isVisible() || !surface->window() || !surface->window()->isExposed()) return;
    const std::uint64_t presented = surface->presentedCount.load();
    // With a baseline of 1200, a count of 1201 ends the check and 1200 means a stall. The baseline
    // is not renewed between attempts, so one frame at any point since the layout is enough.
    if (presented != m_dual.primaryUpdatesAtLayout) return;
    if (m_dual.primaryReattachAttempts >= kMaxReattachAttempts) {
        koc::appLog(stderr, "[DualScreen] primary video surface still stalled after %d re-attach attempts (presented=%llu)\n",
                    m_dual.primaryReattachAttempts, static_cast<unsigned long long>(presented));
        return;
    }
    const int attempt = ++m_dual.primaryReattachAttempts;
    requestReattach(surface);
    koc::appLog(stderr,
                "[DualScreen] primary video surface re-attached after dual-screen transition (attempt=%d, "
                "presented=%llu unchanged for 1500ms)\n",
                attempt, static_cast<unsigned long long>(presented));
    QTimer::singleShot(kReattachCheckMs, this, [this, generation] { checkPrimarySurfaceReattach(generation); });
}

// The order of the checks matters: deadlines apply before the stream runs, then a dead stream ends
// the dual screen, and only a running one reaches the picture, restart, key frame and notice
// steps.
void SessionViewModel::dualScreenWatchdog() {
    if (m_dualScreenStage == kDualStageIdle) return;
    const std::int64_t now = dualNowMs();
    if (m_dualScreenStage == kDualStageStartRequested || m_dualScreenStage == kDualStageMediaRequested) {
        // A deadline of 0 means that none is set, so the stage may then wait without limit.
        if (m_dual.stageDeadlineMs > 0 && now >= m_dual.stageDeadlineMs) {
            const int stage = m_dualScreenStage;
            koc::appLog(stderr, "[DualScreen] stage=%d timeout\n", stage);
            stopDualScreen(stage == kDualStageStartRequested ? QStringLiteral("dualScreenTimeout")
                                                             : QStringLiteral("dualScreenMediaFailed"),
                           true);
        }
        // Returns even before the deadline, because a stream that is not running yet would be
        // taken for a failure further down.
        return;
    }
    // Borrowed for this pass only. Each branch that calls stopDualScreen returns straight
    // afterwards, so the pointer is not used once the stream may be gone.
    koc::dualscreen::DualScreenStream* stream = m_dual.stream.get();
    if (!stream || !stream->isRunning()) {
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    const std::int64_t lastPicture = stream->lastPictureMs();
    // Without a usable picture time, or if the clock reads earlier than the last picture, the age
    // counts from activation. At now = 20000, a last picture at 18500 gives 1500; with no picture
    // and activation at 15000 it gives 5000.
    const std::int64_t pictureAge = stream->hasPicture() && lastPicture >= 0 && now - lastPicture >= 0
                                        ? now - lastPicture
                                        : now - m_dual.activeSinceMs;
    const bool healthy = stream->linkHealthy();
    // Only a notice raised by the link check below is withdrawn here, so a healthy link does not
    // wipe a message that has another cause.
    if (healthy && m_dual.linkNoticeShown) {
        m_dual.linkNoticeShown = false;
        setDualScreenNotice({});
    }
    // Set once per run, which sends the change signal a single time and also switches off the
    // no-picture restart below.
    if (!m_dualScreenPictureReady && stream->hasPicture()) {
        m_dualScreenPictureReady = true;
        koc::appLog(stderr, "[DualScreen] second window has picture now\n");
        emit dualScreenChanged();
    }
    if (now - m_dual.lastDiagMs >= kDiagnosticsPeriodMs) {
        m_dual.lastDiagMs = now;
        writeDualSurfaceDiagnostics(healthy, pictureAge);
    }
    if (!m_dualScreenPictureReady && m_dual.activeSinceMs > 0 && now - m_dual.activeSinceMs >= kNoPictureRestartMs) {
        // The count has to outlast the stop and the new start, or the limit would never be
        // reached.
        if (m_dualScreenRestartCount >= kMaxRestarts) {
            koc::appLog(stderr, "[DualScreen] stream=1 still has no picture after %d restarts; leaving dual screen\n",
                        m_dualScreenRestartCount);
            stopDualScreen(QStringLiteral("dualScreenNoPicture"), true);
            return;
        }
        ++m_dualScreenRestartCount;
        koc::appLog(stderr, "[DualScreen] stream=1 no picture in %lldms; restarting dual screen (%d/%d)\n",
                    static_cast<long long>(now - m_dual.activeSinceMs), m_dualScreenRestartCount, kMaxRestarts);
        // The empty key means that no failure is reported for a restart. The new start follows 400
        // ms later, which leaves time between ending the old stream and asking for the next.
        stopDualScreen(QString(), true);
        QTimer::singleShot(kRestartDelayMs, this, [this] { startDualScreen(); });
        return;
    }
    const std::int64_t interval =
        m_dual.keyFrameRequests < kKeyFrameFastRequests ? kKeyFrameIntervalMs : kKeyFrameSlowIntervalMs;
    // Both conditions must hold: the picture is at least 1.2 s old and the last attempt lies far
    // enough back. Time and count are updated before sending, so an unusable session or a refused
    // request also uses up an attempt and the pace stays the same.
    if (pictureAge >= kKeyFramePictureAgeMs && now - m_dual.lastKeyFrameRequestMs >= interval) {
        m_dual.lastKeyFrameRequestMs = now;
        ++m_dual.keyFrameRequests;
        if (dualSessionUsable()) {
            // The last argument names stream 1, the second display; the log line appears only when
            // the request was accepted.
            if (m_session->requestKeyFrame(SessionViewModelPipelineRequestChannel::takeRequestId(), 1)) {
                koc::appLog(stderr, "[DualScreen] stream=1 keyframe request #%d sent (no picture for %lldms)\n",
                            m_dual.keyFrameRequests, static_cast<long long>(pictureAge));
            }
        }
    }
    // The link must be unhealthy and the picture more than 5 s old, so a short disturbance stays
    // silent. The flag keeps the notice from being set again on each pass until the link recovers;
    // the stream itself keeps running.
    if (!healthy && !m_dual.linkNoticeShown && pictureAge > kLinkNoticePictureAgeMs) {
        m_dual.linkNoticeShown = true;
        koc::appLog(stderr, "[DualScreen] stream=1 link unhealthy, no picture for %lldms (notice only)\n",
                    static_cast<long long>(pictureAge));
        setDualScreenNotice(KeptText::key(QStringLiteral("dualScreenStreamLost")));
    }
}

void SessionViewModel::writeDualSurfaceDiagnostics(bool healthy, std::int64_t pictureAge) const {
    // Tested before the statistics are gathered, so normal logging does not pay for the snapshot.
    if (!koc::verboseLoggingEnabled() || !m_dual.stream) return;
    const koc::dualscreen::DualScreenStream& stream = *m_dual.stream;
    const koc::dualscreen::DualScreenStreamStats s = stream.statsSnapshot();
    // The item and the window may be gone while the stream still runs; the log then shows zeros
    // for them.
    const VideoSurfaceItem* surface = m_dualScreenSurface.data();
    const QQuickWindow* second = m_dualScreenWindow.data();
    koc::appLogVerbose(stderr,
                       "[DIAG:DualSurface] stream=1 sceneUpdates=%llu exposed=%d visible=%d picture=%d healthy=%d "
                       "everPresented=%d postAgeMs=%lld %s\n",
                       static_cast<unsigned long long>(surface ? surface->presentedCount.load() : 0),
                       second && second->isExposed() ? 1 : 0, second && second->isVisible() ? 1 : 0,
                       m_dualScreenPictureReady ? 1 : 0, healthy ? 1 : 0, stream.hasPicture() ? 1 : 0,
                       static_cast<long long>(pictureAge),
                       koc::dualscreen::formatDualStats(s, stream.gpuFrameActive(), koc::dualscreen::kDualSurfaceLabels)
                           .c_str());
}

// Only logs the state that the window reached; correcting a wrong placement is left to
// verifyDualWindows. Hiding the window, or showing it outside the active stage, writes nothing.
void SessionViewModel::onDualScreenWindowVisibleChanged() {
    QQuickWindow* second = m_dualScreenWindow.data();
    if (!second || !second->isVisible() || m_dualScreenStage != kDualStageActive) return;
    const QRect g = second->geometry();
    koc::appLog(stderr,
                "[DualScreen] second window visibleChanged: screen=%s visible=%d geom=%d,%d,%d,%d fullscreen=%d "
                "winId=%llu\n",
                screenName(second).constData(), second->isVisible() ? 1 : 0, g.x(), g.y(), g.width(), g.height(),
                fullScreen(second) ? 1 : 0, static_cast<unsigned long long>(second->winId()));
}
