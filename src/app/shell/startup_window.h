#pragma once
// Start-up work around the main window. GUI thread.

class QQuickWindow;

namespace koc {

// Lays out a Chinese status line once, so the font database and the CJK fallback font are
// resolved before the first QML text is laid out rather than while the window is built.
void warmUpFonts();

// One-shot profiler marks for the window's first scene-graph initialisation and first frame.
// The signals may come from the render thread; the window is the context object, so the
// marks run queued on the GUI thread.
void connectFirstFrameMarks(QQuickWindow* window);

}  // namespace koc
