#pragma once
// DisplaysFeature: the device's displays, the choice of the shown one (SELECT_DISPLAY, at most
// one switch in flight, ended by DISPLAY_CHANGED or a time-out), and the device's
// screen-sharing state with the user's retry request (SCREEN_SHARE_RETRY_REQ and its
// time-out).
//
// Owns: the display list as the last SERVER_INFO gave it, the current and the requested
// display, the switch's flag and notice; the reported screen-sharing state word, its shown
// text and the retry's busy flag. Texts are kept as key and arguments, so they follow a
// language switch.
//
// Thread rule: GUI thread only, every member; its time-outs are single-shot timers with this
// object as their context.
//
// Start/stop/teardown: built by the facade after the context and the second display's
// feature and before the connection's machinery, with what it asks of its surroundings;
// destroyed before both, which stops its pending timers. The facade's dispatch calls the message handlers for the current
// connection only; its lifecycle calls reset() when a connection begins or is lost,
// onAuthenticated() on AUTH_OK and clearScreenShare() when a disconnect finishes. A time-out
// that fires after the connect generation moved on, or while the controller is destroyed,
// does nothing.

#include "controller/displays/interface.h"
#include "controller/dualscreen/interface.h"
#include "locale/kept_text.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>

namespace koc::session {
struct ServerInfo;
}

namespace koc::controller {

class ControllerContext;

class DisplaysFeature : public QObject, public DisplaysState {
    Q_OBJECT

public:
    // No display: the id of "none" in currentDisplayId().
    static constexpr qulonglong kNoDisplay = ~0ULL;

    // What the feature asks of the facade; every member is set.
    struct Surroundings {
        // The device has described its picture (FRAME_INFO) on this connection.
        std::function<bool()> frameInfoReady;
        // The device switched to a display of this size: the device facts take it and the
        // picture starts over from the next key frame.
        std::function<void(int width, int height)> displaySwitched;
    };

    // `dual` answers whether the second display's switch is on and maps the local screens back
    // to their default roles when a connection's displays are forgotten.
    DisplaysFeature(const ControllerContext& context, DualScreenState& dual, Surroundings surroundings);
    ~DisplaysFeature() override;

    // Properties.
    QVariantList displays() const { return displays_; }
    QString currentDisplayName() const { return currentName_; }
    qulonglong currentDisplayId() const { return currentId_; }
    bool displaySelectionAvailable() const;
    bool displaySwitching() const { return switching_; }
    QString displayNotice() const { return notice_.text(); }
    QString screenShareStatus() const { return shareStatus_.text(); }
    bool screenShareRetryVisible() const;
    bool screenShareRetryBusy() const { return retryBusy_; }

    // Invokables.
    void selectDisplay(qulonglong id);
    void dismissDisplayNotice();
    void requestScreenShareRetry();

    // DisplaysState.
    bool screenShareReported() const override { return !shareState_.isEmpty(); }
    bool screenShareStarted() const override { return shareState_ == QLatin1String("started"); }

    // Message handlers; `info` is the session's record as the message arrived.
    void applyRemoteDisplays(const koc::session::ServerInfo& info);
    void onDisplayChanged(const QByteArray& body, const koc::session::ServerInfo& info);
    void onScreenShareStatus(const QByteArray& body);
    void onScreenShareRetryResult(const QByteArray& body);

    // The connection's life.
    void onAuthenticated();
    // Forgets the displays of the connection that ended or begins.
    void reset();
    void clearScreenShare();

signals:
    void displaysChanged();
    void screenShareChanged();
    void videoFrameReadyChanged();
    void serverInfoChanged();

private:
    // The shown name of a display: its own, "Display <id>" when it has none, empty for an
    // unknown id.
    QString displayName(qulonglong id) const;
    void onDisplaySwitchTimeout(qulonglong id, std::uint64_t generation);
    void onScreenShareRetryTimeout(std::uint64_t generation);

    const ControllerContext& ctx_;
    DualScreenState& dual_;
    const Surroundings surroundings_;

    QVariantList displays_{};
    QString currentName_{};
    qulonglong currentId_ = kNoDisplay;
    qulonglong requestedId_ = kNoDisplay;
    bool switching_ = false;
    KeptText notice_{};

    QString shareState_{};  // the device's last state word, empty until it reports one
    KeptText shareStatus_{};
    bool retryBusy_ = false;
};

}  // namespace koc::controller
