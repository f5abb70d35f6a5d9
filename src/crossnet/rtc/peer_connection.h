#pragma once
// A WebRTC peer connection that carries data channels: ICE (ice_agent.h) under DTLS
// (dtls_transport.h) under SCTP (sctp_transport.h), negotiated with one complete description
// each way (no trickle). Either side may offer; the offering side is ICE-controlling and its
// data channels are opened in band. Channels that the far side opens are refused unless an
// onDataChannel callback is set.
//
// Threads: every method may be called from any thread. Every callback, of the connection and
// of its channels, runs on the connection's worker thread ("rtc worker") in order, with no
// lock of the stack held; close() and the destructor may be called from inside one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crossnet/rtc/candidate.h"
#include "crossnet/rtc/configuration.h"
#include "crossnet/rtc/data_channel.h"
#include "crossnet/rtc/description.h"

namespace koc::rtc {

class PeerCore;

class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
    enum class GatheringState { New, InProgress, Complete };

    // Throws std::runtime_error when no certificate can be made.
    explicit PeerConnection(const Configuration& config = {});
    ~PeerConnection();  // close(); the worker ends after the callback it runs
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Ends everything; the channels report closed, then the connection Closed. Idempotent.
    void close();

    // Created closed; opens once the association is up.
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

    // Starts gathering; the description is complete when gathering is (GatheringState
    // Complete). Unset means an offer, or an answer after a remote offer. Throws
    // std::logic_error for an answer without a remote offer and std::runtime_error("ICE
    // transport initialization failed") when the agent cannot be made (state Failed).
    void setLocalDescription(Description::Type type = Description::Type::Unset);
    // The far side's complete description. Throws std::invalid_argument for one that cannot
    // be used (no credentials, no fingerprint, the wrong type, a second one).
    void setRemoteDescription(const Description& description);
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    // The candidates of the selected pair, both resolved.
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    State state() const;
    IceState iceState() const;
    GatheringState gatheringState() const;

    void onStateChange(std::function<void(State)> callback);
    void onIceStateChange(std::function<void(IceState)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

private:
    std::shared_ptr<PeerCore> core_;
};

}  // namespace koc::rtc
