// SessionViewModel: the local screens and which of them the main window and the dual-screen
// window use. A local screen is identified by QScreen::name(). GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "media/surface_presenter.h"
#include "media/video_surface_item.h"
#include "ui/qt/screen_placement.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>

#include <algorithm>

// Assigns local monitors to two window slots and takes the main window in and out of full screen.
// One sorted list drives the numbering shown to the user and the default choices. The slots hold
// names, not pointers, and a name is looked up among the connected screens at each use, so an
// unplugged monitor gives null instead of a dangling pointer. The two setters re-place the windows
// at once while the dual-screen mode is active; the reset only changes the names and signals.
QList<QScreen*> SessionViewModel::sortedScreens() {
    QList<QScreen*> screens = QGuiApplication::screens();
    // The comparison below dereferences its arguments, so null entries must go before the sort.
    screens.removeAll(nullptr);
    // Left to right, then top to bottom; screens at the same position keep no defined order.
    std::sort(screens.begin(), screens.end(), [](const QScreen* a, const QScreen* b) {
        const QRect ga = a->geometry(), gb = b->geometry();
        // Screens at (0,0), (1920,0) and (0,1080) come out as (0,0), (0,1080), (1920,0): the top
        // edge counts only when the left edges are equal.
        return ga.left() < gb.left() || (ga.left() == gb.left() && ga.top() < gb.top());
    });
    return screens;
}

// The id is the value the two slot setters accept. The index is only a position counted from 1 in
// sorted order, so it can shift when a monitor is added or moved and must not be stored as an
// identity.
QVariantList SessionViewModel::localDisplays() const {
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

// Slot 0 is the main window and slot 1 the dual-screen window. Any other slot, an unset slot and a
// monitor no longer connected all give null, which callers must handle.
QScreen* SessionViewModel::screenForDualSlot(int slot) const {
    const QString id = slot == 0 ? m_dualPrimaryLocalDisplayId
                       : slot == 1 ? m_dualSecondaryLocalDisplayId
                                   : QString();
    if (id.isEmpty()) return nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen && screen->name() == id) return screen;
    }
    return nullptr;
}

void SessionViewModel::resetDualDisplayMapping() {
    const QList<QScreen*> screens = sortedScreens();
    QScreen* primary = QGuiApplication::primaryScreen();
    QString mainId;
    // The system's primary screen wins, else the leftmost one. The second slot gets the first
    // sorted screen with another name: with A, B (primary) and C, main is B and dual is A. A
    // single monitor leaves the second slot empty.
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
    if (mainId == m_dualPrimaryLocalDisplayId && dualId == m_dualSecondaryLocalDisplayId) return;
    m_dualPrimaryLocalDisplayId = mainId;
    m_dualSecondaryLocalDisplayId = dualId;
    emit dualDisplayMappingChanged();
}

namespace {
bool hasScreenNamed(const QList<QScreen*>& screens, const QString& id) {
    return std::any_of(screens.begin(), screens.end(),
                       [&id](const QScreen* s) { return s->name() == id; });
}
}  // namespace

void SessionViewModel::setDualPrimaryLocalDisplay(const QString& id) {
    const QList<QScreen*> screens = sortedScreens();
    // A name that is not connected right now is ignored, so a stale choice from the interface
    // cannot enter a slot.
    if (!hasScreenNamed(screens, id) || id == m_dualPrimaryLocalDisplayId) return;
    const QString old = m_dualPrimaryLocalDisplayId;
    m_dualPrimaryLocalDisplayId = id;
    // Picking the other slot's monitor swaps the two, so both windows do not land on one screen:
    // main A and dual B, with B chosen, become main B and dual A.
    if (m_dualSecondaryLocalDisplayId == id) {
        m_dualSecondaryLocalDisplayId = old;
    } else if (m_dualSecondaryLocalDisplayId.isEmpty()) {
        // An empty second slot is filled with the first other screen; with one monitor it stays
        // empty.
        for (const QScreen* screen : screens) {
            if (screen->name() != id) {
                m_dualSecondaryLocalDisplayId = screen->name();
                break;
            }
        }
    }
    emit dualDisplayMappingChanged();
    if (dualScreenActive()) applyDualScreenWindows(false);
}

void SessionViewModel::setDualSecondaryLocalDisplay(const QString& id) {
    if (!hasScreenNamed(sortedScreens(), id) || id == m_dualSecondaryLocalDisplayId) return;
    const QString old = m_dualSecondaryLocalDisplayId;
    m_dualSecondaryLocalDisplayId = id;
    if (m_dualPrimaryLocalDisplayId == id) m_dualPrimaryLocalDisplayId = old;
    emit dualDisplayMappingChanged();
    if (dualScreenActive()) applyDualScreenWindows(false);
}

// GUI thread. The main window is the window of the video item registered by setVideoSurface.
// With the second display active the dual-screen code places both windows; going back from
// full screen restores the placement that code saved, and without one the window's own.
void SessionViewModel::togglePrimaryWindowFullscreen() {
    Q_ASSERT(QThread::currentThread() == thread());
    QQuickWindow* window = m_presenter ? m_presenter->boundWindow() : nullptr;
    if (!window) return;
    if (window->visibility() != QWindow::FullScreen) {
        if (dualScreenActive())
            applyDualScreenWindows(false);
        else
            window->showFullScreen();
        return;
    }
    // Full screen is left first, so the placement that follows acts on a normal window.
    window->showNormal();
    if (!dualScreenActive() || !m_dual.savedPlacement.saved) return;
    // Leaving full screen while the second display runs: stay on the mapped monitor, in the
    // saved size, moved there from the monitor it was saved on.
    QScreen* target = screenForDualSlot(0);
    // If the mapped monitor has gone, the window stays on the screen it is on.
    if (!target) target = window->screen();
    bool moved = false;
    if (target && !koc::isWindowOnScreen(window, target)) {
        window->setScreen(target);
        moved = koc::moveWindowToScreen(window, target);
    }
    const PrimaryWindowPlacement& saved = m_dual.savedPlacement;
    // A maximized window fills its monitor, so the saved rectangle is not applied to it.
    if (saved.visibility == QWindow::Maximized) {
        window->showMaximized();
    } else if (saved.geometry.isValid() && target) {
        std::optional<QRect> savedScreen;
        if (saved.screen) savedScreen = saved.screen->geometry();
        window->setGeometry(koc::restoredWindowGeometry(saved.geometry, savedScreen, target->availableGeometry()));
    }
    if (moved) {
        // After a change of monitor the video item is told to reattach. The flag is set before
        // update(), so the repaint this schedules already finds it.
        if (VideoSurfaceItem* surface = m_presenter->videoSurface()) {
            surface->reattachRequested.store(true);
            surface->update();
        }
    }
    const QRect g = window->geometry();
    koc::appLog(stderr, "[DualScreen] primary window restored on mapped screen=%s geom=%d,%d,%d,%d\n",
                target ? target->name().toUtf8().constData() : "?", g.x(), g.y(), g.width(), g.height());
}
