/*
 * Runs the client side of an SRP-6a password exchange over a 3072-bit group with SHA-512. The
 * constructor derives the public key A from the private value; process_reply then combines the
 * server's salt and public key B with the password to get the session key, the proof to send and
 * the proof to expect back. srp_server_proof_matches checks the server's answer against that
 * expectation, and should pass before the session key is used. Bad values from the server come
 * back as errors, while failed allocations and arithmetic go to fatal.
 */
#include "handlet/rpairing/srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "veltrani/platform/fatal.hpp"

namespace handlet {
namespace {

// Every number of the exchange is cleared when freed.
struct ClearingBnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using SrpBn = std::unique_ptr<BIGNUM, ClearingBnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

SrpBn srp_bn_new() {
    SrpBn b(BN_secure_new());
    if (!b) veltrani::platform::fatal("srp: out of memory");
    return b;
}

// Reads the bytes as a big-endian number, so leading zero bytes do not change the value and an
// empty span gives 0.
SrpBn bn_from(std::span<const std::uint8_t> bytes) {
    SrpBn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!b) veltrani::platform::fatal("srp: out of memory");
    return b;
}

void check(int ok) {
    if (ok != 1) veltrani::platform::fatal("srp: bignum operation failed");
}

// The group: RFC 5054's 3072-bit prime (RFC 3526's), generator 5.
const BIGNUM* group_prime() {
    static BIGNUM* const n = BN_get_rfc3526_prime_3072(nullptr);
    if (!n) veltrani::platform::fatal("srp: out of memory");
    return n;
}

// Gives the shortest big-endian form, without leading zeros: the generator 5 is the single byte
// 05. Hashes fed from here differ from those fed from padded(), so the two cannot be swapped.
std::vector<std::uint8_t> bytes_of(const BIGNUM* b) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

SecretBytes secret_bytes_of(const BIGNUM* b) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return SecretBytes(std::move(out));
}

// Fills the group width with leading zeros. In a 384-byte buffer the generator becomes 383 zero
// bytes followed by 05.
std::vector<std::uint8_t> padded(const BIGNUM* b) {
    std::vector<std::uint8_t> out(kSrpGroupBytes);
    if (BN_bn2binpad(b, out.data(), static_cast<int>(out.size())) < 0) veltrani::platform::fatal("srp: value too wide");
    return out;
}

// Computes one hash over everything added, in order, with no separators or lengths between the
// parts. An object serves for one digest: after done() it must not be added to again. Copying is
// deleted because two owners would free the same context.
class Sha512 {
public:
    Sha512() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) != 1) veltrani::platform::fatal("srp: sha-512");
    }
    ~Sha512() { EVP_MD_CTX_free(ctx_); }
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    Sha512& add(std::span<const std::uint8_t> bytes) {
        if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) veltrani::platform::fatal("srp: sha-512");
        return *this;
    }
    Sha512& add(std::string_view text) {
        return add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    SrpProof done() {
        SrpProof out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) veltrani::platform::fatal("srp: sha-512");
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

SrpBn generator() {
    SrpBn g = srp_bn_new();
    check(BN_set_word(g.get(), 5));
    return g;
}

}  // namespace

SrpClient::SrpClient(SecretBytes private_value) : private_value_(std::move(private_value)) {
    Ctx ctx(BN_CTX_secure_new());
    if (!ctx) veltrani::platform::fatal("srp: out of memory");
    SrpBn a = bn_from(private_value_.span());
    // The flag makes BN_mod_exp take its constant-time path, so timing does not depend on the bits
    // of the secret exponent.
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    SrpBn g = generator();
    SrpBn big_a = srp_bn_new();
    check(BN_mod_exp(big_a.get(), g.get(), a.get(), group_prime(), ctx.get()));
    // A is kept in its shortest form, and both proofs hash these same bytes; the scrambling
    // parameter hashes the padded form instead.
    public_key_ = bytes_of(big_a.get());
}

veltrani::Result<SrpSession, std::string> SrpClient::process_reply(std::string_view user_name,
                                                                   std::span<const std::uint8_t> password,
                                                                   std::span<const std::uint8_t> salt,
                                                                   std::span<const std::uint8_t> server_public) const {
    const BIGNUM* n = group_prime();
    Ctx ctx(BN_CTX_secure_new());
    if (!ctx) veltrani::platform::fatal("srp: out of memory");

    // B must be a group element other than 0: B = 0 (mod N) would let the
    // server fix the shared secret without knowing the password.
    SrpBn b = bn_from(server_public);
    // The upper bound also means b is already reduced, so its bytes in the hashes below are those
    // of the number used in the arithmetic.
    if (BN_is_zero(b.get()) || BN_cmp(b.get(), n) >= 0) return veltrani::err(std::string("server public key out of range"));
    SrpBn b_mod = srp_bn_new();
    check(BN_nnmod(b_mod.get(), b.get(), n, ctx.get()));
    if (BN_is_zero(b_mod.get())) return veltrani::err(std::string("server public key is zero modulo N"));

    SrpBn a = bn_from(private_value_.span());
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    SrpBn big_a = bn_from(public_key_);
    SrpBn g = generator();

    // k = H(N | padded g). N fills the group width by itself, but g needs the padding, since H
    // would otherwise see just one byte for it.
    const SrpProof k_digest = Sha512().add(bytes_of(n)).add(padded(g.get())).done();
    SrpBn k = bn_from(k_digest);
    // u = H(padded A | padded B). Fixed widths keep the boundary between the two numbers in one
    // place even when one has leading zeros.
    const SrpProof u_digest = Sha512().add(padded(big_a.get())).add(padded(b.get())).done();
    SrpBn u = bn_from(u_digest);
    // With u = 0 the term u * x vanishes from the exponent, and the password would no longer
    // contribute through it.
    if (BN_is_zero(u.get())) return veltrani::err(std::string("scrambling parameter is zero"));

    // x = H(salt | H(user ":" password)). Whoever holds x can stand in for the password holder, so
    // both digests are wiped once the number has been built from them. OPENSSL_cleanse is used
    // because a plain memset on a dying buffer may be optimised away.
    SrpProof inner = Sha512().add(user_name).add(":").add(password).done();
    SrpProof x_digest = Sha512().add(salt).add(inner).done();
    SrpBn x = bn_from(x_digest);
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(x_digest.data(), x_digest.size());
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);

    // S = (B - k * g^x) ^ (a + u * x) mod N
    SrpBn v = srp_bn_new();
    check(BN_mod_exp(v.get(), g.get(), x.get(), n, ctx.get()));
    SrpBn kv = srp_bn_new();
    check(BN_mod_mul(kv.get(), k.get(), v.get(), n, ctx.get()));
    SrpBn base = srp_bn_new();
    // The modular subtraction keeps the base non-negative when B is smaller than k * v: with N =
    // 23, 4 - 9 gives 18.
    check(BN_mod_sub(base.get(), b.get(), kv.get(), n, ctx.get()));
    SrpBn ux = srp_bn_new();
    // The product and the sum below stay unreduced, because exponents do not repeat modulo N.
    check(BN_mul(ux.get(), u.get(), x.get(), ctx.get()));
    SrpBn exponent = srp_bn_new();
    check(BN_add(exponent.get(), a.get(), ux.get()));
    // The sum is a new number and does not inherit the flag from a or x, so it is set again.
    BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
    SrpBn s = srp_bn_new();
    check(BN_mod_exp(s.get(), base.get(), exponent.get(), n, ctx.get()));

    SrpSession session;
    {
        // S is hashed in its shortest form, so a leading zero byte is left out; both sides must do
        // the same or their keys differ.
        const SecretBytes s_bytes = secret_bytes_of(s.get());
        SrpProof key = Sha512().add(s_bytes.span()).done();
        session.session_key = SecretBytes(std::vector<std::uint8_t>(key.begin(), key.end()));
        OPENSSL_cleanse(key.data(), key.size());
    }

    const SrpProof hn = Sha512().add(bytes_of(n)).done();
    // Here g is hashed as the single byte 05, unlike its padded form in k.
    const SrpProof hg = Sha512().add(bytes_of(g.get())).done();
    SrpProof hn_xor_hg{};
    for (std::size_t i = 0; i < hn.size(); ++i) hn_xor_hg[i] = static_cast<std::uint8_t>(hn[i] ^ hg[i]);
    const SrpProof h_user = Sha512().add(user_name).done();
    // The proof is H(H(N) xor H(g) | H(user) | salt | A | B | K), with A and B unpadded. Changing
    // the order or the padding of a part makes the server reject it.
    session.client_proof = Sha512()
                               .add(hn_xor_hg)
                               .add(h_user)
                               .add(salt)
                               .add(public_key_)
                               .add(bytes_of(b.get()))
                               .add(session.session_key.span())
                               .done();
    session.expected_server_proof =
        Sha512().add(public_key_).add(session.client_proof).add(session.session_key.span()).done();
    return session;
}

// CRYPTO_memcmp takes one length for both buffers, so sizes are compared first; its running time
// does not reveal where the first difference lies.
bool srp_server_proof_matches(const SrpSession& session, std::span<const std::uint8_t> proof) {
    if (proof.size() != session.expected_server_proof.size()) return false;
    return CRYPTO_memcmp(proof.data(), session.expected_server_proof.data(), proof.size()) == 0;
}

}  // namespace handlet
