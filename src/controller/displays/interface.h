#pragma once
// The remote displays and the screen sharing as the rest of the session controller sees them.
// Implemented by DisplaysFeature; the facade hands it to whoever needs it. GUI thread only.
//
// The picture's readiness asks whether the device has reported a screen-sharing state on this
// connection and whether that state lets the picture show. The second display needs nothing
// of this feature: it reads the device's display list from the session's record and announces
// the change of its switch itself.

namespace koc::controller {

class DisplaysState {
public:
    // The device reported a screen-sharing state since the connection was authenticated
    // (devices before 1.6 never do).
    virtual bool screenShareReported() const = 0;
    // The last reported state is "started": the device is sharing its screen.
    virtual bool screenShareStarted() const = 0;

protected:
    ~DisplaysState() = default;
};

}  // namespace koc::controller
