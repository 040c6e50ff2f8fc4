/*
 * Runs TCP connections in user space over one packet stream, between one local and one peer
 * address. A reader task cuts the stream into packets and feeds them to connections found by local
 * port; a writer task sends the queued packets; a timer task handles deadlines. All three meet in
 * pass(), which lets connections emit packets into the shared queue and wakes waiting users. User
 * calls change a connection and then schedule a pass rather than sending themselves. Nothing is
 * locked, so the calls and tasks must not run concurrently.
 */
#include "handlet/tcpip/stack.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <map>
#include <random>
#include <system_error>

#include "veltrani/async/notify.hpp"
#include "veltrani/log.hpp"

namespace handlet::tcpip {

namespace {

constexpr const char* log_target = "handlet::tcp";
constexpr std::size_t read_chunk = 256 * 1024;
// Packets waiting for the tunnel stream; beyond this the connections hold
// their data back until the writer catches up.
constexpr std::size_t out_high_water = 512 * 1024;
// Local ports run from here to 65535. Connections are keyed by local port alone, so at most 16384
// can exist at once.
constexpr std::uint16_t first_ephemeral_port = 49152;

// Packet bytes grow without being zeroed first: every byte is written anyway.
template <class T>
struct UninitAllocator : std::allocator<T> {
    // Keeps this allocator type when a container rebinds it, so that the construct() below stays
    // in use.
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // Default-initialises, which for a byte writes nothing: after resize() the new bytes are
    // indeterminate until they are filled.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using PacketBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// One user operation of a connection waiting on the stack. `busy` is set
// for as long as the operation runs, so the stack notifies only when someone
// is there to wake (the stack's passes run far more often than users wait).
struct Waiter {
    veltrani::async::Notify wake_up;
    bool busy = false;
    void wake() {
        if (busy) wake_up.notify_waiters();
    }
};

// Marks an operation as running until it ends or releases the mark (before
// its connection is forgotten).
struct Busy {
    explicit Busy(Waiter& w) : w(&w) { w.busy = true; }
    ~Busy() { release(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    // Must run before the Conn that holds the waiter is erased, or the destructor would write into
    // freed memory. Clearing the pointer makes a second call do nothing.
    void release() {
        if (w) w->busy = false;
        w = nullptr;
    }
    Waiter* w;
};

}  // namespace

// One connection's protocol state and its users. Reading, writing and connecting have separate
// waiters, so a read and a write can be pending at the same time.
struct Conn {
    Conn(const TcpSettings& s, std::uint16_t local, std::uint16_t remote, std::uint32_t iss)
        : tcb(s, local, remote, iss) {}
    TcpConnection tcb;
    Waiter reader;
    Waiter writer;
    Waiter connector;
    // Owned by a stream or a pending connect; once detached the stack only
    // finishes the closing handshake and forgets it.
    bool attached = true;
};

// Shared by the TcpStack handle, the streams and the three running tasks. Because the tasks hold
// it too, dropping the handles does not end it: shut() has to make the tasks finish.
class StackCore final : public std::enable_shared_from_this<StackCore>, private SegmentSink {
public:
    StackCore(asio::any_io_executor ex, DeviceStreamPtr link, StackOptions options)
        : ex_(std::move(ex)),
          link_(std::move(link)),
          opt_(std::move(options)),
          clock_(ex_, asio::steady_timer::time_point::max()),
          rng_(std::random_device{}()) {
        // The remainder is 0 to 16383, so the first port lies within 49152 to 65535: a random
        // value of 16385 gives 49153.
        next_port_ = static_cast<std::uint16_t>(first_ephemeral_port + rng_() % (65536 - first_ephemeral_port));
    }

    // Needs the object to be owned by a shared_ptr already, so it cannot be called from the
    // constructor.
    void start() {
        auto self = shared_from_this();
        // Must match the number of tasks spawned below, since each counts it down once at its end
        // and the last one releases the link.
        running_ = 3;
        asio::co_spawn(ex_, reader_task(self), asio::bind_cancellation_slot(reader_cancel_.slot(), asio::detached));
        asio::co_spawn(ex_, writer_task(self), asio::bind_cancellation_slot(writer_cancel_.slot(), asio::detached));
        // The timer task needs no cancellation slot: cancelling the clock ends its wait.
        asio::co_spawn(ex_, timer_task(self), asio::detached);
    }

    const StackOptions& options() const { return opt_; }
    std::size_t connection_count() const { return conns_.size(); }
    const std::optional<IoError>& failure() const { return failure_; }
    std::size_t dropped_packets() const { return dropped_; }

    // Ends the stack for good; the first reason given is kept and later calls return at once.
    // stopped_ is set before anything is woken, so every task and user that resumes sees it.
    void shut(IoError why) {
        if (stopped_) return;
        stopped_ = true;
        failure_ = why;
        if (veltrani::log::enabled(veltrani::log::Level::Debug, log_target))
            veltrani::log::debug(log_target, "tunnel stack stopped — failing every connection",
                                 {{"error", why.message}, {"connections", std::to_string(conns_.size())}});
        for (auto it = conns_.begin(); it != conns_.end();) {
            Conn& c = *it->second;
            c.tcb.fail(why);
            // No user is left to learn the error of a detached connection, so it goes now. An
            // attached one stays, carrying the error, until its stream detaches or its pending
            // connect removes it.
            if (!c.attached) {
                it = conns_.erase(it);
                continue;
            }
            c.reader.wake();
            c.writer.wake();
            c.connector.wake();
            ++it;
        }
        out_.clear();
        // The tunnel is given up: its carrier ends now, with whatever it had
        // not sent, rather than once the tasks below have wound down (a
        // write stuck on a silent peer would keep it, and the system would
        // deliver its queue, our retransmissions among it, when the peer
        // came back).
        if (link_) link_->abort();
        reader_cancel_.emit(asio::cancellation_type::terminal);
        writer_cancel_.emit(asio::cancellation_type::terminal);
        // Reaches the writer when it is waiting for packets.
        writer_wake_.wake();
        clock_.cancel();
        // While a task still runs it may be using the link, so the last task to end releases it
        // instead.
        if (running_ == 0) link_.reset();
    }

    // Opens a connection and waits until it is established or fails. The entry is registered under
    // its local port before the first pass, since that pass sends the opening segment and the
    // reply is looked up by port.
    asio::awaitable<IoResult<std::unique_ptr<StackStream>>> connect(std::uint16_t port) {
        auto self = shared_from_this();
        if (failure_) co_return veltrani::err(*failure_);
        auto local = allocate_port();
        if (!local) co_return veltrani::err(IoError::make(IoErrorKind::AddrNotAvailable, "no free local port"));
        auto owned = std::make_unique<Conn>(opt_.tcp, *local, port, static_cast<std::uint32_t>(rng_()));
        Conn* c = owned.get();
        conns_.emplace(*local, std::move(owned));
        c->tcb.open(Clock::now());
        schedule();
        Busy busy(c->connector);
        for (;;) {
            // The ticket is taken before the state is tested, and the wait refers to it, so that a
            // wake-up after this point counts. The read and write loops keep the same order.
            auto ticket = c->connector.wake_up.ticket();
            if (c->tcb.connected()) {
                if (veltrani::log::enabled(veltrani::log::Level::Debug, log_target))
                    veltrani::log::debug(log_target, "connection established",
                                         {{"port", std::to_string(port)}, {"local_port", std::to_string(*local)},
                                          {"mss", std::to_string(c->tcb.send_mss())}});
                // From here the stream is responsible for the entry: its destructor detaches it.
                co_return std::make_unique<StackStream>(self, *local);
            }
            if (c->tcb.error()) {
                IoError e = *c->tcb.error();
                // The mark points into the entry erased on the next line.
                busy.release();
                conns_.erase(*local);
                co_return veltrani::err(std::move(e));
            }
            try {
                co_await c->connector.wake_up.wait(ticket);
            } catch (const std::system_error&) {
                // Cancelled: nothing of the attempt stays behind.
                busy.release();
                c->tcb.abort();
                // If the abort left something to send, the entry stays, detached, until a pass has
                // sent it and then erases it. A stopped stack runs no more passes, so there it
                // must be erased here.
                if (stopped_ || !c->tcb.wants_output()) {
                    conns_.erase(*local);
                } else {
                    c->attached = false;
                    schedule();
                }
                throw;
            }
        }
    }

    // Waits until there is something to report. Zero bytes mean either the end of the peer's data
    // or an empty buffer. Only one read may wait at a time.
    asio::awaitable<IoResult<std::size_t>> read(std::uint16_t port, MutableByteSpan buf) {
        // Keeps the core alive while this call is suspended, even if the other holders let go.
        auto self = shared_from_this();
        Conn* c = find(port);
        if (!c) co_return veltrani::err(IoError::make(IoErrorKind::NotConnected, "connection is gone"));
        if (c->reader.busy) co_return veltrani::err(IoError::make(IoErrorKind::Other, "a read is already pending"));
        Busy busy(c->reader);
        for (;;) {
            auto ticket = c->reader.wake_up.ticket();
            if (buf.empty()) co_return std::size_t{0};
            // Buffered data is tested before end of stream and errors, so bytes that arrived
            // before a failure are still delivered.
            if (c->tcb.readable() > 0) {
                std::size_t n = c->tcb.read(buf);
                // Taking data out can leave the connection with something to send, and output
                // happens only in a pass.
                if (c->tcb.wants_output()) schedule();
                co_return n;
            }
            if (c->tcb.at_eof()) co_return std::size_t{0};
            if (c->tcb.error()) co_return veltrani::err(*c->tcb.error());
            if (c->tcb.state() == TcpState::Closed)
                co_return veltrani::err(IoError::make(IoErrorKind::NotConnected, "connection closed"));
            co_await c->reader.wake_up.wait(ticket);
        }
    }

    // Takes as much as the send buffer has room for, possibly less than given, and waits only
    // while there is no room at all. The count returned means that the connection accepted the
    // bytes, not that the peer has them.
    asio::awaitable<IoResult<std::size_t>> write(std::uint16_t port, ByteSpan bytes) {
        auto self = shared_from_this();
        Conn* c = find(port);
        if (!c) co_return veltrani::err(IoError::make(IoErrorKind::NotConnected, "connection is gone"));
        if (c->writer.busy) co_return veltrani::err(IoError::make(IoErrorKind::Other, "a write is already pending"));
        Busy busy(c->writer);
        for (;;) {
            auto ticket = c->writer.wake_up.ticket();
            if (c->tcb.error()) co_return veltrani::err(*c->tcb.error());
            TcpState s = c->tcb.state();
            // In CloseWait the peer has finished sending, but this side may still send.
            if (s != TcpState::Established && s != TcpState::CloseWait)
                co_return veltrani::err(IoError::make(IoErrorKind::BrokenPipe, "connection is closing"));
            if (bytes.empty()) co_return std::size_t{0};
            if (c->tcb.send_room() > 0) {
                std::size_t n = c->tcb.write(bytes);
                schedule();
                co_return n;
            }
            co_await c->writer.wake_up.wait(ticket);
        }
    }

    IoResult<void> check(std::uint16_t port) {
        Conn* c = find(port);
        if (!c) return veltrani::err(IoError::make(IoErrorKind::NotConnected, "connection is gone"));
        if (c->tcb.error()) return veltrani::err(*c->tcb.error());
        return {};
    }

    // Gives up the user's side of a connection. While the stack runs, the entry, and with it the
    // port, stays until a pass finds it closed with nothing left to send; after a stop no pass
    // would come, so it is erased here.
    void detach(std::uint16_t port) {
        auto it = conns_.find(port);
        if (it == conns_.end()) return;
        it->second->attached = false;
        if (stopped_) {
            conns_.erase(it);
            return;
        }
        it->second->tcb.close();
        schedule();
    }

    std::uint16_t remote_port(std::uint16_t port) const {
        auto it = conns_.find(port);
        // Zero stands for a connection that is no longer known.
        return it == conns_.end() ? 0 : it->second->tcb.remote_port();
    }

private:
    Conn* find(std::uint16_t port) {
        auto it = conns_.find(port);
        return it == conns_.end() ? nullptr : it->second.get();
    }

    // Tries each of the 16384 ports at most once, starting after the last one handed out and
    // wrapping from 65535 to 49152. A port just freed is therefore not the first to be used again.
    std::optional<std::uint16_t> allocate_port() {
        const unsigned span = 65536 - first_ephemeral_port;
        for (unsigned i = 0; i < span; ++i) {
            std::uint16_t p = next_port_;
            next_port_ = p == 65535 ? first_ephemeral_port : static_cast<std::uint16_t>(p + 1);
            if (!conns_.contains(p)) return p;
        }
        return std::nullopt;
    }

    // Requests made before the pass runs share that one pass. It is posted and never runs inside
    // the caller, because a pass may erase connections to which the caller still holds a pointer.
    void schedule() {
        if (scheduled_ || stopped_) return;
        scheduled_ = true;
        asio::post(ex_, [self = shared_from_this()] {
            // Cleared before the pass, so that a request made during it queues another one.
            self->scheduled_ = false;
            self->pass();
        });
    }

    // Appends one finished packet to the queue. It does not wake the writer; the pass does that
    // once its round is over. The packet id wraps from 65535 to 0.
    void emit(const TcpHeader& h, Bytes a, Bytes b) override {
        std::size_t start = out_.size();
        out_.resize(start + tcp_packet_size(opt_.local.v6, h, a.size() + b.size()));
        write_tcp_packet(out_.data() + start, opt_.local, opt_.peer, h, a, b, ip_id_++);
    }

    // Runs every connection's output, forgets finished ones, wakes the users
    // whose wait is over and re-arms the stack's one timer.
    void pass() {
        if (stopped_) return;
        TimePoint now = Clock::now();
        // With 500 KiB queued the budget is 12 KiB; with 600 KiB it is 0, as the test keeps the
        // unsigned subtraction from wrapping.
        std::size_t budget = out_.size() < out_high_water ? out_high_water - out_.size() : 0;
        std::optional<TimePoint> next;
        for (auto it = conns_.begin(); it != conns_.end();) {
            Conn& c = *it->second;
            c.tcb.output(now, *this, budget);
            // A closed connection may still owe the peer a last packet, so being closed is not
            // enough to forget it.
            if (!c.attached && c.tcb.state() == TcpState::Closed && !c.tcb.wants_output()) {
                it = conns_.erase(it);
                continue;
            }
            // These conditions must cover every way in which read() can finish, or a reader would
            // sleep on. The same holds for the writer and connector below.
            if (c.tcb.readable() > 0 || c.tcb.at_eof() || c.tcb.error() || c.tcb.state() == TcpState::Closed)
                c.reader.wake();
            // An unneeded wake costs little: a writer in CloseWait without room just tests again
            // and waits.
            if (c.tcb.send_room() > 0 || c.tcb.error() || c.tcb.state() != TcpState::Established)
                c.writer.wake();
            if (c.tcb.connected() || c.tcb.error() || c.tcb.state() == TcpState::Closed) c.connector.wake();
            if (auto d = c.tcb.next_deadline(); d && (!next || *d < *next)) next = d;
            ++it;
        }
        if (!out_.empty()) writer_wake_.wake();
        // Re-arm only for an earlier deadline: a timer that fires too early
        // costs one empty round, while re-arming on every ACK costs a system call each.
        TimePoint want = next.value_or(TimePoint::max());
        // With the clock set for 100 ms, a deadline at 50 ms re-arms it, while one at 200 ms
        // leaves it alone; the round at 100 ms then arms it for 200.
        if (want < armed_) {
            armed_ = want;
            clock_.expires_at(want);
        }
    }

    // Hands one whole packet to its connection. Unreadable packets and those between other
    // addresses are counted and dropped; a valid segment without a matching live connection is
    // answered with a reset.
    void handle_packet(Bytes bytes, TimePoint now) {
        ParsedPacket parsed = parse_tcp_packet(bytes);
        if (!parsed.packet) {
            ++dropped_;
            if (veltrani::log::enabled(veltrani::log::Level::Trace, log_target))
                veltrani::log::trace(log_target, "packet dropped",
                                     {{"reason", std::to_string(static_cast<int>(parsed.issue))},
                                      {"size", std::to_string(bytes.size())}});
            return;
        }
        const TcpPacket& p = *parsed.packet;
        if (!(p.src == opt_.peer) || !(p.dst == opt_.local)) {
            ++dropped_;
            return;
        }
        Conn* c = find(p.tcp.dst_port);
        // The lookup uses the local port alone, so the peer's port has to be compared here.
        if (!c || c->tcb.remote_port() != p.tcp.src_port || c->tcb.state() == TcpState::Closed) {
            reset_unknown(p);
            return;
        }
        // The payload points into the reader's buffer, whose bytes are moved or overwritten after
        // this round. Any answer waits for the next pass, because no sink is given here.
        c->tcb.on_segment(p.tcp, p.payload, now);
    }

    // The answer to a segment for no connection of ours (RFC 793, reset generation).
    void reset_unknown(const TcpPacket& p) {
        // Answering a reset with a reset could go back and forth without end.
        if (p.tcp.has(tcp_flag::rst)) return;
        TcpHeader h;
        h.src_port = p.tcp.dst_port;
        h.dst_port = p.tcp.src_port;
        if (p.tcp.has(tcp_flag::ack)) {
            h.seq = p.tcp.ack;
            h.flags = tcp_flag::rst;
        } else {
            // SYN and FIN each take one sequence number: a bare SYN at 1000 is acknowledged with
            // 1001, a FIN with 10 bytes at 1000 with 1011.
            h.ack = p.tcp.seq + static_cast<std::uint32_t>(p.payload.size()) + (p.tcp.has(tcp_flag::syn) ? 1 : 0) +
                    (p.tcp.has(tcp_flag::fin) ? 1 : 0);
            h.flags = tcp_flag::rst | tcp_flag::ack;
        }
        emit(h, {}, {});
    }

    // The first plausible packet header at or after `from`: its version and
    // its addresses (the peer's as source, ours as destination) match.
    // `whole` is false for a candidate cut off by the end of the bytes, to be
    // checked again once more has arrived; with none, everything is skipped.
    struct Resync {
        std::size_t at;
        bool whole;
    };
    Resync resync(Bytes b, std::size_t from) const {
        const bool v6 = opt_.local.v6;
        const std::size_t header = v6 ? ipv6_header_size : ipv4_header_size;
        const std::size_t src_at = v6 ? 8 : 12;
        const std::size_t len = opt_.local.size();
        for (std::size_t i = from; i < b.size(); ++i) {
            if ((b[i] >> 4) != (v6 ? 6 : 4)) continue;
            std::size_t avail = std::min(b.size() - i, header);
            // Compares only the bytes at hand. With 14 bytes left of an IPv4 header, two bytes of
            // the source are compared and none of the destination, so the candidate can match but
            // is not whole.
            auto matches = [&](std::size_t at, const IpAddress& a) {
                std::size_t n = at >= avail ? 0 : std::min(len, avail - at);
                return std::memcmp(b.data() + i + at, a.bytes.data(), n) == 0;
            };
            if (matches(src_at, opt_.peer) && matches(src_at + len, opt_.local)) return {i, avail == header};
        }
        return {b.size(), true};
    }

    void task_done() {
        // The last task to end releases the link, when no other task can be using it.
        if (--running_ == 0) link_.reset();
    }

    // Reads the link, splits the bytes into packets and keeps an unfinished one for the next
    // round. The shared_ptr parameter lives in the coroutine frame and keeps the core alive until
    // the task ends.
    static asio::awaitable<void> reader_task(std::shared_ptr<StackCore> self) {
        try {
            // The extra packet size leaves room for new bytes behind an unfinished packet carried
            // over.
            PacketBytes buf(read_chunk + max_packet_size);
            std::size_t have = 0;
            while (!self->stopped_) {
                auto r = co_await self->link_->read(MutableByteSpan(buf.data() + have, buf.size() - have));
                // The stack can be stopped during any suspension, so both link tasks test this
                // after each one before going on.
                if (self->stopped_) break;
                if (!r) {
                    self->shut(r.error());
                    break;
                }
                if (*r == 0) {
                    self->shut(IoError::make(IoErrorKind::UnexpectedEof, "tunnel stream ended"));
                    break;
                }
                have += *r;
                TimePoint now = Clock::now();
                std::size_t pos = 0;
                while (pos < have) {
                    if (self->unsure_) {
                        // A header found by skipping, not yet seen whole.
                        Resync r = self->resync(Bytes(buf.data(), have), pos);
                        pos = r.at;
                        // The candidate becomes the start of the buffer, and the next round checks
                        // it again with more bytes; if it then fails, the search moves past it.
                        if (!r.whole) break;
                        self->unsure_ = false;
                        continue;
                    }
                    PacketLength pl = packet_length(Bytes(buf.data() + pos, have - pos));
                    // The length is not known yet or the packet is incomplete; its bytes stay for
                    // the next read.
                    if (pl.status == PacketLength::Status::NeedMore) break;
                    if (pl.status == PacketLength::Status::Invalid) {
                        // Not a packet we can size: skip to the next header
                        // between our two addresses rather than end every connection.
                        Resync r = self->resync(Bytes(buf.data(), have), pos + 1);
                        ++self->dropped_;
                        if (veltrani::log::enabled(veltrani::log::Level::Debug, log_target))
                            veltrani::log::debug(log_target, "unreadable bytes on the tunnel skipped",
                                                 {{"bytes", std::to_string(r.at - pos)}});
                        pos = r.at;
                        self->unsure_ = !r.whole;
                        continue;
                    }
                    self->handle_packet(Bytes(buf.data() + pos, pl.length), now);
                    pos += pl.length;
                }
                // With 3000 bytes held and 2800 used, the last 200 move to the front and the next
                // read appends after them. The ranges may overlap, hence memmove.
                if (pos > 0 && pos < have) std::memmove(buf.data(), buf.data() + pos, have - pos);
                have -= pos;
                // Output, and with it the ACK decision, runs once the link has
                // nothing more at hand: a TLS link hands out one record per
                // read, and a burst of them needs one ACK, not one each.
                self->schedule();
            }
        } catch (const std::exception& e) {
            // Cancellation by shut() also ends up here; the stack is already stopped then, so this
            // call changes nothing.
            self->shut(IoError::make(IoErrorKind::Other, e.what()));
        }
        self->task_done();
    }

    // Sends the queue in batches. New packets collect in the queue while a batch is being written,
    // and a further pass follows each batch.
    static asio::awaitable<void> writer_task(std::shared_ptr<StackCore> self) {
        try {
            PacketBytes batch;
            while (!self->stopped_) {
                if (self->out_.empty()) {
                    auto ticket = self->writer_wake_.wake_up.ticket();
                    // Without this mark the wake from pass() or shut() would be skipped.
                    Busy idle(self->writer_wake_);
                    co_await self->writer_wake_.wake_up.wait(ticket);
                    continue;
                }
                // The batch is empty here, so the queue starts again from nothing and connections
                // regain their full output budget. The two buffers trade places and keep their
                // capacity.
                batch.swap(self->out_);
                std::size_t off = 0;
                while (off < batch.size() && !self->stopped_) {
                    auto r = co_await self->link_->write(ByteSpan(batch).subspan(off));
                    if (self->stopped_) break;
                    if (!r) {
                        self->shut(r.error());
                        break;
                    }
                    if (*r == 0) {
                        self->shut(IoError::make(IoErrorKind::WriteZero, "tunnel stream takes no more"));
                        break;
                    }
                    off += *r;
                }
                batch.clear();
                if (self->stopped_) break;
                // Flushes only when no further batch is waiting, so batches that follow each other
                // closely share one flush.
                if (self->out_.empty()) {
                    auto f = co_await self->link_->flush();
                    if (self->stopped_) break;
                    if (!f) {
                        self->shut(f.error());
                        break;
                    }
                }
                // Connections may have held data back while the batch was out.
                self->pass();
            }
        } catch (const std::exception& e) {
            self->shut(IoError::make(IoErrorKind::Other, e.what()));
        }
        self->task_done();
    }

    static asio::awaitable<void> timer_task(std::shared_ptr<StackCore> self) {
        try {
            while (!self->stopped_) {
                std::error_code ec;
                // Re-arming or cancelling the clock ends this wait with an error code instead of
                // an exception. The code itself is not looked at: stopped_ and armed_ tell what
                // happened.
                co_await self->clock_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (self->stopped_) break;
                TimePoint now = Clock::now();
                if (self->armed_ > now) continue;  // re-armed meanwhile
                // Back to the unarmed state before the pass, which can then arm the clock for any
                // real deadline, as each is earlier than the maximum.
                self->armed_ = TimePoint::max();
                self->clock_.expires_at(TimePoint::max());
                for (auto& [port, c] : self->conns_) {
                    auto d = c->tcb.next_deadline();
                    // The clock serves all connections, so only those whose own deadline has
                    // passed are told.
                    if (d && *d <= now) c->tcb.on_timer(now);
                }
                self->pass();
            }
        } catch (const std::exception& e) {
            self->shut(IoError::make(IoErrorKind::Other, e.what()));
        }
        self->task_done();
    }

    asio::any_io_executor ex_;
    DeviceStreamPtr link_;
    StackOptions opt_;
    std::map<std::uint16_t, std::unique_ptr<Conn>> conns_;
    // Finished packets back to back, waiting for the writer to take them.
    PacketBytes out_;
    Waiter writer_wake_;  // busy while the writer task waits for packets
    asio::steady_timer clock_;
    // The time the clock is set for, with the maximum meaning no deadline. It must change together
    // with the clock, since the timer task trusts it to tell a real expiry from a re-arm.
    TimePoint armed_ = TimePoint::max();
    asio::cancellation_signal reader_cancel_;
    asio::cancellation_signal writer_cancel_;
    std::mt19937 rng_;
    std::uint16_t next_port_ = first_ephemeral_port;
    std::uint16_t ip_id_ = 0;
    std::size_t dropped_ = 0;
    bool unsure_ = false;  // the bytes at the read position were found by resync
    // Tasks that have not ended yet; the link is kept while it is above zero.
    int running_ = 0;
    bool scheduled_ = false;
    bool stopped_ = false;
    // Set once by shut(); from then on connect() refuses with it.
    std::optional<IoError> failure_;
};

// ---- StackStream ----

StackStream::StackStream(std::shared_ptr<StackCore> core, std::uint16_t local_port)
    : core_(std::move(core)), port_(local_port) {}

// Does not wait for the close: the core finishes it in later passes.
StackStream::~StackStream() {
    if (core_) core_->detach(port_);
}

asio::awaitable<IoResult<std::size_t>> StackStream::read(MutableByteSpan buffer) {
    return core_->read(port_, buffer);
}

asio::awaitable<IoResult<std::size_t>> StackStream::write(ByteSpan bytes) { return core_->write(port_, bytes); }

// Reports a failed or vanished connection, but does not wait for written data to be sent or
// acknowledged.
asio::awaitable<IoResult<void>> StackStream::flush() { co_return core_->check(port_); }

// Succeeds without touching the connection; closing begins when the stream is destroyed.
asio::awaitable<IoResult<void>> StackStream::shutdown() { co_return IoResult<void>{}; }

// Writes from the first non-empty buffer only, and the caller continues from the count: for sizes
// 0, 5 and 7 at most 5 bytes are taken. With nothing to write, the empty write still reports a
// failed connection.
asio::awaitable<IoResult<std::size_t>> StackStream::write_vectored(std::span<const ByteSpan> buffers) {
    for (const ByteSpan& b : buffers)
        if (!b.empty()) return core_->write(port_, b);
    return core_->write(port_, ByteSpan{});
}

std::string StackStream::describe() const {
    const IpAddress& peer = core_->options().peer;
    std::string host = to_string(peer);
    // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:80.
    if (peer.v6) host = "[" + host + "]";
    return "tunnel tcp " + host + ":" + std::to_string(remote_port());
}

std::uint16_t StackStream::remote_port() const { return core_->remote_port(port_); }

// ---- TcpStack ----

TcpStack TcpStack::start(asio::any_io_executor executor, DeviceStreamPtr link, StackOptions options) {
    // A segment size of zero could never carry any data.
    if (options.tcp.mss == 0) options.tcp.mss = 1;
    auto core = std::make_shared<StackCore>(std::move(executor), std::move(link), std::move(options));
    core->start();
    return TcpStack(std::move(core));
}

TcpStack& TcpStack::operator=(TcpStack&& other) noexcept {
    if (this != &other) {
        // The stack held so far must be shut down first; just replacing the pointer would leave
        // its tasks running.
        stop();
        core_ = std::move(other.core_);
    }
    return *this;
}

TcpStack::~TcpStack() { stop(); }

// Streams still open keep the core and see this error on their next call. A second stop, or one
// after a move, finds no core and does nothing.
void TcpStack::stop() {
    if (core_) core_->shut(IoError::make(IoErrorKind::ConnectionAborted, "tunnel stack stopped"));
    core_.reset();
}

asio::awaitable<IoResult<std::unique_ptr<StackStream>>> TcpStack::connect(std::uint16_t port) {
    // The lambda captures nothing on purpose: it is destroyed before its coroutine runs, so a
    // capture would dangle.
    if (!core_) return []() -> asio::awaitable<IoResult<std::unique_ptr<StackStream>>> {
        co_return veltrani::err(IoError::make(IoErrorKind::NotConnected, "tunnel stack stopped"));
    }();
    return core_->connect(port);
}

// The addresses and the segment size live in the core, so these three may be asked only before a
// stop or a move; the getters after them also work without a core.
const IpAddress& TcpStack::local_address() const { return core_->options().local; }
const IpAddress& TcpStack::peer_address() const { return core_->options().peer; }
std::uint16_t TcpStack::mss() const { return core_->options().tcp.mss; }
std::size_t TcpStack::connection_count() const { return core_ ? core_->connection_count() : 0; }
std::size_t TcpStack::dropped_packets() const { return core_ ? core_->dropped_packets() : 0; }
std::optional<IoError> TcpStack::failure() const { return core_ ? core_->failure() : std::nullopt; }

}  // namespace handlet::tcpip
