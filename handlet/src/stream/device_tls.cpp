#include "handlet/stream/device_tls.hpp"

#include "kept_by_digest.hpp"
#include "openssl_errors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <initializer_list>
#include <string>
#include <vector>

namespace handlet {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string openssl_errors(const char* fallback) {
    std::string text = detail::drain_openssl_errors();
    return text.empty() ? std::string(fallback) : text;
}

std::unique_ptr<X509, X509Free> read_der_certificate(const std::vector<std::uint8_t>& der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != der.data() + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return std::unique_ptr<X509, X509Free>(x);
}

// Never prompt for a pass phrase: an encrypted key is simply unusable.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Building a context parses the record's certificates and decodes its host
// key, which costs several times the handshake itself; a device's lockdown
// sessions and services all use the same record, several a second while a
// location is held. So the contexts of the last few records are kept, keyed
// by a digest of what they were built from (no copy of the key is kept).
using RecordDigest = detail::Digest;
using detail::digest_of_pieces;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<RecordDigest> digest_of(const PairingFile& pairing) {
    return digest_of_pieces({pairing.root_certificate, pairing.host_certificate, pairing.host_private_key.span()});
}

detail::KeptByDigest<TlsConfig, 16>& kept_configs() {
    static detail::KeptByDigest<TlsConfig, 16> kept;
    return kept;
}

DeviceResult<std::shared_ptr<const TlsConfig>> build_fresh_config(const PairingFile& pairing) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return veltrani::err(DeviceError::tls_builder_failed(openssl_errors("cannot create TLS context")));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // Pairing records made years ago are signed with SHA-1 and may hold
    // RSA-1024 keys, which the default security level refuses on both sides.
    // This connection's trust comes from the pinned pairing root, not from a
    // public PKI, so it runs at level 0; TLS 1.2 stays the floor.
    SSL_CTX_set_security_level(ctx.get(), 0);

    // Trust: the pairing record's root certificate and nothing else.
    auto root = read_der_certificate(pairing.root_certificate);
    if (!root) return veltrani::err(DeviceError::tls("root certificate: " + openssl_errors("not a DER certificate")));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (X509_STORE_add_cert(store, root.get()) != 1)
        return veltrani::err(DeviceError::tls("root certificate: " + openssl_errors("not usable as trust anchor")));
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // The root is an anchor as it stands (as a trust anchor it needs no
    // self-signature), and pairing certificates are long-lived; a host whose
    // clock is off must not lose its devices.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    // No host name is set on the parameters: the device certificate's name is
    // never compared, only its chain to the root.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    // The host key: the first private-key section of the PEM text.
    const auto& key_text = pairing.host_private_key.bytes();
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
    if (!key_bio) return veltrani::err(DeviceError::pem_parse_failed("cannot read host key"));
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key) {
        unsigned long first = ERR_peek_error();
        if (ERR_GET_LIB(first) == ERR_LIB_PEM && ERR_GET_REASON(first) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return veltrani::err(DeviceError::pem_parse_failed("no items found"));
        }
        return veltrani::err(DeviceError::pem_parse_failed(openssl_errors("malformed private key section")));
    }

    // The client identity: the host certificate alone, with that key.
    auto host = read_der_certificate(pairing.host_certificate);
    if (!host)
        return veltrani::err(DeviceError::tls_builder_failed("host certificate: " + openssl_errors("not a DER certificate")));
    if (SSL_CTX_use_certificate(ctx.get(), host.get()) != 1)
        return veltrani::err(DeviceError::tls_builder_failed("host certificate refused: " + openssl_errors("refused")));
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return veltrani::err(DeviceError::tls_builder_failed("host key refused: " + openssl_errors("refused")));
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        return veltrani::err(DeviceError::tls_builder_failed("host key does not match the host certificate"));
    // A device's lockdown sessions and services follow one another several
    // times a second: each offers the session of the one before.
    make_tls_context_resumable(ctx.get());

    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(ctx.release()));
}

}  // namespace

DeviceResult<std::shared_ptr<const TlsConfig>> build_device_tls_config(const PairingFile& pairing) {
    const std::optional<RecordDigest> digest = digest_of(pairing);
    if (digest)
        if (auto kept = kept_configs().find(*digest)) return kept;
    auto built = build_fresh_config(pairing);
    if (built && digest) kept_configs().keep(*digest, *built);
    return built;
}

std::string device_tls_session_key(std::string_view udid, const PairingFile& pairing) {
    if (udid.empty()) return {};
    // Everything of the record a session's trust rests on, and the rest of
    // its identity: two records that differ anywhere keep apart.
    const std::optional<RecordDigest> digest =
        digest_of_pieces({bytes_of(udid), pairing.root_certificate, pairing.host_certificate,
                          pairing.host_private_key.span(), pairing.device_certificate, bytes_of(pairing.host_id),
                          bytes_of(pairing.system_buid)});
    if (!digest) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(digest->size() * 2);
    for (unsigned char b : *digest) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

}  // namespace handlet
