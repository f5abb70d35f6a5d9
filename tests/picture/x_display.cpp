// Runs before the shared test main: when the test command provides an X server, this
// executable draws real windows on it (OpenGL through Mesa) instead of offscreen.
#include <QByteArray>
#include <QtGlobal>

namespace {

struct UseTestDisplay {
    UseTestDisplay() {
        const QByteArray display = qgetenv("KOC_TEST_DISPLAY");
        if (display.isEmpty()) return;
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
} useTestDisplay;

}  // namespace
