/*
 * Looks up a window's usable screen area; a null or non-window object fails the cast and takes the
 * same fallback as a window without a screen.
 */
#include "window_area.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace koc::ui {

WindowArea::WindowArea(QObject* parent) : QObject(parent) {}

QRect WindowArea::availableGeometry(QObject* window) const {
    QScreen* screen = nullptr;
    if (auto* w = qobject_cast<QWindow*>(window))
        screen = w->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace koc::ui
