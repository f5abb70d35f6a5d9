/*
 * Runs an mbedTLS session over datagrams that its owner carries. Starting configures the library
 * and launches one thread; arriving datagrams are queued, and that thread, woken by the queue, the
 * timer or a stop, drives the handshake and then passes decrypted records to onMessage. The
 * library calls back through static functions to send, receive, keep time and check the
 * certificate. tlsMutex_ guards the library's session, queueMutex_ the queue, the timer and the
 * stop flag. Library calls made under tlsMutex_ reach callbacks that take queueMutex_, so the two
 * must never be taken in the opposite order.
 */
#include "crossnet/rtc/dtls_transport.h"

#include <mbedtls/error.h>
#include <mbedtls/x509.h>
#include <pthread.h>

#include <stdexcept>

#include "crossnet/rtc/log.h"
#include "platform/thread_start.h"

namespace koc::rtc {
namespace {

constexpr const char* kWhere = "dtls";
// Holds while the handshake runs; handshakeStep raises it once the session is up.
constexpr std::uint16_t kMtu = 1200;
// A TLS record carries at most 16384 bytes of plaintext, so one read can take a whole record.
constexpr std::size_t kReadBuffer = 16384 + 512;

std::string describe(int code) {
    char text[128];
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

bool DtlsTransport::isTransient(int result, bool handshaking) {
    // From the library's own names: in 2.28 the session-ticket code does not exist, and its
    // number (-0x7B00) means a bad server key exchange, which must fail the handshake.
    switch (result) {
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE:
    case MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS:
    case MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS:
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
    case MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET:
#endif
        return true;
    // A peer that closes during the handshake makes it fail; on a running session a close is no
    // error.
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        return !handshaking;
    default:
        return false;
    }
}

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, bool client, Callbacks callbacks)
    : certificate_(std::move(certificate)), client_(client), callbacks_(std::move(callbacks)) {
    // The init calls only put the contexts into a state that the free calls accept, so the
    // destructor works even when start() failed or was never called.
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ssl_init(&ssl_);
}

DtlsTransport::~DtlsTransport() {
    // The thread uses the contexts freed below, so it must have ended first. The session goes
    // before the configuration it points to.
    stop();
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

// Returns false only before the state changes and before the thread exists, so a failed start runs
// no state callback and leaves nothing to join.
bool DtlsTransport::start() {
    logAt(LogLevel::Debug, kWhere, "Starting DTLS transport");
    logAt(LogLevel::Info, kWhere, "KO_SAFE_DTLS_PHASE=handshake_start");
    {
        std::lock_guard lock(tlsMutex_);
        // The personal string is mixed into the seed besides the entropy and does not replace it.
        // One is taken off its size to leave out the terminating null.
        static const unsigned char personal[] = "koc-rtc-dtls";
        if (!certificate_ ||
            mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, personal, sizeof personal - 1) != 0 ||
            mbedtls_ssl_config_defaults(&config_, client_ ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                        MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return false;
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
        // Major 3, minor 3 is TLS 1.2, which for datagrams means DTLS 1.2.
        mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // Both sides present a self-signed certificate; trust rests on the fingerprint alone,
        // which verifyCertificate checks. Our own certificate stands as the chain so that the
        // library runs its verification (and so the callback) for the peer's.
        mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&config_, certificate_->crt(), nullptr);
        mbedtls_ssl_conf_verify(&config_, &DtlsTransport::verifyCertificate, this);
        if (mbedtls_ssl_conf_own_cert(&config_, certificate_->crt(), certificate_->key()) != 0)
            return false;
        // AES-GCM first: the processor does it in hardware, and every WebRTC stack offers it.
        static const int suites[] = {
            MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
            MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
            MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
            0};
        // The library keeps the pointer and does not copy the list, so the array must be static.
        // The closing 0 marks its end.
        mbedtls_ssl_conf_ciphersuites(&config_, suites);
        // Milliseconds. The wait for a reply doubles from the first value up to the second: 1, 2,
        // 4, 8, 16 and 30 seconds, after which the handshake times out.
        mbedtls_ssl_conf_handshake_timeout(&config_, 1000, 30000);
#if defined(MBEDTLS_SSL_DTLS_HELLO_VERIFY) && defined(MBEDTLS_SSL_SRV_C)
        // ICE has already proven that the far side answers at its address.
        mbedtls_ssl_conf_dtls_cookies(&config_, nullptr, nullptr, nullptr);
#endif
        if (mbedtls_ssl_setup(&ssl_, &config_) != 0)
            return false;
        // The last argument would be a blocking receive with a timeout. None is given: bioRecv
        // answers at once, and the waiting is done in run(), where tlsMutex_ is free for senders.
        mbedtls_ssl_set_bio(&ssl_, this, &DtlsTransport::bioSend, &DtlsTransport::bioRecv, nullptr);
        mbedtls_ssl_set_timer_cb(&ssl_, this, &DtlsTransport::setTimer, &DtlsTransport::getTimer);
        ready_ = true;
    }
    // Set before the thread starts, because run() picks its step by the state and its first pass
    // must find Connecting. It also puts this callback ahead of the one for Connected. No lock is
    // held while it runs.
    changeState(State::Connecting);
    {
        std::lock_guard lock(tlsMutex_);
        mbedtls_ssl_set_mtu(&ssl_, kMtu);
    }
    logAt(LogLevel::Verbose, kWhere, "DTLS MTU set to %u", unsigned(kMtu));
    {
        std::lock_guard lock(queueMutex_);
        // Must be cleared before the thread starts, or run() would end after its first step and
        // incoming() would drop every datagram.
        stop_ = false;
    }
    thread_ = koc::platform::startThread([this] {
        pthread_setname_np(pthread_self(), "dtls");
        run();
    });
    return true;
}

// Waits for the dtls thread to end, so it must not be called from a callback running on that
// thread, which would then wait for itself.
void DtlsTransport::stop() {
    {
        std::lock_guard lock(queueMutex_);
        if (stop_ && !thread_.joinable())
            return;
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Only an established session has a peer to notify. The alert leaves through bioSend, so
    // lowerSend must still be usable at this point, although the thread has already ended.
    if (state_.load() == State::Connected) {
        std::lock_guard lock(tlsMutex_);
        mbedtls_ssl_close_notify(&ssl_);
    }
    state_.store(State::Disconnected);  // later sends fail; no callback after stop
}

void DtlsTransport::incoming(const std::uint8_t* data, std::size_t length) {
    if (!data || length == 0)
        return;
    {
        std::lock_guard lock(queueMutex_);
        // Past the limit the newest datagram is dropped, as a full socket buffer would do, so a
        // flood cannot grow the queue without bound.
        if (stop_ || queue_.size() >= kMaxQueuedDatagrams)
            return;
        queue_.emplace_back(data, data + length);
    }
    // Only the dtls thread reads: records reach onMessage one at a time and in the order they
    // were decrypted, whichever thread delivered their datagrams.
    wake_.notify_one();
}

void DtlsTransport::changeState(State state) {
    // The exchange yields the old state, so setting the same state twice calls back once.
    if (state_.exchange(state) != state && callbacks_.onState)
        callbacks_.onState(state);
}

void DtlsTransport::run() {
    bool first = true;  // the first step sends the client's hello without waiting for anything
    while (true) {
        if (!first) {
            std::unique_lock lock(queueMutex_);
            auto ready = [this] { return stop_ || !queue_.empty(); };
            // While a timer runs, the wait also ends at its final deadline. With a final delay of
            // 1000 ms and no datagram, the thread wakes after one second and the handshake step
            // lets the library resend its flight. Without a timer only a datagram or a stop wakes
            // it.
            if (timerSet_ && timerFinalMs_ > 0)
                wake_.wait_until(lock, timerStart_ + std::chrono::milliseconds(timerFinalMs_), ready);
            else
                wake_.wait(lock, ready);
            if (stop_)
                return;
        }
        first = false;
        // This is the state before the step. When the step itself fails the session, datagrams
        // left in the queue end the next wait at once and are cleared in that pass.
        State s = state_.load();
        if (s == State::Connecting)
            handshakeStep();
        else if (s == State::Connected)
            readStep();
        std::lock_guard lock(queueMutex_);
        if (s != State::Connecting && s != State::Connected)
            queue_.clear();  // a failed or closed transport reads nothing more
        // A timer that the library let expire without re-arming is done with: waiting on it
        // again would spin.
        if (timerSet_ && std::chrono::steady_clock::now() >= timerStart_ + std::chrono::milliseconds(timerFinalMs_))
            timerSet_ = false;
    }
}

void DtlsTransport::handshakeStep() {
    int ret;
    {
        std::lock_guard lock(tlsMutex_);
        // Results that need no new input are retried at once. WANT_READ leaves the loop, since
        // only a datagram or the timer can help, and waiting for either here would keep tlsMutex_
        // locked.
        do {
            ret = mbedtls_ssl_handshake(&ssl_);
        } while (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && isTransient(ret, true));
        // The limit that send() asks the library for depends on this value, so larger messages
        // pass from now on than under the 1200 of the handshake. It is set before the state
        // becomes Connected and so before any send is let through.
        if (ret == 0)
            mbedtls_ssl_set_mtu(&ssl_, 4097);
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ)
        return;  // the timer or the next datagram drives the next step
    if (ret == 0) {
        logAt(LogLevel::Info, kWhere, "DTLS handshake finished");
        logAt(LogLevel::Info, kWhere, "KO_SAFE_DTLS_PHASE=handshake_complete");
        changeState(State::Connected);
        readStep();  // records that arrived with the last flight
        return;
    }
    logAt(LogLevel::Error, kWhere, "KO_SAFE_DTLS_ERROR phase=handshake code=%d", ret);
    logAt(LogLevel::Error, kWhere, "DTLS recv: Handshake failed: %s", describe(ret).c_str());
    logAt(LogLevel::Error, kWhere, "DTLS handshake failed");
    // Failed is used for the handshake alone; an error on a running session ends in Disconnected.
    changeState(State::Failed);
}

void DtlsTransport::readStep() {
    // One buffer per thread, reused by each read. What onMessage receives is overwritten by the
    // next record, so a receiver that needs the bytes later must copy them.
    thread_local std::vector<std::uint8_t> buffer(kReadBuffer);
    // One wake can stand for several queued datagrams, so reading goes on until the library asks
    // for more input.
    while (true) {
        int ret;
        {
            // The lock covers the read alone. onMessage runs without it and may therefore call
            // send(), which takes the same lock.
            std::lock_guard lock(tlsMutex_);
            ret = mbedtls_ssl_read(&ssl_, buffer.data(), buffer.size());
        }
        if (ret > 0) {
            if (callbacks_.onMessage)
                callbacks_.onMessage(buffer.data(), std::size_t(ret));
            continue;
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_READ)
            return;
        if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            logAt(LogLevel::Debug, kWhere, "DTLS connection cleanly closed");
            changeState(State::Disconnected);
            return;
        }
        // Zero is the library's end of data, with no close alert reported, and ends the session
        // just the same.
        if (ret == 0) {
            logAt(LogLevel::Debug, kWhere, "DTLS connection terminated");
            changeState(State::Disconnected);
            return;
        }
        if (isTransient(ret, false))
            continue;
        logAt(LogLevel::Error, kWhere, "KO_SAFE_DTLS_ERROR phase=read code=%d", ret);
        logAt(LogLevel::Error, kWhere, "DTLS recv: MbedTLS error: %s", describe(ret).c_str());
        logAt(LogLevel::Info, kWhere, "DTLS closed");
        changeState(State::Disconnected);
        return;
    }
}

// False means that nothing was sent because the session is not connected or the message is too
// large for one record. An error from the library while writing throws instead.
bool DtlsTransport::send(const std::uint8_t* data, std::size_t length) {
    if (!data || state_.load() != State::Connected)
        return false;
    std::unique_lock lock(tlsMutex_);
    // A message must fit into one record, since over datagrams the library does not split a write.
    // The test comes first so that an oversized message gives false and not an exception.
    int limit = mbedtls_ssl_get_max_out_record_payload(&ssl_);
    if (limit < 0 || length > std::size_t(limit))
        return false;
    int ret;
    // After a transient result the library expects the same call again with the same data.
    do {
        ret = mbedtls_ssl_write(&ssl_, data, length);
    } while (ret < 0 && isTransient(ret, false));
    if (ret < 0) {
        logAt(LogLevel::Error, kWhere, "KO_SAFE_DTLS_ERROR phase=write code=%d", ret);
        lock.unlock();
        throw std::runtime_error("MbedTLS error: " + describe(ret));
    }
    return std::size_t(ret) == length;
}

// Runs inside library calls made under tlsMutex_, so lowerSend must not call send() on this
// transport, which would wait for that same lock.
int DtlsTransport::bioSend(void* self, const unsigned char* data, std::size_t length) {
    auto* t = static_cast<DtlsTransport*>(self);
    if (t->callbacks_.lowerSend)
        t->callbacks_.lowerSend(data, length);
    return int(length);  // a datagram the path drops is as lost as one the network drops
}

// Each call hands over one datagram, so record boundaries survive. An empty queue gives WANT_READ,
// which sends the calling step back to the wait in run().
int DtlsTransport::bioRecv(void* self, unsigned char* data, std::size_t length) {
    auto* t = static_cast<DtlsTransport*>(self);
    std::lock_guard lock(t->queueMutex_);
    if (t->queue_.empty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    std::vector<std::uint8_t> datagram = std::move(t->queue_.front());
    t->queue_.pop_front();
    // A datagram longer than the library's buffer is cut and its rest is lost, as with a receive
    // on a UDP socket.
    std::size_t n = std::min(length, datagram.size());
    std::copy(datagram.begin(), datagram.begin() + std::ptrdiff_t(n), data);
    return int(n);
}

// A final delay of 0 cancels the timer. The start time is taken here, so both delays count from
// this call.
void DtlsTransport::setTimer(void* self, std::uint32_t intermediateMs, std::uint32_t finalMs) {
    auto* t = static_cast<DtlsTransport*>(self);
    std::lock_guard lock(t->queueMutex_);
    t->timerSet_ = finalMs > 0;
    t->timerStart_ = std::chrono::steady_clock::now();
    t->timerIntermediateMs_ = intermediateMs;
    t->timerFinalMs_ = finalMs;
}

// Answers in the library's code: -1 cancelled, 0 neither delay over, 1 the intermediate one over,
// 2 the final one over. With delays of 250 and 1000 ms, 100 ms gives 0, 300 ms gives 1 and 1000 ms
// gives 2. The final delay is tested first, since by then the intermediate one has passed too.
int DtlsTransport::getTimer(void* self) {
    auto* t = static_cast<DtlsTransport*>(self);
    std::lock_guard lock(t->queueMutex_);
    if (!t->timerSet_)
        return -1;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->timerStart_).count();
    if (elapsed >= t->timerFinalMs_)
        return 2;
    if (elapsed >= t->timerIntermediateMs_)
        return 1;
    return 0;
}

// Called by the library during the handshake with a certificate of the peer. The hash is taken
// over the DER bytes as received and goes to the owner's verifier; with no verifier set, the
// certificate is refused.
int DtlsTransport::verifyCertificate(void* self, mbedtls_x509_crt* crt, int, std::uint32_t* flags) {
    auto* t = static_cast<DtlsTransport*>(self);
    std::string fingerprint = Certificate::fingerprintOf(crt->raw.p, crt->raw.len);
    if (t->callbacks_.verifier && t->callbacks_.verifier(fingerprint)) {
        logAt(LogLevel::Info, kWhere, "KO_SAFE_DTLS_PHASE=fingerprint_ok");
        if (flags)
            *flags = 0;  // self-signed by design: the fingerprint is the trust
        return 0;
    }
    // The flag records the reason in the verification result, and the nonzero return makes the
    // handshake fail.
    if (flags)
        *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    logAt(LogLevel::Error, kWhere, "KO_SAFE_DTLS_VERIFY_ERROR code=%d", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
}

}  // namespace koc::rtc
