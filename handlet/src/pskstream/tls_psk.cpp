/*
 * Derives the keys of a TLS 1.2 pre-shared-key session and seals, opens, frames and splits its
 * records and handshake messages, with no I/O and no state kept between calls. Secrets flow one
 * way: the pre-shared key gives the master secret, that gives a key block, and the block is cut
 * into the four keys of TlsPskKeys. The caller keeps the sequence numbers and must pass the next
 * one for the direction, because they enter the MAC but are not sent. Peer bytes that do not open
 * give an error result, while a failing hash, random source or encryption goes to fatal().
 */
#include "handlet/pskstream/tls_psk.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "veltrani/platform/fatal.hpp"

namespace handlet {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The PRF hash differs from the record MAC hash: in TLS 1.2 a suite named for SHA-1 still derives
// its keys with SHA-256. For Aes256CbcSha384 both are SHA-384. Like the other suite choices here,
// this takes whatever is not Aes128CbcSha as Aes256CbcSha384, so a third suite would need its own
// case in each of them.
const EVP_MD* prf_hash(TlsPskCipherSuite suite) {
    return suite == TlsPskCipherSuite::Aes128CbcSha ? EVP_sha256() : EVP_sha384();
}

const EVP_MD* mac_hash(TlsPskCipherSuite suite) {
    return suite == TlsPskCipherSuite::Aes128CbcSha ? EVP_sha1() : EVP_sha384();
}

const EVP_CIPHER* cbc_cipher(TlsPskCipherSuite suite) {
    return suite == TlsPskCipherSuite::Aes128CbcSha ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

// HMAC over the concatenation of `parts`. A failure of the primitive with
// valid inputs means the crypto library is broken: nothing sound follows.
TlsBytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
              std::initializer_list<std::span<const std::uint8_t>> parts) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal in HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t kNoKey = 0;
    // Once a step fails, ok stays false and the later steps are skipped, so a null ctx is not
    // used. Both objects are freed before the failure is reported.
    bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), params) == 1;
    for (auto part : parts) {
        if (!ok) break;
        if (!part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    }
    TlsBytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    std::size_t written = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) veltrani::platform::fatal("tls-psk: HMAC failed");
    return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds the 13 bytes hashed ahead of the content: sequence number, type, version and length, high
// bytes first. The length is that of the bare content, so an opener must strip padding and MAC
// before it can form the same header. Sequence 1, type 22 and 16 bytes of content give 00 00 00 00
// 00 00 00 01 16 03 03 00 10.
std::array<std::uint8_t, 13> mac_header(std::uint64_t sequence_number, std::uint8_t content_type,
                                        std::size_t length) {
    std::array<std::uint8_t, 13> h{};
    for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence_number >> (56 - 8 * i));
    h[8] = content_type;
    h[9] = 3;
    h[10] = 3;
    h[11] = static_cast<std::uint8_t>(length >> 8);
    h[12] = static_cast<std::uint8_t>(length);
    return h;
}

TlsBytes record_mac(const TlsPskKeys& keys, std::span<const std::uint8_t> mac_key, std::uint64_t sequence_number,
                    std::uint8_t content_type, std::span<const std::uint8_t> content) {
    const auto header = mac_header(sequence_number, content_type, content.size());
    return hmac(mac_hash(keys.suite), mac_key, {header, content});
}

// All ones when a < b, else zero, without a branch on the values.
std::size_t ct_lt(std::size_t a, std::size_t b) {
    // The top bit of the inner expression is the borrow of a - b, and subtracting it from zero
    // spreads it over the whole word. With a = 3 and b = 5 the bit is 1 and the result all ones;
    // with a = b = 5 it is 0.
    return static_cast<std::size_t>(0) - (((a ^ ((a ^ b) | ((a - b) ^ b))) >> (sizeof(std::size_t) * 8 - 1)) & 1);
}
// All ones when the two are equal, else zero. ~x & (x - 1) has its top bit set for x = 0 and for
// no other x, since there x - 1 wraps round to all ones.
std::size_t ct_eq(std::size_t a, std::size_t b) {
    std::size_t x = a ^ b;
    return static_cast<std::size_t>(0) - (((~x & (x - 1)) >> (sizeof(std::size_t) * 8 - 1)) & 1);
}

DeviceError opening_failure(const char* text) { return DeviceError::internal_error(text); }

}  // namespace

std::string_view tls_psk_suite_name(TlsPskCipherSuite suite) {
    return suite == TlsPskCipherSuite::Aes128CbcSha ? "Aes128CbcSha" : "Aes256CbcSha384";
}

// The suite's number as the hello messages carry it, high byte first. chosen_suite in the stream
// code maps the same pairs back, so the two must agree.
std::array<std::uint8_t, 2> tls_psk_suite_wire(TlsPskCipherSuite suite) {
    return suite == TlsPskCipherSuite::Aes128CbcSha ? std::array<std::uint8_t, 2>{0x00, 0x8C}
                                                    : std::array<std::uint8_t, 2>{0x00, 0xAF};
}

// Must equal the digest size of mac_hash for the suite: the key block is cut by this length, and
// the opener compares this many bytes of the computed MAC.
std::size_t tls_psk_mac_length(TlsPskCipherSuite suite) { return suite == TlsPskCipherSuite::Aes128CbcSha ? 20 : 48; }
std::size_t tls_psk_key_length(TlsPskCipherSuite suite) { return suite == TlsPskCipherSuite::Aes128CbcSha ? 16 : 32; }

// Expands a secret to any length by chaining HMACs: a starts as the HMAC of label and seed and is
// hashed again after each block, and each block is the HMAC of a, label and seed. The 72 bytes of
// an Aes128CbcSha key block take three 32-byte blocks, of which the last 24 bytes are dropped.
SecretBytes tls_psk_prf(std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> seed, std::size_t length, TlsPskCipherSuite suite) {
    const EVP_MD* md = prf_hash(suite);
    std::vector<std::uint8_t> out;
    // A block is at most 48 bytes, so the overshoot stays under 64 and the vector never
    // reallocates; growing it would leave key bytes behind in freed memory.
    out.reserve(length + 64);
    SecretBytes a(hmac(md, secret, {text_bytes(label), seed}));
    while (out.size() < length) {
        SecretBytes block(hmac(md, secret, {a.span(), text_bytes(label), seed}));
        out.insert(out.end(), block.bytes().begin(), block.bytes().end());
        a = SecretBytes(hmac(md, secret, {a.span()}));
    }
    // The surplus is wiped before the resize, which shortens the vector without clearing what lies
    // past its new end.
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return SecretBytes(std::move(out));
}

// The premaster secret is two length-prefixed fields: as many zero bytes as the key has, then the
// key itself. A 32-byte key gives 00 20, 32 zeros, 00 20 and the key, 68 bytes together. The
// prefixes hold 16 bits, so the key must be at most 65535 bytes.
SecretBytes tls_psk_master_secret(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> client_random,
                                  std::span<const std::uint8_t> server_random, TlsPskCipherSuite suite) {
    const std::size_t n = psk.size();
    std::vector<std::uint8_t> premaster;
    premaster.reserve(2 * n + 4);
    premaster.push_back(static_cast<std::uint8_t>(n >> 8));
    premaster.push_back(static_cast<std::uint8_t>(n));
    premaster.insert(premaster.end(), n, 0);
    premaster.push_back(static_cast<std::uint8_t>(n >> 8));
    premaster.push_back(static_cast<std::uint8_t>(n));
    premaster.insert(premaster.end(), psk.begin(), psk.end());
    const SecretBytes wiped(std::move(premaster));
    std::vector<std::uint8_t> seed(client_random.begin(), client_random.end());
    seed.insert(seed.end(), server_random.begin(), server_random.end());
    return tls_psk_prf(wiped.span(), "master secret", seed, 48, suite);
}

TlsPskKeys split_tls_key_block(std::span<const std::uint8_t> master_secret,
                               std::span<const std::uint8_t> client_random,
                               std::span<const std::uint8_t> server_random, TlsPskCipherSuite suite) {
    const std::size_t mac = tls_psk_mac_length(suite);
    const std::size_t key = tls_psk_key_length(suite);
    // The server's random comes first here, the reverse of the master secret's seed. Swapping
    // either order gives keys the peer does not have.
    std::vector<std::uint8_t> seed(server_random.begin(), server_random.end());
    seed.insert(seed.end(), client_random.begin(), client_random.end());
    const SecretBytes block = tls_psk_prf(master_secret, "key expansion", seed, 2 * mac + 2 * key, suite);
    auto piece = [&](std::size_t at, std::size_t size) {
        return SecretBytes(std::vector<std::uint8_t>(block.data() + at, block.data() + at + size));
    };
    TlsPskKeys keys;
    // The cut order is fixed by the protocol: both MAC keys, then both cipher keys, client before
    // server. For Aes128CbcSha the pieces start at 0, 20, 40 and 56 and end at 72. No IVs are cut,
    // as each record carries its own.
    keys.client_mac_key = piece(0, mac);
    keys.server_mac_key = piece(mac, mac);
    keys.client_write_key = piece(2 * mac, key);
    keys.server_write_key = piece(2 * mac + key, key);
    keys.suite = suite;
    return keys;
}

// Hashes the transcript with the PRF hash and expands the digest to the 12 bytes of verify_data.
// The transcript must hold the handshake messages exactly as sent or received, and the label tells
// the two sides' values apart.
TlsBytes tls_psk_finished_data(std::span<const std::uint8_t> master_secret, std::string_view label,
                               std::span<const std::uint8_t> transcript, TlsPskCipherSuite suite) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(transcript.data(), transcript.size(), digest.data(), &digest_size, prf_hash(suite), nullptr) != 1)
        veltrani::platform::fatal("tls-psk: digest failed");
    const SecretBytes verify =
        tls_psk_prf(master_secret, label, std::span<const std::uint8_t>(digest.data(), digest_size), 12, suite);
    return verify.bytes();
}

// The length field takes the low 16 bits of the size, so a body must be at most 65535 bytes. The
// body goes in as given; protected content has to pass through protect_tls_record first.
TlsBytes encode_tls_record(std::uint8_t content_type, std::span<const std::uint8_t> body) {
    TlsBytes out;
    out.reserve(kTlsRecordHeaderSize + body.size());
    out.push_back(content_type);
    out.push_back(3);
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Returns the header with the body behind it, which is the form the transcript needs. The length
// has 24 bits and leaves out the 4 header bytes.
TlsBytes encode_tls_handshake_header(std::uint8_t message_type, std::span<const std::uint8_t> body) {
    TlsBytes out;
    out.reserve(4 + body.size());
    out.push_back(message_type);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Seals content in the client's direction: MAC over the content, then padding, then AES-CBC over
// the three together. The result is the IV followed by the ciphertext, without the record header.
TlsBytes protect_tls_record(const TlsPskKeys& keys, std::uint64_t sequence_number, std::uint8_t content_type,
                            std::span<const std::uint8_t> content) {
    const TlsBytes mac = record_mac(keys, keys.client_mac_key.span(), sequence_number, content_type, content);
    // t runs from 1 to 16, because at least the padding length byte must be there. A 16-byte
    // Finished with a 20-byte MAC makes 36 bytes, so t = 12 and twelve bytes of value 11 bring it
    // to 48; with a 48-byte MAC the sum is 64 and a full block of 16 is added.
    const std::size_t t = 16 - ((content.size() + mac.size()) % 16);
    std::vector<std::uint8_t> plain;
    plain.reserve(content.size() + mac.size() + t);
    plain.insert(plain.end(), content.begin(), content.end());
    plain.insert(plain.end(), mac.begin(), mac.end());
    plain.insert(plain.end(), t, static_cast<std::uint8_t>(t - 1));
    const SecretBytes padded(std::move(plain));

    TlsBytes out(kTlsIvSize + padded.size());
    // The IV must be in place before the cipher is set up, which reads it from the front of out.
    // It is drawn afresh for each record.
    if (RAND_bytes(out.data(), static_cast<int>(kTlsIvSize)) != 1) veltrani::platform::fatal("tls-psk: no random IV");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cbc_cipher(keys.suite), nullptr, keys.client_write_key.data(),
                                        out.data()) == 1;
    // OpenSSL's own padding would write the count itself, where TLS writes the count less one, so
    // it is off and the input must already be whole blocks.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.get(), out.data() + kTlsIvSize, &len, padded.data(),
                                 static_cast<int>(padded.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kTlsIvSize + len, &tail) == 1;
    if (!ok || static_cast<std::size_t>(len) + static_cast<std::size_t>(tail) != padded.size()) veltrani::platform::fatal("tls-psk: AES-CBC failed");
    return out;
}

DeviceResult<TlsBytes> decrypt_tls_psk_record(const TlsPskKeys& keys, TlsSide side, std::uint64_t sequence_number,
                                              std::uint8_t content_type, std::span<const std::uint8_t> body) {
    using veltrani::err;
    // The body must be an IV followed by at least one whole cipher block. These checks look at
    // lengths alone, before any key is used.
    if (body.size() < kTlsIvSize) return err(opening_failure("TLS record too short"));
    const auto ciphertext = body.subspan(kTlsIvSize);
    if (ciphertext.size() % 16 != 0) return err(opening_failure("CBC decrypt: Unpad Error"));
    if (ciphertext.empty()) return err(opening_failure("Empty decrypted data"));

    // side names the sender of the record, so what the phone sent is opened with the server's pair
    // of keys.
    const SecretBytes& write_key = side == TlsSide::Server ? keys.server_write_key : keys.client_write_key;
    const SecretBytes& mac_key = side == TlsSide::Server ? keys.server_mac_key : keys.client_mac_key;
    std::vector<std::uint8_t> plain_bytes(ciphertext.size());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cbc_cipher(keys.suite), nullptr, write_key.data(), body.data()) == 1;
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.get(), plain_bytes.data(), &len, ciphertext.data(),
                                 static_cast<int>(ciphertext.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain_bytes.data() + len, &tail) == 1;
    if (!ok || static_cast<std::size_t>(len) + static_cast<std::size_t>(tail) != plain_bytes.size())
        return err(opening_failure("CBC decrypt: Unpad Error"));
    const SecretBytes plain(std::move(plain_bytes));

    const std::size_t n = plain.size();
    const std::size_t m = tls_psk_mac_length(keys.suite);
    // Depends on the record's public length only.
    if (n < m + 1) return err(opening_failure("Decrypted content too short for MAC"));

    // From here on the padding and the MAC are judged together and in time
    // independent of the padding's value (RFC 5246 6.2.3.2): a padding length
    // too big for the record, any padding byte off, or a MAC that differs
    // all give the one failure below.
    const std::uint8_t* p = plain.data();
    const std::size_t pad = p[n - 1];
    // With n = 48 and m = 20 a pad of up to 27 passes; at 28 ct_lt gives all ones and good becomes
    // zero.
    std::size_t good = ~ct_lt(n - 1 - m, pad);  // pad + 1 + m <= n
    // Padding is at most 255 bytes and its length byte, so 256 bytes cover the longest case. The
    // bound follows n and not pad.
    const std::size_t checked = std::min<std::size_t>(256, n);
    for (std::size_t i = 1; i < checked; ++i) {
        const std::size_t in_padding = ct_lt(i - 1, pad);  // i <= pad
        good &= ~(in_padding & ~ct_eq(p[n - 1 - i], pad));
    }
    // With bad padding the MAC is still computed, as if no padding were there.
    const std::size_t content_length = (good & (n - 1 - pad - m)) | (~good & (n - 1 - m));
    // For n = 48, pad = 11 and m = 20 the content is 48 - 1 - 11 - 20 = 16 bytes. With good or bad
    // padding content_length + m stays below n, so the compare reads inside plain.
    const TlsBytes expected = record_mac(keys, mac_key.span(), sequence_number, content_type,
                                         std::span<const std::uint8_t>(p, content_length));
    const bool mac_ok = CRYPTO_memcmp(expected.data(), p + content_length, m) == 0;
    // The stream code recognises a MAC failure by comparing the error's text with kMacFailure, so
    // this must stay that same text.
    if (!(mac_ok && good != 0)) return err(opening_failure(kMacFailure.data()));
    return TlsBytes(p, p + content_length);
}

// Cuts the whole messages off the front of buffer and reports through consumed how many bytes they
// took; a cut message at the end is left for the caller to complete. The copies keep their 4-byte
// header.
std::vector<TlsHandshakeMessage> split_handshake_messages(std::span<const std::uint8_t> buffer,
                                                          std::size_t* consumed) {
    std::vector<TlsHandshakeMessage> out;
    std::size_t at = 0;
    while (buffer.size() - at >= 4) {
        const std::size_t length = (std::size_t{buffer[at + 1]} << 16) | (std::size_t{buffer[at + 2]} << 8) |
                                   std::size_t{buffer[at + 3]};
        // at never passes the buffer's end, so the subtraction cannot wrap. A length of 0 is a
        // complete message of 4 bytes.
        if (length > buffer.size() - at - 4) break;
        TlsHandshakeMessage message;
        message.type = buffer[at];
        message.bytes.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                             buffer.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        out.push_back(std::move(message));
        at += 4 + length;
    }
    if (consumed) *consumed = at;
    return out;
}

// Offsets count from the handshake header: 4 bytes of header and 2 of version put the random at 6
// to 37 and the session id's length at 38. A message too short for a field leaves that field at
// its default. The type byte is not checked here.
TlsServerHello parse_server_hello(std::span<const std::uint8_t> message) {
    TlsServerHello hello;
    if (message.size() >= 38) {
        std::copy(message.begin() + 6, message.begin() + 38, hello.random.begin());
        hello.has_random = true;
    }
    if (message.size() >= 39) {
        const std::size_t session_id = message[38];
        // With an empty session id the suite sits at 39 and 40, so 41 bytes are needed; a 32-byte
        // id moves it to 71 and 72.
        if (message.size() >= 41 + session_id) {
            hello.suite[0] = message[39 + session_id];
            hello.suite[1] = message[40 + session_id];
        }
    }
    return hello;
}

std::string tls_suite_bytes_text(std::array<std::uint8_t, 2> bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "[%02x, %02x]", bytes[0], bytes[1]);
    return text;
}

// The name ends up in error texts, and is_bad_record_mac in the stream code looks for
// "(bad_record_mac)" at their end, so that name cannot change alone.
std::string_view tls_alert_name(std::uint8_t description) {
    switch (description) {
        case 0: return "close_notify";
        case 10: return "unexpected_message";
        case 20: return "bad_record_mac";
        case 40: return "handshake_failure";
        case 47: return "illegal_parameter";
        case 70: return "protocol_version";
        case 71: return "insufficient_security";
        case 80: return "internal_error";
        default: return "unknown";
    }
}

}  // namespace handlet
