#pragma once
// ReceiveInterface: what the other features of the session controller may ask of the receive
// of the device's offers: whether a receive runs (one transfer at a time) and the user's
// cancel of it. ReceiveFeature implements it; the facade hands it to those that need it. GUI
// thread only, every member.

namespace koc::controller {

class ReceiveInterface {
public:
    virtual ~ReceiveInterface() = default;

    // A receive shows its progress (receive phase 1): the user's cancel is meant for it.
    virtual bool receiving() const = 0;
    // A receive shows its progress or its worker has not ended yet: no other transfer may start.
    virtual bool receiveBusy() const = 0;
    // The user cancelled the receive in progress: its end ("fileReceiveCancelled", phase 4)
    // shows for its time, and its unfinished rows end as cancelled.
    virtual void cancelReceive() = 0;

protected:
    ReceiveInterface() = default;
    ReceiveInterface(const ReceiveInterface&) = default;
    ReceiveInterface& operator=(const ReceiveInterface&) = default;
};

}  // namespace koc::controller
