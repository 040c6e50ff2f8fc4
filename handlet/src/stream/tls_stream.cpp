#include "handlet/stream/tls_stream.hpp"

#include "openssl_errors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace handlet {

namespace {

// Room for many full TLS records in each direction: a bulk write fills it
// before each write to the stream beneath, instead of one write per record.
constexpr std::size_t kBioSize = 256 * 1024;
// Where the buffers between the pair and the stream beneath start: a
// connection that carries a few small messages never grows them, a bulk one
// reaches kBioSize after a few full reads.
constexpr std::size_t kFirstBufSize = 16 * 1024;
constexpr std::size_t kBufGrowth = 4;

// The kept client sessions, most recently used first. Each is our own copy:
// the library marks the session it hands over unresumable when its
// connection is freed without close_notify, which is how most of ours end.
struct SessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
struct KeptSession {
    std::string key;
    std::unique_ptr<SSL_SESSION, SessionFree> session;
};

std::mutex& sessions_mutex() {
    static std::mutex m;
    return m;
}

std::vector<KeptSession>& kept_sessions() {
    static std::vector<KeptSession> kept;
    return kept;
}

std::vector<KeptSession>::iterator find_session(std::vector<KeptSession>& kept, const std::string& key) {
    return std::find_if(kept.begin(), kept.end(), [&](const KeptSession& k) { return k.key == key; });
}

// Takes ownership of `session`.
void keep_session(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(sessions_mutex());
    auto& kept = kept_sessions();
    if (auto it = find_session(kept, key); it != kept.end()) kept.erase(it);
    kept.insert(kept.begin(), KeptSession{key, std::unique_ptr<SSL_SESSION, SessionFree>(session)});
    if (kept.size() > kKeptTlsSessions) kept.pop_back();
}

// A copy of the session kept under `key` (the caller frees it), or none.
SSL_SESSION* copy_of_session(const std::string& key) {
    std::lock_guard lock(sessions_mutex());
    auto& kept = kept_sessions();
    auto it = find_session(kept, key);
    if (it == kept.end()) return nullptr;
    std::rotate(kept.begin(), it, it + 1);
    return SSL_SESSION_dup(kept.front().session.get());
}

void drop_session(const std::string& key) {
    std::lock_guard lock(sessions_mutex());
    auto& kept = kept_sessions();
    if (auto it = find_session(kept, key); it != kept.end()) kept.erase(it);
}

// The connection's slot for its session key (a std::string owned by its stream).
int session_key_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_key_index()));
    if (!key || key->empty() || SSL_SESSION_is_resumable(session) != 1) return 0;
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) keep_session(*key, copy);
    return 0;  // the library keeps its own reference
}

// The TLS library's failure as an I/O error, with its whole error queue and
// the certificate verdict when that is what failed.
IoError tls_failure(ssl_st* ssl, int ssl_error) {
    std::string text = detail::drain_openssl_errors();
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        if (!text.empty()) text += "; ";
        text += "certificate verify failed: ";
        text += X509_verify_cert_error_string(verdict);
    }
    if (text.empty()) text = "tls failure (code " + std::to_string(ssl_error) + ")";
    return IoError::make(IoErrorKind::InvalidData, text);
}

IoError tls_eof() {
    return IoError::make(IoErrorKind::UnexpectedEof, "peer closed connection without sending TLS close_notify");
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

void make_tls_context_resumable(ssl_ctx_st* ctx) {
    // The client cache mode makes the library hand each session to the
    // callback; it keeps none itself.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

std::size_t kept_tls_sessions() {
    std::lock_guard lock(sessions_mutex());
    return kept_sessions().size();
}

void forget_tls_sessions() {
    std::lock_guard lock(sessions_mutex());
    kept_sessions().clear();
}

TlsStream::TlsStream(DeviceStreamPtr inner, std::shared_ptr<const TlsConfig> config)
    : inner_(std::move(inner)), config_(std::move(config)), in_buf_(kFirstBufSize) {
    ssl_ = SSL_new(config_->native());
    if (!ssl_) return;
    BIO* internal = nullptr;
    if (BIO_new_bio_pair(&internal, kBioSize, &network_, kBioSize) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        network_ = nullptr;
        return;
    }
    SSL_set_bio(ssl_, internal, internal);
    SSL_set_connect_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);  // frees our internal end of the pair too
    if (network_) BIO_free(network_);
}

asio::awaitable<IoResult<std::unique_ptr<TlsStream>>> TlsStream::connect(DeviceStreamPtr inner,
                                                                       std::shared_ptr<const TlsConfig> config,
                                                                       std::string server_name,
                                                                       std::string session_key) {
    std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner), std::move(config)));
    if (!s->ssl_) co_return veltrani::err(IoError::make(IoErrorKind::Other, "failed to create TLS session"));
    if (!server_name.empty()) SSL_set_tlsext_host_name(s->ssl_, server_name.c_str());
    s->session_key_ = std::move(session_key);
    if (!s->session_key_.empty()) {
        SSL_set_ex_data(s->ssl_, session_key_index(), &s->session_key_);
        if (SSL_SESSION* offered = copy_of_session(s->session_key_)) {
            // A session the library will not offer (one it finds unusable)
            // costs nothing: the handshake is a full one.
            SSL_set_session(s->ssl_, offered);
            SSL_SESSION_free(offered);
        }
    }
    IoResult<void> done = co_await s->handshake();
    if (!done) {
        // Whatever went wrong, the next attempt starts afresh.
        if (!s->session_key_.empty()) drop_session(s->session_key_);
        co_return veltrani::err(std::move(done).error());
    }
    co_return std::move(s);
}

asio::awaitable<IoResult<void>> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        if (rc == 1) co_return co_await send_pending();
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            IoResult<void> sent = co_await send_pending();
            if (!sent) co_return sent;
            if (e == SSL_ERROR_WANT_READ) {
                IoResult<bool> more = co_await receive_more();
                if (!more) co_return veltrani::err(std::move(more).error());
                if (!*more) co_return veltrani::err(IoError::make(IoErrorKind::UnexpectedEof, "tls handshake eof"));
            }
            continue;
        }
        IoError failure = tls_failure(ssl_, e);
        // Best effort: let the peer see our alert.
        (void)co_await send_pending();
        co_return veltrani::err(std::move(failure));
    }
}

asio::awaitable<IoResult<void>> TlsStream::send_pending() {
    veltrani::async::LockGuard guard = co_await send_lock_.lock();
    while (std::size_t pending = BIO_ctrl_pending(network_)) {
        if (pending > out_buf_.size() && out_buf_.size() < kBioSize)
            out_buf_.resize(std::min(kBioSize, std::max(pending, std::max(kFirstBufSize, out_buf_.size() * kBufGrowth))));
        // The pair's ring hands its bytes out in up to two pieces; both go
        // into one write.
        std::size_t have = 0;
        while (have < out_buf_.size()) {
            int n = BIO_read(network_, out_buf_.data() + have, static_cast<int>(out_buf_.size() - have));
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have == 0) break;
        IoResult<void> w = co_await write_all(*inner_, ByteSpan(out_buf_.data(), have));
        if (!w) co_return w;
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<bool>> TlsStream::receive_more() {
    std::size_t room = BIO_ctrl_get_write_guarantee(network_);
    if (room == 0) co_return true;  // the session has unread input already
    std::size_t want = std::min(room, in_buf_.size());
    IoResult<std::size_t> n = co_await inner_->read(MutableByteSpan(in_buf_.data(), want));
    if (!n) co_return veltrani::err(std::move(n).error());
    if (*n == 0) co_return false;
    int put = BIO_write(network_, in_buf_.data(), static_cast<int>(*n));
    if (put != static_cast<int>(*n)) co_return veltrani::err(IoError::make(IoErrorKind::Other, "tls input buffer full"));
    // A read that filled the buffer means more is coming in bulk.
    if (*n == in_buf_.size() && in_buf_.size() < kBioSize) in_buf_.resize(std::min(kBioSize, in_buf_.size() * kBufGrowth));
    co_return true;
}

asio::awaitable<IoResult<std::size_t>> TlsStream::read(MutableByteSpan buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
        if (rc == 1) {
            // The library opens one record per call: take every further
            // record already at hand too, so that a bulk reader gets them in
            // one read. Whatever stops this (no whole record left, the
            // peer's close, a failure) is met again by the next read.
            while (n < buffer.size()) {
                std::size_t more = 0;
                ERR_clear_error();
                if (SSL_read_ex(ssl_, buffer.data() + n, buffer.size() - n, &more) != 1) {
                    ERR_clear_error();
                    break;
                }
                n += more;
            }
            co_return n;
        }
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            IoResult<void> sent = co_await send_pending();
            if (!sent) co_return veltrani::err(std::move(sent).error());
            if (e == SSL_ERROR_WANT_READ) {
                IoResult<bool> more = co_await receive_more();
                if (!more) co_return veltrani::err(std::move(more).error());
                if (!*more) co_return veltrani::err(tls_eof());
            }
            continue;
        }
        co_return veltrani::err(tls_failure(ssl_, e));
    }
}

asio::awaitable<IoResult<std::size_t>> TlsStream::write(ByteSpan bytes) {
    if (bytes.empty()) co_return std::size_t{0};
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
        if (rc == 1) {
            IoResult<void> sent = co_await send_pending();
            if (!sent) co_return veltrani::err(std::move(sent).error());
            co_return n;
        }
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            IoResult<void> sent = co_await send_pending();
            if (!sent) co_return veltrani::err(std::move(sent).error());
            if (e == SSL_ERROR_WANT_READ) {
                IoResult<bool> more = co_await receive_more();
                if (!more) co_return veltrani::err(std::move(more).error());
                if (!*more) co_return veltrani::err(tls_eof());
            }
            continue;
        }
        co_return veltrani::err(tls_failure(ssl_, e));
    }
}

asio::awaitable<IoResult<void>> TlsStream::flush() {
    IoResult<void> sent = co_await send_pending();
    if (!sent) co_return sent;
    co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // queues close_notify; the peer's is not awaited
    IoResult<void> sent = co_await send_pending();
    if (!sent) co_return sent;
    co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<std::size_t>> TlsStream::write_vectored(std::span<const ByteSpan> buffers) {
    // Gather into one write so small slices do not become one record each.
    std::vector<std::uint8_t> joined;
    for (ByteSpan b : buffers) {
        if (joined.size() >= kBioSize) break;
        std::size_t take = std::min(b.size(), kBioSize - joined.size());
        joined.insert(joined.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    }
    co_return co_await write(joined);
}

std::string TlsStream::describe() const {
    return "TlsStream { version: " + protocol_version() + ", inner: " + inner_->describe() + " }";
}

std::string TlsStream::protocol_version() const { return ssl_ ? SSL_get_version(ssl_) : "none"; }

bool TlsStream::resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

}  // namespace handlet
