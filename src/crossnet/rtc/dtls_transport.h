#pragma once
// DTLS 1.2 over the ICE transport (RFC 6347, as WebRTC uses it in RFC 8827): both roles, the
// peer certificate accepted only when its SHA-256 fingerprint is the one the far side's
// description announced.
//
// Threads: one "dtls" thread per transport runs the handshake, its retransmission timer and,
// once connected, every read: incoming() only queues a datagram and wakes it, so decrypted
// records reach onMessage on that one thread, one at a time and in order (the SCTP layer above
// is fed by a single thread). send() runs on the caller's thread. The TLS lock (`tlsMutex_`)
// is held for each library call and never across a callback; the queue lock is taken inside
// it (by the library's receive hook) and never the other way round. Callbacks run on the dtls
// thread (lowerSend also on the caller of send()), with no lock held.
//
// The transport writes the DTLS diagnostic lines: the handshake's start, the fingerprint's
// acceptance and the handshake's end as phases, and the library's error code of every failed
// handshake step, read and write, and of a rejected fingerprint.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crossnet/rtc/certificate.h"

namespace koc::rtc {

class DtlsTransport {
public:
    enum class State { Disconnected, Connecting, Connected, Failed };

    struct Callbacks {
        std::function<void(const std::uint8_t*, std::size_t)> lowerSend;    // one datagram out
        std::function<bool(const std::string& fingerprint)> verifier;        // upper-case "AB:.."
        std::function<void(State)> onState;
        std::function<void(const std::uint8_t*, std::size_t)> onMessage;    // decrypted record
    };

    static constexpr std::size_t kMaxQueuedDatagrams = 4096;  // beyond this, datagrams are dropped

    DtlsTransport(std::shared_ptr<Certificate> certificate, bool client, Callbacks callbacks);
    ~DtlsTransport();  // stop()
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Starts the handshake thread; false when the TLS context cannot be set up.
    bool start();
    // Ends the thread (after a close notify when connected). Not from a callback.
    void stop();
    // One datagram from the far side; copied and queued.
    void incoming(const std::uint8_t* data, std::size_t length);
    // One record of application data. False when not connected or too large; throws
    // std::runtime_error when the library fails the write.
    bool send(const std::uint8_t* data, std::size_t length);
    State state() const { return state_.load(); }

    // True for a result that only asks to repeat or wait. A close notify ends a handshake.
    static bool isTransient(int result, bool handshaking);

private:
    void run();
    void handshakeStep();
    void readStep();
    void changeState(State state);
    static int bioSend(void* self, const unsigned char* data, std::size_t length);
    static int bioRecv(void* self, unsigned char* data, std::size_t length);
    static void setTimer(void* self, std::uint32_t intermediateMs, std::uint32_t finalMs);
    static int getTimer(void* self);
    static int verifyCertificate(void* self, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags);

    std::shared_ptr<Certificate> certificate_;
    const bool client_;
    Callbacks callbacks_;
    std::atomic<State> state_{State::Disconnected};

    std::mutex tlsMutex_;  // guards the library's context (every call on ssl_)
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context ssl_;
    bool ready_ = false;

    std::mutex queueMutex_;  // guards queue_, stop_ and the timer
    std::condition_variable wake_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool stop_ = false;
    bool timerSet_ = false;
    std::chrono::steady_clock::time_point timerStart_;
    std::uint32_t timerIntermediateMs_ = 0;
    std::uint32_t timerFinalMs_ = 0;

    std::thread thread_;
};

}  // namespace koc::rtc
