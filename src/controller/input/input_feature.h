#pragma once
// InputFeature: keyboard and pointer input of the remote picture on its way into the
// session's input queue, what Control+V means, and the cursor shape shown over the picture
// (following the device's CURSOR_STYLE while the pointer is over it).
//
// The senders only queue (they never block on the network), so every event goes out at once;
// ordering, coalescing of moves and back-pressure are the queue's. Positions are device pixels
// of the targeted display, computed by the caller; they go out as they are. Typed text never
// enters the log, verbose or not: passwords are typed too.
//
// Control+V: a press while local files wait is the paste's to take (PasteInterface); with
// none waiting, the clipboard text may hold it back until the device has the text
// (ClipboardTextInterface), and the press is replayed then. Otherwise it goes to the device
// as keys and the device pastes its own clipboard.
//
// Thread rule: GUI thread only, every member.
//
// Start, stop, teardown: the facade builds it after the context and hands it the clipboard
// text's, the paste's and the second display's interfaces, which must outlive it. Nothing to
// start: every send checks that the context's session is authenticated. The facade calls
// resetRemoteCursorStyle when a connection ends and onAuthenticated on AUTH_OK, and destroys
// the feature before the context; the replayed paste's timers have it as their receiver, so
// none runs after it is gone.

#include <QObject>
#include <QString>
#include <Qt>

#include <string_view>

namespace koc::controller {

class ClipboardTextInterface;
class ControllerContext;
class DualScreenState;
class PasteInterface;

class InputFeature final : public QObject {
    Q_OBJECT
public:
    InputFeature(ControllerContext& context, ClipboardTextInterface& clipboardText, PasteInterface& paste,
                 const DualScreenState& dualScreen);
    ~InputFeature() override;

    Qt::CursorShape remoteCursorShape() const { return m_remoteCursorShape; }
    // The pointer entered or left the main picture. While the second display is engaged it
    // draws its own cursor and the main view keeps the arrow.
    void setRemoteCursorAreaActive(bool active);
    // Back to the arrow, forgetting the device's style and the pointer's place.
    void resetRemoteCursorStyle();
    // AUTH_OK: the device's style of an earlier connection no longer applies.
    void onAuthenticated();
    // CURSOR_STYLE; ignored unless authenticated and while the second display is engaged.
    void onCursorStyle(std::string_view body);

    // Pointer input of the main display (stream 0) and of the second display.
    void sendMouseMove(int x, int y);
    void sendMouseButton(int x, int y, int button, bool down);
    void sendMouseWheel(int x, int y, int deltaY);
    void sendDualMouseMove(int x, int y);
    void sendDualMouseButton(int x, int y, int button, bool down);
    void sendDualMouseWheel(int x, int y, int deltaY);
    // A device key code as it is, and a Qt key event routed to text or keys.
    void sendKey(int keyCode, bool down);
    void sendKeyEvent(int qtKey, bool down, const QString& text, int modifiers);

signals:
    void remoteCursorShapeChanged();

private:
    bool inputAllowed() const;
    // True when the press was consumed.
    bool ctrlVPress();
    // Control down, V down, V up, Control up, 40 ms apart, while this connection lasts.
    void replayPasteChord();
    void showCursorShape(Qt::CursorShape shape);

    ControllerContext& m_ctx;
    ClipboardTextInterface& m_clipboardText;
    PasteInterface& m_paste;
    const DualScreenState& m_dualScreen;

    Qt::CursorShape m_remoteCursorShape = Qt::ArrowCursor;
    Qt::CursorShape m_deviceCursorShape = Qt::ArrowCursor;
    bool m_deviceCursorValid = false;
    bool m_cursorAreaActive = false;
};

}  // namespace koc::controller
