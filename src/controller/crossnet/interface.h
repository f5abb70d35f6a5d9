#pragma once
// What the other features of the session controller may ask of the cross-network glue.
// Implemented by CrossNetworkFeature; the facade hands it to whoever needs it. GUI thread.

namespace koc::controller {

class CrossNetworkInterface {
public:
    virtual ~CrossNetworkInterface() = default;
    // The session runs over the cross-network path (never in this version): file transfer,
    // the second display and the UDP media path stay off then.
    virtual bool crossNetworkMode() const = 0;
};

}  // namespace koc::controller
