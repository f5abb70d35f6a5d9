/*
 * Decides how Qt Quick draws the windows: the user's environment wins, otherwise a short-lived
 * OpenGL context is asked for its renderer's name. chooseSceneGraphBeforeFirstWindow runs the
 * probe, passes the name through the rule in sceneGraphChoiceFor and acts on the result. Software
 * is the one case that changes a setting; the others are only logged.
 */
#include "app/shell/startup_scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

#include "base/log.h"
#include "media/video_draw_path.h"

namespace koc {

SceneGraphChoice sceneGraphChoiceFor(bool userNamedBackend, const QByteArray& renderer) {
    // This test comes first because no probe runs for a user's choice: the name is then empty and
    // would otherwise count as QtDefault.
    if (userNamedBackend) return SceneGraphChoice::UserChoice;
    if (renderer.isEmpty()) return SceneGraphChoice::QtDefault;
    // OpenGL names no device type: a CPU device is known by its name alone.
    return media::isSoftwareRasteriser(renderer, false) ? SceneGraphChoice::Software : SceneGraphChoice::Gpu;
}

QByteArray probeOpenGlRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    // The surface takes the format the context really got, since makeCurrent needs the two to be
    // compatible.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // The string belongs to the driver, so it is copied while the context is still current. A null
    // answer becomes the empty name that stands for no renderer.
    QByteArray renderer(name != nullptr ? name : "");
    context.doneCurrent();
    return renderer;
}

SceneGraphChoice chooseSceneGraphBeforeFirstWindow() {
    // A variable that is set but empty counts as unset here. One with a value is enough to skip
    // the probe and its cost.
    const bool userNamed = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    const QByteArray renderer = userNamed ? QByteArray() : probeOpenGlRenderer();
    const SceneGraphChoice choice = sceneGraphChoiceFor(userNamed, renderer);
    switch (choice) {
    case SceneGraphChoice::UserChoice:
        appLog(stderr, "[App] windows drawn as QT_QUICK_BACKEND=%s QSG_RHI_BACKEND=%s ask\n",
               qgetenv("QT_QUICK_BACKEND").constData(), qgetenv("QSG_RHI_BACKEND").constData());
        break;
    case SceneGraphChoice::Gpu:
        appLog(stderr, "[App] windows drawn through the GPU (renderer: %s)\n", renderer.constData());
        break;
    case SceneGraphChoice::Software:
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        appLog(stderr, "[App] windows drawn by Qt Quick's software scene graph: the only renderer is a software rasteriser (%s)\n",
               renderer.constData());
        break;
    case SceneGraphChoice::QtDefault:
        appLog(stderr, "[App] windows drawn as Qt chooses: no OpenGL renderer to ask\n");
        break;
    }
    return choice;
}

}  // namespace koc
