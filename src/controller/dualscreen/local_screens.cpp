// DualScreenFeature: the local screens and which of them the main window and the dual-screen
// window use, the window and video item the dual-screen window registers, and the main
// window's full-screen switch. A local screen is identified by QScreen::name(). GUI thread
// only.
#include "controller/dualscreen/dual_screen_feature.h"

#include "base/log.h"
#include "controller/dualscreen/screen_placement.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/video_surface_item.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>

#include <algorithm>

namespace koc::controller {

QList<QScreen*> DualScreenFeature::sortedScreens() {
    QList<QScreen*> screens = QGuiApplication::screens();
    screens.removeAll(nullptr);
    // Left to right, then top to bottom; screens at the same position keep no defined order.
    std::sort(screens.begin(), screens.end(), [](const QScreen* a, const QScreen* b) {
        const QRect ga = a->geometry(), gb = b->geometry();
        return ga.left() < gb.left() || (ga.left() == gb.left() && ga.top() < gb.top());
    });
    return screens;
}

QVariantList DualScreenFeature::localDisplays() {
    QVariantList list;
    const QList<QScreen*> screens = sortedScreens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (int i = 0; i < screens.size(); ++i) {
        const QScreen* screen = screens[i];
        list.append(QVariantMap{{QStringLiteral("id"), screen->name()},
                                {QStringLiteral("index"), i + 1},
                                {QStringLiteral("primary"), screen == primary},
                                {QStringLiteral("model"), screen->model()},
                                {QStringLiteral("manufacturer"), screen->manufacturer()},
                                {QStringLiteral("width"), screen->geometry().width()},
                                {QStringLiteral("height"), screen->geometry().height()}});
    }
    return list;
}

QScreen* DualScreenFeature::screenForSlot(int slot) const {
    const QString id = slot == 0 ? primaryLocalDisplayId_
                       : slot == 1 ? secondaryLocalDisplayId_
                                   : QString();
    if (id.isEmpty()) return nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen && screen->name() == id) return screen;
    }
    return nullptr;
}

void DualScreenFeature::resetDualDisplayMapping() {
    const QList<QScreen*> screens = sortedScreens();
    QScreen* primary = QGuiApplication::primaryScreen();
    QString mainId;
    if (primary && screens.contains(primary))
        mainId = primary->name();
    else if (!screens.isEmpty())
        mainId = screens.first()->name();
    QString dualId;
    for (const QScreen* screen : screens) {
        if (screen->name() != mainId) {
            dualId = screen->name();
            break;
        }
    }
    if (mainId == primaryLocalDisplayId_ && dualId == secondaryLocalDisplayId_) return;
    primaryLocalDisplayId_ = mainId;
    secondaryLocalDisplayId_ = dualId;
    emit dualDisplayMappingChanged();
}

namespace {
bool hasScreenNamed(const QList<QScreen*>& screens, const QString& id) {
    return std::any_of(screens.begin(), screens.end(),
                       [&id](const QScreen* s) { return s->name() == id; });
}
}  // namespace

void DualScreenFeature::setDualPrimaryLocalDisplay(const QString& id) {
    const QList<QScreen*> screens = sortedScreens();
    if (!hasScreenNamed(screens, id) || id == primaryLocalDisplayId_) return;
    const QString old = primaryLocalDisplayId_;
    primaryLocalDisplayId_ = id;
    if (secondaryLocalDisplayId_ == id) {
        secondaryLocalDisplayId_ = old;
    } else if (secondaryLocalDisplayId_.isEmpty()) {
        for (const QScreen* screen : screens) {
            if (screen->name() != id) {
                secondaryLocalDisplayId_ = screen->name();
                break;
            }
        }
    }
    emit dualDisplayMappingChanged();
    if (dualScreenActive()) applyWindows(false);
}

void DualScreenFeature::setDualSecondaryLocalDisplay(const QString& id) {
    if (!hasScreenNamed(sortedScreens(), id) || id == secondaryLocalDisplayId_) return;
    const QString old = secondaryLocalDisplayId_;
    secondaryLocalDisplayId_ = id;
    if (primaryLocalDisplayId_ == id) primaryLocalDisplayId_ = old;
    emit dualDisplayMappingChanged();
    if (dualScreenActive()) applyWindows(false);
}

// GUI thread. The main window is the window of the video item registered by setVideoSurface.
// With the second display active the dual-screen code places both windows; going back from
// full screen restores the placement that code saved, and without one the window's own.
void DualScreenFeature::togglePrimaryWindowFullscreen() {
    Q_ASSERT(QThread::currentThread() == thread());
    QQuickWindow* window = host_.primaryWindow();
    if (!window) return;
    if (window->visibility() != QWindow::FullScreen) {
        if (dualScreenActive())
            applyWindows(false);
        else
            window->showFullScreen();
        return;
    }
    window->showNormal();
    if (!dualScreenActive() || !savedPlacement_.saved) return;
    // Leaving full screen while the second display runs: stay on the mapped monitor, in the
    // saved size, moved there from the monitor it was saved on.
    QScreen* target = screenForSlot(0);
    if (!target) target = window->screen();
    bool moved = false;
    if (target && !koc::isWindowOnScreen(window, target)) {
        window->setScreen(target);
        moved = koc::moveWindowToScreen(window, target);
    }
    const PrimaryWindowPlacement& saved = savedPlacement_;
    if (saved.visibility == QWindow::Maximized) {
        window->showMaximized();
    } else if (saved.geometry.isValid() && target) {
        std::optional<QRect> savedScreen;
        if (saved.screen) savedScreen = saved.screen->geometry();
        window->setGeometry(koc::restoredWindowGeometry(saved.geometry, savedScreen, target->availableGeometry()));
    }
    if (moved) {
        if (VideoSurfaceItem* surface = host_.primarySurface()) {
            surface->reattachRequested.store(true);
            surface->update();
        }
    }
    const QRect g = window->geometry();
    koc::appLog(stderr, "[DualScreen] primary window restored on mapped screen=%s geom=%d,%d,%d,%d\n",
                target ? target->name().toUtf8().constData() : "?", g.x(), g.y(), g.width(), g.height());
}

void DualScreenFeature::attachDualScreenWindow(QObject* window) {
    // A window registered again (or replaced) keeps a single visibility connection.
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = qobject_cast<QQuickWindow*>(window);
    if (!window_) return;
    // The pointer clears itself when the window goes. A visibility change is answered on the
    // next turn of the event loop, once the window system has settled.
    connect(window_, &QWindow::visibleChanged, this,
            [this] { QMetaObject::invokeMethod(this, [this] { onWindowVisibleChanged(); }, Qt::QueuedConnection); });
}

void DualScreenFeature::attachDualScreenSurface(QObject* item) {
    auto* surface = qobject_cast<VideoSurfaceItem*>(item);
    if (surface == surface_) return;
    if (surface_) disconnect(surface_, nullptr, this, nullptr);
    surface_ = surface;
    if (!surface) return;
    connect(surface, &VideoSurfaceItem::renderApiDetected, this, [this](bool shared, qulonglong adapterId) {
        // Kept for the next start of the second display's stream, and applied to a stream
        // that runs now: it may draw into an item that is not this one (registered later),
        // whose reports it would never hear itself.
        renderShared_ = shared;
        renderAdapterId_ = adapterId;
        if (stream_) stream_->setRenderTarget(shared, adapterId);
    });
    surface->checkRenderApi();
}

}  // namespace koc::controller
