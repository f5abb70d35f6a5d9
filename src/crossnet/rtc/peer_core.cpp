/*
 * Takes a connection from an exchanged pair of descriptions up through ICE, DTLS and SCTP to open
 * data channels, and down again. Each layer's connected report starts the next: onAgentState leads
 * to startDtls, onDtlsState to startSctp, and onSctpState to the waiting channels. Incoming bytes
 * climb the same way, from onAgentRecv through onDtlsMessage to onSctpMessage, and wait in small
 * queues while the layer above does not exist. Work that ends in a user callback is queued with
 * post(). close() detaches the transports, stops them and queues the closing reports.
 */
#include "crossnet/rtc/peer_core.h"

#include <cstring>
#include <stdexcept>

#include "crossnet/rtc/dcep.h"
#include "crossnet/rtc/log.h"

namespace koc::rtc {
namespace {

constexpr const char* kWhere = "pc";
// Applies when the configuration gives no limit. The chosen value goes both into the local
// description and into SctpTransport, so the size announced to the far side is the one SCTP is
// given.
constexpr std::size_t kDefaultLocalMaxMessageSize = 65536;

// Gathering and Connecting share one result because the public enum has no value for gathering,
// which GatheringState reports separately.
PeerConnection::IceState iceStateOf(AgentState s) {
    switch (s) {
    case AgentState::Gathering:
    case AgentState::Connecting: return PeerConnection::IceState::Checking;
    case AgentState::Connected: return PeerConnection::IceState::Connected;
    case AgentState::Completed: return PeerConnection::IceState::Completed;
    case AgentState::Failed: return PeerConnection::IceState::Failed;
    case AgentState::Disconnected: return PeerConnection::IceState::Disconnected;
    }
    return PeerConnection::IceState::New;
}

}  // namespace

// Creates no transport: ICE comes with the first description, DTLS and SCTP once the layer beneath
// them connects. post() cannot be used here, since shared_from_this() needs a shared_ptr that
// already owns the object.
PeerCore::PeerCore(const Configuration& config, std::shared_ptr<Certificate> certificate)
    : worker(Worker::start("rtc worker")), config_(config), certificate_(std::move(certificate)),
      localMaxMessageSize_(config.maxMessageSize.value_or(kDefaultLocalMaxMessageSize)) {}

// The queued task owns a strong reference, so the core survives until the task has run, and the
// last reference may be dropped on the worker.
void PeerCore::post(std::function<void(PeerCore&)> f) {
    worker->post([self = shared_from_this(), f = std::move(f)] { f(*self); });
}

void PeerCore::changeState(State s) {
    // The lock is kept across the posts, so notifications enter the queue in the order in which
    // the states were set, even when two threads change the state at once.
    std::lock_guard lock(mutex_);
    // A repeated state is not reported again, and Closed is final. Once `closed` is set only
    // Closed gets through, so a late Failed from a transport that is being stopped is dropped.
    if (state == s || state == State::Closed)
        return;
    if (s != State::Closed && closed)
        return;
    state = s;
    if (s == State::Failed)  // no channel outlives a failed connection
        post([](PeerCore& core) { core.closeAllChannels(); });
    // The callback is looked up when the task runs, so one installed after the change was posted
    // still hears of it. A copy is called with mutex_ released, since the callback may call back
    // into this object or replace itself.
    post([s](PeerCore& core) {
        std::function<void(State)> cb;
        {
            std::lock_guard l(core.mutex_);
            cb = core.onStateChange;
        }
        if (cb)
            cb(s);
    });
}

// Follows the rules of changeState, but closes no channels on Failed; onAgentState passes that
// state on to changeState, which does.
void PeerCore::changeIceState(IceState s) {
    std::lock_guard lock(mutex_);
    if (iceState == s || iceState == IceState::Closed || (closed && s != IceState::Closed))
        return;
    iceState = s;
    post([s](PeerCore& core) {
        std::function<void(IceState)> cb;
        {
            std::lock_guard l(core.mutex_);
            cb = core.onIceStateChange;
        }
        if (cb)
            cb(s);
    });
}

// Hands out a counted copy, so the caller can finish with the transport even if close() empties
// the member meanwhile.
std::shared_ptr<IceTransport> PeerCore::currentIce() {
    std::lock_guard lock(pathMutex_);
    return ice_;
}
std::shared_ptr<DtlsTransport> PeerCore::currentDtls() {
    std::lock_guard lock(pathMutex_);
    return dtls_;
}
std::shared_ptr<SctpTransport> PeerCore::currentSctp() {
    std::lock_guard lock(pathMutex_);
    return sctp_;
}

// Both description setters come here, and the first call fixes the ICE role. When an answer
// arrives for our offer the agent already exists, so the argument is ignored. The result is false
// after close() has begun its teardown or when the transport's constructor throws.
bool PeerCore::ensureIce(bool controlling) {
    // closing_ is tested and ice_ is published under one hold of this lock, so close() either
    // finds the new agent and stops it or prevents its creation.
    std::lock_guard lifecycle(lifecycleMutex_);
    if (closing_)
        return false;
    if (currentIce())
        return true;
    // Weak, because the core owns the transport and the transport is given these callbacks; strong
    // references would form an ownership cycle.
    std::weak_ptr<PeerCore> weak = weak_from_this();
    AgentConfig callbacks;
    callbacks.onStateChanged = [weak](AgentState s) {
        if (auto core = weak.lock())
            core->onAgentState(s);
    };
    callbacks.onCandidate = [weak](const Candidate& c) {
        if (auto core = weak.lock())
            core->onAgentCandidate(c);
    };
    callbacks.onGatheringDone = [weak] {
        if (auto core = weak.lock())
            core->onAgentGatheringDone();
    };
    callbacks.onRecv = [weak](const std::uint8_t* data, std::size_t length) {
        if (auto core = weak.lock())
            core->onAgentRecv(data, length);
    };
    std::shared_ptr<IceTransport> ice;
    try {
        ice = std::make_shared<IceTransport>(config_, std::move(callbacks));
    } catch (const std::exception& e) {
        logAt(LogLevel::Error, kWhere, "%s", e.what());
        return false;
    }
    ice->agent().setControlling(controlling);
    std::lock_guard lock(pathMutex_);
    ice_ = std::move(ice);
    return true;
}

void PeerCore::setLocalDescription(Description::Type type) {
    Description::Type resolved;
    {
        std::lock_guard lock(mutex_);
        if (closed)
            throw std::logic_error("Peer connection is closed");
        if (local)
            return;  // one description per connection: no renegotiation
        resolved = type == Description::Type::Unset ? (remote ? Description::Type::Answer : Description::Type::Offer) : type;
        if (resolved == Description::Type::Answer && !remote)
            throw std::logic_error("An answer needs a remote offer");
        if (resolved == Description::Type::Offer && remote)
            throw std::logic_error("An offer after a remote offer");
    }
    // mutex_ is released by now because ensureIce takes lifecycleMutex_, which comes before it in
    // the lock order.
    if (!ensureIce(resolved == Description::Type::Offer)) {
        changeState(State::Failed);
        throw std::runtime_error("ICE transport initialization failed");
    }
    auto ice = currentIce();
    {
        std::lock_guard lock(mutex_);
        // Must be filled before gathering starts, since onAgentCandidate drops candidates while
        // `local` is empty. An offer leaves the DTLS role open with ActPass; an answer commits to
        // Active.
        local.emplace(resolved, ice->agent().localUfrag(), ice->agent().localPassword(), certificate_->fingerprint(),
                      resolved == Description::Type::Offer ? Description::Role::ActPass : Description::Role::Active,
                      localMaxMessageSize_);
        gatheringState = GatheringState::InProgress;
    }
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        if (resolved == Description::Type::Answer)
            dtlsClient_ = true;  // the answer takes the active role
    }
    // Queued before gatherCandidates() is called, so InProgress is delivered ahead of the
    // candidates and the Complete that gathering brings.
    post([](PeerCore& core) {
        std::function<void(GatheringState)> cb;
        {
            std::lock_guard l(core.mutex_);
            cb = core.onGatheringStateChange;
        }
        if (cb)
            cb(GatheringState::InProgress);
    });
    changeState(State::Connecting);
    ice->agent().gatherCandidates();
}

void PeerCore::setRemoteDescription(const Description& description) {
    bool answering;
    {
        std::lock_guard lock(mutex_);
        if (closed)
            throw std::logic_error("Peer connection is closed");
        if (remote)
            throw std::invalid_argument("A remote description is already set");
        if (description.type() == Description::Type::Unset)
            throw std::invalid_argument("The remote description has no type");
        if (description.iceUfrag().empty() || description.icePassword().empty() || description.fingerprint().empty())
            throw std::invalid_argument("The remote description lacks ICE credentials or a fingerprint");
        if (description.type() == Description::Type::Answer) {
            if (!local || local->type() != Description::Type::Offer)
                throw std::invalid_argument("An answer without a local offer");
            if (description.role() == Description::Role::ActPass)
                throw std::invalid_argument("An answer must choose a DTLS role");
        } else if (local) {
            throw std::invalid_argument("An offer after a local offer");
        }
        answering = description.type() == Description::Type::Offer;
        // Stored before the agent gets the credentials below, so that startDtls finds the
        // fingerprint once ICE connects. From here on a second description is refused, even if the
        // ICE setup that follows fails.
        remote = description;
    }
    if (!ensureIce(!answering)) {
        changeState(State::Failed);
        throw std::runtime_error("ICE transport initialization failed");
    }
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        // The far side's answer settles the roles: if it is Passive this side becomes the DTLS
        // client, if it is Active the server. When this side answers, setLocalDescription sets the
        // role instead.
        if (!answering)
            dtlsClient_ = description.role() == Description::Role::Passive;
    }
    auto ice = currentIce();
    ice->agent().setRemoteCredentials(description.iceUfrag(), description.icePassword());
    // Works on a copy, so resolving leaves the stored description as it was received. A candidate
    // that does not resolve is skipped without failing the call.
    for (Candidate c : description.candidates())
        if (c.resolve(Candidate::ResolveMode::Simple))
            ice->agent().addRemoteCandidate(c);
}

void PeerCore::onAgentCandidate(const Candidate& c) {
    {
        std::lock_guard lock(mutex_);
        if (closed || !local)
            return;
        // The candidate joins the description before it is announced, so a callback that reads the
        // local description finds it there.
        local->addCandidate(c);
    }
    post([c](PeerCore& core) {
        std::function<void(Candidate)> cb;
        {
            std::lock_guard l(core.mutex_);
            cb = core.onLocalCandidate;
        }
        if (cb)
            cb(c);
    });
}

void PeerCore::onAgentGatheringDone() {
    {
        std::lock_guard lock(mutex_);
        if (closed || gatheringState == GatheringState::Complete)
            return;
        // The description is finished before Complete is posted, so a callback that waits for
        // Complete can pass it on as it stands.
        if (local)
            local->endCandidates();
        gatheringState = GatheringState::Complete;
    }
    post([](PeerCore& core) {
        std::function<void(GatheringState)> cb;
        {
            std::lock_guard l(core.mutex_);
            cb = core.onGatheringStateChange;
        }
        if (cb)
            cb(GatheringState::Complete);
    });
}

void PeerCore::onAgentState(AgentState s) {
    if (s == AgentState::Gathering)
        return;
    changeIceState(iceStateOf(s));
    // The agent may report both states, one after the other; dtlsStarted_ makes the later call do
    // nothing.
    if (s == AgentState::Connected || s == AgentState::Completed)
        startDtls();
    else if (s == AgentState::Failed)
        changeState(State::Failed);
    else if (s == AgentState::Disconnected)
        changeState(State::Disconnected);
}

void PeerCore::onAgentRecv(const std::uint8_t* data, std::size_t length) {
    std::shared_ptr<DtlsTransport> dtls;
    {
        // The pointer test and the queueing share this lock with the swap in startDtls, so a
        // datagram is either queued before the swap or sees the new transport. With 64 already
        // waiting, further ones are dropped.
        std::lock_guard lock(pathMutex_);
        dtls = dtls_;
        if (!dtls) {
            if (earlyDatagrams_.size() < kMaxEarly)
                earlyDatagrams_.emplace_back(data, data + length);
            return;
        }
    }
    // Called without pathMutex_, because decrypted data comes back through onDtlsMessage, which
    // takes that lock itself.
    dtls->incoming(data, length);
}

void PeerCore::startDtls() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (closing_ || dtlsStarted_)
        return;
    dtlsStarted_ = true;
    // The verifier keeps its own copy and so needs no lock during the handshake. Without a remote
    // description the string stays empty, and the verifier then refuses every fingerprint.
    std::string expected;
    {
        std::lock_guard lock(mutex_);
        if (remote)
            expected = remote->fingerprint();
    }
    std::weak_ptr<PeerCore> weak = weak_from_this();
    auto ice = currentIce();
    DtlsTransport::Callbacks callbacks;
    // Holds the ICE transport strongly: close() empties ice_ before it stops DTLS, and the final
    // records still need a way out.
    callbacks.lowerSend = [ice](const std::uint8_t* data, std::size_t length) { ice->agent().send(data, length); };
    callbacks.verifier = [expected](const std::string& fingerprint) {
        return !expected.empty() && fingerprint == expected;
    };
    callbacks.onState = [weak](DtlsTransport::State s) {
        if (auto core = weak.lock())
            core->onDtlsState(s);
    };
    callbacks.onMessage = [weak](const std::uint8_t* data, std::size_t length) {
        if (auto core = weak.lock())
            core->onDtlsMessage(data, length);
    };
    auto dtls = std::make_shared<DtlsTransport>(certificate_, dtlsClient_, std::move(callbacks));
    std::vector<std::vector<std::uint8_t>> early;
    {
        std::lock_guard lock(pathMutex_);
        dtls_ = dtls;
        early.swap(earlyDatagrams_);
    }
    // Replayed oldest first, with pathMutex_ released for the same reason as in onAgentRecv.
    for (auto& d : early)
        dtls->incoming(d.data(), d.size());
    if (!dtls->start()) {
        logAt(LogLevel::Error, kWhere, "DTLS transport initialization failed");
        changeState(State::Failed);
    }
}

void PeerCore::onDtlsState(DtlsTransport::State s) {
    if (s == DtlsTransport::State::Connected)
        startSctp();
    else if (s == DtlsTransport::State::Failed)
        changeState(State::Failed);
    else if (s == DtlsTransport::State::Disconnected)
        changeState(State::Disconnected);
}

void PeerCore::onDtlsMessage(const std::uint8_t* data, std::size_t length) {
    std::shared_ptr<SctpTransport> sctp;
    {
        // The same hand-over as in onAgentRecv, one layer up: at most 64 decrypted records wait
        // until startSctp publishes its transport.
        std::lock_guard lock(pathMutex_);
        sctp = sctp_;
        if (!sctp) {
            if (earlyRecords_.size() < kMaxEarly)
                earlyRecords_.emplace_back(data, data + length);
            return;
        }
    }
    sctp->incoming(data, length);
}

void PeerCore::startSctp() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (closing_ || sctpStarted_)
        return;
    sctpStarted_ = true;
    std::weak_ptr<PeerCore> weak = weak_from_this();
    auto dtls = currentDtls();
    SctpTransport::Callbacks callbacks;
    // Strong for the same reason as ICE beneath DTLS: sctp->stop() runs after dtls_ has been
    // emptied.
    callbacks.lowerSend = [dtls](const std::uint8_t* data, std::size_t length) { dtls->send(data, length); };
    callbacks.onState = [weak](SctpTransport::State s) {
        if (auto core = weak.lock())
            core->onSctpState(s);
    };
    callbacks.onMessage = [weak](std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t>&& data, bool oversize) {
        // Moving delivery to the worker means that messages and resets are handled one at a time,
        // in the order SCTP reported them. The lambda is mutable so that the payload can be moved
        // onwards instead of copied.
        if (auto core = weak.lock())
            core->post([stream, ppid, data = std::move(data), oversize](PeerCore& c) mutable {
                c.onSctpMessage(stream, ppid, std::move(data), oversize);
            });
    };
    callbacks.onStreamReset = [weak](std::uint16_t stream) {
        if (auto core = weak.lock())
            core->post([stream](PeerCore& c) { c.onStreamReset(stream); });
    };
    callbacks.onWritable = [weak] {
        if (auto core = weak.lock())
            core->post([](PeerCore& c) {
                if (auto sctp = c.currentSctp())
                    sctp->flush();
            });
    };
    callbacks.onBufferedAmount = [weak](std::uint16_t stream, std::size_t amount) {
        // Not posted, so the channel's buffered count is updated as soon as SCTP reports it; only
        // the low-amount callback goes through the worker.
        if (auto core = weak.lock())
            core->updateBuffered(stream, amount);
    };
    auto sctp = std::make_shared<SctpTransport>(localMaxMessageSize_, std::move(callbacks));
    // On failure the transport is released unpublished, and sctpStarted_ stays set, so no second
    // attempt is made.
    if (!sctp->start()) {
        changeState(State::Failed);
        return;
    }
    // Published only once its association exists: a packet fed to usrsctp before that would
    // be answered with an abort. Records that arrived meanwhile were kept and go in now.
    std::vector<std::vector<std::uint8_t>> early;
    {
        std::lock_guard lock(pathMutex_);
        sctp_ = sctp;
        early.swap(earlyRecords_);
    }
    for (auto& r : early)
        sctp->incoming(r.data(), r.size());
}

void PeerCore::onSctpState(SctpTransport::State s) {
    if (s == SctpTransport::State::Connected) {
        // The Connected report is queued before the opening of channels, so a channel created
        // inside that callback is already pending when the next task runs.
        changeState(State::Connected);
        post([](PeerCore& core) { core.openPendingChannels(); });
    } else if (s == SctpTransport::State::Failed || s == SctpTransport::State::Disconnected) {
        // Queued ahead of the state change, so channels report closed first. For Failed,
        // changeState queues the same task again, which has nothing to do for channels already
        // taken out of the tables.
        post([](PeerCore& core) { core.closeAllChannels(); });
        changeState(s == SctpTransport::State::Failed ? State::Failed : State::Disconnected);
    }
}

std::shared_ptr<DataChannel> PeerCore::createDataChannel(std::string label, DataChannelInit init) {
    {
        std::lock_guard lock(mutex_);
        if (closed)
            throw std::logic_error("Peer connection is closed");
    }
    auto channel = std::make_shared<DataChannel>(weak_from_this(), std::move(label), std::move(init.protocol));
    bool open;
    {
        // Adding the channel and reading the flag under one lock leaves no gap. If the flag is
        // still false, the first run of openPendingChannels comes later and picks the channel up;
        // if it is true, the task posted below does.
        std::lock_guard lock(channelsMutex_);
        pendingChannels_.push_back(channel);
        open = channelsOpened_;
    }
    if (open)
        post([](PeerCore& core) { core.openPendingChannels(); });
    return channel;
}

// Worker thread. Streams follow the DTLS role (RFC 8832): the client takes even ids.
void PeerCore::openPendingChannels() {
    auto sctp = currentSctp();
    // Without a connected association the channels simply stay pending.
    if (!sctp || sctp->state() != SctpTransport::State::Connected)
        return;
    std::vector<std::shared_ptr<DataChannel>> opening;
    {
        // Needed to read dtlsClient_, and taken first to respect the lock order.
        std::lock_guard lifecycle(lifecycleMutex_);
        std::lock_guard lock(channelsMutex_);
        if (!channelsOpened_) {
            channelsOpened_ = true;
            nextStream_ = dtlsClient_ ? 0 : 1;
        }
        for (auto& c : pendingChannels_) {
            // The table also holds channels opened by the far side, so taken ids are skipped.
            // Steps of two keep the parity, even when the counter wraps from 65534 to 0. For
            // example, a server at 1 with ids 1 and 3 taken assigns 5 and leaves nextStream_ at 7.
            while (channels_.count(nextStream_))
                nextStream_ = std::uint16_t(nextStream_ + 2);
            c->stream_.store(nextStream_);
            channels_[nextStream_] = c;
            nextStream_ = std::uint16_t(nextStream_ + 2);
            opening.push_back(c);
        }
        pendingChannels_.clear();
    }
    // Sent with the locks released, because send() can reach updateBuffered, which takes
    // channelsMutex_. Each channel is already in the table, so the acknowledgement that opens it
    // will find it.
    for (auto& c : opening) {
        dcep::Open open;
        open.label = c->label();
        open.protocol = c->protocol();
        auto bytes = dcep::serializeOpen(open);
        sctp->send(std::uint16_t(c->stream_.load()), dcep::kPpidControl, bytes.data(), bytes.size());
    }
}

std::shared_ptr<DataChannel> PeerCore::channelFor(std::uint16_t stream) {
    std::lock_guard lock(channelsMutex_);
    auto it = channels_.find(stream);
    return it == channels_.end() ? nullptr : it->second;
}

// Worker thread.
void PeerCore::onSctpMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t>&& data, bool oversize) {
    auto channel = channelFor(stream);
    if (ppid == dcep::kPpidControl) {
        auto m = dcep::parse(data.data(), data.size());
        if (!m) {
            logAt(LogLevel::Warning, kWhere, "Malformed data-channel control message on stream %u", unsigned(stream));
            return;
        }
        if (m->type == dcep::kMessageAck) {
            // A repeated acknowledgement, or one that arrives after a local close, is ignored, so
            // a channel is not opened twice or revived.
            if (channel && !channel->isOpen() && !channel->isClosed())
                channel->deliverOpen();
            return;
        }
        std::function<void(std::shared_ptr<DataChannel>)> accept;
        {
            std::lock_guard lock(mutex_);
            accept = onDataChannel;
        }
        auto sctp = currentSctp();
        if (channel || !accept || !sctp) {
            // A channel that this side did not ask for, or a stream already in use: refused.
            logAt(LogLevel::Info, kWhere, "Refusing a data channel opened by the far side on stream %u", unsigned(stream));
            // Reset only when the stream is free; resetting one in use would end the channel that
            // already lives there.
            if (sctp && !channel)
                sctp->resetStream(stream);
            return;
        }
        auto incoming = std::make_shared<DataChannel>(weak_from_this(), m->open.label, m->open.protocol);
        incoming->stream_.store(stream);
        {
            std::lock_guard lock(channelsMutex_);
            channels_[stream] = incoming;
        }
        auto ack = dcep::serializeAck();
        sctp->send(stream, dcep::kPpidControl, ack.data(), ack.size());
        // The handler sees the channel before it is reported open, which gives it the chance to
        // install callbacks first. Messages for the channel are later tasks on this same worker.
        accept(incoming);
        incoming->deliverOpen();
        return;
    }
    // Data for an unknown, closed or not yet acknowledged channel is dropped.
    if (!channel || !channel->isOpen())
        return;
    // The error is delivered at once while closeChannel posts its report, so the channel hears the
    // error before the close.
    if (oversize) {
        channel->deliverError("Message size exceeds limit");
        closeChannel(*channel);
        return;
    }
    switch (ppid) {
    case dcep::kPpidString:
        channel->deliverMessage(std::string(data.begin(), data.end()));
        break;
    // SCTP cannot carry an empty user message, so an empty string has its own identifier and
    // whatever bytes came with it are ignored.
    case dcep::kPpidStringEmpty:
        channel->deliverMessage(std::string());
        break;
    case dcep::kPpidBinary: {
        binary b(data.size());
        std::memcpy(b.data(), data.data(), data.size());
        channel->deliverMessage(std::move(b));
        break;
    }
    case dcep::kPpidBinaryEmpty:
        channel->deliverMessage(binary());
        break;
    default:
        break;  // an unknown payload protocol: not a data-channel message
    }
}

// Worker thread: the far side closed its direction; close ours too.
void PeerCore::onStreamReset(std::uint16_t stream) {
    // If this side closed first, the channel has already left the table, so the far side's
    // answering reset finds nothing and the exchange ends.
    if (auto channel = channelFor(stream))
        closeChannel(*channel);
}

void PeerCore::closeChannel(DataChannel& channel) {
    // The exchange lets one caller through, so a local close that meets a far-side reset or
    // closeAllChannels reports closed once.
    if (channel.closed_.exchange(true))
        return;
    channel.open_.store(false);
    int stream = channel.stream_.load();
    // A negative stream means no id was assigned yet: nothing to reset, only a pending entry to
    // remove so that it is not opened later. The reset comes before channelsMutex_ is taken, as
    // SCTP may call back into updateBuffered.
    if (stream >= 0) {
        if (auto sctp = currentSctp())
            sctp->resetStream(std::uint16_t(stream));
        std::lock_guard lock(channelsMutex_);
        channels_.erase(std::uint16_t(stream));
    } else {
        std::lock_guard lock(channelsMutex_);
        std::erase_if(pendingChannels_, [&](const auto& c) { return c.get() == &channel; });
    }
    // The captured pointer keeps the channel alive until the report has run, though the table no
    // longer holds it.
    post([c = channel.shared_from_this()](PeerCore&) { c->deliverClosed(); });
}

// Runs as a worker task and so delivers directly. The channels are collected under the lock but
// told outside it, because a callback may create or close channels, which locks the same table.
void PeerCore::closeAllChannels() {
    std::vector<std::shared_ptr<DataChannel>> all;
    {
        std::lock_guard lock(channelsMutex_);
        for (auto& [stream, c] : channels_)
            all.push_back(c);
        for (auto& c : pendingChannels_)
            all.push_back(c);
        channels_.clear();
        pendingChannels_.clear();
    }
    for (auto& c : all) {
        if (c->closed_.exchange(true))
            continue;
        c->open_.store(false);
        c->deliverClosed();
    }
}

void PeerCore::updateBuffered(std::uint16_t stream, std::size_t amount) {
    auto channel = channelFor(stream);
    if (!channel)
        return;
    // Reports only the crossing from above the threshold to it or below. With a threshold of 1000,
    // a change from 1500 to 800 posts the callback, and a further drop from 800 to 200 does not.
    std::size_t before = channel->buffered_.exchange(amount);
    std::size_t threshold = channel->lowThreshold_.load();
    if (before > threshold && amount <= threshold)
        post([channel](PeerCore&) { channel->deliverBufferedAmountLow(); });
}

bool PeerCore::sendMessage(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t size) {
    // The local copy keeps the transport alive during the send; without an association the result
    // is false.
    auto sctp = currentSctp();
    return sctp && sctp->send(stream, ppid, data, size);
}

std::size_t PeerCore::remoteMaxMessageSize() const {
    std::lock_guard lock(mutex_);
    return remote ? remote->maxMessageSize() : Description::kDefaultMaxMessageSize;
}

void PeerCore::close() {
    {
        // `closed` comes first, so new descriptions and channels are refused and transport states
        // are muted before teardown begins. It also makes a second call return at once.
        std::lock_guard lock(mutex_);
        if (closed)
            return;
        closed = true;
    }
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        // Set under the lock that the start functions hold, so no transport can be created after
        // the swaps below.
        closing_ = true;
        std::lock_guard lock(pathMutex_);
        ice.swap(ice_);
        dtls.swap(dtls_);
        sctp.swap(sctp_);
        earlyDatagrams_.clear();
        earlyRecords_.clear();
    }
    // Upper layers first, so that each goes while the path beneath can still carry its
    // goodbye; then every thread is stopped before any object is released.
    if (sctp)
        sctp->stop();
    if (dtls)
        dtls->stop();
    if (ice)
        ice->agent().stop();
    sctp.reset();
    ice.reset();
    dtls.reset();
    post([](PeerCore& core) { core.closeAllChannels(); });
    changeIceState(IceState::Closed);
    changeState(State::Closed);
    // The last task: nothing is called after Closed, and the callbacks' captures are freed.
    post([](PeerCore& core) {
        std::lock_guard lock(core.mutex_);
        core.onStateChange = nullptr;
        core.onIceStateChange = nullptr;
        core.onGatheringStateChange = nullptr;
        core.onLocalCandidate = nullptr;
        core.onDataChannel = nullptr;
    });
}

}  // namespace koc::rtc
