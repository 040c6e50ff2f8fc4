// The cryptographic core of the Wi-Fi tunnel's TLS 1.2 pre-shared-key
// channel: the two plain-PSK suites (AES-CBC with HMAC), the TLS 1.2 PRF and
// key schedule, the record and handshake-message encoders, and protecting
// and opening record bodies. Everything here is a pure function of its
// arguments (protection also draws a fresh random IV); keys, randoms and
// sequence numbers belong to the callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"

namespace handlet {

using TlsBytes = std::vector<std::uint8_t>;

enum class TlsPskCipherSuite : std::uint8_t {
    Aes128CbcSha = 0,     // 0x008C: HMAC-SHA-1, AES-128-CBC, PRF over SHA-256
    Aes256CbcSha384 = 1,  // 0x00AF: HMAC-SHA-384, AES-256-CBC, PRF over SHA-384
};

// "Aes128CbcSha" or "Aes256CbcSha384".
std::string_view tls_psk_suite_name(TlsPskCipherSuite suite);
// The two wire bytes: 00 8C or 00 AF.
std::array<std::uint8_t, 2> tls_psk_suite_wire(TlsPskCipherSuite suite);
std::size_t tls_psk_mac_length(TlsPskCipherSuite suite);  // 20 or 48
std::size_t tls_psk_key_length(TlsPskCipherSuite suite);  // 16 or 32

inline constexpr std::uint8_t kTlsChangeCipherSpec = 20;
inline constexpr std::uint8_t kTlsAlert = 21;
inline constexpr std::uint8_t kTlsHandshake = 22;
inline constexpr std::uint8_t kTlsApplicationData = 23;
inline constexpr std::size_t kTlsRecordHeaderSize = 5;
inline constexpr std::size_t kTlsIvSize = 16;
// The largest plaintext fragment one record carries.
inline constexpr std::size_t kTlsMaxFragment = 16384;

// One session's key material. Every protected record carries its own IV, so
// there are no implicit IVs.
struct TlsPskKeys {
    SecretBytes client_mac_key;
    SecretBytes server_mac_key;
    SecretBytes client_write_key;
    SecretBytes server_write_key;
    TlsPskCipherSuite suite = TlsPskCipherSuite::Aes128CbcSha;
};

// Whose keys open a record: everything the device sends uses the server's.
enum class TlsSide : std::uint8_t { Client, Server };

// P_hash of RFC 5246 over the suite's PRF hash; exactly `length` bytes.
SecretBytes tls_psk_prf(std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> seed, std::size_t length, TlsPskCipherSuite suite);

// The RFC 4279 premaster secret (u16 N, N zeros, u16 N, the PSK) run
// through the PRF with "master secret" and client random || server random.
SecretBytes tls_psk_master_secret(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> client_random,
                                  std::span<const std::uint8_t> server_random, TlsPskCipherSuite suite);

// The key block ("key expansion", server random || client random) cut into
// client MAC, server MAC, client write and server write keys.
TlsPskKeys split_tls_key_block(std::span<const std::uint8_t> master_secret,
                               std::span<const std::uint8_t> client_random,
                               std::span<const std::uint8_t> server_random, TlsPskCipherSuite suite);

// 12 bytes: PRF(master, label, hash of the transcript).
TlsBytes tls_psk_finished_data(std::span<const std::uint8_t> master_secret, std::string_view label,
                               std::span<const std::uint8_t> transcript, TlsPskCipherSuite suite);

// Content type, 03 03, u16 length, body. The body must fit 16 bits.
TlsBytes encode_tls_record(std::uint8_t content_type, std::span<const std::uint8_t> body);
// Message type, u24 length, body.
TlsBytes encode_tls_handshake_header(std::uint8_t message_type, std::span<const std::uint8_t> body);

// IV || AES-CBC(content || MAC || padding) under the client's keys.
TlsBytes protect_tls_record(const TlsPskKeys& keys, std::uint64_t sequence_number, std::uint8_t content_type,
                            std::span<const std::uint8_t> content);

// Opens a protected body with `side`'s keys. Failures are InternalError
// with one of: "TLS record too short", "CBC decrypt: Unpad Error", "Empty
// decrypted data", "Decrypted content too short for MAC", "TLS MAC
// verification failed". Bad padding and a bad MAC are one failure (the
// last), found in the same time, so the answer tells a prober nothing about
// the padding.
DeviceResult<TlsBytes> decrypt_tls_psk_record(const TlsPskKeys& keys, TlsSide side, std::uint64_t sequence_number,
                                              std::uint8_t content_type, std::span<const std::uint8_t> body);

// One handshake message with its 4-byte header.
struct TlsHandshakeMessage {
    std::uint8_t type = 0;
    TlsBytes bytes;  // header included
};

// Splits whole messages off the front of `buffer`; `consumed` tells how many
// bytes they took, so the caller keeps a message cut by a record boundary
// for the next record.
std::vector<TlsHandshakeMessage> split_handshake_messages(std::span<const std::uint8_t> buffer,
                                                          std::size_t* consumed = nullptr);

// What a ServerHello tells: the server random and the chosen suite's two
// bytes (zero when the message is too short to hold them).
struct TlsServerHello {
    std::array<std::uint8_t, 32> random{};
    std::array<std::uint8_t, 2> suite{};
    bool has_random = false;
};
TlsServerHello parse_server_hello(std::span<const std::uint8_t> message);

// "[00, af]".
std::string tls_suite_bytes_text(std::array<std::uint8_t, 2> bytes);
// "close_notify", "handshake_failure", ... "unknown".
std::string_view tls_alert_name(std::uint8_t description);

// The opening failure of a record whose MAC (or padding) does not verify.
inline constexpr std::string_view kMacFailure = "TLS MAC verification failed";

}  // namespace handlet
