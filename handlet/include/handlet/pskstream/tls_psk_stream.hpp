// The Wi-Fi tunnel's encrypted stream: a fixed, minimal TLS 1.2 PSK client
// (one ClientHello offering the two suites, the server's flight up to
// ServerHelloDone, an empty PSK identity, ChangeCipherSpec and Finished, then
// the server's ChangeCipherSpec and a Finished that must verify), the
// records of the open stream, and the CDTunnel exchange inside it. No
// certificates, extensions, resumption or renegotiation.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/pskstream/tls_psk.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/tcpip/tunnel_info.hpp"

namespace handlet {

// One whole record: exactly 5 header bytes, then as many body bytes as the
// header says. The stream ending first fails with Socket UnexpectedEof
// "early eof"; a read error fails with Socket carrying it.
struct TlsRecord {
    std::uint8_t content_type = 0;
    TlsBytes body;
};
asio::awaitable<DeviceResult<TlsRecord>> read_tls_record(DeviceStream& socket);

// The stream belongs to one owner, which may run one read and one write at
// the same time (the tunnel's stack has a reader task and a writer task);
// they share no state but the socket beneath.
class TlsPskStream final : public DeviceStream {
public:
    // Runs the handshake over `socket` with `psk` (any length). On failure
    // the socket is closed and no alert is sent; the error carries where the
    // handshake stood and what the phone answered (tls_handshake()).
    static asio::awaitable<DeviceResult<std::unique_ptr<TlsPskStream>>> connect(DeviceStreamPtr socket,
                                                                              SecretBytes psk);

    TlsPskStream(DeviceStreamPtr socket, TlsPskKeys keys, std::uint64_t write_seq, std::uint64_t read_seq);

    // Plaintext of the next application-data record. The peer's close_notify
    // is the end of the stream (0); any other alert, a record that does not
    // open, or an unknown record type fails, and every later read fails
    // the same way.
    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override;
    // Sends up to 16384 bytes as one record; an empty write sends nothing.
    // The count is reported once the record is protected; whatever the
    // socket has not taken yet goes out ahead of the next record or on flush.
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override;
    asio::awaitable<IoResult<void>> flush() override;
    // Writes what is pending, then shuts the socket's sending half.
    asio::awaitable<IoResult<void>> shutdown() override;
    // The first non-empty buffer through write.
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return false; }
    // TlsPskStream { write_seq: 1, read_seq: 1 }: no keys, no buffers.
    std::string describe() const override;
    // Ends the socket beneath at once; no alert is sent.
    void abort() override {
        if (socket_) socket_->abort();
    }

    std::uint64_t write_seq() const { return write_seq_; }
    std::uint64_t read_seq() const { return read_seq_; }
    TlsPskCipherSuite suite() const { return keys_.suite; }
    DeviceStream& socket() { return *socket_; }

    // The next record opened whole, for the CDTunnel exchange, which must
    // find its answer in exactly one application-data record. Its failures
    // carry the Established stage.
    asio::awaitable<DeviceResult<TlsBytes>> read_one_application_record();

private:
    // Moves bytes of the socket into the record buffer until one record is
    // whole; false at the end of the stream.
    asio::awaitable<IoResult<bool>> fill_record();
    asio::awaitable<IoResult<void>> drain_pending();

    DeviceStreamPtr socket_;
    TlsPskKeys keys_;
    std::vector<std::uint8_t> pending_plain_;
    std::size_t pending_plain_at_ = 0;
    std::vector<std::uint8_t> record_buffer_;
    std::vector<std::uint8_t> pending_cipher_;
    std::uint64_t write_seq_ = 0;
    std::uint64_t read_seq_ = 0;
    bool read_closed_ = false;               // close_notify or the socket's end seen
    std::optional<IoError> read_failure_;    // sticky: the stream cannot be read past it
};

struct TlsPskTunnel {
    std::unique_ptr<TlsPskStream> stream;
    TunnelInfo info;
};

// The opened content of the CDTunnel answer record ("CDTunnel", u16 length,
// JSON; bytes after the JSON are ignored) as tunnel parameters. An mtu outside 1280..65535 counts as absent (1500); a missing
// or out-of-range serverRSDPort fails, as nothing could be reached.
DeviceResult<TunnelInfo> decode_psk_tunnel_reply(std::span<const std::uint8_t> content);

// What a failed TLS-PSK opening says to a person, its cause first: the alert
// or the layer's own failure as it is ("Server Finished verify_data
// mismatch"), except a bad record MAC (ours or the phone's alert), which says
// that the phone no longer takes this computer's key and to pair again over
// USB; otherwise the error's display with the socket's error. The causes this
// layer keeps are its own fixed texts and the peer's numbers, never key
// material.
std::string describe_tls_psk_failure(const DeviceError& error);

// Whether a failed opening is the phone's refusal of the key, decided from
// the error's TlsHandshakeFailure alone, never its text: after our Finished
// and before the phone's verified, a record of the phone's that fails its
// MAC under our keys, or the phone's bad_record_mac (20), handshake_failure
// (40) or decrypt_error (51) alert. A socket that failed or timed out at any
// stage, anything before our Finished (a bad_record_mac alert among it),
// a Finished of the phone's that opened with our key but carried other
// data, and anything after the phone's Finished verified (it holds the key)
// are not; neither is an error that carries no such values.
bool tls_psk_key_refused(const DeviceError& error);

// The handshake, then the CDTunnel request and its answer inside TLS; a
// failure after the handshake carries the Established stage.
asio::awaitable<DeviceResult<TlsPskTunnel>> open_tls_psk_tunnel(DeviceStreamPtr socket, SecretBytes psk);

}  // namespace handlet
