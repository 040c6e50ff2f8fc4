/*
 * Wraps OpenSSL for pairing: random bytes, X25519 and Ed25519, HKDF with SHA-512,
 * ChaCha20-Poly1305, and random or name-based UUID text. Each function builds its OpenSSL objects
 * afresh from raw bytes and frees them on return, so the functions share no state and have no call
 * order among themselves. Trouble with our own secrets, the random generator or bignum work goes
 * to fatal, and the code after such a call relies on it not returning. Bad peer keys, signatures
 * and sealed messages give false or nullopt instead, without saying which check failed.
 */
#include "handlet/rpairing/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "veltrani/platform/fatal.hpp"

namespace handlet {
namespace {

// These deleters let unique_ptr own the OpenSSL handles, so each early return below releases what
// was built so far.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL works out the public half from the seed during the import, so the returned handle serves
// both signing and reading the public key. A seed of the wrong size is fatal, not an error handed
// to the caller.
std::unique_ptr<EVP_PKEY, PkeyFree> ed25519_key(const SecretBytes& seed) {
    if (seed.size() != kEd25519SeedSize) veltrani::platform::fatal("remote pairing: Ed25519 key import (seed size) failed");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) veltrani::platform::fatal("remote pairing: Ed25519 key import failed");
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// The new number starts at zero. Testing the allocation here lets ed25519_public_key_is_valid
// create its many numbers without a check for each.
Bn bn_new() {
    Bn b(BN_new());
    if (!b) veltrani::platform::fatal("remote pairing: bignum allocation failed");
    return b;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
    // An empty span may carry a null pointer, so it never reaches the generator.
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) veltrani::platform::fatal("remote pairing: the random generator failed");
}

// A size of zero gives an empty secret without asking the generator for anything.
SecretBytes random_secret(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    fill_random(bytes);
    return SecretBytes(std::move(bytes));
}

namespace {

// Any 32 bytes will do as a secret, because X25519 itself fixes the required scalar bits when it
// multiplies. Only the length has to be checked here.
std::unique_ptr<EVP_PKEY, PkeyFree> x25519_key(const SecretBytes& secret) {
    if (secret.size() != 32) veltrani::platform::fatal("remote pairing: X25519 key import (secret size) failed");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    if (!key) veltrani::platform::fatal("remote pairing: X25519 key import failed");
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

}  // namespace

std::array<std::uint8_t, 32> x25519_public_key(const SecretBytes& secret) {
    auto key = x25519_key(secret);
    std::array<std::uint8_t, 32> pub{};
    // len goes in as the room available and comes back as the bytes written, which is why it is
    // compared with the size again after the call.
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
        veltrani::platform::fatal("remote pairing: X25519 public key failed");
    }
    return pub;
}

// A wrong size in our own secret is fatal inside x25519_key, while whatever is wrong with the
// peer's key comes back as nullopt. The result is the raw 32-byte output of the exchange, with no
// hashing applied.
std::optional<SecretBytes> x25519_shared_secret(const SecretBytes& secret, std::span<const std::uint8_t> peer_public) {
    if (peer_public.size() != 32) return std::nullopt;
    auto key = x25519_key(secret);
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> shared(32);
    std::size_t len = shared.size();
    // OpenSSL refuses an all-zero result (a small-order peer key) here.
    const bool ok = EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == 32;
    // The bytes move into SecretBytes before ok is looked at, so the failing path also disposes of
    // them through that type and not as a plain vector.
    SecretBytes out(std::move(shared));
    if (!ok) return std::nullopt;
    return out;
}

Ed25519PublicKey ed25519_public_key(const SecretBytes& seed) {
    auto key = ed25519_key(seed);
    Ed25519PublicKey pub{};
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
        veltrani::platform::fatal("remote pairing: Ed25519 public key failed");
    }
    return pub;
}

// Ed25519 is deterministic, so the same seed and message give the same signature and no random
// bytes are drawn.
Ed25519Signature ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message) {
    auto key = ed25519_key(seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message goes in whole through the one-shot call and not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
        veltrani::platform::fatal("remote pairing: Ed25519 signing failed");
    }
    return sig;
}

// False covers a wrong length, a key that is not a curve point and a signature that does not
// match, so a caller cannot tell them apart. The lengths are tested first, and the point check
// runs before OpenSSL is given the key.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != 32 || signature.size() != 64 || !ed25519_public_key_is_valid(public_key)) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative number, so only an exact 1 counts as
    // success.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Tests whether the 32 bytes decode to a point on the Ed25519 curve, without computing x. It
// solves the curve equation for x^2 and asks whether that number has a square root mod p. Bad key
// bytes give false, while a failed bignum call is fatal, so running out of memory is not mistaken
// for a bad key.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> key) {
    if (key.size() != 32) return false;
    // y is the little-endian number without the top bit; that bit is x's sign.
    std::array<std::uint8_t, 32> y_le{};
    std::copy(key.begin(), key.end(), y_le.begin());
    // The sign has to be read before the next line clears it. It matters only in the x = 0 case
    // further down.
    const bool x_odd = (y_le[31] & 0x80) != 0;
    y_le[31] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) veltrani::platform::fatal("remote pairing: bignum context failed");
    Bn p = bn_new(), d = bn_new(), y = bn_new(), one = bn_new();
    Bn y2 = bn_new(), u = bn_new(), v = bn_new(), v_inv = bn_new(), w = bn_new(), e = bn_new(), ls = bn_new();
    BIGNUM* pp = p.get();
    BIGNUM* dp = d.get();
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    bool ok = BN_set_word(pp, 1) && BN_lshift(pp, pp, 255) && BN_sub_word(pp, 19);
    Bn num = bn_new(), den = bn_new();
    // -121665 is written as p - 121665 to keep the operand between 0 and p. Dividing by 121666
    // means multiplying by its inverse, which replaces den in place.
    ok = ok && BN_set_word(num.get(), 121665) && BN_sub(num.get(), pp, num.get()) && BN_set_word(den.get(), 121666) &&
         BN_mod_inverse(den.get(), den.get(), pp, ctx.get()) != nullptr &&
         BN_mod_mul(dp, num.get(), den.get(), pp, ctx.get());
    ok = ok && BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), y.get()) != nullptr && BN_one(one.get());
    if (!ok) veltrani::platform::fatal("remote pairing: bignum arithmetic failed");
    // Clearing the top bit still leaves 19 values from p to 2^255 - 1, which would be second
    // spellings of 0 to 18. For example ED, thirty times FF, then 7F is p itself and is refused
    // here.
    if (BN_cmp(y.get(), pp) >= 0) return false;

    // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square.
    ok = BN_mod_sqr(y2.get(), y.get(), pp, ctx.get()) && BN_mod_sub(u.get(), y2.get(), one.get(), pp, ctx.get()) &&
         BN_mod_mul(v.get(), dp, y2.get(), pp, ctx.get()) && BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get());
    if (!ok) veltrani::platform::fatal("remote pairing: bignum arithmetic failed");
    // v is zero only if d y^2 = -1. Since -1 is a square mod p and d is not, no y gives that. A
    // zero would have no inverse and would end in the fatal call below.
    if (BN_is_zero(v.get())) return false;  // cannot happen for this d, kept for safety
    ok = BN_mod_inverse(v_inv.get(), v.get(), pp, ctx.get()) != nullptr &&
         BN_mod_mul(w.get(), u.get(), v_inv.get(), pp, ctx.get());
    if (!ok) veltrani::platform::fatal("remote pairing: bignum arithmetic failed");
    // w is zero when y is 1 or p - 1. This case must leave before Euler's test, because a power of
    // zero is 0 and a good point would be refused. So 01 followed by zeros is accepted, but the
    // same bytes with the top bit set are not.
    if (BN_is_zero(w.get())) return !x_odd;  // x = 0 has no negative form
    // Euler's criterion: w^((p-1)/2) is 1 for a square.
    ok = BN_sub(e.get(), pp, one.get()) && BN_rshift1(e.get(), e.get()) &&
         BN_mod_exp(ls.get(), w.get(), e.get(), pp, ctx.get());
    if (!ok) veltrani::platform::fatal("remote pairing: bignum arithmetic failed");
    // The result is p - 1 for a non-square. The sign bit needs no test here: a nonzero root x
    // comes with p - x, and as p is odd, one of the two is odd and the other even.
    return BN_is_one(ls.get());
}

// Runs both HKDF steps, extract and expand, as no mode parameter is set. HKDF yields at most 255
// digest blocks, which is 16320 bytes for SHA-512, and a longer request ends in the fatal call.
SecretBytes hkdf_sha512(std::span<const std::uint8_t> key_material, std::string_view salt, std::string_view info,
                        std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) veltrani::platform::fatal("remote pairing: HKDF fetch failed");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) veltrani::platform::fatal("remote pairing: HKDF context failed");
    // The parameter builder takes a non-const char pointer, hence a local array. The size 0 passed
    // with it tells OpenSSL to measure the string itself.
    char digest[] = "SHA512";
    // Room for digest, key, salt, info and the end marker. The array holds pointers to the
    // caller's bytes, so those must stay alive until the derive call returns.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    // A pointer is needed even for empty key material.
    static std::uint8_t no_key = 0;
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, key_material.empty() ? &no_key : const_cast<std::uint8_t*>(key_material.data()),
        key_material.size());
    // Without a salt the parameter is left out, and HKDF then uses a block of zeros as long as the
    // digest.
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    // OpenSSL reads up to this marker, which lands in slot 4 with a salt and in slot 3 without
    // one.
    params[n] = OSSL_PARAM_construct_end();
    std::vector<std::uint8_t> out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // Until the final return the output sits in a plain vector, so it is wiped by hand on this
        // path.
        OPENSSL_cleanse(out.data(), out.size());
        veltrani::platform::fatal("remote pairing: HKDF expansion failed");
    }
    return SecretBytes(std::move(out));
}

// Returns the ciphertext followed directly by the tag, the layout chacha20_poly1305_open expects.
// The caller must not use the same nonce twice with one key, since that would reveal how the two
// plaintexts differ and weaken the tag.
std::optional<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t> key,
                                                                const ChaChaNonce& nonce,
                                                                std::span<const std::uint8_t> plaintext,
                                                                std::span<const std::uint8_t> aad) {
    if (key.size() != kChaChaKeySize) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    std::vector<std::uint8_t> out(plaintext.size() + kChaChaTagSize);
    int len = 0;
    int total = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    // A null output pointer marks these bytes as authenticated but not encrypted. They have to go
    // in after the init and before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::nullopt;
    }
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return std::nullopt;
    }
    // len may still hold the count from the aad step. With 12 bytes of aad and no plaintext it is
    // 12, and using it would put the tag in the wrong place.
    total = plaintext.empty() ? 0 : len;
    // A stream cipher has no bytes left to flush, but this call completes the tag, so it must come
    // before the tag is fetched.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
    total += len;
    if (static_cast<std::size_t>(total) != plaintext.size()) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagSize), out.data() + total) !=
        1) {
        return std::nullopt;
    }
    return out;
}

// Reverses chacha20_poly1305_seal and needs the same key, nonce and aad. Input made of a tag alone
// is accepted and opens to an empty plaintext if the tag matches.
std::optional<SecretBytes> chacha20_poly1305_open(std::span<const std::uint8_t> key, const ChaChaNonce& nonce,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad) {
    if (key.size() != kChaChaKeySize || sealed.size() < kChaChaTagSize) return std::nullopt;
    // The length test above keeps this subtraction from wrapping round.
    const std::size_t n = sealed.size() - kChaChaTagSize;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    SecretBytes out{std::vector<std::uint8_t>(n)};
    // Decryption writes straight into the buffer held by out. What lands there is unproven until
    // the final call succeeds, so nothing may read it earlier.
    auto* dst = const_cast<std::uint8_t*>(out.data());
    int len = 0;
    int total = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::nullopt;
    }
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, sealed.data(), static_cast<int>(n)) != 1) return std::nullopt;
    total = n > 0 ? len : 0;
    // The expected tag has to be in the context before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
        return std::nullopt;
    }
    // The plaintext is wiped with `out` when the tag does not match.
    if (EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1) return std::nullopt;
    return out;
}

namespace {

// Writes 32 lower-case hex digits and four hyphens in the 8-4-4-4-12 pattern, 36 characters in
// all. The parameter is a reference to an array of exactly 16 bytes, so a buffer of another size
// does not compile.
std::string uuid_text(const std::uint8_t (&bytes)[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string uuid_v4_random() {
    std::uint8_t bytes[16];
    fill_random(bytes);
    // The high half of byte 6 becomes the version, so AB turns into 4B. The top two bits of byte 8
    // become the variant, so FF turns into BF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return uuid_text(bytes);
}

// The text depends on the name alone, so the same name gives the same UUID on each run and
// machine. MD5 is what version 3 UUIDs prescribe, and here it only forms an identifier.
std::string uuid_v3_dns(std::string_view name) {
    static constexpr std::uint8_t kDnsNamespace[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kDnsNamespace, sizeof kDnsNamespace) != 1 ||
        EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
        veltrani::platform::fatal("remote pairing: MD5 of the pairing name failed");
    }
    // Same masking as in uuid_v4_random, but with version 3: AB becomes 3B.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x30);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    // The digest buffer has room for the longest digest, while uuid_text takes only a 16-byte
    // array, hence the copy.
    std::uint8_t bytes[16];
    std::copy(digest, digest + 16, bytes);
    return uuid_text(bytes);
}

}  // namespace handlet
