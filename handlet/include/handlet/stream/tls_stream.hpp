// TLS client over any other DeviceStream. OpenSSL runs over a memory BIO
// pair, so the same code serves a TCP socket and a TCP stream inside the
// tunnel: encrypted bytes move between the BIO pair and the stream beneath.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "handlet/stream/device_stream.hpp"
#include "veltrani/async/lock.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace handlet {

// A finished TLS client configuration, shared read-only by the sessions
// made from it.
class TlsConfig {
public:
    // Takes ownership of `ctx`.
    explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    ~TlsConfig();
    ssl_ctx_st* native() const { return ctx_; }

private:
    ssl_ctx_st* ctx_;
};

// Client session resumption. A context made resumable hands every session it
// gets from a peer to the store, under the key its stream was connected with
// (streams without a key keep nothing). The next stream connected with that
// key offers a copy of the session; the peer may take it or run a full
// handshake, and the context's own verification applies either way. The key
// must name everything the session's trust depends on (the device and the
// configuration it was built from): a session is offered to no other key.
void make_tls_context_resumable(ssl_ctx_st* ctx);
// How many sessions the store holds (at most kKeptTlsSessions), and emptying it.
inline constexpr std::size_t kKeptTlsSessions = 64;
std::size_t kept_tls_sessions();
void forget_tls_sessions();

// Safe for one reading and one writing task at the same time.
class TlsStream final : public DeviceStream {
public:
    // Runs the client handshake over `inner` with `server_name` as SNI (the
    // name is not matched against the certificate unless the configuration
    // asks for it). On failure `inner` is dropped, which closes it, and the
    // error is the TLS library's, as an I/O error (InvalidData for protocol
    // and certificate failures).
    // With a `session_key` and a resumable context, the session kept under
    // that key is offered and the peer's new sessions are kept under it; a
    // failed handshake drops what was kept.
    static asio::awaitable<IoResult<std::unique_ptr<TlsStream>>> connect(DeviceStreamPtr inner,
                                                                       std::shared_ptr<const TlsConfig> config,
                                                                       std::string server_name,
                                                                       std::string session_key = {});
    ~TlsStream() override;

    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override;
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override;
    asio::awaitable<IoResult<void>> flush() override;
    // Sends close_notify, then shuts the stream beneath.
    asio::awaitable<IoResult<void>> shutdown() override;
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return true; }
    // TlsStream { version: TLSv1.3, inner: TcpStream { ... } }
    std::string describe() const override;
    // Ends the stream beneath at once; no close_notify is sent.
    void abort() override {
        if (inner_) inner_->abort();
    }

    DeviceStream& inner() { return *inner_; }
    // "TLSv1.2" or "TLSv1.3".
    std::string protocol_version() const;
    // Whether the handshake resumed an earlier session.
    bool resumed() const;

private:
    TlsStream(DeviceStreamPtr inner, std::shared_ptr<const TlsConfig> config);
    asio::awaitable<IoResult<void>> handshake();
    // Moves everything OpenSSL wrote into the BIO pair to the stream beneath.
    asio::awaitable<IoResult<void>> send_pending();
    // Reads once from the stream beneath into the BIO pair; false at its end.
    asio::awaitable<IoResult<bool>> receive_more();

    DeviceStreamPtr inner_;
    std::shared_ptr<const TlsConfig> config_;
    ssl_st* ssl_ = nullptr;
    bio_st* network_ = nullptr;  // our end of the BIO pair
    std::string session_key_;            // where the peer's sessions are kept; empty: nowhere
    // Grown on demand up to the BIO pair's size: most connections carry a
    // few small messages and never need more than a record or two.
    std::vector<std::uint8_t> in_buf_;   // bytes from the stream beneath
    std::vector<std::uint8_t> out_buf_;  // bytes to the stream beneath
    // One reader and one writer may use the stream at once (a reader task
    // beside a writer); both can produce TLS output, which must not
    // interleave on the stream beneath.
    veltrani::async::AsyncLock send_lock_;
};

}  // namespace handlet
