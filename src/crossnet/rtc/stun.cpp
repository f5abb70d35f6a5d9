/*
 * Converts between STUN packets and Message values, and checks their two trailing protections.
 * parse() validates the framing, walks the attributes in order and verifies a fingerprint, but
 * only records where MESSAGE-INTEGRITY stands. A caller that holds the key must then pass the same
 * bytes and the parsed message to checkIntegrity(). serialize() works the other way and appends
 * integrity and then the fingerprint last, because each covers the bytes before it. The only state
 * kept between calls is the CRC table.
 */
#include "crossnet/rtc/stun.h"

#include <arpa/inet.h>
#include <mbedtls/md.h>

#include <cstring>

namespace koc::rtc::stun {
namespace {

enum Attribute : std::uint16_t {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    XorMappedAddress = 0x0020,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
};

// Mixed into the CRC so that a fingerprint differs from a plain CRC-32 of the same bytes.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kMaxUsername = 513;

// Numbers are assembled byte by byte, so neither the host's byte order nor alignment matters.
// These readers check no bounds; the caller does.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t get64(const std::uint8_t* p) { return std::uint64_t(get32(p)) << 32 | get32(p + 4); }
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, std::uint16_t(v >> 16));
    put16(b, std::uint16_t(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// The two class bits sit at bits 4 and 8, between the method bits, which move up to make room.
// Method 1 with class value 2 gives 0x0001 | 0x0100 = 0x0101. The top two bits stay zero, as
// looksLikeStun() requires.
std::uint16_t encodeType(MessageClass c, std::uint16_t method) {
    auto cls = static_cast<std::uint16_t>(c);
    return std::uint16_t((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                         ((cls & 1) << 4) | ((cls & 2) << 7));
}

// An address value (family, port, address), XORed with the cookie and transaction id when
// `xored`. Fails on a wrong length or an unknown family.
std::optional<Address> readAddress(const std::uint8_t* v, std::size_t len, bool xored,
                                   const std::uint8_t* header) {
    // Four bytes cover the unused byte, the family and the port, which are read before the exact
    // length is checked.
    if (len < 4)
        return std::nullopt;
    std::uint8_t family = v[1];
    std::uint16_t port = get16(v + 2);
    // The port is XORed with the upper half of the cookie. With the standard cookie 0x2112A442,
    // port 5000 (0x1388) travels as 0x329A.
    if (xored)
        port ^= std::uint16_t(kMagicCookie >> 16);
    Address a;
    if (family == 0x01 && len == 8) {
        auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
        s->sin_family = AF_INET;
        std::uint8_t ip[4];
        // Bytes 4 to 7 of the header are the cookie, which is the whole key for IPv4. IPv6 runs on
        // through byte 19 and so uses the transaction id too.
        for (int i = 0; i < 4; ++i)
            ip[i] = std::uint8_t(v[4 + i] ^ (xored ? header[4 + i] : 0));
        std::memcpy(&s->sin_addr, ip, 4);
        a.length = sizeof(sockaddr_in);
    } else if (family == 0x02 && len == 20) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
        s->sin6_family = AF_INET6;
        for (int i = 0; i < 16; ++i)
            s->sin6_addr.s6_addr[i] = std::uint8_t(v[4 + i] ^ (xored ? header[4 + i] : 0));
        a.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    a.setPort(port);
    return a;
}

// The XOR key is the cookie and the transaction id, taken from the message rather than from
// `b`'s own header: the appends below may move `b`'s storage.
void writeXorAddress(std::vector<std::uint8_t>& b, const Address& address, const TransactionId& id) {
    std::uint8_t key[16] = {std::uint8_t(kMagicCookie >> 24), std::uint8_t(kMagicCookie >> 16),
                            std::uint8_t(kMagicCookie >> 8), std::uint8_t(kMagicCookie)};
    std::memcpy(key + 4, id.data(), id.size());
    Address a = address.unmapped();
    // Anything that is not IPv6 is written as IPv4, so the address must be valid; serialize()
    // checks that first.
    bool v6 = a.family() == AF_INET6;
    put16(b, XorMappedAddress);
    // Four bytes of family and port plus 16 or 4 address bytes. Both totals are multiples of four,
    // so no padding follows.
    put16(b, v6 ? 20 : 8);
    b.push_back(0);
    b.push_back(v6 ? 0x02 : 0x01);
    put16(b, std::uint16_t(a.port() ^ (kMagicCookie >> 16)));
    const std::uint8_t* ip = v6 ? reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr.s6_addr
                                : reinterpret_cast<const std::uint8_t*>(
                                      &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr);
    for (int i = 0; i < (v6 ? 16 : 4); ++i)
        b.push_back(std::uint8_t(ip[i] ^ key[i]));
}

void hmacSha1(const std::string& key, const std::uint8_t* data, std::size_t length, std::uint8_t out[20]) {
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                    reinterpret_cast<const unsigned char*>(key.data()), key.size(), data, length, out);
}

}  // namespace

// The common reflected CRC-32: the ASCII digits 123456789 give 0xCBF43926, and empty input gives
// 0. The table is built on the first call, and the static initialization makes that thread-safe.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The length test comes first because it guards the reads. RTP fails on the top two bits, but a
// DTLS record can pass them, so the cookie is needed as well.
bool looksLikeStun(const std::uint8_t* data, std::size_t length) {
    return length >= kHeaderSize && (data[0] & 0xC0) == 0 && get32(data + 4) == kMagicCookie;
}

std::optional<Message> parse(const std::uint8_t* data, std::size_t length) {
    if (!looksLikeStun(data, length))
        return std::nullopt;
    // The length field leaves out the 20-byte header and must match exactly: a 28-byte packet has
    // to say 8. Trailing bytes therefore reject the packet.
    std::size_t bodyLength = get16(data + 2);
    if (bodyLength % 4 != 0 || kHeaderSize + bodyLength != length)
        return std::nullopt;
    Message m;
    std::uint16_t type = get16(data);
    // Reverses encodeType(): 0x0101 gives back method 1 and class value 2.
    m.method = std::uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.messageClass = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::memcpy(m.transactionId.data(), data + 8, 12);

    // Used only when no XOR-MAPPED-ADDRESS is present, since address translators may rewrite a
    // plain address inside the packet. A malformed plain one is ignored instead of rejecting the
    // message.
    std::optional<Address> plainMapped;
    std::size_t offset = kHeaderSize;
    while (offset < length) {
        if (length - offset < 4)
            return std::nullopt;
        std::uint16_t attr = get16(data + offset);
        std::size_t len = get16(data + offset + 2);
        // Values are padded to four bytes while the length field holds the unpadded size: 5 takes
        // 8 bytes, and 8 stays 8. The check below subtracts from what is left, which cannot wrap
        // because at least 4 bytes remain.
        std::size_t padded = (len + 3) & ~std::size_t(3);
        if (padded > length - offset - 4)
            return std::nullopt;
        const std::uint8_t* v = data + offset + 4;
        if (m.hasFingerprint)
            return std::nullopt;  // nothing may follow FINGERPRINT
        if (attr == Fingerprint) {
            if (len != 4)
                return std::nullopt;
            // The CRC covers everything before this attribute. The header's length already
            // includes the fingerprint, which comes last, so nothing has to be patched first.
            if ((crc32(data, offset) ^ kFingerprintXor) != get32(v))
                return std::nullopt;
            m.hasFingerprint = true;
        } else if (m.integrityOffset != 0) {
            // Attributes between MESSAGE-INTEGRITY and FINGERPRINT are ignored.
        } else {
            // Unknown attributes are skipped, and a repeated one replaces the earlier value.
            switch (attr) {
            case MappedAddress:
                plainMapped = readAddress(v, len, false, data);
                break;
            case XorMappedAddress:
                m.mappedAddress = readAddress(v, len, true, data);
                if (!m.mappedAddress)
                    return std::nullopt;
                break;
            case Username:
                if (len > kMaxUsername)
                    return std::nullopt;
                m.username.assign(reinterpret_cast<const char*>(v), len);
                break;
            case MessageIntegrity:
                if (len != 20)
                    return std::nullopt;
                // Attributes start after the header, so the offset is never 0 and also serves as
                // the "seen" flag. What follows is not covered by the MAC and must not reach the
                // message.
                m.integrityOffset = offset;
                break;
            case ErrorCode:
                if (len < 4)
                    return std::nullopt;
                // The hundreds digit and the remainder are stored apart: 4 and 87 make 487.
                m.errorCode = unsigned(v[2] & 0x07) * 100 + v[3];
                if (m.errorCode < 300 || m.errorCode > 699 || v[3] > 99)
                    return std::nullopt;
                break;
            case Priority:
                if (len != 4)
                    return std::nullopt;
                m.priority = get32(v);
                break;
            case UseCandidate:
                if (len != 0)
                    return std::nullopt;
                m.useCandidate = true;
                break;
            case IceControlled:
            case IceControlling:
                if (len != 8)
                    return std::nullopt;
                (attr == IceControlled ? m.iceControlled : m.iceControlling) = get64(v);
                break;
            default:
                break;
            }
        }
        offset += 4 + padded;
    }
    if (!m.mappedAddress)
        m.mappedAddress = plainMapped;
    // Valid codes start at 300, so 0 means that an error response carried no ERROR-CODE.
    if (m.messageClass == MessageClass::Error && m.errorCode == 0)
        return std::nullopt;
    return m;
}

// The message must come from parse() on these same bytes, since its offset is used to index them.
// A message without the attribute has offset 0 and fails.
bool checkIntegrity(const std::uint8_t* data, std::size_t length, const Message& message,
                    const std::string& key) {
    std::size_t at = message.integrityOffset;
    if (at < kHeaderSize || at + 24 > length)
        return false;
    std::vector<std::uint8_t> copy(data, data + at);
    // The MAC is computed as if MESSAGE-INTEGRITY, 24 bytes in all, ended the packet. With the
    // attribute at 60 the length becomes 64, although a packet with a fingerprint after it says
    // 72. The copy leaves the caller's bytes unchanged.
    set16(copy.data() + 2, std::uint16_t(at + 24 - kHeaderSize));
    std::uint8_t mac[20];
    hmacSha1(key, copy.data(), copy.size(), mac);
    // Constant time: the comparison does not tell how many leading bytes matched.
    std::uint8_t diff = 0;
    for (int i = 0; i < 20; ++i)
        diff |= std::uint8_t(mac[i] ^ data[at + 4 + i]);
    return diff == 0;
}

std::vector<std::uint8_t> serialize(const Message& m, const std::string& integrityKey, bool fingerprint) {
    std::vector<std::uint8_t> b;
    b.reserve(128);
    put16(b, encodeType(m.messageClass, m.method));
    // A placeholder: the length is patched before the MAC, before the CRC and at the end.
    put16(b, 0);
    put32(b, kMagicCookie);
    b.insert(b.end(), m.transactionId.begin(), m.transactionId.end());
    // The 20-byte header is itself a multiple of four, so the total size shows the padding needed.
    // A 5-byte username keeps length 5 and gets three zeros.
    auto pad = [&b] {
        while (b.size() % 4 != 0)
            b.push_back(0);
    };
    if (!m.username.empty()) {
        put16(b, Username);
        put16(b, std::uint16_t(m.username.size()));
        b.insert(b.end(), m.username.begin(), m.username.end());
        pad();
    }
    if (m.mappedAddress && m.mappedAddress->valid())
        writeXorAddress(b, *m.mappedAddress, m.transactionId);
    // The same range that parse() accepts; a code outside it writes no attribute.
    if (m.errorCode >= 300 && m.errorCode <= 699) {
        static const char reason[] = "Error";
        put16(b, ErrorCode);
        // Four bytes of code plus the five letters, without the terminating zero, make 9; pad()
        // then adds three bytes.
        put16(b, std::uint16_t(4 + sizeof reason - 1));
        put16(b, 0);
        b.push_back(std::uint8_t(m.errorCode / 100));
        b.push_back(std::uint8_t(m.errorCode % 100));
        b.insert(b.end(), reason, reason + sizeof reason - 1);
        pad();
    }
    if (m.priority) {
        put16(b, Priority);
        put16(b, 4);
        put32(b, *m.priority);
    }
    if (m.useCandidate) {
        put16(b, UseCandidate);
        put16(b, 0);
    }
    for (auto [attr, value] : {std::pair{IceControlling, m.iceControlling}, std::pair{IceControlled, m.iceControlled}}) {
        if (!value)
            continue;
        put16(b, attr);
        put16(b, 8);
        put32(b, std::uint32_t(*value >> 32));
        put32(b, std::uint32_t(*value));
    }
    if (!integrityKey.empty()) {
        // The length must count the 24 bytes of this attribute before the MAC is taken, because
        // checkIntegrity() rebuilds the header that way.
        set16(b.data() + 2, std::uint16_t(b.size() + 24 - kHeaderSize));
        std::uint8_t mac[20];
        hmacSha1(integrityKey, b.data(), b.size(), mac);
        put16(b, MessageIntegrity);
        put16(b, 20);
        b.insert(b.end(), mac, mac + 20);
    }
    if (fingerprint) {
        // The 8 bytes of the fingerprint are counted before the CRC is taken, since parse() runs
        // it over the header as received.
        set16(b.data() + 2, std::uint16_t(b.size() + 8 - kHeaderSize));
        std::uint32_t crc = crc32(b.data(), b.size()) ^ kFingerprintXor;
        put16(b, Fingerprint);
        put16(b, 4);
        put32(b, crc);
    }
    // Needed when neither trailer was written; after a fingerprint it stores the same value again.
    set16(b.data() + 2, std::uint16_t(b.size() - kHeaderSize));
    return b;
}

}  // namespace koc::rtc::stun
