// Runs before the shared test main: the windows of this executable are drawn as the
// client draws its own, and when the test command provides an X server, on it (OpenGL
// through Mesa) instead of offscreen.
#include <QByteArray>
#include <QtGlobal>

#include "media/scene_graph_environment.h"

namespace {

struct UseTestDisplay {
    UseTestDisplay() {
        koc::media::setSceneGraphEnvironment();
        const QByteArray display = qgetenv("KOC_TEST_DISPLAY");
        if (display.isEmpty()) return;
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
} useTestDisplay;

}  // namespace
