// DualScreenFeature: the two windows of the dual screen and its watchdog. While stream 1 runs,
// the primary window goes full screen on the monitor mapped for the main display and the
// dual-screen window on the one mapped for the second; the placement is checked and retried,
// the primary picture re-attached when the move stalled it, and the primary window put back
// when the dual screen ends. The 1 s watchdog enforces the stage deadlines and supervises the
// running stream. GUI thread only; stale timers are made harmless by the layout generation.
#include "controller/dualscreen/dual_screen_feature.h"

#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/dualscreen/screen_placement.h"
#include "dualscreen/dual_diagnostics.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/video_surface_item.h"
#include "session/remote_session.h"

namespace {

// The first check runs 350 ms after a layout and each later one 800 ms after a remap. With two
// retries the checks fall at about 350, 1150 and 1950 ms, and a failure at the third ends the dual
// screen.
constexpr int kVerifyDelayMs = 350;
constexpr int kVerifyRetryDelayMs = 800;
constexpr int kMaxWindowCheckRetries = 2;
// Stall checks come at about 1500, 3000 and 4500 ms after a layout. The first two may re-attach
// the surface; the third just logs that it is still stalled.
constexpr int kReattachCheckMs = 1500;
constexpr int kMaxReattachAttempts = 2;
constexpr std::int64_t kDiagnosticsPeriodMs = 5000;
// Counted from the moment the stage became Active, and applied only while no picture has been
// seen.
constexpr std::int64_t kNoPictureRestartMs = 6000;
constexpr int kMaxRestarts = 2;
constexpr int kRestartDelayMs = 400;
// These limits are tested on the 1 s watchdog tick, so a 1500 ms interval is in practice rounded
// up to about two ticks.
constexpr std::int64_t kKeyFramePictureAgeMs = 1200;
constexpr std::int64_t kKeyFrameIntervalMs = 1500;
constexpr std::int64_t kKeyFrameSlowIntervalMs = 5000;
constexpr int kKeyFrameFastRequests = 8;
constexpr std::int64_t kLinkNoticePictureAgeMs = 5000;

// Returns the bytes by value. The log calls use constData() within the same full expression, which
// keeps the temporary alive long enough; do not store that pointer.
QByteArray screenName(const QWindow* window) {
    return window && window->screen() ? window->screen()->name().toUtf8() : QByteArray("?");
}

QByteArray nameOf(const QScreen* screen) { return screen ? screen->name().toUtf8() : QByteArray("?"); }

// Dereferences without a check, so callers must have ruled out a null window first.
bool fullScreen(const QWindow* window) { return window->visibility() == QWindow::FullScreen; }

void requestReattach(VideoSurfaceItem* surface) {
    if (!surface) return;
    // The flag is set before update(), so a repaint that update() schedules cannot run ahead of
    // the request.
    surface->reattachRequested.store(true);
    surface->update();
}

// On the screen by Qt's model and by geometry, or moved there (covering it).
bool placedOrMoved(QWindow* window, QScreen* screen) {
    // The move is tried only when the check fails. Callers merely log the result; verifyWindows()
    // later decides whether the placement held.
    return koc::isWindowOnScreen(window, screen) || koc::moveWindowToScreen(window, screen);
}

}  // namespace

namespace koc::controller {

// Works in both directions, chosen by stage_: Active places the windows, any other stage restores.
// The caller must therefore set stage_ before calling.
void DualScreenFeature::applyWindows(bool activate) {
    Q_ASSERT(QThread::currentThread() == thread());
    QQuickWindow* primary = host_.primaryWindow();
    QQuickWindow* second = window_.data();
    // Raising the generation here makes the check timers of the ended layout return without
    // touching the windows.
    if (stage_ != kStageActive) {
        // The restore.
        ++layoutGeneration_;
        if (second && second->isVisible()) second->hide();
        // With nothing saved there is nothing to put back, so a second restore in a row leaves the
        // primary window alone.
        if (!savedPlacement_.saved) return;
        // Cleared before the window is looked up, so the next start takes a fresh placement even
        // if the primary window is gone now.
        savedPlacement_.saved = false;
        if (!primary) return;
        // The QPointer is null when that monitor was removed meanwhile; the window then keeps the
        // screen it is on.
        if (QScreen* saved = savedPlacement_.screen.data()) primary->setScreen(saved);
        // The earlier window state is brought back only while the session is still authenticated;
        // otherwise the window merely leaves full screen.
        if (ctx_.authenticated.load()) {
            if (savedPlacement_.visibility == QWindow::FullScreen) {
                primary->showFullScreen();
            } else {
                // Full screen is left first, so that maximizing or the saved geometry is applied
                // to a normal window.
                if (fullScreen(primary)) primary->showNormal();
                if (savedPlacement_.visibility == QWindow::Maximized)
                    primary->showMaximized();
                else if (savedPlacement_.geometry.isValid())
                    primary->setGeometry(savedPlacement_.geometry);
            }
        } else if (fullScreen(primary)) {
            primary->showNormal();
        }
        return;
    }

    QScreen* primaryScreen = screenForSlot(0);
    QScreen* secondaryScreen = screenForSlot(1);
    // Each window needs a monitor of its own: with one screen in both slots, the two full-screen
    // windows would cover each other.
    if (!primary || !second || !primaryScreen || !secondaryScreen || primaryScreen == secondaryScreen) {
        stop(QStringLiteral("dualScreenFailed"), true);
        return;
    }
    // Saved once per dual-screen run. If a later layout saved again, a window that began as
    // Windowed would be recorded as FullScreen on the mapped monitor, and the restore would put it
    // back there.
    if (!savedPlacement_.saved) {
        savedPlacement_.screen = primary->screen();
        savedPlacement_.geometry = primary->geometry();
        savedPlacement_.visibility = primary->visibility();
        savedPlacement_.saved = true;
    }
    // Both timers below capture this value. Any later layout or restore raises the member, so the
    // captured number no longer matches and the old timers do nothing.
    const std::uint64_t generation = ++layoutGeneration_;

    const bool wasOnTarget = koc::isWindowOnScreen(primary, primaryScreen);
    // False only when Qt's screen and the placement check both name the target. If Qt already
    // reports the target but the check disagrees, this still counts as a move.
    const bool moved = !(primary->screen() == primaryScreen && wasOnTarget);
    // Full screen is dropped only for a real move, so a window already in place does not flicker
    // through the windowed state.
    if (moved && fullScreen(primary)) primary->setVisibility(QWindow::Windowed);
    if (primary->screen() != primaryScreen) primary->setScreen(primaryScreen);
    const bool placedBefore = koc::moveWindowToScreen(primary, primaryScreen);
    if (!fullScreen(primary)) primary->showFullScreen();
    // Checked again because going full screen can change the placement reached by the move just
    // before it.
    const bool placedAfter = placedOrMoved(primary, primaryScreen);
    VideoSurfaceItem* primarySurface = host_.primarySurface();
    // A window that stayed put keeps its surface; the stall check below still covers it.
    if (moved) {
        requestReattach(primarySurface);
        koc::appLog(stderr,
                    "[DualScreen] primary window moved to mapped screen %s (native=%s target=%s placed=%d/%d); "
                    "video surface re-attached\n",
                    screenName(primary).constData(), koc::describeWindow(primary).toUtf8().constData(),
                    koc::displayScreenName(primaryScreen).toUtf8().constData(), placedBefore ? 1 : 0,
                    placedAfter ? 1 : 0);
    }

    // Creates the native window before it is first shown, so the placement calls below have one to
    // work on.
    second->create();
    const bool dualWasOnTarget = koc::isWindowOnScreen(second, secondaryScreen);
    if (second->isVisible() && fullScreen(second)) second->setVisibility(QWindow::Windowed);
    if (second->screen() != secondaryScreen) second->setScreen(secondaryScreen);
    if (second->geometry() != secondaryScreen->geometry()) second->setGeometry(secondaryScreen->geometry());
    const bool dualPlacedBefore = koc::moveWindowToScreen(second, secondaryScreen);
    second->showFullScreen();
    const bool dualPlacedAfter = placedOrMoved(second, secondaryScreen);
    if (activate) {
        second->raise();
        second->requestActivate();
    }
    // Every layout gets its own full set of retries.
    windowCheckAttempts_ = 0;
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
    // The baseline for the stall check: if the counter still has this value 1500 ms later, the
    // primary item has presented nothing since the layout. A missing item counts as 0.
    primaryUpdatesAtLayout_ = primarySurface ? primarySurface->presentedCount.load() : 0;
    primaryReattachAttempts_ = 0;
    // Passing this as the context object means neither timer fires once the feature is destroyed.
    // The placement check at 350 ms comes before the stall check at 1500 ms.
    QTimer::singleShot(kReattachCheckMs, this, [this, generation] { checkPrimarySurfaceReattach(generation); });
    QTimer::singleShot(kVerifyDelayMs, this, [this, generation, activate] { verifyWindows(generation, activate); });
}

void DualScreenFeature::verifyWindows(std::uint64_t generation, bool activate) {
    // State may have changed while the timer was pending, so everything is tested and looked up
    // again rather than captured as pointers.
    if (ctx_.destroying.load() || generation != layoutGeneration_ || stage_ != kStageActive) return;
    QQuickWindow* primary = host_.primaryWindow();
    QQuickWindow* second = window_.data();
    QScreen* primaryScreen = screenForSlot(0);
    QScreen* secondaryScreen = screenForSlot(1);
    if (!primary || !second || !primaryScreen || !secondaryScreen || primaryScreen == secondaryScreen) return;
    // All four must hold: Qt's screen, the actual placement, visibility and full screen. A window
    // on the right monitor that is not full screen still fails.
    auto landed = [](QWindow* w, QScreen* s) {
        return w->screen() == s && koc::isWindowOnScreen(w, s) && w->isVisible() && fullScreen(w);
    };
    const bool primaryOk = landed(primary, primaryScreen);
    const bool secondOk = landed(second, secondaryScreen);
    // Taken before any remap, so whichever log follows shows the state as it was found.
    const QByteArray pNative = koc::describeWindow(primary).toUtf8();
    const QByteArray pTarget = koc::displayScreenName(primaryScreen).toUtf8();
    const QByteArray sNative = koc::describeWindow(second).toUtf8();
    const QByteArray sTarget = koc::displayScreenName(secondaryScreen).toUtf8();
    // Success schedules nothing more, which ends the chain of checks for this layout.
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
    if (windowCheckAttempts_ >= kMaxWindowCheckRetries) {
        koc::appLog(stderr,
                    "[DualScreen] mapped windows failed verification after %d retries (primary=%s/%s native=%s/%s, "
                    "secondary=%s/%s native=%s/%s); leaving dual screen\n",
                    windowCheckAttempts_, screenName(primary).constData(), nameOf(primaryScreen).constData(),
                    pNative.constData(), pTarget.constData(), screenName(second).constData(),
                    nameOf(secondaryScreen).constData(), sNative.constData(), sTarget.constData());
        stop(QStringLiteral("dualScreenWindowFailed"), true);
        return;
    }
    const int attempt = ++windowCheckAttempts_;
    koc::appLog(stderr,
                "[DualScreen] mapped window check failed (primary=%s/%s native=%s/%s secondary=%s/%s native=%s/%s "
                "attempt=%d); retry\n",
                screenName(primary).constData(), nameOf(primaryScreen).constData(), pNative.constData(),
                pTarget.constData(), screenName(second).constData(), nameOf(secondaryScreen).constData(),
                sNative.constData(), sTarget.constData(), attempt);

    // Must be read before the remap changes the answer. It separates a window on the wrong
    // monitor, whose surface needs re-attaching, from one that only lost full screen.
    const bool primaryWasOff = primary->screen() != primaryScreen || !koc::isWindowOnScreen(primary, primaryScreen);
    // Both windows are laid out again even if just one failed, each by the same steps: windowed,
    // screen, move, full screen, check.
    if (fullScreen(primary)) primary->setVisibility(QWindow::Windowed);
    if (primary->screen() != primaryScreen) primary->setScreen(primaryScreen);
    const bool placedBefore = koc::moveWindowToScreen(primary, primaryScreen);
    primary->showFullScreen();
    const bool placedAfter = placedOrMoved(primary, primaryScreen);
    if (primaryWasOff) requestReattach(host_.primarySurface());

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
    // Reuses the same generation, since a retry belongs to the same layout. The pending stall
    // check therefore stays valid too.
    QTimer::singleShot(kVerifyRetryDelayMs, this,
                       [this, generation, activate] { verifyWindows(generation, activate); });
}

void DualScreenFeature::checkPrimarySurfaceReattach(std::uint64_t generation) {
    if (ctx_.destroying.load() || generation != layoutGeneration_ || stage_ != kStageActive) return;
    VideoSurfaceItem* surface = host_.primarySurface();
    // A hidden or unexposed item need not present anything, so an unchanged counter would not
    // prove a stall.
    if (!surface || !surface->isVisible() || !surface->window() || !surface->window()->isExposed()) return;
    const std::uint64_t presented = surface->presentedCount.load();
    // The baseline is never moved between attempts, so a single frame presented since the layout
    // is enough to end the checks.
    if (presented != primaryUpdatesAtLayout_) return;
    if (primaryReattachAttempts_ >= kMaxReattachAttempts) {
        koc::appLog(stderr, "[DualScreen] primary video surface still stalled after %d re-attach attempts (presented=%llu)\n",
                    primaryReattachAttempts_, static_cast<unsigned long long>(presented));
        return;
    }
    const int attempt = ++primaryReattachAttempts_;
    requestReattach(surface);
    koc::appLog(stderr,
                "[DualScreen] primary video surface re-attached after dual-screen transition (attempt=%d, "
                "presented=%llu unchanged for 1500ms)\n",
                attempt, static_cast<unsigned long long>(presented));
    QTimer::singleShot(kReattachCheckMs, this, [this, generation] { checkPrimarySurfaceReattach(generation); });
}

void DualScreenFeature::watchdog() {
    if (stage_ == kStageIdle) return;
    const std::int64_t now = nowMs();
    if (stage_ == kStageStartRequested || stage_ == kStageMediaRequested) {
        // A deadline of 0 means none is set, so it must not be taken as one long past.
        if (stageDeadlineMs_ > 0 && now >= stageDeadlineMs_) {
            const int stage = stage_;
            koc::appLog(stderr, "[DualScreen] stage=%d timeout\n", stage);
            stop(stage == kStageStartRequested ? QStringLiteral("dualScreenTimeout")
                                                             : QStringLiteral("dualScreenMediaFailed"),
                           true);
        }
        // The stream checks below apply to the Active stage alone.
        return;
    }
    koc::dualscreen::DualScreenStream* stream = stream_.get();
    if (!stream || !stream->isRunning()) {
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    const std::int64_t lastPicture = stream->lastPictureMs();
    // Until the first picture the age counts from the start of the Active stage. Active since
    // 10000 with now at 11300 gives 1300 ms, enough to ask for a key frame.
    const std::int64_t pictureAge = stream->hasPicture() && lastPicture >= 0 && now - lastPicture >= 0
                                        ? now - lastPicture
                                        : now - activeSinceMs_;
    const bool healthy = stream->linkHealthy();
    // Clears the notice only if the link warning raised it, so a notice set for another reason
    // stays.
    if (healthy && linkNoticeShown_) {
        linkNoticeShown_ = false;
        setNotice({});
    }
    // Once set, this rules out the no-picture restart below; a later loss of picture is met with
    // key-frame requests and the link notice.
    if (!pictureReady_ && stream->hasPicture()) {
        pictureReady_ = true;
        koc::appLog(stderr, "[DualScreen] second window has picture now\n");
        emit dualScreenChanged();
    }
    if (now - lastDiagMs_ >= kDiagnosticsPeriodMs) {
        lastDiagMs_ = now;
        writeSurfaceDiagnostics(healthy, pictureAge);
    }
    // Active since 100000 without a picture restarts on the first tick at or after 106000.
    // Counting from zero, two such starts are restarted and the third leaves the dual screen.
    if (!pictureReady_ && activeSinceMs_ > 0 && now - activeSinceMs_ >= kNoPictureRestartMs) {
        if (restartCount_ >= kMaxRestarts) {
            koc::appLog(stderr, "[DualScreen] stream=1 still has no picture after %d restarts; leaving dual screen\n",
                        restartCount_);
            stop(QStringLiteral("dualScreenNoPicture"), true);
            return;
        }
        ++restartCount_;
        koc::appLog(stderr, "[DualScreen] stream=1 no picture in %lldms; restarting dual screen (%d/%d)\n",
                    static_cast<long long>(now - activeSinceMs_), restartCount_, kMaxRestarts);
        // The empty key shows no notice, as the user need not know of a restart. DUAL_STOP is
        // still sent, and start() follows 400 ms later, testing its own conditions again.
        stop(QString(), true);
        QTimer::singleShot(kRestartDelayMs, this, [this] { start(); });
        // The raw stream pointer was read before stop(), so nothing below may use it after this
        // point.
        return;
    }
    // Counts 0 to 7 use the short interval, so the ninth request is the first to wait 5000 ms.
    const std::int64_t interval =
        keyFrameRequests_ < kKeyFrameFastRequests ? kKeyFrameIntervalMs : kKeyFrameSlowIntervalMs;
    if (pictureAge >= kKeyFramePictureAgeMs && now - lastKeyFrameRequestMs_ >= interval) {
        // Time and count advance even when the session cannot carry the request, so the pacing
        // does not depend on whether it was sent.
        lastKeyFrameRequestMs_ = now;
        ++keyFrameRequests_;
        if (sessionUsable()) {
            // A number is taken from the shared sequence only once the session is usable; the
            // stream argument directs the request to the second display.
            if (ctx_.session->requestKeyFrame(host_.takeKeyFrameRequestId(), kDualScreenStream)) {
                koc::appLog(stderr, "[DualScreen] stream=1 keyframe request #%d sent (no picture for %lldms)\n",
                            keyFrameRequests_, static_cast<long long>(pictureAge));
            }
        }
    }
    // The flag keeps the notice from being set again on every tick. The stage stays Active, so the
    // stream can recover and clear it.
    if (!healthy && !linkNoticeShown_ && pictureAge > kLinkNoticePictureAgeMs) {
        linkNoticeShown_ = true;
        koc::appLog(stderr, "[DualScreen] stream=1 link unhealthy, no picture for %lldms (notice only)\n",
                    static_cast<long long>(pictureAge));
        setNotice(KeptText::key(QStringLiteral("dualScreenStreamLost")));
    }
}

void DualScreenFeature::writeSurfaceDiagnostics(bool healthy, std::int64_t pictureAge) const {
    // Leaves before the statistics snapshot and formatting, so they cost nothing when verbose
    // logging is off.
    if (!koc::verboseLoggingEnabled() || !stream_) return;
    const koc::dualscreen::DualScreenStream& stream = *stream_;
    const koc::dualscreen::DualScreenStreamStats s = stream.statsSnapshot();
    const VideoSurfaceItem* surface = surface_.data();
    const QQuickWindow* second = window_.data();
    koc::appLogVerbose(stderr,
                       "[DIAG:DualSurface] stream=1 sceneUpdates=%llu exposed=%d visible=%d picture=%d healthy=%d "
                       "everPresented=%d postAgeMs=%lld %s\n",
                       static_cast<unsigned long long>(surface ? surface->presentedCount.load() : 0),
                       second && second->isExposed() ? 1 : 0, second && second->isVisible() ? 1 : 0,
                       pictureReady_ ? 1 : 0, healthy ? 1 : 0, stream.hasPicture() ? 1 : 0,
                       static_cast<long long>(pictureAge),
                       koc::dualscreen::formatDualStats(s, stream.gpuFrameActive(), koc::dualscreen::kDualSurfaceLabels)
                           .c_str());
}

// Logs only and changes no state. Hiding the window is not logged, because it is no longer visible
// by then.
void DualScreenFeature::onWindowVisibleChanged() {
    QQuickWindow* second = window_.data();
    if (!second || !second->isVisible() || stage_ != kStageActive) return;
    const QRect g = second->geometry();
    koc::appLog(stderr,
                "[DualScreen] second window visibleChanged: screen=%s visible=%d geom=%d,%d,%d,%d fullscreen=%d "
                "winId=%llu\n",
                screenName(second).constData(), second->isVisible() ? 1 : 0, g.x(), g.y(), g.width(), g.height(),
                fullScreen(second) ? 1 : 0, static_cast<unsigned long long>(second->winId()));
}

}  // namespace koc::controller
