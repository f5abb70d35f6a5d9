/*
 * Runs the device end of one client connection on its own thread. That thread does the optional
 * TLS handshake, marks the peer open, announces SERVER_INFO and then reads until the connection
 * ends, handing each chunk to the host raw or split into lines. Other threads may meanwhile send,
 * read the record of lines or wait on it: lock_ guards the record and changed_ wakes the waiters.
 * running_ tells the reader to go on, while open_ decides whether a send is accepted. A failed
 * handshake takes the same closing path as a finished session, so the host gets peerClosed either
 * way.
 */
#include "device-sim/sim_peer.h"

#include <mbedtls/dhm.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

#include "base/log.h"
#include "session/psk.h"
#include "session/socket_io.h"

namespace koc::sim {
namespace {

// Upper bound for one read, and so also for one chunk passed to peerBytes.
constexpr std::size_t kReadBufferBytes = 65536;

const unsigned char kDhmP[] = MBEDTLS_DHM_RFC3526_MODP_2048_P_BIN;
const unsigned char kDhmG[] = MBEDTLS_DHM_RFC3526_MODP_2048_G_BIN;

// Server side of the same PSK set-up as the client: same identity, key derivation and suites.
int configureServer(session::TlsContext& tls, const DeviceSimConfig& config, const std::vector<int>& suites) {
    int rc = tls.seed();
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&tls.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return rc;
    // Mbed TLS numbers TLS 1.2 as 3.3; setting minimum and maximum alike pins the connection to
    // it.
    mbedtls_ssl_conf_min_version(&tls.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&tls.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&tls.conf, mbedtls_ctr_drbg_random, &tls.drbg);
    // The configuration keeps this pointer instead of copying the list, so the caller's vector
    // must be zero-terminated and stay alive through the handshake.
    mbedtls_ssl_conf_ciphersuites(&tls.conf, suites.data());
    // A server has to supply the Diffie-Hellman group for DHE suites; other suites do not use it.
    rc = mbedtls_ssl_conf_dh_param_bin(&tls.conf, kDhmP, sizeof kDhmP, kDhmG, sizeof kDhmG);
    if (rc != 0) return rc;
    session::PskKey key;
    rc = session::derivePsk(config.pairingCode, key);
    if (rc != 0) return rc;
    // Mbed TLS copies key and identity, so the local key may go out of scope on return.
    rc = mbedtls_ssl_conf_psk(&tls.conf, key.bytes.data(), key.bytes.size(),
                              reinterpret_cast<const unsigned char*>(session::kPskIdentity.data()),
                              session::kPskIdentity.size());
    if (rc != 0) return rc;
    // Setup comes last because the TLS context works from the finished configuration, which must
    // not change afterwards.
    return mbedtls_ssl_setup(&tls.ssl, &tls.conf);
}

}  // namespace

// An empty pairing code means a plain connection: no TLS context is made, and handshake() later
// succeeds at once because isTls() is false.
SimPeer::SimPeer(int fd, const DeviceSimConfig& config, std::uint64_t id) : config_(config), id_(id), fd_(fd) {
    std::unique_ptr<session::TlsContext> tls;
    if (!config_.pairingCode.empty()) {
        tls = std::make_unique<session::TlsContext>();
        tls->attach(fd);
    }
    io_ = std::make_unique<session::SecureSocket>(fd, std::move(tls));
}

SimPeer::~SimPeer() { stop(); }

void SimPeer::start(SimPeerHost& host) {
    std::lock_guard lock(threadLock_);
    thread_ = std::thread([this, &host] {
        { std::lock_guard started(threadLock_); }  // thread_ is assigned before any hook runs
        run(host);
    });
}

// running_ is cleared before the shutdown so that a reader woken by it finds the flag already
// down. The thread handle is moved out under the lock but joined outside it, since the peer's
// thread may itself need threadLock_ to finish.
void SimPeer::stop() {
    running_.store(false);
    io_->shutdown();
    std::thread thread;
    {
        std::lock_guard lock(threadLock_);
        // A thread cannot join itself, so a stop from a hook leaves the handle in thread_ for a
        // later stop, at the latest the destructor's, to join.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

// Does nothing before the handshake is done or after the read loop has ended. It does not join the
// thread; stop() does.
void SimPeer::closeGracefully() {
    if (open_.load()) io_->closeGracefully();
}

bool SimPeer::handshake() {
    switch (config_.handshakeFault) {
    case HandshakeFault::Silent:
        // Hold the socket without answering until the client gives up or we are stopped.
        while (running_.load() && session::waitReady(fd_, true, -1) == 1) {
            // Arriving bytes are thrown away because unread data would keep the socket readable
            // and make this loop spin. A result of 0 is the client's close.
            std::uint8_t sink[4096];
            if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
        }
        return false;
    case HandshakeFault::CloseMidHandshake:
        // Waiting for the first client bytes places the close after the client has begun its
        // handshake; on a time-out the connection ends all the same.
        if (session::waitReady(fd_, true, session::kHandshakeReadTimeoutMs) == 1) {
            std::uint8_t hello[4096];
            (void)::recv(fd_, hello, sizeof hello, MSG_DONTWAIT);
        }
        return false;
    case HandshakeFault::None:
        break;
    }
    if (!io_->isTls()) return true;
    // A local copy, because the list needs a closing 0 and must outlive runHandshake, which still
    // reads it through the configuration.
    std::vector<int> suites = config_.cipherSuites;
    suites.push_back(0);
    int rc = configureServer(*io_->tls(), config_, suites);
    if (rc == 0) rc = session::runHandshake(*io_->tls(), session::kHandshakeReadTimeoutMs);
    if (rc != 0) {
        // Mbed TLS errors are negative, so the sign is flipped for printing: -29184 appears as
        // -0x7200.
        appLogVerbose(stderr, "[DeviceSim] handshake with peer %llu failed: -0x%x\n",
                      static_cast<unsigned long long>(id_), static_cast<unsigned>(-rc));
        return false;
    }
    std::lock_guard lock(lock_);
    cipherSuite_ = mbedtls_ssl_get_ciphersuite(&io_->tls()->ssl);
    return true;
}

void SimPeer::run(SimPeerHost& host) {
    // running_ is tested again because stop() may have come during the handshake.
    if (handshake() && running_.load()) {
        // Must precede the first sendLine, as write() refuses everything while open_ is false.
        // SERVER_INFO then goes out before peerReady, so whatever the host sends from that hook
        // follows it.
        open_.store(true);
        if (!config_.serverInfo.empty()) sendLine("SERVER_INFO", config_.serverInfo);
        host.peerReady(*this);
        session::StreamSplitter splitter;
        std::vector<std::uint8_t> buffer(kReadBufferBytes);
        session::MessageCallback onLine = [&](session::ProtocolMessage&& line) {
            // The line is recorded before the host sees it, so a hook can already find it in
            // lines(). The lock is released first, or such a hook would deadlock.
            if (config_.recordLines) {
                {
                    std::lock_guard lock(lock_);
                    lines_.push_back(line);
                }
                changed_.notify_all();
            }
            host.peerLine(*this, line);
        };
        // A connection to the control port whose first line is FILEAUTH is a file connection
        // (a FILETOKEN with port 0 sends it here): its bytes go to the byte hooks unsplit.
        bool raw = config_.rawStream;
        bool first = true;
        for (;;) {
            int error = 0;
            const int n = io_->read(buffer.data(), buffer.size(), running_, error);
            // End of stream, error and stop all leave the loop the same way.
            if (n <= 0) break;
            // Decided once, on the first chunk: its first nine bytes are compared with the prefix,
            // without the terminating zero. On a match, this chunk already goes to peerBytes, so
            // the host also receives the FILEAUTH line itself.
            if (first && !raw) {
                static constexpr char kFileAuth[] = "FILEAUTH|";
                raw = static_cast<std::size_t>(n) >= sizeof kFileAuth - 1 &&
                      std::memcmp(buffer.data(), kFileAuth, sizeof kFileAuth - 1) == 0;
            }
            first = false;
            if (raw) {
                host.peerBytes(*this, buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            session::splitSessionStream(splitter, buffer.data(), static_cast<std::size_t>(n), onLine, {}, {});
        }
    }
    // Sends are refused from here on, before the socket is shut down. closed_ is set before
    // peerClosed, so the hook and the waiters agree that the peer is gone.
    open_.store(false);
    io_->shutdown();
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    changed_.notify_all();
    host.peerClosed(*this);
}

bool SimPeer::write(const std::uint8_t* data, std::size_t length) {
    if (!open_.load()) return false;
    int error = 0;
    if (config_.writePieceBytes == 0) return io_->writeAll(data, length, open_, error);
    // Held across the whole loop so that no other sender gets in between two pieces. With 4-byte
    // pieces, 10 bytes go out as 4, 4 and 2; a failed piece ends the call with the earlier ones
    // already sent.
    std::lock_guard writer(io_->writeLock());
    for (std::size_t pos = 0; pos < length; pos += config_.writePieceBytes) {
        const std::size_t n = std::min(config_.writePieceBytes, length - pos);
        if (!io_->writeAllLocked(data + pos, n, open_, error)) return false;
    }
    return true;
}

bool SimPeer::sendLine(std::string_view type, std::string_view payload) {
    const std::string line = session::formatMessageLine(type, payload);
    return write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

bool SimPeer::sendBytes(const std::uint8_t* data, std::size_t length) { return write(data, length); }

std::string SimPeer::cipherSuite() const {
    std::lock_guard lock(lock_);
    return cipherSuite_;
}

std::vector<session::ProtocolMessage> SimPeer::lines() const {
    std::lock_guard lock(lock_);
    return lines_;
}

std::vector<session::ProtocolMessage> SimPeer::linesOfType(std::string_view type) const {
    std::lock_guard lock(lock_);
    std::vector<session::ProtocolMessage> out;
    for (const auto& l : lines_)
        if (l.type == type) out.push_back(l);
    return out;
}

// Counts the whole record on each wake, so lines that came before the call count too. A close does
// not end the wait early, and with recordLines off nothing is recorded, so a count above 0 runs
// into the time-out.
bool SimPeer::waitForLines(std::string_view type, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                      [&](const auto& l) { return l.type == type; })) >= count;
    });
}

// closed_ is set at the end of run(), so this can only succeed for a peer that was started.
bool SimPeer::waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace koc::sim
