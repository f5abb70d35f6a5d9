// The peer connection of one attempt of the RTC transport: its configuration, data channel
// and local offer, and the handlers that follow ICE and the connection.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

#include "base/log.h"
#include "session/rtc_transport.h"

namespace koc::crossnet {

namespace detail {
// Queues ConnState 5 unless the attempt has reported it already. Caller holds the mutex.
void queueLostOnce(RtcTransport::State& s, std::uint64_t epoch);
// The pair reporter is passed in as a function because reportSelectedPair is local to this file;
// beginOffer wraps it with a weak pointer to the state.
void installChannelHandlers(const std::shared_ptr<RtcTransport::State>& state, rtc::DataChannel& channel,
                            std::uint64_t generation, std::uint64_t epoch,
                            std::function<void(std::uint64_t, std::uint64_t)> reportSelectedPair);
}

namespace {

using State = RtcTransport::State;
using PcState = rtc::PeerConnection::State;
using IceState = rtc::PeerConnection::IceState;

constexpr std::size_t kMaxMessageSize = 16384;
// Inclusive limit: an SDP of 24576 bytes passes, one of 24577 is refused.
constexpr std::size_t kMaxOfferBytes = 24576;
constexpr std::size_t kMaxCandidateLines = 64;
// 4194304 bytes, set on the channel as its low mark for buffered data before the handlers are
// installed.
constexpr std::size_t kLowThreshold = 4 * 1024 * 1024;

// The test by which late callbacks of a replaced attempt recognise themselves and do nothing. The
// epoch is needed besides the generation because close() moves it on, even if the same generation
// number is used again. Caller holds the mutex.
bool current(const State& s, std::uint64_t epoch, std::uint64_t generation) {
    return s.epoch == epoch && s.generation == generation;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Call it without the mutex: callers copy the hook under the lock and release it first, so a hook
// may call back into the transport. Exceptions stop here and do not unwind into the stack's
// callback threads. A missing hook is allowed.
void callPhase(const std::function<void(std::uint64_t, const std::string&)>& hook, std::uint64_t generation,
               const char* word) {
    if (!hook)
        return;
    try {
        hook(generation, word);
    } catch (...) {
    }
}

// Ends the attempt and tells the owner once when its channel was open (ICE failed, the
// connection failed or closed): without this the owner would keep a transport it believes
// connected. Caller holds the mutex.
void endAttempt(State& s, std::uint64_t epoch) {
    // Read before it is cleared, so a second call, such as ICE failing and then the connection
    // failing, finds the channel not open and queues nothing more.
    bool wasOpen = s.open;
    s.open = false;
    s.ended = true;
    if (wasOpen)
        detail::queueLostOnce(s, epoch);
    s.wake.notify_all();
}

// The numeric endpoint, the key of duplicates; empty when unusable.
std::string numericEndpoint(rtc::Candidate candidate) {
    // Works on its own copy because resolving modifies the candidate. Simple mode accepts numeric
    // addresses only and does no name lookup, so a host name ends up as an empty result.
    if (!candidate.resolve(rtc::Candidate::ResolveMode::Simple))
        return {};
    auto address = candidate.address();
    auto port = candidate.port();
    if (!address || address->empty() || !port || *port == 0)
        return {};
    // IPv6 needs the brackets to keep its own colons apart from the one before the port.
    if (address->find(':') != std::string::npos)
        return "[" + *address + "]:" + std::to_string(*port);
    return *address + ":" + std::to_string(*port);
}

// Logs the chosen candidate pair once per attempt. ICE, the connection and the channel handlers
// may all trigger it, in varying order and on different threads. It checks under the mutex, asks
// the peer without it, then checks again, since the attempt may have ended or another thread may
// have reported in between.
void reportSelectedPair(const std::weak_ptr<State>& weak, std::uint64_t generation, std::uint64_t epoch) {
    auto s = weak.lock();
    if (!s)
        return;
    std::shared_ptr<rtc::PeerConnection> peer;
    // Reads shared state, so it may run only with the mutex held. Either ICE or the peer being
    // connected is enough.
    auto eligible = [&] {
        return !s->shutdown && (s->peerConnected || s->iceConnected) && !s->ended && current(*s, epoch, generation) &&
               !s->pairReported;
    };
    {
        std::lock_guard lock(s->mutex);
        if (!eligible())
            return;
        // The copied pointer keeps the peer alive during the query below, even if the state lets
        // go of it meanwhile.
        peer = s->peer;
    }
    rtc::Candidate local, remote;
    bool available = false;
    try {
        available = peer && peer->getSelectedCandidatePair(&local, &remote);
    } catch (...) {
        available = false;
    }
    std::string localType = "unknown", remoteType = "unknown", transport = "unknown", family = "unknown";
    std::string localEndpoint = "unknown", remoteEndpoint = "unknown";
    if (available) {
        localType = candidateTypeName(local.type());
        remoteType = candidateTypeName(remote.type());
        // Both ends must be UDP; a single other end makes the transport "other".
        bool udp = local.transportType() == rtc::Candidate::TransportType::Udp &&
                   remote.transportType() == rtc::Candidate::TransportType::Udp;
        transport = udp ? "udp" : "other";
        auto lf = local.family(), rf = remote.family();
        using F = rtc::Candidate::Family;
        // One IPv4 and one IPv6 end give "mixed"; an end with an unresolved family gives
        // "unknown".
        family = lf == F::Ipv4 && rf == F::Ipv4   ? "ipv4"
                 : lf == F::Ipv6 && rf == F::Ipv6 ? "ipv6"
                 : (lf == F::Ipv4 && rf == F::Ipv6) || (lf == F::Ipv6 && rf == F::Ipv4) ? "mixed"
                                                                                        : "unknown";
        if (auto e = candidateEndpoint(local); !e.empty())
            localEndpoint = e;
        if (auto e = candidateEndpoint(remote); !e.empty())
            remoteEndpoint = e;
    }
    {
        std::lock_guard lock(s->mutex);
        if (!eligible())
            return;
        // The two flags are separate so that an early "unavailable" line does not block the real
        // one. A first call without a pair logs available=0, a second such call logs nothing, and
        // a later call with a pair still logs available=1. After that eligible() refuses every
        // further call.
        if (available) {
            s->pairReported = true;
        } else {
            if (s->pairUnavailableReported)
                return;
            s->pairUnavailableReported = true;
        }
    }
    appLog(stderr,
           "[RTC] selected_pair generation=%llu available=%d localType=%s local=%s remoteType=%s remote=%s "
           "transport=%s family=%s\n",
           static_cast<unsigned long long>(generation), available ? 1 : 0, localType.c_str(), localEndpoint.c_str(),
           remoteType.c_str(), remoteEndpoint.c_str(), transport.c_str(), family.c_str());
}

// Only for the log: it neither changes the offer nor decides whether the offer is valid. Relayed
// and non-UDP candidates and those without a numeric endpoint are left out.
void logLocalCandidates(std::uint64_t generation, const std::vector<rtc::Candidate>& candidates) {
    std::set<std::string> keys;
    for (const auto& c : candidates) {
        if (c.transportType() != rtc::Candidate::TransportType::Udp)
            continue;
        std::string type = candidateTypeName(c.type());
        if (type != "host" && type != "srflx" && type != "prflx")
            continue;
        std::string numeric = numericEndpoint(c);
        if (numeric.empty())
            continue;
        // The key is the numeric endpoint even when the printed one shows only the scope. Two
        // candidates that look alike in the log are thus marked as duplicates only if address and
        // port really match. Duplicates are still printed, with dedup=1.
        bool dedup = !keys.insert(numeric + "|udp").second;
        appLog(stderr, "[RTC] candidate generation=%llu side=%s type=%s endpoint=%s dedup=%d\n",
               static_cast<unsigned long long>(generation), "local", type.c_str(), candidateEndpoint(c).c_str(),
               dedup ? 1 : 0);
    }
}

// Null means there is nothing to report, and the ICE handler returns on it before touching any
// state.
const char* iceWord(IceState s) {
    switch (s) {
    case IceState::Checking: return "ice_checking";
    case IceState::Connected: return "ice_connected";
    case IceState::Completed: return "ice_completed";
    case IceState::Failed: return "ice_failed";
    case IceState::Disconnected: return "ice_disconnected";
    default: return nullptr;
    }
}

// Unlike iceWord this never returns null, so its result can go straight to callPhase. The word for
// Connected says that the data channel is still awaited.
const char* peerWord(PcState s) {
    switch (s) {
    case PcState::Connected: return "peer_connected_waiting_for_channel";
    case PcState::Disconnected: return "peer_disconnected";
    case PcState::Failed: return "peer_failed";
    case PcState::Closed: return "peer_closed";
    default: return "connecting";
    }
}

}  // namespace

// Uses the type words of SDP candidate lines. logLocalCandidates compares against these strings,
// so changing one also changes which candidates it logs.
const char* candidateTypeName(rtc::Candidate::Type type) {
    switch (type) {
    case rtc::Candidate::Type::Host: return "host";
    case rtc::Candidate::Type::ServerReflexive: return "srflx";
    case rtc::Candidate::Type::PeerReflexive: return "prflx";
    case rtc::Candidate::Type::Relayed: return "relay";
    default: return "unknown";
    }
}

std::string candidateEndpoint(rtc::Candidate candidate) {
    std::string numeric = numericEndpoint(candidate);
    // An empty result is passed on as it is; reportSelectedPair then keeps its "unknown".
    if (numeric.empty() || verboseLoggingEnabled())
        return numeric;
    // Outside verbose mode the log keeps the address's scope, not the user's or the device's address.
    char text[64];
    rtc::formatSafeEndpoint(candidate.resolvedAddress(), false, text);
    return text;
}

// Checks one candidate line, given without "a=", and returns its key, or an empty string when it
// is unusable. "candidate:1 1 UDP 100 a.local 5000 typ host" gives "a.local|5000|udp". Foundation,
// component and priority are read only to reach the later words, and text after the type is
// ignored.
std::string candidateLineKey(const std::string& line) {
    std::istringstream in(line);
    std::string foundation, component, transport, priority, address, port, keyword, type;
    if (!(in >> foundation >> component >> transport >> priority >> address >> port >> keyword >> type))
        return {};
    if (lower(keyword) != "typ" || lower(transport) != "udp")
        return {};
    std::string t = lower(type);
    // Relayed candidates are refused, which makes isValidLocalSdp refuse an SDP that contains one.
    if (t != "host" && t != "srflx" && t != "prflx")
        return {};
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end == port.data() || value < 1 || value > 65535)
        return {};
    if (address.empty() || address.size() > 128)
        return {};
    return address + "|" + port + "|udp";
}

// Accepts an SDP only if it has 1 to 64 candidate lines and each of them is usable; a single bad
// one, for instance over TCP, refuses the whole text. Zero is refused because candidates are not
// sent later, so such an offer would give the other side nothing to connect to.
bool isValidLocalSdp(const std::string& sdp) {
    if (sdp.size() > kMaxOfferBytes)
        return false;
    std::istringstream in(sdp);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() < 12 || line.compare(0, 12, "a=candidate:") != 0)
            continue;
        // Cutting two characters removes "a=". The counter rises only for usable lines, and the
        // 65th fails.
        if (candidateLineKey(line.substr(2)).empty() || ++count > kMaxCandidateLines)
            return false;
    }
    return count > 0;
}

// An empty host with port 0 stands for no server and passes. createPeer therefore tests for empty
// hosts itself before it calls this. Other entries must match the allowed list exactly, including
// letter case.
bool RtcTransport::isBuiltInStunServer(const std::string& host, std::uint16_t port) const {
    if (host.empty() && port == 0)
        return true;
    const auto& allowed = state_->options.allowedStunServers;
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const StunServerEntry& e) { return e.host == host && e.port == port; });
}

// Replaces the current attempt by a new peer connection with its handlers, but makes no offer yet.
// Refused arguments return before anything is touched, so a running attempt survives them; from
// the store below on, the old attempt is gone even if the call fails.
bool RtcTransport::createPeer(std::uint64_t generation, const std::vector<StunServerEntry>& servers) {
    if (generation == 0 || servers.size() > 4)
        return false;
    for (const auto& s : servers)
        if (s.host.empty() || !isBuiltInStunServer(s.host, s.port))
            return false;
    // Stored before close(), so what the stack logs while the old attempt is being torn down
    // already carries the new number.
    activeRtcGeneration.store(generation);
    close();
    std::uint64_t epoch;
    {
        std::lock_guard lock(state_->mutex);
        state_->generation = generation;
        state_->ended = state_->peerConnected = state_->iceConnected = false;
        state_->pairReported = state_->pairUnavailableReported = false;
        state_->gatheringHandled = state_->lostReported = false;
        state_->events.clear();
        state_->pendingBytes = 0;
        // Taken after close() has moved it on. The handlers below capture this value and compare
        // it through current().
        epoch = state_->epoch;
    }
    rtc::Configuration config;
    for (const auto& s : servers)
        config.iceServers.emplace_back(s.host, s.port);
    // The offer must wait until beginOffer has created the channel and installed its handlers;
    // automatic negotiation could start it sooner.
    config.disableAutoNegotiation = true;
    config.maxMessageSize = kMaxMessageSize;
    config.bindAddress = state_->options.bindAddress;
    config.iceTiming = state_->options.iceTiming;
    std::shared_ptr<rtc::PeerConnection> peer;
    try {
        // The option may supply its own peer connection. A null result and an exception take the
        // same failure path.
        peer = state_->options.makePeerConnection ? state_->options.makePeerConnection(config)
                                                  : std::make_shared<rtc::PeerConnection>(config);
    } catch (...) {
        peer.reset();
    }
    if (!peer) {
        failAttempt(generation, epoch);
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        // The peer was built without the mutex, so another thread may have closed or replaced the
        // attempt meanwhile. The state does not hold this peer yet, so it has to be closed here.
        if (state_->epoch != epoch || state_->shutdown) {
            peer->close();
            return false;
        }
        state_->peer = peer;
    }
    // The state owns the peer and the peer owns its handlers. Strong pointers in the handlers
    // would close that circle and keep both alive for good.
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<rtc::PeerConnection> weakPeer = peer;
    // Once gathering is complete, takes the finished local description, checks it and hands it to
    // the owner as the offer. The state is looked up again under the mutex after each stretch
    // without it.
    peer->onGatheringStateChange([weak, weakPeer, generation, epoch](rtc::PeerConnection::GatheringState g) {
        if (g != rtc::PeerConnection::GatheringState::Complete)
            return;
        auto s = weak.lock();
        auto pc = weakPeer.lock();
        if (!s || !pc)
            return;
        {
            std::lock_guard lock(s->mutex);
            if (!current(*s, epoch, generation) || s->gatheringHandled)
                return;
            // Set before the work starts, so a repeated Complete cannot hand over a second offer.
            s->gatheringHandled = true;
        }
        // Ends the attempt, wakes the waiting threads and then reports the word with the mutex
        // released. For a superseded attempt it stays silent.
        auto reject = [&](const char* word) {
            std::function<void(std::uint64_t, const std::string&)> phase;
            {
                std::lock_guard lock(s->mutex);
                if (!current(*s, epoch, generation))
                    return;
                s->ended = true;
                phase = s->onPhase;
                s->wake.notify_all();
            }
            callPhase(phase, generation, word);
        };
        auto description = pc->localDescription();
        if (!description) {
            reject("local_description_missing");
            return;
        }
        // Logged ahead of the check, so the log shows the candidates of a refused offer as well.
        logLocalCandidates(generation, description->candidates());
        appLog(stderr, "[RTC] phase generation=%llu name=gather_complete\n", static_cast<unsigned long long>(generation));
        std::string sdp = description->generateSdp("\r\n");
        if (!isValidLocalSdp(sdp)) {
            reject("invalid_local_sdp");
            return;
        }
        std::function<void(std::uint64_t, const std::string&, const std::string&)> offer;
        {
            // Checked again just before the call: an attempt superseded meanwhile hands nothing over.
            std::lock_guard lock(s->mutex);
            if (!current(*s, epoch, generation))
                return;
            offer = s->onOffer;
        }
        // A missing offer hook reports the same word as a bad SDP, so that word alone does not
        // show which of the two happened.
        if (!offer) {
            reject("invalid_local_sdp");
            return;
        }
        try {
            offer(generation, description->typeString(), sdp);
        } catch (...) {
        }
    });
    peer->onLocalCandidate([](rtc::Candidate) {});  // no trickle: the offer carries them all
    peer->onIceStateChange([weak, generation, epoch](IceState ice) {
        // Closing is left to the connection state handler below, which ends the attempt on Closed.
        if (ice == IceState::New || ice == IceState::Closed)
            return;
        auto s = weak.lock();
        if (!s)
            return;
        const char* word = iceWord(ice);
        std::function<void(std::uint64_t, const std::string&)> phase;
        {
            std::lock_guard lock(s->mutex);
            if (s->shutdown || !current(*s, epoch, generation) || !word)
                return;
            // Disconnected only clears the flag, since ICE can still return to Connected; Failed
            // is final and ends the attempt.
            if (ice == IceState::Connected || ice == IceState::Completed)
                s->iceConnected = true;
            else if (ice == IceState::Disconnected)
                s->iceConnected = false;
            else if (ice == IceState::Failed) {
                s->iceConnected = false;
                s->peerConnected = false;
                endAttempt(*s, epoch);
            }
            phase = s->onPhase;
        }
        appLog(stderr, "[RTC] phase generation=%llu name=%s\n", static_cast<unsigned long long>(generation), word);
        callPhase(phase, generation, word);
        // Called after the locked block because reportSelectedPair takes the mutex itself.
        if (ice == IceState::Connected || ice == IceState::Completed)
            reportSelectedPair(weak, generation, epoch);
    });
    peer->onStateChange([weak, generation, epoch](PcState pcState) {
        auto s = weak.lock();
        if (!s)
            return;
        std::function<void(std::uint64_t, const std::string&)> phase;
        {
            std::lock_guard lock(s->mutex);
            if (!current(*s, epoch, generation))
                return;
            if (pcState == PcState::Connected)
                s->peerConnected = true;
            else if (pcState == PcState::Disconnected)
                s->peerConnected = false;
            else if (pcState == PcState::Failed || pcState == PcState::Closed) {
                s->peerConnected = false;
                endAttempt(*s, epoch);
            }
            phase = s->onPhase;
        }
        callPhase(phase, generation, peerWord(pcState));
        if (pcState == PcState::Connected)
            reportSelectedPair(weak, generation, epoch);
    });
    return true;
}

// Ends an attempt whose setup failed and tells the owner, unless it was superseded or shut down.
// The mutex is released around close() and around the hook, and so the state is tested again after
// close().
void RtcTransport::failAttempt(std::uint64_t generation, std::uint64_t epoch) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->epoch != epoch || state_->shutdown)
            return;  // superseded meanwhile: whoever did it has ended this attempt
    }
    close();
    std::function<void(std::uint64_t, const std::string&)> phase;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutdown)
            return;
        // Queued under the epoch that close() moved on to, so the event thread delivers it.
        endAttempt(*state_, state_->epoch);
        // endAttempt queues the loss only if the channel was open, which it normally is not during
        // setup. This call covers that case, and its once-only rule prevents a double report.
        detail::queueLostOnce(*state_, state_->epoch);
        phase = state_->onPhase;
    }
    appLog(stderr, "[RTC] phase generation=%llu name=peer_failed\n", static_cast<unsigned long long>(generation));
    callPhase(phase, generation, "peer_failed");
}

// Starts an attempt: peer, channel, channel handlers, then the local description. The order
// matters, because the offer describes a data channel only if one exists by then. True means that
// the offer is under way; onOffer delivers it later, when gathering completes.
bool RtcTransport::beginOffer(std::uint64_t generation, const std::vector<StunServerEntry>& servers) {
    if (!createPeer(generation, servers))
        return false;
    std::shared_ptr<rtc::PeerConnection> peer;
    std::uint64_t epoch;
    {
        std::lock_guard lock(state_->mutex);
        // Peer and epoch are read under one lock so that they belong together. The peer is null if
        // another thread has closed the attempt since createPeer returned.
        peer = state_->peer;
        epoch = state_->epoch;
    }
    if (!peer)
        return false;
    std::shared_ptr<rtc::DataChannel> channel;
    try {
        channel = peer->createDataChannel("control-v1");  // throws once the peer connection is closed
        channel->setBufferedAmountLowThreshold(kLowThreshold);
    } catch (...) {
        failAttempt(generation, epoch);
        return false;
    }
    std::weak_ptr<State> weak = state_;
    // Installed before the negotiation starts, so the handlers are in place before the channel can
    // open.
    detail::installChannelHandlers(state_, *channel, generation, epoch,
                                   [weak](std::uint64_t g, std::uint64_t e) { reportSelectedPair(weak, g, e); });
    {
        std::lock_guard lock(state_->mutex);
        // The attempt was replaced while the channel was being set up. Storing it now would put an
        // old channel into the newer attempt, so it is closed instead.
        if (state_->epoch != epoch) {
            channel->close();
            return false;
        }
        state_->channel = channel;
    }
    try {
        // Creates the offer and starts gathering, whose end triggers the handler set in
        // createPeer. The mutex is not held, since handlers that run during this call take it.
        peer->setLocalDescription(rtc::Description::Type::Offer);
    } catch (...) {
        close();
        return false;
    }
    return true;
}

}  // namespace koc::crossnet
