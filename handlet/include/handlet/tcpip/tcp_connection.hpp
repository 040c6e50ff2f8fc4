// One TCP connection of the tunnel's stack, active open only, as plain code:
// segments and the clock go in, segments come out through a sink. No sockets,
// no executor; the stack drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "handlet/io_error.hpp"
#include "handlet/tcpip/packet.hpp"

namespace handlet::tcpip {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct TcpSettings {
    // Largest payload of one segment we send and the MSS we announce.
    std::uint16_t mss = 1220;
    // The receive buffer is the window the peer may fill, the send buffer the
    // most we keep in flight: both must span the link's bandwidth times its
    // round trip. 2 MiB keeps a Wi-Fi link's tens of milliseconds full and
    // the loopback road at a 1 ms round trip near its speed without one
    // (512 KiB halved it); the rings touch only the pages they fill.
    std::size_t receive_buffer = 2 * 1024 * 1024;
    std::size_t send_buffer = 2 * 1024 * 1024;
    Duration connect_timeout = std::chrono::seconds(10);
    Duration initial_rto = std::chrono::seconds(1);
    Duration min_rto = std::chrono::milliseconds(200);
    Duration max_rto = std::chrono::seconds(30);
    // Retransmissions of the same data before the connection is given up.
    int max_retransmits = 8;
    Duration delayed_ack = std::chrono::milliseconds(10);
    Duration time_wait = std::chrono::seconds(2);
    // How long a connection we closed waits for the peer's FIN once ours is acknowledged.
    Duration fin_wait2_timeout = std::chrono::seconds(60);
};

enum class TcpState { Closed, SynSent, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck };
const char* to_string(TcpState state);

class SegmentSink {
public:
    virtual ~SegmentSink() = default;
    // The payload is `a` followed by `b`; both are valid only during the call.
    virtual void emit(const TcpHeader& header, Bytes a, Bytes b) = 0;
};

// A fixed-capacity byte ring.
class ByteRing {
public:
    // The storage is left uninitialised: only bytes pushed are ever read.
    explicit ByteRing(std::size_t capacity) : buf_(new std::uint8_t[capacity]), cap_(capacity) {}
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    std::size_t free() const { return cap_ - size_; }
    std::size_t push(Bytes data);
    // Copies into the free space `offset` bytes past the end without making
    // it readable (out-of-order data); the caller keeps within free().
    void put_at(std::size_t offset, Bytes data);
    // Makes `count` bytes placed by put_at right after the end readable.
    void commit(std::size_t count);
    std::size_t pop(std::span<std::uint8_t> into);
    void drop(std::size_t count);
    // Up to `count` bytes starting `offset` bytes after the front, in at most two pieces.
    std::pair<Bytes, Bytes> peek(std::size_t offset, std::size_t count) const;

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class TcpConnection {
public:
    TcpConnection(const TcpSettings& settings, std::uint16_t local_port, std::uint16_t remote_port,
                  std::uint32_t iss);

    // Active open: the SYN goes out with the next output.
    void open(TimePoint now);
    void on_segment(const TcpHeader& header, Bytes payload, TimePoint now);
    void on_timer(TimePoint now);
    // Emits what is due. `budget` bounds the payload bytes put out in this call
    // and is decreased by what was sent; control segments are not counted.
    void output(TimePoint now, SegmentSink& sink, std::size_t& budget);

    // Copies into the send buffer; returns how much fit.
    std::size_t write(Bytes data);
    // Takes received bytes in order; returns how many were copied.
    std::size_t read(std::span<std::uint8_t> into);
    // Graceful close: FIN after the buffered data. The user reads no more, so
    // data arriving afterwards resets the connection.
    void close();
    // Sends a reset (when synchronised) and forgets the connection.
    void abort();
    // Ends the connection at once with an error, sending nothing.
    void fail(IoError error);

    TcpState state() const { return state_; }
    std::uint16_t local_port() const { return local_port_; }
    std::uint16_t remote_port() const { return remote_port_; }
    // Established or past it: the connect has succeeded.
    bool connected() const { return connected_; }
    const std::optional<IoError>& error() const { return error_; }
    std::size_t readable() const { return recv_.size(); }
    // The peer has sent FIN and every byte before it has been read.
    bool at_eof() const { return peer_fin_ && recv_.size() == 0; }
    std::size_t send_room() const;
    // Everything written has been acknowledged (FIN excluded).
    bool send_drained() const { return send_.size() == 0; }
    // A segment is waiting to go out (ACK, window update, data, retransmission).
    bool wants_output() const;
    std::optional<TimePoint> next_deadline() const;
    std::uint16_t send_mss() const { return snd_mss_; }
    std::uint32_t congestion_window() const { return cwnd_; }
    // Out-of-order bytes held until the hole before them is filled.
    std::size_t out_of_order_bytes() const;
    std::uint32_t send_window() const { return snd_wnd_; }
    int send_window_scale() const { return snd_wscale_; }
    int receive_window_scale() const { return rcv_wscale_; }

private:
    void on_syn_sent(const TcpHeader& h, TimePoint now);
    void process_ack(const TcpHeader& h, Bytes payload, TimePoint now);
    void process_data(const TcpHeader& h, Bytes payload, TimePoint now);
    void on_peer_fin(TimePoint now);
    void enter_time_wait(TimePoint now);
    void to_closed();
    void update_rtt(Duration sample);
    std::uint16_t window_field();
    void emit(SegmentSink& sink, std::uint32_t seq, std::uint8_t flags, Bytes a = {}, Bytes b = {});
    std::size_t data_offset() const;  // bytes of the send buffer already sent
    std::size_t flight() const { return snd_nxt_ - snd_una_; }
    void grow_cwnd(std::uint32_t by);
    // Out-of-order data: queues it and reports whether it was kept.
    bool queue_out_of_order(std::uint32_t seq, Bytes payload, bool fin);

    TcpSettings cfg_;
    TcpState state_ = TcpState::Closed;
    std::uint16_t local_port_;
    std::uint16_t remote_port_;
    std::optional<IoError> error_;
    bool connected_ = false;

    // Send side.
    std::uint32_t iss_;
    std::uint32_t snd_una_;
    std::uint32_t snd_nxt_;
    std::uint32_t snd_max_;  // highest sequence number ever sent, plus one
    std::uint32_t snd_wnd_ = 0;
    std::uint32_t max_snd_wnd_ = 0;  // the largest window the peer has offered
    std::uint32_t snd_wl1_ = 0;
    std::uint32_t snd_wl2_ = 0;
    std::uint16_t snd_mss_;
    int snd_wscale_ = 0;
    ByteRing send_;
    bool syn_due_ = false;
    bool fin_requested_ = false;
    bool fin_sent_ = false;
    bool fin_acked_ = false;
    bool fin_sent_once_ = false;
    std::uint32_t fin_seq_ = 0;
    bool rst_due_ = false;
    bool fast_retransmit_due_ = false;
    bool probe_due_ = false;
    int dupacks_ = 0;
    std::uint32_t cwnd_;
    std::uint32_t ssthresh_ = 0xffffffffu;
    std::optional<std::uint32_t> recover_;

    // Round-trip estimate and retransmission.
    Duration rto_;
    Duration srtt_{};
    Duration rttvar_{};
    bool have_rtt_ = false;
    bool rtt_active_ = false;
    std::uint32_t rtt_seq_ = 0;
    TimePoint rtt_start_{};
    int retransmits_ = 0;
    bool retransmitted_ = false;  // Karn: no samples from retransmitted data

    // Receive side.
    std::uint32_t rcv_nxt_ = 0;
    std::uint32_t rcv_adv_ = 0;  // right edge of the window we announced
    int rcv_wscale_;
    int offered_wscale_;
    ByteRing recv_;
    bool peer_fin_ = false;
    bool reader_gone_ = false;
    bool ack_due_ = false;
    int unacked_segments_ = 0;
    // Out-of-order ranges [begin, end) beyond rcv_nxt_, sorted and disjoint;
    // their bytes already sit in recv_'s free space at their offsets.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ooo_;
    std::optional<std::uint32_t> ooo_fin_;  // sequence number of a FIN seen past a hole
    // Zero-window probes sent since the peer last answered.
    int probes_unanswered_ = 0;

    std::optional<TimePoint> rto_at_;
    std::optional<TimePoint> persist_at_;
    Duration persist_backoff_{};
    std::optional<TimePoint> delack_at_;
    std::optional<TimePoint> connect_by_;
    std::optional<TimePoint> time_wait_until_;
    std::optional<TimePoint> fin_wait2_until_;
};

}  // namespace handlet::tcpip
