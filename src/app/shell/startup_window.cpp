/*
 * Does font work ahead of the first window and records two start-up moments in the profiler. The
 * text laid out by warmUpFonts is thrown away; what counts is what Qt has loaded by then.
 */
#include "app/shell/startup_window.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTextLayout>
#include <atomic>
#include <memory>

#include "base/profiler.h"

namespace koc {

void warmUpFonts() {
    const QFont font = QGuiApplication::font();
    const QFontMetricsF metrics(font);
    (void)metrics.height();
    QTextLayout layout(QStringLiteral("远程桌面连接状态：已连接并认证"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Setting the width is what fills the line with text; createLine alone only begins it.
    if (line.isValid()) line.setLineWidth(600);
    layout.endLayout();
}

namespace {

// Marks `phase` on the first call only; later calls do nothing.
void connectOnce(QQuickWindow* window, void (QQuickWindow::*signal)(), const char* phase) {
    // The connection outlives the first signal, and frameSwapped comes with every frame, so the
    // flag holds back the later marks.
    auto fired = std::make_shared<std::atomic_bool>(false);
    QObject::connect(window, signal, window, [fired, phase] {
        if (!fired->exchange(true)) perfMark(phase);
    });
}

}  // namespace

void connectFirstFrameMarks(QQuickWindow* window) {
    connectOnce(window, &QQuickWindow::sceneGraphInitialized, "渲染后端就绪(sceneGraphInitialized)");
    connectOnce(window, &QQuickWindow::frameSwapped, "首帧出图(frameSwapped)");
}

}  // namespace koc
