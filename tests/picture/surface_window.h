#pragma once
// A real window for the tests that look at pixels: shown on the X server of the test
// command, grabbed after the scene graph has drawn, screenshots kept as test artefacts.

#include <QColor>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>

namespace koc::test {

inline bool haveTestDisplay() { return !qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY"); }

#define KOC_REQUIRE_TEST_DISPLAY()                                                   \
    do {                                                                             \
        if (!::koc::test::haveTestDisplay()) GTEST_SKIP() << "KOC_TEST_DISPLAY not set"; \
    } while (0)

class SurfaceWindow {
public:
    explicit SurfaceWindow(QSize size, QColor background = Qt::black) {
        window_.setColor(background);
        window_.resize(size);
        // Other tests share the X server and drive their own windows with synthetic input:
        // keep out of their way (bottom right, never taking the keyboard focus).
        window_.setFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        window_.setPosition(1900 - size.width(), 1060 - size.height());
    }

    QQuickWindow& window() { return window_; }
    QQuickItem* root() { return window_.contentItem(); }
    // Puts item into the window, filling it.
    void place(QQuickItem& item) {
        item.setParentItem(window_.contentItem());
        item.setSize(window_.size());
    }

    // Shows the window and waits until it is exposed and has drawn once.
    bool show() {
        window_.show();
        return QTest::qWaitForWindowExposed(&window_, 10000);
    }

    QImage grab() { return window_.grabWindow(); }

    // Grabs until pred accepts the picture (generous deadline), returns the last grab.
    QImage grabUntil(const std::function<bool(const QImage&)>& pred, int timeoutMs = 10000) {
        QImage last;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                last = grab();
                return pred(last);
            },
            timeoutMs));
        return last;
    }

    // Keeps a screenshot under the build tree for people to look at.
    static void keep(const QImage& image, const QString& name) {
        QDir().mkpath(QStringLiteral(KOC_PICTURE_ARTEFACTS));
        image.save(QStringLiteral(KOC_PICTURE_ARTEFACTS "/") + name + QStringLiteral(".png"));
    }

private:
    QQuickWindow window_;
};

inline bool near(QRgb pixel, QColor expected, int tolerance = 3) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

inline std::string describe(QRgb pixel) {
    return "rgb(" + std::to_string(qRed(pixel)) + "," + std::to_string(qGreen(pixel)) + "," +
           std::to_string(qBlue(pixel)) + ")";
}

}  // namespace koc::test
