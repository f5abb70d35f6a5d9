/*
 * Runs one usrsctp association from socket creation to close and passes its messages, stream
 * resets and state changes to the owner's callbacks. Packets come in through incoming() and leave
 * through writeCallback. Outgoing messages wait in a queue that drain() feeds to usrsctp; when
 * usrsctp has no room the rest stays queued until sendCallback signals the owner, who then calls
 * flush(). The static callbacks get a bare pointer and look it up in a process-wide registry
 * before touching the transport. The state is atomic and read without a lock, while the queue and
 * the byte counts are guarded by the send lock.
 */
#include "crossnet/rtc/sctp_transport.h"

#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "crossnet/rtc/log.h"

namespace koc::rtc {
namespace {

constexpr const char* kWhere = "sctp";
constexpr int kSocketBuffer = 1024 * 1024;
// usrsctp calls sendCallback once at least this much of the send buffer is free: 262144 of the
// 1048576 bytes of kSocketBuffer, a quarter.
constexpr std::uint32_t kWritableThreshold = 256 * 1024;

std::atomic<std::uint64_t> NextTransportId{1};

// A function-local static is built on first use, so the order in which files initialize their
// globals does not matter.
std::shared_mutex& registryMutex() {
    static std::shared_mutex m;  // guards registry(); shared for callbacks, unique to add or remove
    return m;
}
// Holds plain addresses and owns nothing. A stale pointer can be looked up here without being
// dereferenced.
std::unordered_set<SctpTransport*>& registry() {
    static std::unordered_set<SctpTransport*> r;
    return r;
}

}  // namespace

// Registration comes last, when the members are initialized, so a callback that finds the
// transport sees a complete object.
SctpTransport::SctpTransport(std::size_t maxMessageSize, Callbacks callbacks)
    : maxMessageSize_(maxMessageSize), callbacks_(std::move(callbacks)),
      transportId_(NextTransportId.fetch_add(1)) {
    // usrsctp is set up once per process and never torn down: a second set-up after a
    // teardown is not supported by the library.
    static std::once_flag once;
    // Constructors on other threads wait here until the set-up has finished. Port 0 means no UDP
    // encapsulation: every packet of an AF_CONN socket goes out through writeCallback.
    std::call_once(once, [] {
        usrsctp_init(0, &SctpTransport::writeCallback, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        // These timers are in milliseconds. The first retransmission waits 1000, and repeated
        // timeouts double that to 2000, 4000 and 8000 until the cap of 10000 holds.
        usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
        usrsctp_sysctl_set_sctp_rto_max_default(10000);
        usrsctp_sysctl_set_sctp_rto_min_default(200);
        usrsctp_sysctl_set_sctp_rto_initial_default(1000);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    });
    std::unique_lock lock(registryMutex());
    registry().insert(this);
}

// stop() runs while the transport is still registered, so packets produced by closing still reach
// writeCallback. The unique lock then waits for callbacks that are running under the shared lock;
// after the erase none can enter the object. The last call writes the summary for transports that
// stop() did not cover, such as failed ones.
SctpTransport::~SctpTransport() {
    stop();
    {
        std::unique_lock lock(registryMutex());
        registry().erase(this);
    }
    logHandshakeSummary();
}

// The exchange returns the previous state, so setting the same state twice, even from two threads,
// reports it once.
void SctpTransport::changeState(State state) {
    if (state_.exchange(state) != state && callbacks_.onState)
        callbacks_.onState(state);
}

// The first caller wins. The flag is set even when the Info level is off, so counting ends in that
// case too.
void SctpTransport::logHandshakeSummary() {
    if (counters_.summaryLogged.exchange(true))
        return;
    if (logAdmits(LogLevel::Info))
        logAt(LogLevel::Info, kWhere, "%s", handshakeSummaryLine(transportId_, counters_).c_str());
}

// Returning true means only that the association is under way; Connected comes later, from the
// SCTP_COMM_UP notification. The address is registered first because bind and connect use it as
// the connection key.
bool SctpTransport::start() {
    usrsctp_register_address(this);
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::receiveCallback,
                             &SctpTransport::sendCallback, kWritableThreshold, this);
    if (socket_)
        configureSocket();

    logAt(LogLevel::Info, kWhere, "KO_SAFE_SCTP_PHASE=association_start");
    logAt(LogLevel::Debug, kWhere, "SCTP connecting (local port=%u, remote port=%u)", unsigned(kPort), unsigned(kPort));
    // Set before connecting, because incoming() drops packets while the state is Disconnected and
    // would discard the peer's answer. Set afterwards, it could also overwrite a Connected that
    // had already arrived.
    changeState(State::Connecting);
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kPort);
    local.sconn_addr = this;
    // Without a socket the bind is what fails, with EBADF: after the start line, as any bind.
    if (!socket_ || usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int err = socket_ ? errno : EBADF;
        logAt(LogLevel::Error, kWhere, "KO_SAFE_SCTP_ERROR phase=bind code=%d", err);
        logAt(LogLevel::Error, kWhere, "Could not bind usrsctp socket, errno=%d", err);
        if (!socket_)
            usrsctp_deregister_address(this);  // stop() deregisters only with a socket
        // When the bind fails with a socket open, socket_ keeps it, and stop() closes it and
        // deregisters the address.
        changeState(State::Failed);
        return false;
    }
    // The remote address equals the local one: it is a key for usrsctp, not a place on the
    // network, and both sides use the same port.
    sockaddr_conn remote = local;
    // On a non-blocking socket EINPROGRESS is the normal result. The code is saved before logging,
    // which might change errno.
    if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        int err = errno;
        logAt(LogLevel::Error, kWhere, "KO_SAFE_SCTP_ERROR phase=connect code=%d", err);
        logAt(LogLevel::Error, kWhere, "Connection attempt failed, errno=%d", err);
        changeState(State::Failed);
        return false;
    }
    return true;
}

void SctpTransport::configureSocket() {
    // trySend() relies on this: a full buffer must return an error at once instead of blocking
    // with sendMutex_ held.
    usrsctp_set_non_blocking(socket_, 1);
    linger lingerOption{1, 0};  // closing aborts: nothing is left to send once the owner closes
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    // Without this option the association would refuse the outgoing resets that resetStream() asks
    // for.
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    int on = 1;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    // These are the two notifications handleNotification() acts on. Without SCTP_ASSOC_CHANGE the
    // state would never leave Connecting for Connected.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    // These are requests. The peer's limits can lower them, and the negotiated numbers are logged
    // when the association comes up.
    sctp_initmsg init{};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    sctp_paddrparams params{};
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = 1200;  // fits one DTLS record in a datagram on any path
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
    int buffer = kSocketBuffer;
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

// Taking the pointer out under the lock makes later send(), flush() and resetStream() calls find
// no socket, and a second stop() find nothing to close. The lock is released before the usrsctp
// calls below, which may run callbacks. Queued messages are discarded without an onBufferedAmount
// call.
void SctpTransport::stop() {
    struct socket* sock;
    {
        std::lock_guard lock(sendMutex_);
        sock = socket_;
        socket_ = nullptr;
        queue_.clear();
        buffered_.clear();
    }
    State s = state_.load();
    if (s == State::Connected || s == State::Connecting)
        logHandshakeSummary();
    if (sock) {
        if (s == State::Connected)
            usrsctp_shutdown(sock, SHUT_RDWR);
        // Closing comes before deregistering, since an abort sent by the close still goes out
        // under this address.
        usrsctp_close(sock);
        usrsctp_deregister_address(this);
    }
    // A Failed state is kept. If a notification during the close has already set Disconnected,
    // changeState() does not report it again.
    if (s == State::Connected || s == State::Connecting)
        changeState(State::Disconnected);
}

void SctpTransport::incoming(const std::uint8_t* data, std::size_t length) {
    // Before start() no socket listens: usrsctp would answer the packet with an abort.
    State s = state_.load();
    if (s == State::Failed || s == State::Disconnected || !data || length == 0)
        return;
    logAt(LogLevel::Verbose, kWhere, "Incoming size=%zu", length);
    // Counted before usrsctp sees the packet: a COOKIE ACK can bring the association up inside the
    // call below, which writes the summary and ends counting.
    countHandshakeChunks(data, length, PacketDirection::Inbound);
    usrsctp_conninput(this, data, length, 0);
}

// The shared lock is held until lowerSend returns, so the destructor cannot finish in the middle
// of a send.
int SctpTransport::writeCallback(void* address, void* data, std::size_t length, std::uint8_t, std::uint8_t) {
    std::shared_lock lock(registryMutex());
    auto* t = static_cast<SctpTransport*>(address);
    if (!registry().count(t))
        return -1;
    auto* bytes = static_cast<const std::uint8_t*>(data);
    t->countHandshakeChunks(bytes, length, PacketDirection::Outbound);
    // An exception must not unwind through usrsctp's C frames, so a failed send becomes an error
    // return.
    try {
        if (t->callbacks_.lowerSend)
            t->callbacks_.lowerSend(bytes, length);
    } catch (const std::exception& e) {
        logAt(LogLevel::Warning, kWhere, "SCTP write failed: %s", e.what());
        return -1;
    }
    return 0;
}

// Only signals, never sends. The flag folds repeated calls into one onWritable until flush()
// clears it.
int SctpTransport::sendCallback(struct socket*, std::uint32_t, void* self) {
    std::shared_lock lock(registryMutex());
    auto* t = static_cast<SctpTransport*>(self);
    if (!registry().count(t))
        return 0;
    if (!t->writablePosted_.exchange(true) && t->callbacks_.onWritable)
        t->callbacks_.onWritable();
    return 0;
}

int SctpTransport::receiveCallback(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                                   struct sctp_rcvinfo info, int flags, void* self) {
    std::shared_lock lock(registryMutex());
    auto* t = static_cast<SctpTransport*>(self);
    if (!data) {
        return 1;  // the association has ended; its notification has already said so
    }
    // The buffer belongs to this callback, so it is freed even when the transport is gone.
    if (!registry().count(t)) {
        std::free(data);
        return 1;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (flags & MSG_NOTIFICATION) {
        t->handleNotification(bytes, length);
    } else {
        // Copied because the buffer is freed below. usrsctp leaves the ppid in network order, and
        // MSG_EOR marks the last piece of a message.
        std::vector<std::uint8_t> copy(bytes, bytes + length);
        t->handleData(std::move(copy), info.rcv_sid, ntohl(info.rcv_ppid), (flags & MSG_EOR) != 0);
    }
    std::free(data);
    return 1;
}

// Joins the pieces of a message up to maxMessageSize_, which itself still fits. With a limit of
// 100, pieces of 60 and 50 make 110: the 60 are released, later pieces are ignored, and the final
// one triggers onMessage with empty data and oversize set.
void SctpTransport::handleData(std::vector<std::uint8_t>&& data, std::uint16_t stream, std::uint32_t ppid, bool complete) {
    if (!partialOversize_) {
        if (partial_.size() + data.size() > maxMessageSize_) {
            partialOversize_ = true;  // drop the rest of this message, keep no more of it
            partial_.clear();
            partial_.shrink_to_fit();
        } else if (partial_.empty() && complete) {
            partial_ = std::move(data);
        } else {
            partial_.insert(partial_.end(), data.begin(), data.end());
        }
    }
    if (!complete)
        return;
    // The partial state is reset before the callback, so the next message starts empty.
    bool oversize = partialOversize_;
    std::vector<std::uint8_t> message = std::move(partial_);
    partial_.clear();
    partialOversize_ = false;
    if (oversize)
        message.clear();
    if (callbacks_.onMessage)
        callbacks_.onMessage(stream, ppid, std::move(message), oversize);
}

void SctpTransport::handleNotification(const std::uint8_t* data, std::size_t length) {
    if (length < sizeof(sctp_notification::sn_header))
        return;
    const auto* n = reinterpret_cast<const sctp_notification*>(data);
    // A notification that claims more bytes than were delivered is incomplete and is ignored.
    if (n->sn_header.sn_length > length)
        return;
    if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && length >= sizeof(sctp_assoc_change)) {
        const sctp_assoc_change& change = n->sn_assoc_change;
        if (change.sac_state == SCTP_COMM_UP) {
            logHandshakeSummary();
            logAt(LogLevel::Debug, kWhere, "SCTP negotiated streams: incoming=%u, outgoing=%u",
                  unsigned(change.sac_inbound_streams), unsigned(change.sac_outbound_streams));
            logAt(LogLevel::Info, kWhere, "SCTP connected");
            logAt(LogLevel::Info, kWhere, "KO_SAFE_SCTP_PHASE=association_complete");
            // Any other change is judged by the current state: from Connected it means
            // Disconnected, otherwise the attempt has failed.
            changeState(State::Connected);
        } else if (state_.load() == State::Connected) {
            logAt(LogLevel::Info, kWhere, "SCTP disconnected");
            changeState(State::Disconnected);
        } else {
            logAt(LogLevel::Error, kWhere, "KO_SAFE_SCTP_ASSOC state=%u code=%u", unsigned(change.sac_state),
                  unsigned(change.sac_error));
            logHandshakeSummary();
            logAt(LogLevel::Error, kWhere, "SCTP connection failed");
            changeState(State::Failed);
        }
    } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && length >= sizeof(sctp_stream_reset_event)) {
        const sctp_stream_reset_event& reset = n->sn_strreset_event;
        // The ids fill the space after the fixed part, two bytes each: four bytes there give two
        // streams.
        std::size_t count = (std::min<std::size_t>(reset.strreset_length, length) - sizeof(sctp_stream_reset_event)) /
                            sizeof(std::uint16_t);
        if ((reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && callbacks_.onStreamReset)
            for (std::size_t i = 0; i < count; ++i)
                callbacks_.onStreamReset(reset.strreset_stream_list[i]);
    }
}

// True means the message is finished with, whether sent or dropped; false means it must stay at
// the front for a later try. The caller holds sendMutex_ and has checked socket_.
bool SctpTransport::trySend(const Pending& m) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    ssize_t n = usrsctp_sendv(socket_, m.data.data(), m.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n >= 0)
        return true;
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)
        return false;
    logAt(LogLevel::Warning, kWhere, "SCTP send failed, errno=%d", errno);
    return true;  // a message usrsctp refuses for good is dropped, not retried forever
}

// True means queued, not delivered. Each message goes through the queue, even when usrsctp has
// room, so it cannot overtake one that is waiting.
bool SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(sendMutex_);
    if (!socket_ || state_.load() != State::Connected)
        return false;
    queue_.push_back(Pending{stream, ppid, std::vector<std::uint8_t>(data, data + length)});
    // Counts only bytes still queued here, not those usrsctp has taken. Sending 100 bytes on an
    // idle stream reports 100, then 0 if usrsctp accepts them at once.
    std::size_t& amount = buffered_[stream];
    amount += length;
    if (callbacks_.onBufferedAmount)
        callbacks_.onBufferedAmount(stream, amount);
    drain();
    return true;
}

// Strictly first in, first out across streams, so one refused message holds back all the others.
// The pop comes last because m refers to the front element.
void SctpTransport::drain() {
    while (!queue_.empty() && trySend(queue_.front())) {
        Pending& m = queue_.front();
        std::size_t& a = buffered_[m.stream];
        a -= m.data.size();
        if (callbacks_.onBufferedAmount)
            callbacks_.onBufferedAmount(m.stream, a);
        queue_.pop_front();
    }
}

void SctpTransport::flush() {
    // Cleared before draining: if room appears during the drain, a new onWritable is posted.
    // Clearing it afterwards could lose that signal and leave the queue stuck.
    writablePosted_.store(false);
    std::lock_guard lock(sendMutex_);
    if (!socket_)
        return;
    drain();
}

void SctpTransport::resetStream(std::uint16_t stream) {
    std::lock_guard lock(sendMutex_);
    if (!socket_ || state_.load() != State::Connected)
        return;
    // The structure ends in a variable-length list, so room for one stream id is added by hand.
    std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, socklen_t(buffer.size())) != 0)
        logAt(LogLevel::Warning, kWhere, "SCTP stream reset failed, errno=%d", errno);
}

std::size_t SctpTransport::bufferedAmount(std::uint16_t stream) {
    std::lock_guard lock(sendMutex_);
    // find() is used because operator[] would add an entry for each stream asked about.
    auto it = buffered_.find(stream);
    return it == buffered_.end() ? 0 : it->second;
}

}  // namespace koc::rtc
