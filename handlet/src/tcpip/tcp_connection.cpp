#include "handlet/tcpip/tcp_connection.hpp"

#include <algorithm>
#include <cstring>

namespace handlet::tcpip {

using namespace tcp_flag;

const char* to_string(TcpState s) {
    switch (s) {
        case TcpState::Closed: return "closed";
        case TcpState::SynSent: return "syn-sent";
        case TcpState::Established: return "established";
        case TcpState::FinWait1: return "fin-wait-1";
        case TcpState::FinWait2: return "fin-wait-2";
        case TcpState::Closing: return "closing";
        case TcpState::TimeWait: return "time-wait";
        case TcpState::CloseWait: return "close-wait";
        case TcpState::LastAck: return "last-ack";
    }
    return "?";
}

// ---- ByteRing ----

std::size_t ByteRing::push(Bytes data) {
    std::size_t n = std::min(data.size(), free());
    if (n == 0) return 0;
    std::size_t tail = (head_ + size_) % cap_;
    std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    if (n > first) std::memcpy(buf_.get(), data.data() + first, n - first);
    size_ += n;
    return n;
}

std::size_t ByteRing::pop(std::span<std::uint8_t> into) {
    std::size_t n = std::min(into.size(), size_);
    auto [a, b] = peek(0, n);
    if (!a.empty()) std::memcpy(into.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(into.data() + a.size(), b.data(), b.size());
    drop(n);
    return n;
}

void ByteRing::put_at(std::size_t offset, Bytes data) {
    std::size_t pos = (head_ + size_ + offset) % cap_;
    std::size_t first = std::min(data.size(), cap_ - pos);
    std::memcpy(buf_.get() + pos, data.data(), first);
    if (data.size() > first) std::memcpy(buf_.get(), data.data() + first, data.size() - first);
}

void ByteRing::commit(std::size_t count) { size_ += std::min(count, free()); }

void ByteRing::drop(std::size_t count) {
    // The end stays where it is even when the ring empties: out-of-order
    // bytes may wait in the free space at fixed offsets from it.
    count = std::min(count, size_);
    size_ -= count;
    head_ = (head_ + count) % cap_;
}

std::pair<Bytes, Bytes> ByteRing::peek(std::size_t offset, std::size_t count) const {
    if (offset >= size_) return {};
    count = std::min(count, size_ - offset);
    std::size_t start = (head_ + offset) % cap_;
    std::size_t first = std::min(count, cap_ - start);
    return {Bytes(buf_.get() + start, first), Bytes(buf_.get(), count - first)};
}

// ---- TcpConnection ----

namespace {

int window_scale_for(std::size_t buffer) {
    int s = 0;
    while (s < 14 && (buffer >> s) > 0xffff) ++s;
    return s;
}

// Out-of-order ranges kept at most; beyond, a new hole's data is dropped.
constexpr std::size_t max_out_of_order_ranges = 64;

// The default MSS a peer that announces none can take (RFC 1122 for IPv4;
// also safe for IPv6).
constexpr std::uint16_t default_peer_mss = 536;

}  // namespace

TcpConnection::TcpConnection(const TcpSettings& settings, std::uint16_t local_port, std::uint16_t remote_port,
                             std::uint32_t iss)
    : cfg_(settings),
      local_port_(local_port),
      remote_port_(remote_port),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      snd_mss_(std::max<std::uint16_t>(settings.mss, 1)),
      send_(std::max<std::size_t>(settings.send_buffer, 1)),
      rto_(settings.initial_rto),
      rcv_wscale_(0),
      offered_wscale_(window_scale_for(std::max<std::size_t>(settings.receive_buffer, 1))),
      recv_(std::max<std::size_t>(settings.receive_buffer, 1)) {
    if (cfg_.mss == 0) cfg_.mss = 1;
    cwnd_ = 10u * snd_mss_;
}

void TcpConnection::open(TimePoint now) {
    if (state_ != TcpState::Closed || error_) return;
    state_ = TcpState::SynSent;
    syn_due_ = true;
    connect_by_ = now + cfg_.connect_timeout;
}

std::size_t TcpConnection::send_room() const {
    if (error_ || fin_requested_) return 0;
    if (state_ != TcpState::Established && state_ != TcpState::CloseWait && state_ != TcpState::SynSent) return 0;
    return send_.free();
}

std::size_t TcpConnection::write(Bytes data) {
    if (send_room() == 0) return 0;
    return send_.push(data);
}

std::size_t TcpConnection::read(std::span<std::uint8_t> into) {
    std::size_t n = recv_.pop(into);
    if (n > 0 && connected_ && !peer_fin_ && state_ != TcpState::Closed) {
        // Announce the reopened window once it has grown enough to be worth a
        // segment (receiver-side silly-window avoidance), and only while the
        // window the peer knows of is down to half the buffer and the new one
        // at least doubles it: a reader that keeps up would otherwise cost a
        // window update for every few segments read, on top of the ACKs.
        std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>((recv_.free() >> rcv_wscale_) << rcv_wscale_);
        std::uint32_t threshold = std::min<std::uint32_t>(static_cast<std::uint32_t>(recv_.capacity() / 2),
                                                          2u * cfg_.mss);
        std::uint64_t known = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
        std::uint64_t fresh = edge - rcv_nxt_;
        if (seq_gt(edge, rcv_adv_) && edge - rcv_adv_ >= threshold && 2 * known <= recv_.capacity() &&
            fresh >= 2 * known)
            ack_due_ = true;
    }
    return n;
}

void TcpConnection::close() {
    reader_gone_ = true;
    switch (state_) {
        case TcpState::SynSent:
            to_closed();
            break;
        case TcpState::Established:
        case TcpState::CloseWait:
            if (recv_.size() > 0) {
                // Unread data would be lost silently; tell the peer.
                abort();
            } else {
                fin_requested_ = true;
            }
            break;
        default: break;
    }
}

void TcpConnection::abort() {
    reader_gone_ = true;
    bool synchronised = state_ != TcpState::Closed && state_ != TcpState::SynSent && state_ != TcpState::TimeWait;
    to_closed();
    rst_due_ = synchronised;
}

void TcpConnection::fail(IoError error) {
    if (!error_) error_ = std::move(error);
    to_closed();
    rst_due_ = false;
}

void TcpConnection::to_closed() {
    state_ = TcpState::Closed;
    rto_at_.reset();
    persist_at_.reset();
    delack_at_.reset();
    connect_by_.reset();
    time_wait_until_.reset();
    fin_wait2_until_.reset();
    syn_due_ = fast_retransmit_due_ = probe_due_ = ack_due_ = false;
}

void TcpConnection::enter_time_wait(TimePoint now) {
    state_ = TcpState::TimeWait;
    rto_at_.reset();
    persist_at_.reset();
    fin_wait2_until_.reset();
    time_wait_until_ = now + cfg_.time_wait;
}

void TcpConnection::update_rtt(Duration r) {
    // RFC 6298 smoothing.
    if (!have_rtt_) {
        srtt_ = r;
        rttvar_ = r / 2;
        have_rtt_ = true;
    } else {
        Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
    }
    Duration rto = srtt_ + std::max<Duration>(std::chrono::milliseconds(1), 4 * rttvar_);
    rto_ = std::clamp(rto, cfg_.min_rto, cfg_.max_rto);
}

std::uint16_t TcpConnection::window_field() {
    // The window stays open after close: a closed window would keep the
    // peer from sending its FIN. Data that comes anyway is answered by a reset.
    std::size_t free = recv_.free();
    std::uint32_t field = static_cast<std::uint32_t>(std::min<std::size_t>(free >> rcv_wscale_, 0xffff));
    std::uint32_t edge = rcv_nxt_ + (field << rcv_wscale_);
    if (seq_gt(edge, rcv_adv_)) rcv_adv_ = edge;
    return static_cast<std::uint16_t>(field);
}

void TcpConnection::emit(SegmentSink& sink, std::uint32_t seq, std::uint8_t flags, Bytes a, Bytes b) {
    TcpHeader h;
    h.src_port = local_port_;
    h.dst_port = remote_port_;
    h.seq = seq;
    h.flags = flags;
    if (flags & ack) {
        h.ack = rcv_nxt_;
        h.window = window_field();
        ack_due_ = false;
        unacked_segments_ = 0;
        delack_at_.reset();
    }
    sink.emit(h, a, b);
}

std::size_t TcpConnection::data_offset() const {
    return std::min<std::size_t>(snd_nxt_ - snd_una_, send_.size());
}

bool TcpConnection::wants_output() const {
    if (rst_due_ || syn_due_ || ack_due_ || fast_retransmit_due_ || probe_due_) return true;
    bool sending = state_ == TcpState::Established || state_ == TcpState::CloseWait ||
                   state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing;
    if (!sending) return false;
    if (data_offset() < send_.size()) return true;
    return fin_requested_ && !fin_sent_;
}

std::optional<TimePoint> TcpConnection::next_deadline() const {
    std::optional<TimePoint> t;
    for (const auto& d : {rto_at_, persist_at_, delack_at_, connect_by_, time_wait_until_, fin_wait2_until_})
        if (d && (!t || *d < *t)) t = d;
    return t;
}

void TcpConnection::on_timer(TimePoint now) {
    if (connect_by_ && now >= *connect_by_ && state_ == TcpState::SynSent) {
        fail(IoError::make(IoErrorKind::TimedOut, "connect timed out"));
        return;
    }
    if (time_wait_until_ && now >= *time_wait_until_) {
        to_closed();
        return;
    }
    if (fin_wait2_until_ && now >= *fin_wait2_until_) {
        // Our side is closed and acknowledged; a peer that never sends its
        // FIN must not hold the connection for ever.
        to_closed();
        return;
    }
    if (delack_at_ && now >= *delack_at_) {
        delack_at_.reset();
        ack_due_ = true;
    }
    if (persist_at_ && now >= *persist_at_) {
        persist_at_.reset();
        if (probes_unanswered_ >= cfg_.max_retransmits) {
            // Probes go on while the peer answers them, not when it has gone.
            fail(IoError::make(IoErrorKind::TimedOut, "connection timed out"));
            rst_due_ = true;
            return;
        }
        probe_due_ = true;
    }
    if (rto_at_ && now >= *rto_at_) {
        rto_at_.reset();
        ++retransmits_;
        rto_ = std::min(rto_ * 2, cfg_.max_rto);
        rtt_active_ = false;
        if (state_ == TcpState::SynSent) {
            syn_due_ = true;
            retransmitted_ = true;
            return;
        }
        if (retransmits_ > cfg_.max_retransmits) {
            bool synchronised = state_ != TcpState::Closed;
            fail(IoError::make(IoErrorKind::TimedOut, "connection timed out"));
            rst_due_ = synchronised;
            return;
        }
        if (snd_max_ == snd_una_) return;
        // Go back to the oldest unacknowledged byte and resend from there.
        ssthresh_ = std::max<std::uint32_t>(flight() / 2, 2u * snd_mss_);
        cwnd_ = snd_mss_;
        recover_.reset();
        dupacks_ = 0;
        snd_nxt_ = snd_una_;
        if (fin_sent_ && !fin_acked_) fin_sent_ = false;
        retransmitted_ = true;
    }
}

void TcpConnection::on_segment(const TcpHeader& h, Bytes payload, TimePoint now) {
    switch (state_) {
        case TcpState::Closed: return;
        case TcpState::SynSent: on_syn_sent(h, now); return;
        default: break;
    }

    // Acceptability of the sequence number (RFC 793, 3.3).
    std::uint32_t seg_len = static_cast<std::uint32_t>(payload.size()) + (h.has(syn) ? 1 : 0) + (h.has(fin) ? 1 : 0);
    std::uint32_t wnd = rcv_adv_ - rcv_nxt_;
    if (seq_lt(rcv_adv_, rcv_nxt_)) wnd = 0;
    bool acceptable;
    if (seg_len == 0) {
        acceptable = wnd == 0 ? h.seq == rcv_nxt_ : (seq_ge(h.seq, rcv_nxt_) && seq_lt(h.seq, rcv_nxt_ + wnd)) ||
                                                      h.seq == rcv_nxt_;
    } else {
        std::uint32_t last = h.seq + seg_len - 1;
        acceptable = wnd != 0 && ((seq_ge(h.seq, rcv_nxt_) && seq_lt(h.seq, rcv_nxt_ + wnd)) ||
                                  (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd)));
    }

    if (h.has(rst)) {
        // Only a reset inside the window counts; others are forged or stale.
        bool in_window = h.seq == rcv_nxt_ || (wnd != 0 && seq_ge(h.seq, rcv_nxt_) && seq_lt(h.seq, rcv_nxt_ + wnd));
        if (!in_window) return;
        if (state_ == TcpState::TimeWait || state_ == TcpState::LastAck || state_ == TcpState::Closing) {
            to_closed();
            return;
        }
        fail(IoError::make(IoErrorKind::ConnectionReset, "connection reset by peer"));
        return;
    }
    if (h.has(syn)) {
        // A SYN on a synchronised connection gets a challenge ACK and nothing else.
        ack_due_ = true;
        return;
    }
    if (!h.has(ack)) {
        if (!acceptable) ack_due_ = true;
        return;
    }

    if (state_ == TcpState::TimeWait) {
        // A retransmitted FIN: our last ACK was lost.
        if (h.has(fin)) time_wait_until_ = now + cfg_.time_wait;
        if (h.has(fin) || !acceptable) ack_due_ = true;
        return;
    }

    // The ACK field is worth reading even when the data falls outside the
    // window (a zero window must not hide acknowledgements).
    process_ack(h, payload, now);
    if (state_ == TcpState::Closed) return;

    if (!acceptable) {
        // Duplicates, data beyond the window and keep-alive probes (one below
        // rcv_nxt) all learn where we are; a keep-alive left unanswered makes
        // the peer reset an idle connection.
        ack_due_ = true;
        return;
    }
    process_data(h, payload, now);
}

void TcpConnection::on_syn_sent(const TcpHeader& h, TimePoint now) {
    // Only an ACK of our SYN belongs to this connection; anything else is
    // stale or meant for an older connection on the same port.
    bool ack_ok = h.has(ack) && h.ack == iss_ + 1;
    if (h.has(ack) && !ack_ok) return;
    if (h.has(rst)) {
        if (ack_ok) fail(IoError::make(IoErrorKind::ConnectionRefused, "connection refused"));
        return;
    }
    if (!h.has(syn) || !ack_ok) return;  // simultaneous open is not supported by a client-only stack

    rcv_nxt_ = h.seq + 1;
    // The window our SYN offered is open already: data that comes with the
    // SYN-ACK's burst, before our ACK, is taken.
    rcv_adv_ = rcv_nxt_ + static_cast<std::uint32_t>(std::min<std::size_t>(recv_.free(), 0xffff));
    snd_una_ = h.ack;
    snd_nxt_ = snd_max_ = h.ack;
    std::uint16_t peer_mss = h.mss != 0 ? h.mss : default_peer_mss;
    snd_mss_ = std::max<std::uint16_t>(1, std::min(cfg_.mss, peer_mss));
    cwnd_ = 10u * snd_mss_;
    if (h.wscale >= 0) {
        snd_wscale_ = std::min(h.wscale, 14);
        rcv_wscale_ = offered_wscale_;
    } else {
        snd_wscale_ = 0;
        rcv_wscale_ = 0;
    }
    snd_wnd_ = h.window;  // never scaled in a SYN
    max_snd_wnd_ = snd_wnd_;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
    if (rtt_active_ && !retransmitted_) update_rtt(now - rtt_start_);
    rtt_active_ = false;
    retransmitted_ = false;
    retransmits_ = 0;
    rto_at_.reset();
    connect_by_.reset();
    state_ = TcpState::Established;
    connected_ = true;
    ack_due_ = true;
}

void TcpConnection::process_ack(const TcpHeader& h, Bytes payload, TimePoint now) {
    if (seq_gt(h.ack, snd_max_)) {
        // Acknowledges what was never sent.
        ack_due_ = true;
        return;
    }
    probes_unanswered_ = 0;
    if (seq_gt(h.ack, snd_nxt_)) snd_nxt_ = h.ack;  // data resent after a timeout had arrived after all
    if (seq_gt(h.ack, snd_una_)) {
        std::uint32_t acked = h.ack - snd_una_;
        send_.drop(std::min<std::size_t>(acked, send_.size()));
        if (fin_sent_once_ && h.ack == fin_seq_ + 1) fin_acked_ = fin_sent_ = true;
        snd_una_ = h.ack;
        if (rtt_active_ && seq_ge(h.ack, rtt_seq_)) {
            if (!retransmitted_) update_rtt(now - rtt_start_);
            rtt_active_ = false;
        }
        retransmitted_ = false;
        retransmits_ = 0;
        if (recover_) {
            if (seq_ge(h.ack, *recover_)) {
                cwnd_ = ssthresh_;
                recover_.reset();
            } else {
                fast_retransmit_due_ = true;  // partial ACK: the next hole
            }
        } else if (cwnd_ < ssthresh_) {
            grow_cwnd(std::min<std::uint32_t>(acked, snd_mss_));
        } else {
            grow_cwnd(std::max<std::uint32_t>(1, std::uint32_t(snd_mss_) * snd_mss_ / std::max<std::uint32_t>(cwnd_, 1)));
        }
        dupacks_ = 0;
        rto_at_.reset();
        // Only data in flight is timed; a zero-window probe byte is the persist timer's.
        if (flight() > 0) rto_at_ = now + rto_;
        persist_at_.reset();
        persist_backoff_ = {};
    } else if (h.ack == snd_una_ && payload.empty() && !h.has(fin) && snd_max_ != snd_una_ && snd_wnd_ != 0 &&
               (std::uint32_t(h.window) << snd_wscale_) == snd_wnd_) {
        // Answers to zero-window probes repeat the ACK too; they are no loss signal.
        if (++dupacks_ == 3 && !recover_) {
            ssthresh_ = std::max<std::uint32_t>(flight() / 2, 2u * snd_mss_);
            cwnd_ = ssthresh_ + 3u * snd_mss_;
            recover_ = snd_nxt_;
            fast_retransmit_due_ = true;
        } else if (dupacks_ > 3) {
            grow_cwnd(snd_mss_);
        }
    }

    // Window update, only from segments not older than the last one used.
    if (seq_lt(snd_wl1_, h.seq) || (snd_wl1_ == h.seq && seq_le(snd_wl2_, h.ack))) {
        snd_wnd_ = std::uint32_t(h.window) << snd_wscale_;
        snd_wl1_ = h.seq;
        snd_wl2_ = h.ack;
        max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
        if (snd_wnd_ > 0) {
            persist_at_.reset();
            persist_backoff_ = {};
        }
    }

    if (fin_acked_) {
        switch (state_) {
            case TcpState::FinWait1:
                state_ = TcpState::FinWait2;
                rto_at_.reset();
                fin_wait2_until_ = now + cfg_.fin_wait2_timeout;
                break;
            case TcpState::Closing: enter_time_wait(now); break;
            case TcpState::LastAck: to_closed(); break;
            default: break;
        }
    }
}

void TcpConnection::grow_cwnd(std::uint32_t by) {
    // No more than the send buffer can ever put in flight: an unbounded
    // window would wrap after enough ACKs and means nothing after an idle spell.
    std::uint32_t cap = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(send_.capacity(), 4u * std::size_t(snd_mss_), std::size_t(1) << 30));
    cwnd_ = cwnd_ >= cap - std::min(by, cap) ? cap : cwnd_ + by;
}

std::size_t TcpConnection::out_of_order_bytes() const {
    std::size_t n = 0;
    for (const auto& [b, e] : ooo_) n += e - b;
    return n;
}

bool TcpConnection::queue_out_of_order(std::uint32_t seq, Bytes payload, bool fin_after) {
    const std::uint32_t b = seq;
    const std::uint32_t e = seq + static_cast<std::uint32_t>(payload.size());
    auto off = [this](std::uint32_t x) { return x - rcv_nxt_; };
    bool touches = false;
    for (const auto& r : ooo_)
        if (off(b) <= off(r.second) && off(r.first) <= off(e)) touches = true;
    if (!touches && ooo_.size() >= max_out_of_order_ranges) return false;
    recv_.put_at(off(b), payload);
    ooo_.emplace_back(b, e);
    std::sort(ooo_.begin(), ooo_.end(), [&](const auto& x, const auto& y) { return off(x.first) < off(y.first); });
    std::size_t w = 0;
    for (std::size_t i = 1; i < ooo_.size(); ++i) {
        if (off(ooo_[i].first) <= off(ooo_[w].second)) {
            if (off(ooo_[i].second) > off(ooo_[w].second)) ooo_[w].second = ooo_[i].second;
        } else {
            ooo_[++w] = ooo_[i];
        }
    }
    ooo_.resize(w + 1);
    if (fin_after) ooo_fin_ = e;
    return true;
}

void TcpConnection::process_data(const TcpHeader& h, Bytes payload, TimePoint now) {
    bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
    // Where the peer's FIN sits, if this segment carries one.
    const std::uint32_t fin_seq = h.seq + static_cast<std::uint32_t>(payload.size());
    bool fin_ok = h.has(fin);
    std::uint32_t seq = h.seq;
    if (!payload.empty() && receiving) {
        if (reader_gone_) {
            // Nobody will read this: reset, as a closed socket would.
            abort();
            return;
        }
        if (seq_lt(seq, rcv_nxt_)) {
            std::uint32_t skip = rcv_nxt_ - seq;
            payload = skip >= payload.size() ? Bytes{} : payload.subspan(skip);
            seq = rcv_nxt_;
        }
        std::uint32_t wnd = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
        std::size_t room = std::min<std::size_t>(wnd, recv_.free());
        std::size_t offset = seq - rcv_nxt_;
        if (payload.empty()) {
            ack_due_ = true;  // all of it seen before: our ACK was lost
        } else if (offset >= room) {
            ack_due_ = true;
            fin_ok = false;
        } else {
            std::size_t take = std::min(payload.size(), room - offset);
            if (take < payload.size()) fin_ok = false;  // the FIN comes after data we could not take
            if (offset == 0) {
                take = recv_.push(payload.first(take));
                rcv_nxt_ += static_cast<std::uint32_t>(take);
                bool filled = false;
                while (!ooo_.empty() && seq_le(ooo_.front().first, rcv_nxt_)) {
                    std::uint32_t end = ooo_.front().second;
                    if (seq_gt(end, rcv_nxt_)) {
                        recv_.commit(end - rcv_nxt_);
                        rcv_nxt_ = end;
                    }
                    ooo_.erase(ooo_.begin());
                    filled = true;
                }
                if (filled && ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
                    ooo_fin_.reset();
                    if (!peer_fin_) on_peer_fin(now);
                }
                if (filled || take < payload.size()) {
                    ack_due_ = true;  // a hole closed: the peer's recovery ends at once
                } else if (++unacked_segments_ >= 2) {
                    // Every second segment is acknowledged at once; a lone one waits briefly.
                    ack_due_ = true;
                } else if (!delack_at_) {
                    delack_at_ = now + cfg_.delayed_ack;
                }
            } else {
                // Past a hole: kept, and the duplicate ACK goes out now so
                // the peer retransmits just the missing segment.
                queue_out_of_order(seq, payload.first(take), fin_ok);
                fin_ok = false;
                ack_due_ = true;
            }
        }
    } else if (!payload.empty()) {
        // Data after the peer's FIN or in a state that takes none.
        ack_due_ = true;
        fin_ok = false;
    }

    if (fin_ok && !peer_fin_) {
        if (fin_seq == rcv_nxt_) {
            on_peer_fin(now);
        } else if (receiving && seq_gt(fin_seq, rcv_nxt_)) {
            ooo_fin_ = fin_seq;  // a bare FIN past a hole
            ack_due_ = true;
        }
    }
}

void TcpConnection::on_peer_fin(TimePoint now) {
    rcv_nxt_ += 1;
    peer_fin_ = true;
    ack_due_ = true;
    ooo_.clear();
    ooo_fin_.reset();
    switch (state_) {
        case TcpState::Established: state_ = TcpState::CloseWait; break;
        case TcpState::FinWait1:
            if (fin_acked_) enter_time_wait(now);
            else state_ = TcpState::Closing;
            break;
        case TcpState::FinWait2: enter_time_wait(now); break;
        default: break;
    }
}

void TcpConnection::output(TimePoint now, SegmentSink& sink, std::size_t& budget) {
    if (rst_due_) {
        rst_due_ = false;
        emit(sink, snd_max_, rst | ack);
        return;
    }
    if (state_ == TcpState::Closed || state_ == TcpState::TimeWait) {
        if (state_ == TcpState::TimeWait && ack_due_) emit(sink, snd_nxt_, ack);
        return;
    }
    if (state_ == TcpState::SynSent) {
        if (!syn_due_) return;
        syn_due_ = false;
        TcpHeader h;
        h.src_port = local_port_;
        h.dst_port = remote_port_;
        h.seq = iss_;
        h.flags = syn;
        h.window = static_cast<std::uint16_t>(std::min<std::size_t>(recv_.free(), 0xffff));
        h.mss = cfg_.mss;
        h.wscale = offered_wscale_;
        sink.emit(h, {}, {});
        snd_nxt_ = snd_max_ = iss_ + 1;
        if (!retransmitted_) {
            rtt_active_ = true;
            rtt_start_ = now;
        }
        rto_at_ = now + rto_;
        return;
    }

    bool sending = state_ == TcpState::Established || state_ == TcpState::CloseWait ||
                   state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing;
    auto fin_fits = [&](std::size_t end_offset) {
        return fin_requested_ && !fin_sent_ && end_offset == send_.size();
    };
    auto send_segment = [&](std::size_t offset, std::size_t len, bool allow_fin) {
        auto [a, b] = send_.peek(offset, len);
        bool with_fin = allow_fin && fin_fits(offset + len);
        if (!with_fin && len == 0) return;
        std::uint32_t seq = snd_una_ + static_cast<std::uint32_t>(offset);
        std::uint8_t flags = ack;
        if (len > 0 && offset + len == send_.size()) flags |= psh;
        if (with_fin) flags |= fin;
        emit(sink, seq, flags, a, b);
        std::uint32_t end = seq + static_cast<std::uint32_t>(len) + (with_fin ? 1 : 0);
        if (with_fin) {
            fin_sent_ = fin_sent_once_ = true;
            fin_seq_ = seq + static_cast<std::uint32_t>(len);
            if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
            else if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
        }
        bool fresh = seq == snd_max_;
        if (seq_gt(end, snd_nxt_)) snd_nxt_ = end;
        if (seq_gt(end, snd_max_)) snd_max_ = end;
        // Karn: time only data sent for the first time.
        if (fresh && !rtt_active_ && end != seq) {
            rtt_active_ = true;
            rtt_seq_ = end;
            rtt_start_ = now;
        }
        if (!rto_at_) rto_at_ = now + rto_;
        budget -= std::min(budget, len);
    };

    if (sending && fast_retransmit_due_) {
        fast_retransmit_due_ = false;
        std::size_t len = std::min<std::size_t>(snd_mss_, send_.size());
        if (len > 0 || (fin_sent_ && !fin_acked_)) {
            bool had_fin = fin_sent_ && !fin_acked_ && len == send_.size();
            if (had_fin) fin_sent_ = false;
            retransmitted_ = true;
            send_segment(0, len, had_fin);
        }
    }

    if (sending) {
        for (;;) {
            std::size_t offset = data_offset();
            std::size_t unsent = send_.size() - offset;
            std::uint32_t flight_now = flight();
            std::uint32_t window = std::min(snd_wnd_, cwnd_);
            std::size_t room = window > flight_now ? window - flight_now : 0;
            std::size_t len = std::min<std::size_t>({unsent, snd_mss_, room});
            if (unsent == 0) {
                if (fin_fits(offset)) send_segment(offset, 0, true);
                break;
            }
            if (len == 0) {
                if (snd_wnd_ == 0 && flight_now == 0) {
                    // Persist: the closed window is probed, with back-off, for as
                    // long as it stays closed. The probe byte is sent again each
                    // time (the peer may reject it) and is not counted in flight,
                    // so it never holds back what the reopened window allows.
                    rto_at_.reset();
                    if (persist_backoff_ == Duration{}) persist_backoff_ = rto_;
                    if (probe_due_) {
                        probe_due_ = false;
                        auto [a, b] = send_.peek(offset, 1);
                        std::uint32_t probe_seq = snd_una_ + static_cast<std::uint32_t>(offset);
                        emit(sink, probe_seq, ack, a, b);
                        if (seq_gt(probe_seq + 1, snd_max_)) snd_max_ = probe_seq + 1;
                        ++probes_unanswered_;
                        persist_backoff_ = std::min(persist_backoff_ * 2, cfg_.max_rto);
                        persist_at_ = now + persist_backoff_;
                    } else if (!persist_at_) {
                        persist_at_ = now + persist_backoff_;
                    }
                }
                break;
            }
            // Sender-side silly-window avoidance: a short segment only when it
            // carries the last of the data, nothing is in flight, or it fills
            // half the largest window the peer has offered.
            if (len < snd_mss_ && len < unsent && flight_now > 0 && len < max_snd_wnd_ / 2) break;
            if (budget < len) break;
            send_segment(offset, len, true);
        }
    }
    probe_due_ = false;
    if (ack_due_) emit(sink, snd_nxt_, ack);
}

}  // namespace handlet::tcpip
