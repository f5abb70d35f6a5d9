// Throughput of AMFR frames from the device simulator through TcpTransport and the stream
// splitter over loopback, TLS-PSK beside plain TCP (empty secret), printed with the ratio.
// Beside them, the TLS library's own AES-128-GCM (the negotiated cipher) on 16 KiB records,
// the largest a TLS record carries, measured in the same run on the same two threads: the
// sender encrypts while the receiver decrypts, so right after each TLS run the sending thread
// measures encryption and the client's receive thread decryption, at once, and the slower of
// the two bounds what TLS can carry; the transport's ratio to it shows what the transport
// itself costs. (The cores of this kind of machine differ in speed by up to half from one
// to another and from one second to the next, so a reference taken on other threads or at
// another time says little about a run.)
//   ko-bench-transport [megabytes per run, default 256]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <mbedtls/gcm.h>

#include "tls_loopback.h"

namespace {

using namespace koc;
using Clock = std::chrono::steady_clock;

// Bytes per second of AES-128-GCM over 16 KiB records for about half a second: encryption
// with its tag, or decryption with the tag checked.
double gcmRate(bool decrypt) {
    constexpr std::size_t kRecord = 16 * 1024;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[12] = {};
    const unsigned char aad[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0x40, 0};  // TLS record header
    std::vector<unsigned char> plain(kRecord, 0x5A), cipher(kRecord), out(kRecord);
    unsigned char tag[16];
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128) != 0) std::exit(1);
    if (mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, iv, sizeof iv, aad, sizeof aad,
                                  plain.data(), cipher.data(), sizeof tag, tag) != 0)
        std::exit(1);
    std::size_t records = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (int i = 0; i < 16; ++i, ++records) {
            const int ret = decrypt ? mbedtls_gcm_auth_decrypt(&gcm, kRecord, iv, sizeof iv, aad, sizeof aad, tag,
                                                               sizeof tag, cipher.data(), out.data())
                                    : mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, iv, sizeof iv,
                                                                aad, sizeof aad, plain.data(), out.data(),
                                                                sizeof tag, tag);
            if (ret != 0) std::exit(1);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.5);
    mbedtls_gcm_free(&gcm);
    return static_cast<double>(records * kRecord) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = std::max<std::size_t>(1, megabytes) << 20;
    // Each TLS run is paired with the library's rate on its own threads right after it, and
    // the ratios of the pairs are what count; plain TCP runs beside them. Medians of three.
    constexpr int kRuns = 3;
    std::printf("%-10s %14s %14s %14s %8s %12s\n", "frame", "library MB/s", "TLS MB/s", "plain MB/s", "ratio",
                "of library");
    for (std::size_t frameBytes : {std::size_t{64} << 10, std::size_t{1} << 20}) {
        std::vector<double> library, tls, plain, ofLibrary;
        for (int i = 0; i < kRuns; ++i) {
            double encrypt = 0;
            double decrypt = 0;
            tls.push_back(bench::tlsLoopbackRate("BENCH123", frameBytes, total,
                                                 {[&] { encrypt = gcmRate(false); }, [&] { decrypt = gcmRate(true); }}));
            library.push_back(std::min(encrypt, decrypt));
            ofLibrary.push_back(tls.back() / library.back());
            plain.push_back(bench::tlsLoopbackRate("", frameBytes, total));
        }
        std::printf("%-10s %14.1f %14.1f %14.1f %8.3f %12.3f\n", frameBytes == (64u << 10) ? "64 KiB" : "1 MiB",
                    median(library) / 1e6, median(tls) / 1e6, median(plain) / 1e6, median(tls) / median(plain),
                    median(ofLibrary));
    }
    std::printf("library: AES-128-GCM of the TLS library on 16 KiB records, encrypting on the sending thread and "
                "decrypting on the receive thread at once, right after each TLS run\n");
    std::printf("goal: TLS at least 0.85 of the library's rate\n");
    return 0;
}
