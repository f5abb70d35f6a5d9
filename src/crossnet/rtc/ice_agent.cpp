/*
 * Runs one ICE agent over a single UDP socket: it gathers local addresses, learns mapped ones from
 * STUN servers, checks each remote candidate and carries data over the best pair that answers.
 * create() prepares credentials and the socket; gatherCandidates() starts the connection thread
 * and resolves the servers, on a second thread when a name needs looking up. Entries hold the
 * retransmission state of requests, pairs hold the check results, and the two refer to each other
 * by index. State shared between threads is guarded by mutex_; callbacks are collected in a
 * Deferred list under the lock and run after it is released.
 */
#include "crossnet/rtc/ice_agent.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "crossnet/rtc/log.h"
#include "platform/thread_start.h"

namespace koc::rtc {
namespace {

constexpr const char* kWhere = "ice";
constexpr std::uint32_t kHostPreference = 126;
constexpr std::uint32_t kPeerReflexivePreference = 110;
constexpr std::uint32_t kServerReflexivePreference = 100;
constexpr std::size_t kMaxLocalCandidates = 20;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// Packs type preference, local preference and the component part into the ICE priority, so the
// type always outweighs the local preference. A first host candidate gives 126 << 24 | 65535 << 8
// | 255 = 2130706431.
std::uint32_t candidatePriority(std::uint32_t typePreference, std::uint32_t localPreference) {
    return (typePreference << 24) | ((localPreference & 0xFFFF) << 8) | (256 - 1);
}

// A failing source (interrupted, not yet seeded, or broken) is asked again only this often:
// an agent without random credentials and transaction ids cannot run, and must not spin.
constexpr int kRandomAttempts = 8;

// False once the source has failed kRandomAttempts times for these bytes.
bool randomBytes(const std::function<long(void*, std::size_t)>& source, void* out, std::size_t n) {
    // Failures are counted over the whole request and not reset by a success, so a source that
    // alternates between failing and giving a few bytes still ends. Short reads are normal: the
    // loop goes on with the remainder.
    auto* p = static_cast<std::uint8_t*>(out);
    int failures = 0;
    while (n > 0) {
        // An empty source falls back to getrandom, which may be interrupted or return fewer bytes
        // than asked.
        long got = source ? source(p, n) : long(getrandom(p, n, 0));
        if (got <= 0) {
            if (++failures >= kRandomAttempts)
                return false;
            continue;
        }
        p += got;
        // Clamped so that a source reporting more bytes than requested ends the loop instead of
        // wrapping the unsigned count.
        n -= std::min(n, std::size_t(got));
    }
    return true;
}

std::optional<std::string> randomIceChars(const std::function<long(void*, std::size_t)>& source, std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> raw(n);
    if (!randomBytes(source, raw.data(), n))
        return std::nullopt;
    std::string s;
    // The alphabet has 64 characters and a byte has 256 values, so the remainder is unbiased and
    // each character carries 6 random bits: 48 bits for the 8-character ufrag, 144 for the
    // 24-character password.
    for (auto b : raw)
        s.push_back(alphabet[b % 64]);
    return s;
}

// Parses without any name lookup, so it cannot block on DNS. gatherCandidates() uses the answer to
// decide whether resolving needs its own thread.
bool isNumericHost(const char* host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, "9", &hints, &result) != 0)
        return false;
    freeaddrinfo(result);
    return true;
}

// Copies a caller's host of fewer than 256 characters; sets `failed` for a longer one.
std::optional<std::string> copyHost(const char* host, bool& failed) {
    // A null host is a valid "not set" and leaves `failed` alone. The flag is only ever raised
    // here, so create() can pass the same one through many calls and test it once at the end.
    if (!host)
        return std::nullopt;
    std::size_t n = strnlen(host, IceAgent::kMaxHostLength);
    if (n >= IceAgent::kMaxHostLength) {
        failed = true;
        return std::nullopt;
    }
    return std::string(host, n);
}

}  // namespace

// The default resolver, used when the configuration brings none. It blocks for as long as the
// system lookup takes and returns an empty list on failure.
std::vector<Address> systemResolve(const std::string& host, const std::string& service) {
    addrinfo hints{};
    // Without a fixed socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Leaves out address families for which this host has no configured address.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    std::vector<Address> out;
    int err = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (err != 0) {
        logAt(LogLevel::Warning, kWhere, "Address resolution failed for %s:%s: %s", host.c_str(),
              service.c_str(), gai_strerror(err));
        return out;
    }
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        Address a = Address::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
        if (a.valid())
            out.push_back(a);
    }
    freeaddrinfo(result);
    return out;
}

IceAgent::IceAgent(const AgentConfig& config)
    : config_(config), revealAddresses_(verboseLoggingEnabled()) {
    // The copied configuration must not keep pointers into the caller's memory, which may be gone
    // once create() returns. The strings are copied separately by create(), from its own argument.
    config_.stunServers = nullptr;
    config_.stunServersCount = 0;
    config_.stunServerHost = nullptr;
    config_.bindAddress = nullptr;
    if (!config_.resolver)
        config_.resolver = systemResolve;
}

// Returns null on the first step that fails; the unique_ptr then destroys the half-built agent,
// whose destructor closes whatever was opened. No thread runs yet, so nothing here needs the lock.
std::unique_ptr<IceAgent> IceAgent::create(const AgentConfig& config) {
    logAt(LogLevel::Verbose, kWhere, "Creating agent");
    if (config.stunServersCount > kMaxServers || (config.stunServersCount > 0 && !config.stunServers)) {
        logAt(LogLevel::Error, kWhere, "Invalid STUN server list size");
        return nullptr;
    }
    std::unique_ptr<IceAgent> agent(new IceAgent(config));
    std::optional<std::string> ufrag, password;
    // The same source supplies both credentials and the tiebreaker that settles role conflicts. An
    // agent is never created with only some of them filled.
    if (!(ufrag = randomIceChars(config.randomSource, 8)) || !(password = randomIceChars(config.randomSource, 24)) ||
        !randomBytes(config.randomSource, &agent->tiebreaker_, sizeof agent->tiebreaker_)) {
        logAt(LogLevel::Error, kWhere, "Secure random source failed");
        return nullptr;
    }
    agent->localUfrag_ = std::move(*ufrag);
    agent->localPassword_ = std::move(*password);
    bool failed = false;
    agent->singleHost_ = copyHost(config.stunServerHost, failed);
    try {
        agent->servers_.resize(config.stunServersCount);
    } catch (const std::bad_alloc&) {
        logAt(LogLevel::Fatal, kWhere, "Memory allocation for STUN servers copy failed");
        return nullptr;
    }
    for (std::size_t i = 0; i < config.stunServersCount; ++i) {
        agent->servers_[i].host = copyHost(config.stunServers[i].host, failed);
        agent->servers_[i].port = config.stunServers[i].port;
    }
    if (failed) {
        logAt(LogLevel::Fatal, kWhere, "Memory allocation for configuration copy failed");
        return nullptr;
    }
    if (!agent->openSocket(config.bindAddress, config.localPortRangeBegin, config.localPortRangeEnd))
        return nullptr;
    return agent;
}

// Opens and binds the one socket that all candidates share, and the eventfd that interrupts poll.
// On failure the descriptors stay in the members for the destructor to close.
bool IceAgent::openSocket(const char* bindAddress, std::uint16_t rangeBegin, std::uint16_t rangeEnd) {
    Address bind;
    if (bindAddress && *bindAddress) {
        auto a = Address::fromNumeric(bindAddress, 0);
        if (!a) {
            logAt(LogLevel::Error, kWhere, "Bind address is not numeric");
            return false;
        }
        bind = *a;
        boundToOne_ = true;
    } else {
        // With no bind address an IPv6 wildcard is used, which serves IPv4 as well once
        // IPV6_V6ONLY is cleared below.
        bind = *Address::fromNumeric("::", 0);
    }
    socketFamily_ = bind.family();
    socket_ = ::socket(socketFamily_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    // A host without IPv6 falls back to an IPv4 wildcard. An explicitly chosen address gets no
    // fallback, since another family would not be what the caller asked for.
    if (socket_ < 0 && !boundToOne_) {
        bind = *Address::fromNumeric("0.0.0.0", 0);
        socketFamily_ = AF_INET;
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    }
    if (socket_ < 0) {
        logAt(LogLevel::Error, kWhere, "UDP socket creation failed, errno=%d", errno);
        return false;
    }
    if (socketFamily_ == AF_INET6) {
        // Off for the wildcard, so that IPv4 peers appear as mapped IPv6 addresses: sendTo() maps
        // on the way out and connectionLoop() unmaps on the way in.
        int v6only = boundToOne_ ? 1 : 0;
        setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // Larger buffers are only a request: the kernel may grant less, and the agent works with what
    // it gets, so the results are ignored.
    int buffer = kSocketBuffer;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    bool bound = false;
    // A range counts only when it really restricts something. 50000 to 50100 is tried port by
    // port; 1024 to 65535, a zero start or a reversed range leaves port 0, and the system picks a
    // free port.
    bool ranged = rangeBegin != 0 && rangeEnd >= rangeBegin && !(rangeBegin <= 1024 && rangeEnd == 65535);
    if (ranged) {
        // The counter is wider than a port: with 16 bits and an end of 65535 the increment would
        // wrap to 0 and the loop condition would stay true.
        for (std::uint32_t port = rangeBegin; port <= rangeEnd && !bound; ++port) {
            bind.setPort(std::uint16_t(port));
            bound = ::bind(socket_, bind.sa(), bind.length) == 0;
        }
    } else {
        bound = ::bind(socket_, bind.sa(), bind.length) == 0;
    }
    if (!bound) {
        logAt(LogLevel::Error, kWhere, "UDP socket binding failed, errno=%d", errno);
        return false;
    }
    // Reads back the port actually bound, which for port 0 is known only now. The host candidates
    // are built with it.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&ss), &len);
    boundAddress_ = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wakeFd_ >= 0;
}

// Raises the flag under the lock, wakes the poll and joins both threads, so it must not be called
// on either of them. A lookup in progress is not interrupted; the join waits for the resolver to
// return.
void IceAgent::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    if (connectionThread_.joinable())
        connectionThread_.join();
    if (resolverThread_.joinable()) {
        logAt(LogLevel::Debug, kWhere, "Waiting for resolver thread");
        resolverThread_.join();
    }
}

IceAgent::~IceAgent() {
    // The threads must have ended before the descriptors are closed: the connection loop polls
    // both, and the resolver thread calls wake().
    stop();
    if (socket_ >= 0)
        ::close(socket_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

// Makes the connection loop recompute its wait, needed after any change that may bring a due time
// forward. Several wakes before the loop reads simply add up in the eventfd and cause a single
// pass.
void IceAgent::wake() {
    if (wakeFd_ < 0)
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// To be called with mutex_ released, so that a callback can call the agent's locking methods.
// Callbacks run in the order they were queued, and the emptied list can be used again.
void IceAgent::runDeferred(Deferred& out) {
    for (auto& f : out)
        f();
    out.clear();
}

void IceAgent::setControlling(bool controlling) {
    std::lock_guard lock(mutex_);
    // The role goes into the pair priority computed by addPair() and into the checks sent
    // afterwards. It is not final: handleRequest() and handleResponse() change it when both sides
    // claim the same role.
    controlling_ = controlling;
}

std::vector<int> IceAgent::serverTimeoutsMs() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& e : entries_)
        if (e.type == EntryType::Server)
            out.push_back(e.rtoMs);
    return out;
}

// Peer-reflexive candidates are left out: they are learnt from check answers and, as in
// addLocalReflexive(), are not announced through onCandidate either.
std::vector<Candidate> IceAgent::localCandidates() const {
    std::lock_guard lock(mutex_);
    std::vector<Candidate> out;
    for (const auto& c : local_)
        if (c.type() != Candidate::Type::PeerReflexive)
            out.push_back(c);
    return out;
}

AgentState IceAgent::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool IceAgent::selectedPair(Candidate& local, Candidate& remote) const {
    std::lock_guard lock(mutex_);
    // False means nothing is selected yet, and both output arguments keep their old values.
    if (selected_ < 0)
        return false;
    const Pair& p = pairs_[std::size_t(selected_)];
    // The candidate at the address the far side saw; a peer-reflexive one only when no other
    // candidate has that address.
    const Candidate* chosen = nullptr;
    if (p.local)
        for (const auto& c : local_)
            if (c.resolvedAddress() == *p.local && (!chosen || chosen->type() == Candidate::Type::PeerReflexive))
                chosen = &c;
    if (chosen) {
        local = *chosen;
    } else if (p.local) {
        local = Candidate(Candidate::Type::PeerReflexive, 0, *p.local, "prflx");  // the list was full
    } else {
        // An answer without a mapped address: the first candidate of the pair's family.
        int family = p.remote.resolvedAddress().family();
        for (const auto& c : local_) {
            if (c.resolvedAddress().family() == family) {
                local = c;
                break;
            }
        }
    }
    remote = p.remote;
    return true;
}

// Queues a callback only for a real change. The new state is captured by value, so that two quick
// transitions report both states instead of the last one twice. The caller holds mutex_.
void IceAgent::changeState(AgentState state, Deferred& out) {
    if (state_ == state)
        return;
    state_ = state;
    if (config_.onStateChanged)
        out.push_back([this, state] { config_.onStateChanged(state); });
}

// Fills local_ with one candidate per usable interface address, all with the shared socket's port.
// Called with mutex_ held; announcements are only queued.
void IceAgent::gatherHostCandidates(Deferred& out) {
    auto add = [&](const Address& address) {
        if (local_.size() >= kMaxLocalCandidates)
            return;
        for (const auto& c : local_)
            if (c.resolvedAddress() == address)
                return;
        // Preference falls with the position in the list: the first address gets 65535, the second
        // 65534, so no two candidates of one type have equal priority.
        std::uint32_t localPreference = 65535 - std::uint32_t(local_.size());
        local_.emplace_back(Candidate::Type::Host, candidatePriority(kHostPreference, localPreference), address,
                            std::to_string(local_.size() + 1));
        if (config_.onCandidate)
            out.push_back([this, c = local_.back()] { config_.onCandidate(c); });
    };
    // A socket bound to one address can send from that address only, so the other interfaces are
    // of no use.
    if (boundToOne_) {
        add(boundAddress_);
        return;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    // Loopback addresses are held back and used only when no other address was found, so that two
    // agents on one offline machine can still connect.
    std::vector<Address> loopback;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP))
            continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        // An IPv4 socket, the fallback of openSocket(), cannot reach IPv6 peers.
        if (family == AF_INET6 && socketFamily_ != AF_INET6)
            continue;
        Address a = Address::fromSockaddr(ifa->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr))
            continue;  // needs a zone index that the far side cannot use
        // Interface addresses come without a port; the far side needs the one the socket is bound
        // to.
        a.setPort(boundAddress_.port());
        if (family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_scope_id = 0;
        if (a.isLoopback())
            loopback.push_back(a);
        else
            add(a);
    }
    freeifaddrs(list);
    if (local_.empty())
        for (const auto& a : loopback)
            add(a);
}

// Works once: gathering_ stays set, so a second call returns false, as does a call after stop().
// Server results arrive later through onCandidate, and the end through onGatheringDone.
bool IceAgent::gatherCandidates() {
    Deferred out;
    bool needResolver = false;
    {
        std::lock_guard lock(mutex_);
        if (gathering_ || stop_)
            return false;
        gathering_ = true;
        changeState(AgentState::Gathering, out);
        gatherHostCandidates(out);
        changeState(AgentState::Connecting, out);
        // A single host name among the servers is enough to need the thread. Numeric addresses
        // resolve without waiting and are handled on the caller's thread.
        for (const auto& s : servers_)
            needResolver = needResolver || (s.host && !s.host->empty() && !isNumericHost(s.host->c_str()));
        if (!needResolver && singleHost_)
            needResolver = !isNumericHost(singleHost_->c_str());
    }
    // Runs before either thread starts, so the application sees Gathering, the host candidates and
    // Connecting, in this order, ahead of any callback from the network.
    runDeferred(out);
    // Started before the servers are resolved, so that checks to the far side do not wait for a
    // slow DNS answer.
    connectionThread_ = koc::platform::startThread([this] {
        pthread_setname_np(pthread_self(), "ice conn");
        connectionLoop();
    });
    if (needResolver) {
        logAt(LogLevel::Debug, kWhere, "Starting resolver thread for servers");
        resolverThread_ = koc::platform::startThread([this] {
            pthread_setname_np(pthread_self(), "ice resolver");
            resolveServers();
        });
    } else {
        logAt(LogLevel::Debug, kWhere, "Resolving servers synchronously");
        resolveServers();
    }
    return true;
}

// Stores the address unmapped, the form in which resolveServers() compares for duplicates. The
// entry is Pending from the start and is sent by bookkeeping() once `due` has passed. The caller
// holds mutex_.
int IceAgent::registerServerEntry(const Address& address, Clock::time_point due) {
    Entry e;
    e.type = EntryType::Server;
    e.address = address.unmapped();
    rearm(e, due);
    entries_.push_back(e);
    return int(entries_.size() - 1);
}

void IceAgent::resolveServers() {
    // Held throughout except during lookups, wakes and callbacks. Whatever was read from entries_
    // or stop_ before such a gap may have changed after it.
    std::unique_lock lock(mutex_);
    char endpoint[64];
    std::size_t registered = 0;
    auto lookup = [&](const std::string& host, const std::string& port) {
        // A lookup can take seconds, and with the lock held it would stall the connection loop,
        // send() and stop().
        lock.unlock();
        std::vector<Address> found = config_.resolver(host, port);
        lock.lock();
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [](const Address& a) { return a.family() != AF_INET && a.family() != AF_INET6; }),
                    found.end());
        // At most two addresses per host are kept, so a name with many records cannot use up the
        // entries of the servers after it.
        if (found.size() > 2)
            found.resize(2);
        return found;
    };
    if (!servers_.empty()) {
        // stop_ is looked at again before each server, since stop() may have been called during
        // the previous lookup.
        for (std::size_t index = 0; index < servers_.size() && !stop_; ++index) {
            const ServerCopy& s = servers_[index];
            if (!s.host || s.host->empty()) {
                logAt(LogLevel::Warning, kWhere, "KO_SAFE_STUN_CONFIG_INVALID index=%zu", index);
                continue;
            }
            // 3478 is the standard STUN port, used when the configuration gives 0.
            std::string port = std::to_string(s.port ? s.port : 3478);
            logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_RESOLVE_BEGIN index=%zu port=%s", index, port.c_str());
            std::string host = *s.host;
            std::vector<Address> found = lookup(host, port);
            if (found.empty()) {
                logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_RESOLVE_FAILED index=%zu", index);
                continue;
            }
            bool any = false;
            for (const Address& raw : found) {
                Address a = raw.unmapped();
                if (registered >= kMaxServerEntries || entries_.size() >= kMaxEntries) {
                    logAt(LogLevel::Warning, kWhere, "KO_SAFE_STUN_CAPACITY_REACHED");
                    break;
                }
                formatSafeEndpoint(a, revealAddresses_, endpoint);
                // Two names can lead to the same address; a second entry would ask the same server
                // twice and yield the same mapping.
                bool duplicate = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
                    return e.type == EntryType::Server && e.address == a;
                });
                if (duplicate) {
                    logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_TARGET_DUPLICATE index=%zu endpoint=%s", index, endpoint);
                    continue;
                }
                logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_TARGET_RESOLVED index=%zu endpoint=%s", index, endpoint);
                logAt(LogLevel::Verbose, kWhere, "Registering STUN entry %zu for server request", entries_.size());
                // Spreads the first requests out by the number already registered: with paceMs at
                // 50, three addresses resolved together go out after 0, 50 and 100 ms.
                registerServerEntry(a, Clock::now() + std::chrono::milliseconds(config_.timing.paceMs * registered));
                ++registered;
                any = true;
            }
            if (any) {
                // The loop may be asleep on a wait computed before these entries existed. The lock
                // is dropped first, so the woken thread does not run straight into it.
                lock.unlock();
                wake();
                lock.lock();
            }
        }
    } else if (singleHost_ && !stop_) {
        std::string port = std::to_string(config_.stunServerPort ? config_.stunServerPort : 3478);
        std::vector<Address> found = lookup(*singleHost_, port);
        if (found.empty())
            logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_RESOLVE_FAILED index=0");
        std::size_t position = 0;
        for (const Address& raw : found) {
            if (entries_.size() >= kMaxEntries)
                break;
            Address a = raw.unmapped();
            formatSafeEndpoint(a, revealAddresses_, endpoint);
            logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_TARGET_RESOLVED index=0 endpoint=%s", endpoint);
            registerServerEntry(a, Clock::now() + std::chrono::milliseconds(config_.timing.paceMs * position++));
        }
        if (position > 0) {
            lock.unlock();
            wake();
            lock.lock();
        }
    }
    // Set even when no server was configured or none resolved, because updateGathering() reports
    // the end of gathering only after this point.
    resolutionDone_ = true;
    Deferred out;
    updateGathering(out);
    lock.unlock();
    runDeferred(out);
    wake();
}

// Reports the end of gathering exactly once: after all lookups are done and every server entry has
// been answered or has failed. It is called again whenever one of these may have changed. The
// caller holds mutex_.
void IceAgent::updateGathering(Deferred& out) {
    if (!gathering_ || !resolutionDone_ || gatheringDoneReported_)
        return;
    bool pending = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.type == EntryType::Server && e.state == EntryState::Pending;
    });
    if (pending)
        return;
    gatheringDoneReported_ = true;
    if (config_.onGatheringDone)
        out.push_back([this] { config_.onGatheringDone(); });
}

// Host candidates are stored with falling preference, so the first of a family has that family's
// highest priority. Before gathering, when the list is empty, the highest possible host priority
// stands in.
std::uint32_t IceAgent::localPriorityFor(int family) const {
    for (const auto& c : local_)
        if (c.type() == Candidate::Type::Host && c.resolvedAddress().family() == family)
            return c.priority();
    return local_.empty() ? candidatePriority(kHostPreference, 65535) : local_.front().priority();
}

// Adds a pair together with the check entry that serves it, or returns -1 when either list is
// full. Entry and pair store each other's index, since references would not survive the growth of
// the lists. The caller holds mutex_.
int IceAgent::addPair(const Candidate& remote) {
    if (pairs_.size() >= kMaxRemoteCandidates || entries_.size() >= kMaxEntries)
        return -1;
    Pair p;
    p.remote = remote;
    std::uint64_t local = localPriorityFor(remote.resolvedAddress().family());
    // g is the controlling side's priority and d the controlled side's, whichever of them is
    // local, so both agents arrive at the same value. For g = 5 and d = 3 it is (3 << 32) + 10 +
    // 1.
    std::uint64_t g = controlling_ ? local : remote.priority();
    std::uint64_t d = controlling_ ? remote.priority() : local;
    p.priority = (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
    Entry e;
    e.type = EntryType::Check;
    e.address = remote.resolvedAddress();
    e.pair = int(pairs_.size());
    std::size_t checks = std::count_if(entries_.begin(), entries_.end(),
                                       [](const Entry& x) { return x.type == EntryType::Check; });
    // Each check waits one pace longer than the one before: with paceMs at 50, the fourth is due
    // after 150 ms.
    rearm(e, Clock::now() + std::chrono::milliseconds(config_.timing.paceMs * checks));
    p.entry = int(entries_.size());
    entries_.push_back(e);
    pairs_.push_back(p);
    return int(pairs_.size() - 1);
}

// Releases the checks, which bookkeeping() holds back while the remote password is empty, and
// starts the period after which unsuccessful checking fails the agent.
void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    {
        std::lock_guard lock(mutex_);
        remoteUfrag_ = ufrag;
        remotePassword_ = password;
        remoteSetAt_ = Clock::now();
        // Checks that waited for the credentials may all be overdue. Their times are set afresh
        // from now, at 0, 1, 2 paces and so on, so they do not leave in one burst.
        int k = 0;
        for (auto& e : entries_)
            if (e.type == EntryType::Check && e.state == EntryState::Pending)
                e.next = Clock::now() + std::chrono::milliseconds(config_.timing.paceMs * k++);
    }
    wake();
}

// True means the candidate has a pair, whether new or already there, for example one learnt
// earlier from an incoming check. False means it cannot be used or the lists are full.
bool IceAgent::addRemoteCandidate(const Candidate& candidate) {
    if (!candidate.isResolved() || candidate.transportType() != Candidate::TransportType::Udp)
        return false;
    Address a = candidate.resolvedAddress().unmapped();
    // Families the socket cannot reach are refused here: IPv6 on an IPv4 socket, and IPv4 on an
    // IPv6 socket bound to one address, which is IPv6-only.
    if (a.family() == AF_INET6 && socketFamily_ != AF_INET6)
        return false;
    if (a.family() == AF_INET && socketFamily_ == AF_INET6 && boundToOne_)
        return false;
    int pair;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : pairs_)
            if (p.remote.resolvedAddress() == a)
                return true;
        pair = addPair(candidate);
    }
    wake();
    return pair >= 0;
}

bool IceAgent::sendTo(const std::uint8_t* data, std::size_t length, const Address& to) {
    Address a = to;
    // A dual-stack IPv6 socket takes IPv4 destinations only in mapped form, ::ffff:a.b.c.d.
    if (socketFamily_ == AF_INET6 && !boundToOne_ && to.family() == AF_INET)
        a = to.mapped();
    if (a.family() != socketFamily_)
        return false;
    // A full send buffer counts as sent: for the caller it is the same as a datagram lost on the
    // way, and a check must not fail because of it.
    return ::sendto(socket_, data, length, MSG_NOSIGNAL, a.sa(), a.length) >= 0 || errno == EAGAIN;
}

// Copies the destination under the lock and sends without it. Sending remains possible while
// Disconnected; -1 means no selected pair, a failed agent or a socket error. A returned length
// does not prove that the datagram left.
int IceAgent::send(const std::uint8_t* data, std::size_t length) {
    Address to;
    {
        std::lock_guard lock(mutex_);
        if (selected_ < 0 || state_ == AgentState::Failed)
            return -1;
        to = pairs_[std::size_t(selected_)].remote.resolvedAddress();
    }
    return sendTo(data, length, to) ? int(length) : -1;
}

// Builds and sends the request for an entry's current transaction, then sets the time of the next
// attempt. On failure the entry is unchanged. Counting the send and lengthening the timeout are
// left to the caller.
bool IceAgent::sendEntry(Entry& e, Clock::time_point now) {
    stun::Message m;
    m.messageClass = stun::MessageClass::Request;
    m.transactionId = e.transaction;
    std::vector<std::uint8_t> bytes;
    if (e.type == EntryType::Server) {
        bytes = stun::serialize(m, "", true);
    } else {
        // The receiver's fragment comes first: with remote "abcd" and local "wxyz" the name is
        // "abcd:wxyz". The request is signed with the receiver's password, which is how
        // handleRequest() checks it on the other side.
        m.username = remoteUfrag_ + ":" + localUfrag_;
        // The priority this side would have as a peer-reflexive candidate. A receiver that does
        // not know the source address gives it to the candidate it creates.
        m.priority = candidatePriority(kPeerReflexivePreference, 65535);
        (controlling_ ? m.iceControlling : m.iceControlled) = tiebreaker_;
        m.useCandidate = controlling_ && e.nominating;
        bytes = stun::serialize(m, remotePassword_, true);
    }
    if (!sendTo(bytes.data(), bytes.size(), e.address))
        return false;
    e.answered = false;
    e.next = now + std::chrono::milliseconds(e.rtoMs);
    return true;
}

// Doubles up to the limit: from 500 with a limit of 3000 the timeouts run 500, 1000, 2000, 3000,
// 3000.
void IceAgent::backOff(Entry& e) { e.rtoMs = std::min(e.rtoMs * 2, config_.timing.maxRtoMs); }

// A new id also disowns the old one: handleResponse() finds entries by id, so late answers to the
// previous transaction are ignored. A failing random source is only noted here; bookkeeping()
// fails the agent at its next pass.
void IceAgent::newTransaction(Entry& e) {
    if (!randomBytes(config_.randomSource, e.transaction.data(), e.transaction.size()))
        randomFailed_ = true;
}

// Puts an entry back at the start with a new transaction, a full number of sends and the shortest
// timeout. The type must be set beforehand, because it picks the retransmission count; the
// nominating flag is kept.
void IceAgent::rearm(Entry& e, Clock::time_point due) {
    newTransaction(e);
    e.state = EntryState::Pending;
    // The first send is not a retransmission, hence the one extra: 5 retransmissions make 6 sends.
    e.sendsLeft = (e.type == EntryType::Server ? config_.timing.serverRetransmissions
                                               : config_.timing.checkRetransmissions) + 1;
    e.rtoMs = config_.timing.minRtoMs;
    e.next = due;
}

// Ends a request that got no answer. A failed server may have been the last one gathering waited
// for; a failed check takes its pair with it. The caller holds mutex_.
void IceAgent::failEntry(std::size_t index, Deferred& out) {
    Entry& e = entries_[index];
    logAt(LogLevel::Debug, kWhere, "STUN entry %zu: Failed", index);
    e.state = EntryState::Failed;
    if (e.type == EntryType::Server) {
        char endpoint[64];
        formatSafeEndpoint(e.address, revealAddresses_, endpoint);
        logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_TIMEOUT endpoint=%s", endpoint);
        updateGathering(out);
    } else {
        pairs_[std::size_t(e.pair)].state = PairState::Failed;
    }
}

// The timed work of one loop pass, under mutex_: sends what is due, gives up what has run out,
// then judges the connection. With a pair selected only silence on it counts; without one, the
// outcome of the checks does.
void IceAgent::bookkeeping(Clock::time_point now, Deferred& out) {
    const auto& t = config_.timing;
    if (randomFailed_) {
        if (state_ != AgentState::Failed)
            logAt(LogLevel::Error, kWhere, "Secure random source failed");
        // Nothing is sent any more, and nothing stays due: the loop only waits to be stopped.
        for (auto& e : entries_)
            e.state = EntryState::Failed;
        for (auto& p : pairs_)
            p.state = PairState::Failed;
        selected_ = -1;
        changeState(AgentState::Failed, out);
        return;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.type == EntryType::Check && remotePassword_.empty())
            continue;
        if (e.state == EntryState::Keepalive && now >= e.next) {
            // Servers are kept alive only until a nominated pair is selected. A refresh that is
            // skipped still moves its due time on: the loop waits for the earliest due time and
            // would otherwise find this one due at every pass, never sleeping again.
            if (!nominatedSelected_) {
                if (!e.answered)
                    backOff(e);  // the previous keepalive went unanswered
                // Every keepalive is a transaction of its own, so its answer cannot be confused
                // with a late one to the previous.
                newTransaction(e);
                sendEntry(e, now);
            }
            // Replaces the time sendEntry() has set: keepalives go out at a fixed interval and are
            // not retransmitted in between.
            e.next = now + std::chrono::milliseconds(t.serverKeepaliveMs);
            continue;
        }
        if (e.state != EntryState::Pending || now < e.next)
            continue;
        // The next time is set from the current timeout before it is doubled. With 500 ms and
        // three sends, requests leave at 0, 500 and 1500 ms, and the entry fails at 3500 ms, so
        // the last one also gets its time to be answered.
        if (e.sendsLeft > 0 && sendEntry(e, now)) {
            --e.sendsLeft;
            backOff(e);
            continue;
        }
        failEntry(i, out);  // the last retransmission went unanswered, or sending failed
    }
    // Failed is final: neither consent checks nor later answers bring the agent back.
    if (state_ == AgentState::Failed)
        return;
    if (selected_ >= 0) {
        Entry& e = entries_[std::size_t(pairs_[std::size_t(selected_)].entry)];
        // An entry that is Pending again, for nomination or a triggered check, is already sending;
        // a consent check would replace its transaction and lose the answer.
        if (now >= nextPairKeepalive_ && e.state == EntryState::Succeeded) {
            newTransaction(e);
            sendEntry(e, now);  // a consent check: its answer refreshes lastReceived_
            nextPairKeepalive_ = now + std::chrono::milliseconds(t.pairKeepaliveMs);
        }
        auto silent = now - lastReceived_;
        // The limit for failure is tested first, since a silence past both limits would otherwise
        // be reported as Disconnected only.
        if (silent > std::chrono::milliseconds(t.failedAfterMs))
            changeState(AgentState::Failed, out);
        else if (silent > std::chrono::milliseconds(t.disconnectedAfterMs))
            changeState(AgentState::Disconnected, out);
        return;
    }
    // Without remote credentials no check can be sent, so there is no deadline before they are
    // set.
    if (remoteSetAt_) {
        // An empty list is no failure, as remote candidates may still arrive; then only the time
        // limit applies.
        bool allFailed = !pairs_.empty() && std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
            return p.state == PairState::Failed;
        });
        if (allFailed || now - *remoteSetAt_ > std::chrono::milliseconds(t.checkTimeoutMs))
            changeState(AgentState::Failed, out);
    }
}

// Chooses among the succeeded pairs: a nominated one beats any that is not, then the higher
// priority wins, and on a tie the earlier stays. A nominated pair of priority 10 is preferred to a
// plain one of 90. The caller holds mutex_.
void IceAgent::updateSelection(Deferred& out) {
    int best = -1;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& p = pairs_[i];
        if (p.state != PairState::Succeeded)
            continue;
        if (best < 0) {
            best = int(i);
            continue;
        }
        const Pair& b = pairs_[std::size_t(best)];
        if ((p.nominated && !b.nominated) || (p.nominated == b.nominated && p.priority > b.priority))
            best = int(i);
    }
    if (best < 0 || state_ == AgentState::Failed)
        return;
    if (selected_ != best) {
        selected_ = best;
        // A newly selected pair starts with a fresh silence clock; otherwise it could be declared
        // disconnected for the quiet of the pair before it.
        lastReceived_ = Clock::now();
        nextPairKeepalive_ = lastReceived_ + std::chrono::milliseconds(config_.timing.pairKeepaliveMs);
    }
    // Updated even when the pair stays the same: nomination then turns Connected into Completed,
    // and an answer that arrives while Disconnected restores the state.
    nominatedSelected_ = pairs_[std::size_t(best)].nominated;
    changeState(nominatedSelected_ ? AgentState::Completed : AgentState::Connected, out);
}

// Records the address under which a server or the far side saw this agent. The caller holds
// mutex_; only server-reflexive candidates are announced.
void IceAgent::addLocalReflexive(Candidate::Type type, const Address& mappedRaw, const Address& server, Deferred& out) {
    Address mapped = mappedRaw.unmapped();
    for (const auto& c : local_) {
        if (!(c.resolvedAddress() == mapped))
            continue;
        // For IPv6 any candidate with the address makes the new one redundant. For IPv4 only one
        // of the same type does, so a mapping equal to a host address is still listed as
        // server-reflexive.
        if (mapped.family() == AF_INET6 || c.type() == type) {
            if (type == Candidate::Type::ServerReflexive) {
                char endpoint[64];
                formatSafeEndpoint(mapped, revealAddresses_, endpoint);
                logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_MAPPING_DUPLICATE endpoint=%s", endpoint);
            }
            logAt(LogLevel::Verbose, kWhere, "A local candidate exists for the mapped address");
            return;
        }
    }
    if (local_.size() >= kMaxLocalCandidates)
        return;
    std::uint32_t pref = type == Candidate::Type::ServerReflexive ? kServerReflexivePreference : kPeerReflexivePreference;
    std::optional<Address> related;
    // The related address is that of a host candidate in the server's family; when several match,
    // the last one stays.
    for (const auto& c : local_)
        if (c.type() == Candidate::Type::Host && c.resolvedAddress().family() == server.family())
            related = c.resolvedAddress();
    local_.emplace_back(type, candidatePriority(pref, 65535 - std::uint32_t(local_.size())), mapped,
                        std::to_string(local_.size() + 1), related);
    if (type == Candidate::Type::ServerReflexive && config_.onCandidate)
        out.push_back([this, c = local_.back()] { config_.onCandidate(c); });
}

// Answers a check from the far side and learns from it: the role, an unknown source address, a
// nomination, and that the path works in this direction. The caller holds mutex_.
void IceAgent::handleRequest(const stun::Message& m, const std::uint8_t* data, std::size_t length,
                             const Address& from, Deferred& out) {
    if (m.method != stun::kBinding || m.integrityOffset == 0)
        return;
    // The name must begin with this agent's fragment and a colon, as in "wxyz:abcd" for a local
    // "wxyz". The signature is then verified with the local password, before anything in the
    // request changes any state.
    std::string prefix = localUfrag_ + ":";
    if (m.username.compare(0, prefix.size(), prefix) != 0 || !stun::checkIntegrity(data, length, m, localPassword_))
        return;  // not ours, or forged: no answer
    stun::Message reply;
    reply.transactionId = m.transactionId;
    bool conflict = false;
    // When both sides claim one role, the larger tiebreaker ends up controlling. With ours 9 and
    // theirs 5: if both control, the peer is told 487 and switches; if both are controlled, this
    // side takes control and goes on with the request.
    if (controlling_ && m.iceControlling) {
        if (tiebreaker_ >= *m.iceControlling)
            conflict = true;
        else
            controlling_ = false;
    } else if (!controlling_ && m.iceControlled) {
        if (tiebreaker_ >= *m.iceControlled)
            controlling_ = true;
        else
            conflict = true;
    }
    if (conflict) {
        reply.messageClass = stun::MessageClass::Error;
        reply.errorCode = 487;
        auto bytes = stun::serialize(reply, localPassword_, true);
        sendTo(bytes.data(), bytes.size(), from);
        return;
    }
    int pair = -1;
    // `from` arrives unmapped from connectionLoop(), which is the form addresses are compared in.
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].remote.resolvedAddress() == from)
            pair = int(i);
    // A source that was never announced, typically a NAT's mapping, becomes a peer-reflexive
    // candidate with the priority carried in the request.
    if (pair < 0) {
        Candidate prflx(Candidate::Type::PeerReflexive, m.priority.value_or(0), from, "prflx");
        pair = addPair(prflx);
    }
    reply.messageClass = stun::MessageClass::Success;
    // Tells the far side the address its request came from, also when the lists were too full to
    // add a pair.
    reply.mappedAddress = from;
    auto bytes = stun::serialize(reply, localPassword_, true);
    sendTo(bytes.data(), bytes.size(), from);
    if (pair < 0)
        return;
    // Taken only now, because addPair() may have moved the list's elements.
    Pair& p = pairs_[std::size_t(pair)];
    if (selected_ == pair)
        lastReceived_ = Clock::now();
    // The flag is kept even if the pair has not succeeded yet; updateSelection() takes it into
    // account once this side's own check is answered.
    if (m.useCandidate && !controlling_)
        p.nominated = true;
    if (p.state != PairState::Succeeded && !remotePassword_.empty()) {
        Entry& e = entries_[std::size_t(p.entry)];  // triggered check
        // A finished check starts over, which also revives a failed pair. One still pending keeps
        // its transaction, so an answer already on its way still matches, and is merely sent
        // sooner.
        if (e.state != EntryState::Pending) {
            rearm(e, Clock::now());
            p.state = PairState::Pending;
        }
        e.next = Clock::now();
    }
    updateSelection(out);
}

// Matches an answer to its entry by transaction id and moves that entry, its pair and the
// selection on. Answers with an unknown id are dropped. The caller holds mutex_.
void IceAgent::handleResponse(const stun::Message& m, const std::uint8_t* data, std::size_t length,
                              const Address& from, Deferred& out) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.transaction == m.transactionId; });
    if (it == entries_.end())
        return;
    Entry& e = *it;
    char endpoint[64];
    char mappedText[64];
    formatSafeEndpoint(e.address, revealAddresses_, endpoint);
    // A check's answer must be signed with the far side's password; one that is not counts as
    // the error 599, as a response whose security features fail.
    bool forged = e.type == EntryType::Check && !stun::checkIntegrity(data, length, m, remotePassword_);
    if (m.messageClass == stun::MessageClass::Success && !forged) {
        logAt(LogLevel::Debug, kWhere, "Received STUN Binding success response from %s", endpoint);
        if (e.type == EntryType::Server)
            logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_RESPONSE endpoint=%s", endpoint);
        if (m.mappedAddress) {
            logAt(LogLevel::Verbose, kWhere, "Response has mapped address");
            if (logAdmits(LogLevel::Info) && e.type != EntryType::Check) {
                formatSafeEndpoint(m.mappedAddress->unmapped(), revealAddresses_, mappedText);
                logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_MAPPED server=%s mapped=%s", endpoint, mappedText);
            }
            Address server = e.address;
            addLocalReflexive(e.type == EntryType::Server ? Candidate::Type::ServerReflexive
                                                          : Candidate::Type::PeerReflexive,
                              *m.mappedAddress, server, out);
        }
        if (e.type == EntryType::Server) {
            e.answered = true;
            e.rtoMs = config_.timing.minRtoMs;
            // Only the first answer moves the entry to Keepalive, which may complete gathering.
            // Later ones merely confirm the mapping and reset the timeout.
            if (e.state == EntryState::Pending) {
                e.state = EntryState::Keepalive;
                e.next = Clock::now() + std::chrono::milliseconds(config_.timing.serverKeepaliveMs);
            }
            updateGathering(out);
            return;
        }
        Pair& p = pairs_[std::size_t(e.pair)];
        int pairIndex = e.pair;
        if (!(from == e.address))
            return;  // a check succeeds only when the answer comes from where it went
        // Read before the state is overwritten. Answers to consent checks find the entry already
        // Succeeded and must not count as the answer to a nomination.
        bool wasPending = e.state == EntryState::Pending;
        p.state = PairState::Succeeded;
        // The address the far side saw this agent at; selectedPair() uses it to find the local
        // candidate.
        if (m.mappedAddress)
            p.local = m.mappedAddress->unmapped();
        e.state = EntryState::Succeeded;
        if (selected_ == pairIndex || selected_ < 0)
            lastReceived_ = Clock::now();
        if (wasPending && e.nominating && controlling_)
            p.nominated = true;
        updateSelection(out);
        bool anyNominated = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& x) { return x.nominated; });
        // Nomination takes a second round: the first success sets the flag and sends the check
        // again, now with use-candidate, and its answer marks the pair nominated. The pair itself
        // stays Succeeded meanwhile, so data can already flow.
        if (controlling_ && !anyNominated && !e.nominating) {
            e.nominating = true;
            rearm(e, Clock::now());
        }
        return;
    }
    unsigned code = forged ? 599 : m.errorCode;
    if (m.messageClass != stun::MessageClass::Error && !forged)
        return;
    if (code == 487)
        logAt(LogLevel::Debug, kWhere, "Got STUN Binding error response, code=%u", code);
    else if (code != 599)
        logAt(LogLevel::Warning, kWhere, "Got STUN Binding error response, code=%u", code);
    if (e.type == EntryType::Server) {
        logAt(LogLevel::Info, kWhere, "KO_SAFE_STUN_ERROR endpoint=%s code=%u", endpoint, code);
        // A server's error is final at once, without using up the remaining retransmissions, so
        // that gathering does not wait for it.
        e.state = EntryState::Failed;
        updateGathering(out);
        return;
    }
    if (e.state != EntryState::Pending)
        return;  // a late answer to a check that already has its result
    // The far side kept its role, so this side gives way and repeats the check as a new
    // transaction with all its sends. The answered transaction could not be reused with a
    // different role.
    if (code == 487) {
        controlling_ = !controlling_;
        rearm(e, Clock::now());
        return;
    }
    e.state = EntryState::Failed;
    pairs_[std::size_t(e.pair)].state = PairState::Failed;
}

// Datagrams that do not parse and message classes other than request, success and error, such as
// indications, are dropped without an answer.
void IceAgent::handleDatagram(const std::uint8_t* data, std::size_t length, const Address& from, Deferred& out) {
    auto m = stun::parse(data, length);
    if (!m)
        return;
    if (m->messageClass == stun::MessageClass::Request)
        handleRequest(*m, data, length, from, out);
    else if (m->messageClass == stun::MessageClass::Success || m->messageClass == stun::MessageClass::Error)
        handleResponse(*m, data, length, from, out);
}

// The connection thread's body: do the timed work, sleep until the next due time, a datagram or a
// wake, then drain the socket. onRecv runs on this thread, so a slow one delays timers and answers
// too.
void IceAgent::connectionLoop() {
    // Larger than any UDP payload, so a datagram is never cut short.
    std::vector<std::uint8_t> buffer(65536);
    Deferred out;
    while (true) {
        loopPasses_.fetch_add(1, std::memory_order_relaxed);
        // The longest wait, so the silence and timeout limits are looked at about once a second
        // even with nothing due.
        int timeoutMs = 1000;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                break;
            auto now = Clock::now();
            bookkeeping(now, out);
            auto next = now + std::chrono::milliseconds(timeoutMs);
            for (const auto& e : entries_)
                if ((e.state == EntryState::Pending || e.state == EntryState::Keepalive) &&
                    !(e.type == EntryType::Check && remotePassword_.empty()))
                    next = std::min(next, e.next);
            // A failed agent sends no more consent checks (bookkeeping stops before them), so
            // their due time, which no longer moves, must not keep the loop awake.
            if (selected_ >= 0 && state_ != AgentState::Failed)
                next = std::min(next, nextPairKeepalive_);
            // Rounded up: a wait cut down to whole milliseconds would end before the due time,
            // and the passes in that last millisecond would find nothing due and not wait at all.
            timeoutMs = int(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
        }
        // Before the poll, or state changes found by bookkeeping() would reach the application
        // only after the wait.
        runDeferred(out);
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, timeoutMs);
        // A timeout and an interrupted poll are treated alike: the next pass does whatever is due.
        if (n <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd's counter; left unread it would make every following poll
            // return at once.
            std::uint64_t value;
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &value, sizeof value);
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        // Bounded so that steady traffic cannot keep bookkeeping() from running. Datagrams left
        // over make the next poll return immediately.
        for (int k = 0; k < 256; ++k) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ssize_t got = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
            if (got <= 0)
                break;
            // On a dual-stack socket IPv4 senders appear as ::ffff:a.b.c.d; unmapped, they compare
            // equal to the addresses in pairs_ and entries_.
            Address from = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).unmapped();
            const std::uint8_t* data = buffer.data();
            std::size_t size = std::size_t(got);
            if (stun::looksLikeStun(data, size)) {
                std::lock_guard lock(mutex_);
                if (stop_)
                    return;
                handleDatagram(data, size, from, out);
            } else {
                // Application data is passed on only from the address of a known pair; anything
                // else is dropped. It may come from a pair that is not selected, as the far side
                // can choose before this side does.
                bool known = false;
                {
                    std::lock_guard lock(mutex_);
                    for (std::size_t i = 0; i < pairs_.size() && !known; ++i) {
                        if (!(pairs_[i].remote.resolvedAddress() == from))
                            continue;
                        known = true;
                        // Only traffic on the selected pair proves that one alive, so data from
                        // other pairs neither resets the silence clock nor ends Disconnected.
                        if (int(i) == selected_) {
                            lastReceived_ = Clock::now();
                            if (state_ == AgentState::Disconnected)
                                changeState(nominatedSelected_ ? AgentState::Completed : AgentState::Connected, out);
                        }
                    }
                }
                // Runs first, so the application learns that the connection is back before it gets
                // the data that proved it. onRecv is called without the lock, and its pointer
                // refers to the loop's buffer, which the next datagram overwrites.
                runDeferred(out);
                if (known && config_.onRecv)
                    config_.onRecv(data, size);
            }
            runDeferred(out);
        }
    }
}

}  // namespace koc::rtc
