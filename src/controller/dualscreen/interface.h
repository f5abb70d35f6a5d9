#pragma once
// The second display as the rest of the session controller sees it, and what it asks of the
// rest in turn. GUI thread only, both ways.
//
// DualScreenState is what DualScreenFeature answers: the input code asks whether the second
// display draws its own cursor, the display list whether the switch is on (choosing the shown
// display is off then), the statistics line for the stage. DualScreenHost is what the feature
// needs from the main window's picture, the pointer's cursor and the connection; the facade
// hands one in at construction and keeps it alive until the feature is gone.

#include <array>
#include <cstdint>
#include <string>

class QQuickWindow;
class VideoSurfaceItem;

namespace koc::controller {

// The stream number of the second display: its pointer events, key-frame requests and UDP
// grant carry it (the main display's is 0).
inline constexpr int kDualScreenStream = 1;

class DualScreenState {
public:
    // The second display's stages, in the order a start walks them.
    static constexpr int kStageIdle = 0;
    static constexpr int kStageStartRequested = 1;
    static constexpr int kStageMediaRequested = 2;
    static constexpr int kStageActive = 3;

    virtual int dualScreenStage() const = 0;
    // Any stage but idle: the second display is asked for or runs, and draws its own cursor.
    bool dualScreenEngaged() const { return dualScreenStage() != kStageIdle; }
    virtual bool dualScreenEnabled() const = 0;
    // Maps the main window back to the primary local screen and the second display to the
    // first other one, as at start-up; signals only a change.
    virtual void resetDualDisplayMapping() = 0;

protected:
    ~DualScreenState() = default;
};

class DualScreenHost {
public:
    // The main window and its video item, as the session view registered them; null while
    // there is none.
    virtual QQuickWindow* primaryWindow() const = 0;
    virtual VideoSurfaceItem* primarySurface() const = 0;
    // A key-frame request number from the one sequence every stream's requests take.
    virtual std::uint32_t takeKeyFrameRequestId() = 0;
    // Back to the arrow over the main picture, forgetting the device's cursor style.
    virtual void resetRemoteCursor() = 0;
    // The connection's host, also the second display's UDP host.
    virtual std::string connectedHost() const = 0;
    // The UDP key derived from the pairing code this connection used (never the editable
    // field), into `key`.
    virtual void deriveUdpKey(std::array<std::uint8_t, 32>& key) const = 0;
    // The connection negotiated HEVC for its video.
    virtual bool negotiatedHevc() const = 0;

protected:
    ~DualScreenHost() = default;
};

}  // namespace koc::controller
