// A release key pair made for one test, and signing with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "veltrani/update/release.hpp"

namespace veltrani::update::testing {

// Two lower-case digits per byte, high half first: 0xAF gives "af".
inline std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Owns a fresh Ed25519 pair. If generation fails, the private key stays null, the public key stays
// all zero and signing gives an empty string.
class TestKey {
public:
    TestKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &key);
        key_.reset(key);
        // Goes in as the buffer size and comes back as the number of bytes written.
        std::size_t n = public_.size();
        if (key_) EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &n);
    }

    const PublicKey& public_key() const { return public_; }
    std::string public_hex() const { return to_hex(public_.data(), public_.size()); }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        // Ed25519 hashes internally, so no digest is named and the message is signed in one call;
        // the signature is 64 bytes, 128 hex digits.
        if (!key_ || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            return {};
        }
        return to_hex(sig, n);
    }
    // Call this after the other fields are set, as a later change makes the signature fail.
    void sign(Release& r) const { r.signature = sign(signed_statement(r)); }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
    PublicKey public_{};
};

}  // namespace veltrani::update::testing
