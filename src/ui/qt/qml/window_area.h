#pragma once

#include <QObject>
#include <QRect>
#include <QtQml/qqmlregistration.h>

namespace koc::ui {

// The desktop area available to windows on a window's screen, for QML: the QML `Screen`
// attached type has no per-screen available area. GUI thread only.
class WindowArea : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit WindowArea(QObject* parent = nullptr);

    // Available geometry of the screen that `window` (a QWindow) is on, in logical pixels;
    // the primary screen's when the argument is no window or has no screen yet; an empty
    // rectangle when there is no screen at all.
    Q_INVOKABLE QRect availableGeometry(QObject* window) const;
};

} // namespace koc::ui
