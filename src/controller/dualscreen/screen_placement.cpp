/*
 * Works out which screen a window belongs to and moves windows between screens, using only
 * rectangles in Qt's virtual desktop. The choice rests on the centre of a frame and its distance
 * to each screen, so a window hanging off every screen still gets one. The descriptions for the
 * log and the on-screen test share that choice and therefore agree with each other. Restoring a
 * saved rectangle is pure arithmetic and touches no window.
 */
#include "controller/dualscreen/screen_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <limits>

namespace koc {

namespace {

// Squared distance from a point to the nearest point of a rectangle (0 inside it).
qint64 distanceSquared(const QRect& rect, const QPoint& p) {
    // QRect's right() is the last column inside, left() + width() - 1, so a point on that column
    // still counts as distance 0.
    const qint64 dx = p.x() < rect.left() ? rect.left() - p.x() : (p.x() > rect.right() ? p.x() - rect.right() : 0);
    const qint64 dy = p.y() < rect.top() ? rect.top() - p.y() : (p.y() > rect.bottom() ? p.y() - rect.bottom() : 0);
    return dx * dx + dy * dy;
}

}  // namespace

QScreen* screenNearestTo(const QRect& frame) {
    const QPoint centre = frame.center();
    QScreen* best = nullptr;
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (!screen) continue;
        const qint64 d = distanceSquared(screen->geometry(), centre);
        // The strict comparison keeps the earlier screen on a tie, for example two mirrored
        // screens with the same geometry.
        if (d < bestDistance) {
            best = screen;
            bestDistance = d;
        }
    }
    return best;
}

QString displayScreenName(const QScreen* screen) {
    if (!screen) return QStringLiteral("unavailable");
    QString name = screen->name();
    if (screen == QGuiApplication::primaryScreen()) name += QStringLiteral(" (primary)");
    return name;
}

QString describeWindow(const QWindow* window) {
    if (!window) return QStringLiteral("unavailable");
    return displayScreenName(screenNearestTo(window->frameGeometry()));
}

bool isWindowOnScreen(const QWindow* window, const QScreen* screen) {
    return window && screen && screenNearestTo(window->frameGeometry()) == screen;
}

bool moveWindowToScreen(QWindow* window, QScreen* screen) {
    if (!window || !screen) return false;
    if (isWindowOnScreen(window, screen)) return true;
    if (window->screen() != screen) window->setScreen(screen);
    window->setGeometry(screen->geometry());
    // Asks the window's frame again, because a window system need not honour the requested
    // geometry.
    return isWindowOnScreen(window, screen);
}

QRect restoredWindowGeometry(const QRect& saved, const std::optional<QRect>& savedScreenGeometry,
                             const QRect& targetAvailable) {
    if (!targetAvailable.isValid()) return saved;
    QRect result = saved;
    if (savedScreenGeometry) {
        const QPoint offset = saved.topLeft() - savedScreenGeometry->topLeft();
        result.moveTopLeft(targetAvailable.topLeft() + offset);
    }
    // The upper bound is the last position at which the window still fits: an available width of
    // 1280 from 0 and a window 800 wide give 480. For a window 1600 wide it would be -320, and
    // std::clamp needs its low bound not above its high one, so std::max makes both 0 and the
    // window aligns to the left edge.
    const int left = std::clamp(result.left(), targetAvailable.left(),
                                std::max(targetAvailable.left(), targetAvailable.right() + 1 - result.width()));
    const int top = std::clamp(result.top(), targetAvailable.top(),
                               std::max(targetAvailable.top(), targetAvailable.bottom() + 1 - result.height()));
    result.moveTopLeft(QPoint(left, top));
    return result;
}

}  // namespace koc
