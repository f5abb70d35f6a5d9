#pragma once
// The shared state behind a PeerConnection and its DataChannels (private to this folder).
// Transports hold it only weakly; the worker's tasks hold it strongly while they run.
//
// Locks, outermost first: `lifecycleMutex_` (creating and tearing down transports),
// `mutex_` (states, descriptions, callbacks), `pathMutex_` (the transport pointers the data
// path reads), `channelsMutex_` (the channel table). SCTP calls updateBuffered under its
// send lock, so no lock of ours is held while calling SctpTransport::send, flush or
// resetStream, except `lifecycleMutex_` during the association's start.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crossnet/rtc/certificate.h"
#include "crossnet/rtc/dtls_transport.h"
#include "crossnet/rtc/ice_transport.h"
#include "crossnet/rtc/peer_connection.h"
#include "crossnet/rtc/sctp_transport.h"
#include "crossnet/rtc/worker.h"

namespace koc::rtc {

class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    using State = PeerConnection::State;
    using IceState = PeerConnection::IceState;
    using GatheringState = PeerConnection::GatheringState;

    PeerCore(const Configuration& config, std::shared_ptr<Certificate> certificate);

    void close();
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init);
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(const Description& description);

    // Data path of the channels.
    bool sendMessage(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t size);
    void closeChannel(DataChannel& channel);
    std::size_t remoteMaxMessageSize() const;

    const std::shared_ptr<Worker> worker;
    mutable std::mutex mutex_;  // guards everything under "mutex_" below
    // --- mutex_
    State state = State::New;
    IceState iceState = IceState::New;
    GatheringState gatheringState = GatheringState::New;
    std::optional<Description> local;
    std::optional<Description> remote;
    bool closed = false;
    std::function<void(State)> onStateChange;
    std::function<void(IceState)> onIceStateChange;
    std::function<void(GatheringState)> onGatheringStateChange;
    std::function<void(Candidate)> onLocalCandidate;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;

    std::shared_ptr<IceTransport> currentIce();

private:
    bool ensureIce(bool controlling);
    void changeState(State s);        // takes mutex_
    void changeIceState(IceState s);  // takes mutex_
    void onAgentState(AgentState s);
    void onAgentCandidate(const Candidate& c);
    void onAgentGatheringDone();
    void onAgentRecv(const std::uint8_t* data, std::size_t length);
    void startDtls();
    void onDtlsState(DtlsTransport::State s);
    void onDtlsMessage(const std::uint8_t* data, std::size_t length);
    void startSctp();
    void onSctpState(SctpTransport::State s);
    void onSctpMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t>&& data, bool oversize);
    void onStreamReset(std::uint16_t stream);
    void updateBuffered(std::uint16_t stream, std::size_t amount);
    void openPendingChannels();
    void closeAllChannels();
    std::shared_ptr<DataChannel> channelFor(std::uint16_t stream);
    std::shared_ptr<SctpTransport> currentSctp();
    std::shared_ptr<DtlsTransport> currentDtls();
    // Runs `f` on the worker with this core alive.
    void post(std::function<void(PeerCore&)> f);

    const Configuration config_;
    const std::shared_ptr<Certificate> certificate_;
    const std::size_t localMaxMessageSize_;

    std::mutex lifecycleMutex_;  // guards closing_ and the creation of transports
    bool closing_ = false;
    bool dtlsStarted_ = false;
    bool sctpStarted_ = false;
    bool dtlsClient_ = false;

    mutable std::mutex pathMutex_;  // guards the three pointers and the early queues
    std::shared_ptr<IceTransport> ice_;
    std::shared_ptr<DtlsTransport> dtls_;
    std::shared_ptr<SctpTransport> sctp_;
    std::vector<std::vector<std::uint8_t>> earlyDatagrams_;  // before DTLS exists
    std::vector<std::vector<std::uint8_t>> earlyRecords_;    // before SCTP exists
    static constexpr std::size_t kMaxEarly = 64;

    std::mutex channelsMutex_;  // guards the channel tables
    std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
    std::vector<std::shared_ptr<DataChannel>> pendingChannels_;
    std::uint16_t nextStream_ = 0;
    bool channelsOpened_ = false;
};

}  // namespace koc::rtc
