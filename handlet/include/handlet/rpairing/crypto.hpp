// The primitives of remote pairing on OpenSSL: the random source, Ed25519,
// HKDF-SHA-512, ChaCha20-Poly1305 and name-based UUIDs. Secret outputs are
// SecretBytes, zeroed when released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/pairing_file.hpp"

namespace handlet {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using ChaChaNonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kChaChaKeySize = 32;
inline constexpr std::size_t kChaChaTagSize = 16;

// Bytes from the system's secure generator; a generator failure ends the
// program (nothing sound can follow it).
void fill_random(std::span<std::uint8_t> out);
SecretBytes random_secret(std::size_t size);

// The public key of an RFC 8032 seed (32 bytes; anything else ends the program).
Ed25519PublicKey ed25519_public_key(const SecretBytes& seed);
Ed25519Signature ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message);

// X25519 (RFC 7748) of a 32-byte secret and the base point; any other size
// ends the program.
std::array<std::uint8_t, 32> x25519_public_key(const SecretBytes& secret);
// X25519 of the secret and a peer's 32-byte public key. None when the peer's
// key is not 32 bytes or is of small order (an all-zero result): such a key
// would fix the shared secret whatever our secret is.
std::optional<SecretBytes> x25519_shared_secret(const SecretBytes& secret, std::span<const std::uint8_t> peer_public);

// True when the 32 bytes decode as a point of the curve (RFC 8032 section
// 5.1.3: y below p, x recoverable, no "negative zero"). OpenSSL's raw import
// accepts any 32 bytes, so the check is done here on its bignum.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> key);
// True when `signature` (64 bytes) is an RFC 8032 signature of `message`
// under `public_key` (32 bytes, a point of the curve).
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// HKDF (RFC 5869) over SHA-512. An empty salt means none (64 zero bytes).
SecretBytes hkdf_sha512(std::span<const std::uint8_t> key_material, std::string_view salt, std::string_view info,
                        std::size_t length);

// ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by the 16-byte tag.
// None when the cipher fails (a key of the wrong size included).
std::optional<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t> key,
                                                                const ChaChaNonce& nonce,
                                                                std::span<const std::uint8_t> plaintext,
                                                                std::span<const std::uint8_t> aad = {});
// None when the input is shorter than the tag or does not authenticate.
std::optional<SecretBytes> chacha20_poly1305_open(std::span<const std::uint8_t> key, const ChaChaNonce& nonce,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad = {});

// The version-3 UUID (MD5) of `name` in the DNS name space, as 36 lower-case
// hyphenated characters.
std::string uuid_v3_dns(std::string_view name);
// A random (version-4) UUID in the same form.
std::string uuid_v4_random();

}  // namespace handlet
