// InputFeature: keys, pointer, the Control+V decision and the cursor shape. GUI thread only.
#include "controller/input/input_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/clipboard/interface.h"
#include "controller/context/controller_context.h"
#include "controller/dualscreen/interface.h"
#include "controller/input/input_routing.h"
#include "controller/input/key_mapping.h"
#include "controller/paste/interface.h"
#include "session/remote_session.h"

#include <QThread>
#include <QTimer>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

namespace koc::controller {

namespace {

constexpr int kMainStream = 0;
constexpr int kInjectStepMs = 40;  // between the four keys of the replayed paste

// An empty result means the style is unknown, and onCursorStyle then keeps the current shape. The
// "reset" style is not listed because the caller handles it before asking.
std::optional<Qt::CursorShape> cursorShapeForStyle(const std::string& style) {
    if (style == "arrow") return Qt::ArrowCursor;
    if (style == "text") return Qt::IBeamCursor;
    if (style == "size-ns") return Qt::SizeVerCursor;
    if (style == "size-we") return Qt::SizeHorCursor;
    if (style == "size-nesw") return Qt::SizeBDiagCursor;
    if (style == "size-nwse") return Qt::SizeFDiagCursor;
    if (style == "hand") return Qt::PointingHandCursor;
    return std::nullopt;
}

}  // namespace

InputFeature::InputFeature(ControllerContext& context, ClipboardTextInterface& clipboardText, PasteInterface& paste,
                           const DualScreenState& dualScreen)
    : m_ctx(context), m_clipboardText(clipboardText), m_paste(paste), m_dualScreen(dualScreen) {}

InputFeature::~InputFeature() = default;

// The session pointer is tested first, so the senders may dereference it once this returns true.
bool InputFeature::inputAllowed() const { return m_ctx.session && m_ctx.authenticated.load(); }

void InputFeature::sendMouseMove(int x, int y) {
    if (inputAllowed()) m_ctx.session->sendMouseMove(x, y, kMainStream);
}

void InputFeature::sendMouseButton(int x, int y, int button, bool down) {
    if (inputAllowed()) m_ctx.session->sendMouseButton(x, y, button, down, kMainStream);
}

void InputFeature::sendMouseWheel(int x, int y, int deltaY) {
    if (inputAllowed()) m_ctx.session->sendMouseWheel(x, y, deltaY, kMainStream);
}

void InputFeature::sendDualMouseMove(int x, int y) {
    if (inputAllowed()) m_ctx.session->sendMouseMove(x, y, kDualScreenStream);
}

void InputFeature::sendDualMouseButton(int x, int y, int button, bool down) {
    if (inputAllowed()) m_ctx.session->sendMouseButton(x, y, button, down, kDualScreenStream);
}

void InputFeature::sendDualMouseWheel(int x, int y, int deltaY) {
    if (inputAllowed()) m_ctx.session->sendMouseWheel(x, y, deltaY, kDualScreenStream);
}

// Takes a code that is already the device's, so neither the key table nor the Control+V rules
// apply here.
void InputFeature::sendKey(int keyCode, bool down) {
    koc::appLogVerbose(stderr, "[KeyDbg] sendKey keyCode=%d down=%d\n", keyCode, down ? 1 : 0);
    if (!inputAllowed()) return;
    m_ctx.session->sendKey(static_cast<std::uint32_t>(keyCode), down);
}

void InputFeature::sendKeyEvent(int qtKey, bool down, const QString& text, int modifiers) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!inputAllowed()) return;
    // The chord is tested before routing, since routing would turn the press into an ordinary V
    // key. If ctrlVPress declines it, the press falls through and travels as a key, because
    // Control rules out text.
    if (koc::isPasteChordPress(qtKey, down, modifiers) && ctrlVPress()) return;
    // Control is not checked on the release: the user may let go of Control before V, and the
    // release of a consumed press must still be caught.
    if (qtKey == Qt::Key_V && !down && m_clipboardText.takeSwallowedPasteRelease()) return;
    const koc::KeyRoute route = koc::routeKeyEvent(qtKey, down, text, modifiers);
    // Only a press can end here. Its release comes back later as a key or as unmapped, so the
    // device may see a release without a key press before it.
    if (route.kind == koc::KeyRouteKind::Text) {
        m_ctx.session->sendText(text.toStdString());
        return;
    }
    koc::appLogVerbose(stderr, "[KeyDbg] qtKey=0x%X down=%d mods=%d -> vavezoz=%d\n", static_cast<unsigned>(qtKey),
                       down ? 1 : 0, modifiers, route.deviceCode);
    if (route.kind == koc::KeyRouteKind::Unmapped) {
        koc::appLogVerbose(stderr, "[KeyMap] unmapped qtKey=0x%X\n", static_cast<unsigned>(qtKey));
        return;
    }
    m_ctx.session->sendKey(static_cast<std::uint32_t>(route.deviceCode), down);
}

// The order decides who gets the press. With local files pending, the short-circuit skips the
// clipboard text and the paste is asked at once. With none pending, the text may hold the press
// and later run the callback, which sends the whole chord anew; if it does not hold it, the paste
// is still asked.
bool InputFeature::ctrlVPress() {
    if (!m_paste.localPastePending() && m_clipboardText.holdPasteForText([this] { replayPasteChord(); }))
        return true;
    switch (m_paste.takeCtrlV()) {
    case PasteInterface::CtrlV::NotTaken:
        return false;
    case PasteInterface::CtrlV::Taken:
        return true;
    case PasteInterface::CtrlV::TakenSwallowRelease:
        // The paste only reports that the release must vanish; the clipboard text keeps that mark,
        // and sendKeyEvent collects it on the next V release.
        m_clipboardText.swallowPasteRelease();
        return true;
    }
    return false;
}

// Each step runs only while the session of this connection is authenticated; once it is not,
// the rest of the sequence is dropped (a release never reaches a later connection).
void InputFeature::replayPasteChord() {
    struct Step {
        int keyCode;
        bool down;
    };
    // Static, so the timers can still read the steps after this function has returned.
    static constexpr Step kSteps[] = {{koc::kDeviceKeyControl, true},
                                      {koc::kDeviceKeyV, true},
                                      {koc::kDeviceKeyV, false},
                                      {koc::kDeviceKeyControl, false}};
    // Remembered at the start so that a reconnect within the 120 ms of the sequence is noticed
    // even if the new session is already authenticated.
    const std::uint64_t generation = m_ctx.connectGeneration.load();
    const auto send = [this, generation](const Step& step) {
        if (!inputAllowed() || generation != m_ctx.connectGeneration.load()) return;
        m_ctx.session->sendKey(static_cast<std::uint32_t>(step.keyCode), step.down);
    };
    send(kSteps[0]);
    // The first step has gone out already; the others are all scheduled now, at 40, 80 and 120 ms.
    // Each lambda holds its own copy of send, and with it the generation.
    for (int i = 1; i < static_cast<int>(std::size(kSteps)); ++i)
        QTimer::singleShot(i * kInjectStepMs, this, [send, i] { send(kSteps[i]); });
}

void InputFeature::showCursorShape(Qt::CursorShape shape) {
    if (shape == m_remoteCursorShape) return;
    // Stored before the signal, so a slot reading remoteCursorShape() gets the new shape.
    m_remoteCursorShape = shape;
    emit remoteCursorShapeChanged();
}

void InputFeature::setRemoteCursorAreaActive(bool active) {
    // Leaving hides the device's shape but does not forget it. If "text" arrived earlier, the next
    // entry shows the I-beam again without a new message.
    if (!active) {
        m_cursorAreaActive = false;
        showCursorShape(Qt::ArrowCursor);
        return;
    }
    if (m_dualScreen.dualScreenEngaged()) {
        // This also drops the device's style and leaves the area inactive, so once the second
        // display is no longer engaged, the picture shows the arrow until the pointer is reported
        // inside again and a new style arrives.
        resetRemoteCursorStyle();
        return;
    }
    if (m_cursorAreaActive) return;
    m_cursorAreaActive = true;
    showCursorShape(m_deviceCursorValid ? m_deviceCursorShape : Qt::ArrowCursor);
}

void InputFeature::resetRemoteCursorStyle() {
    m_deviceCursorValid = false;
    m_cursorAreaActive = false;
    m_deviceCursorShape = Qt::ArrowCursor;
    showCursorShape(Qt::ArrowCursor);
}

// Unlike resetRemoteCursorStyle, this leaves m_cursorAreaActive alone: a pointer already over the
// picture gets the new connection's first style at once.
void InputFeature::onAuthenticated() {
    m_deviceCursorShape = Qt::ArrowCursor;
    m_deviceCursorValid = false;
    showCursorShape(Qt::ArrowCursor);
}

void InputFeature::onCursorStyle(std::string_view body) {
    if (!m_ctx.authenticated || !m_ctx.session || !m_ctx.session->isAuthenticated() ||
        m_dualScreen.dualScreenEngaged())
        return;
    const auto style = koc::jsonString(body, "style");
    if (!style) return;
    if (*style == "reset") {
        m_deviceCursorShape = Qt::ArrowCursor;
        m_deviceCursorValid = false;
        if (m_cursorAreaActive) showCursorShape(Qt::ArrowCursor);
        return;
    }
    const auto shape = cursorShapeForStyle(*style);
    // An unknown style changes nothing, so the last known shape stays.
    if (!shape) return;
    m_deviceCursorShape = *shape;
    m_deviceCursorValid = true;
    // With the pointer elsewhere the shape is only stored, and setRemoteCursorAreaActive shows it
    // on entry.
    if (m_cursorAreaActive) showCursorShape(*shape);
}

}  // namespace koc::controller
