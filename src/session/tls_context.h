#pragma once
// One TLS session's library objects over a non-blocking socket, shared by the client
// transport and the device simulator's server. Not thread-safe: the owner serialises every
// call on it (the transport holds its TLS lock around each library call).

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <string>

namespace koc::session {

struct TlsContext {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    int fd = -1;               // not owned
    bool peerClosed = false;   // the socket read end of stream or a reset

    TlsContext();
    ~TlsContext();  // frees the library objects; they wipe the key and identity
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Seeds the generator; 0 or the library's error.
    int seed();
    // Points the session's network callbacks at `fd` (MSG_NOSIGNAL sends, non-blocking reads).
    void attach(int socketFd);
};

// Runs the handshake on a non-blocking socket, each wait for the peer limited to
// `readTimeoutMs`. Returns 0 or the library's error (MBEDTLS_ERR_SSL_TIMEOUT on silence).
int runHandshake(TlsContext& tls, int readTimeoutMs);

// The library's text for an error code (at most 128 bytes).
std::string tlsErrorText(int code);

}  // namespace koc::session
