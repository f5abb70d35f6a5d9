#pragma once
// Which scene graph draws the client's windows, decided once before the first window exists,
// so that the choice costs no second start. Where the only renderer is a software rasteriser
// (Mesa's llvmpipe or softpipe: virtual machines, remote sessions, machines without a usable
// GPU driver), Qt Quick's RHI would run every pixel's shading on the CPU; its software scene
// graph paints the same screens with QPainter at a fraction of that. An offscreen OpenGL
// context, the API the scene graph draws through here unless told otherwise, names the
// renderer. A scene graph the user names (QT_QUICK_BACKEND, or an RHI backend with
// QSG_RHI_BACKEND) is always kept, and with a GPU nothing changes. The log names the choice
// once.
//
// GUI thread, once, after the application object and before the first window.

#include <QByteArray>

namespace koc {

enum class SceneGraphChoice {
    UserChoice,  // QT_QUICK_BACKEND or QSG_RHI_BACKEND is set: left to them
    Gpu,         // a hardware renderer: Qt Quick's default, through the RHI
    Software,    // a software rasteriser: Qt Quick's software scene graph
    QtDefault,   // no OpenGL renderer could be asked: left to Qt
};

// The choice for the user's environment and the OpenGL renderer's name (empty when no
// context could be made).
SceneGraphChoice sceneGraphChoiceFor(bool userNamedBackend, const QByteArray& renderer);

// The renderer string of an offscreen OpenGL context; empty when none can be made.
QByteArray probeOpenGlRenderer();

// Probes, applies the choice (QQuickWindow::setGraphicsApi) and logs it. Returns it.
SceneGraphChoice chooseSceneGraphBeforeFirstWindow();

}  // namespace koc
