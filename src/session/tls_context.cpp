/*
 * Holds the mbedTLS objects of one session and links them to a non-blocking socket. Two I/O
 * callbacks turn socket results into mbedTLS codes and note when the peer has gone. The owner
 * seeds the generator, configures and sets up the session, attaches the socket and then runs the
 * handshake, which polls whenever the library asks to wait.
 */
#include "session/tls_context.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>

#include <cerrno>
#include <sys/socket.h>

#include "session/socket_io.h"
#include "session/tls_threading.h"

namespace koc::session {
namespace {

int bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* tls = static_cast<TlsContext*>(ctx);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(tls->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) tls->peerClosed = true;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bioRecv(void* ctx, unsigned char* buf, size_t len) {
    auto* tls = static_cast<TlsContext*>(ctx);
    const ssize_t n = ::recv(tls->fd, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // Zero bytes means an orderly end of stream, recorded here so that a failed handshake can be
    // told apart as closed by the peer.
    if (n == 0) {
        tls->peerClosed = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET) tls->peerClosed = true;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

TlsContext::TlsContext() {
    installMbedtlsThreading();
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
}

TlsContext::~TlsContext() {
    // Freed from user to used: the session refers to the config, the config to the generator, and
    // the generator to the entropy source. The socket is left open.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

int TlsContext::seed() { return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0); }

void TlsContext::attach(int socketFd) {
    fd = socketFd;
    // mbedTLS keeps `this` as the callback context, so the object must stay at its address while
    // the session is in use.
    mbedtls_ssl_set_bio(&ssl, this, bioSend, bioRecv, nullptr);
}

int runHandshake(TlsContext& tls, int readTimeoutMs) {
    for (;;) {
        const int rc = mbedtls_ssl_handshake(&tls.ssl);
        if (rc == 0) return 0;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return rc;
        // The limit covers each single wait, for reading or writing, and not the handshake as a
        // whole.
        const int ready = waitReady(tls.fd, rc == MBEDTLS_ERR_SSL_WANT_READ, readTimeoutMs);
        if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (ready < 0) return MBEDTLS_ERR_NET_POLL_FAILED;
    }
}

std::string tlsErrorText(int code) {
    char text[128] = {};
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

}  // namespace koc::session
