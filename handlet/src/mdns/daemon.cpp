/*
 * Browses for services over multicast DNS on a thread of its own. Daemon's methods post commands
 * to DaemonCore, whose loop thread owns the cache, the browses and the interfaces; answers come
 * back through event queues or a promise. A datagram updates the cache, reconcile compares the
 * cache with each browse and emits events, and send_due_queries transmits the questions that have
 * come due. A regular tick drops expired records and asks again for ageing ones. open and
 * start_watch must come before run, and finish closes the streams once the loop has ended.
 */
#include "handlet/mdns/daemon.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <unordered_map>

#include "handlet/mdns/dns_message.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/host_addresses.hpp"
#include "veltrani/platform/thread.hpp"

namespace handlet::mdns {

namespace platform = veltrani::platform;
using veltrani::err;
using veltrani::Result;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemonTarget = "handlet::mdns";
// At this size the cache refuses new records but still renews those it holds. The same number
// bounds the tables of back-offs and of asked names.
constexpr std::size_t kMaxCacheEntries = 4096;
constexpr auto kTickInterval = 250ms;
constexpr auto kFirstQueryInterval = std::chrono::seconds(1);
// Waits start at one second and double up to a cap: an hour for the browse question itself, a
// minute for records missing from a found instance.
constexpr auto kMaxBrowseInterval = std::chrono::seconds(3600);
constexpr auto kMaxResolveInterval = std::chrono::seconds(60);
// A query of ours makes the answers that follow it solicited for this long.
constexpr auto kSolicitedWindow = std::chrono::seconds(3);
// A goodbye, or a record that one with the cache-flush bit replaces, lives on
// this long, so that a stray packet cannot withdraw a live record at once.
constexpr auto kGoodbyeGrace = std::chrono::seconds(1);

asio::ip::address_v4 mdns_group() { return asio::ip::make_address_v4("224.0.0.251"); }

// An IPv6 address keeps its interface index as scope; the bytes of an IPv4 address are the first
// four of the array.
asio::ip::address to_address(const platform::HostAddress& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
        return asio::ip::address_v6(b, a.interface_index);
    }
    return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

// The address without its scope: what host-address events carry.
asio::ip::address plain_address(const platform::HostAddress& a) {
    if (!a.v6) return to_address(a);
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
}

std::uint32_t v4_bits(const asio::ip::address_v4& a) { return a.to_uint(); }

// Gives a record its identity in the cache: name, type and data, but not the TTL. A repeat thus
// renews its entry, while a second address of the same host gets an entry of its own. For SRV,
// only the port and the target count.
std::string record_key(const ResourceRecord& rr) {
    std::string key = name_key(rr.name);
    key += '|';
    key += std::to_string(rr.type);
    key += '|';
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PtrData>) key += name_key(d.target);
            else if constexpr (std::is_same_v<T, SrvData>)
                key += std::to_string(d.port) + ":" + name_key(d.target);
            else if constexpr (std::is_same_v<T, TxtData>) {
                // The separator keeps string boundaries in the key: "ab", "c" and "a", "bc" must
                // not look alike.
                for (const auto& s : d.strings) key += s + '\x1f';
            } else if constexpr (std::is_same_v<T, OpaqueData>) key.append(d.begin(), d.end());
            else key.append(reinterpret_cast<const char*>(d.data()), d.size());
        },
        rr.data);
    return key;
}

struct CacheEntry {
    ResourceRecord record;
    // Moves forward with each repeat of the record, so the refresh percentages count from the
    // latest copy.
    SteadyClock::time_point received;
    SteadyClock::time_point expires;
    std::uint64_t sequence = 0;     // arrival order of first sight
    int refresh_stage = 0;          // re-queries sent at 80, 85, 90, 95 % of the TTL
};

// interval is the wait that will follow the next question, not the one now running.
struct Schedule {
    SteadyClock::time_point next;
    SteadyClock::duration interval = kFirstQueryInterval;
};

struct KnownInstance {
    std::string fullname;
    // Empty until the instance has first been reported as resolved; afterwards it is what
    // reconcile compares new data with.
    std::optional<ServiceInfo> last_resolved;
};

// One per service type, shared by the callers who browse that type; each caller adds a queue.
struct Browse {
    std::string service_type;
    std::vector<std::shared_ptr<EventQueue<BrowseEvent>>> queues;
    std::map<std::string, KnownInstance> instances;  // by name key
    Schedule schedule;
};

struct Interface {
    asio::ip::address_v4 address;
    std::uint8_t prefix_length = 0;
    std::uint32_t index = 0;
};

}  // namespace

// Held by the Daemon and by the thread's lambda, so the loop can wind down after the Daemon is
// gone. Once run has begun, its state belongs to the loop thread and needs no lock; stopped_ and
// command_mutex_ are the parts made for use by other threads.
class DaemonCore : public std::enable_shared_from_this<DaemonCore> {
public:
    explicit DaemonCore(DaemonOptions options)
        : options_(std::move(options)), socket_(io_), tick_(io_), retry_(io_) {}

    Result<void, MdnsError> open() {
        std::error_code ec;
        socket_.open(asio::ip::udp::v4(), ec);
        if (ec) return err(MdnsError{"cannot open the mDNS socket: " + ec.message()});
        // Address and port reuse must be set before bind to have an effect. Their own failures are
        // ignored, because bind then reports the port as taken.
        socket_.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
        // The system's responder holds the port too.
        int one = 1;
        (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
        socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options_.port), ec);
        if (ec) return err(MdnsError{"cannot bind UDP port " + std::to_string(options_.port) + ": " + ec.message()});
        // Loopback lets responders on this same computer hear our queries, and 255 is the hop
        // count mDNS prescribes.
        socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
        socket_.set_option(asio::ip::multicast::hops(255), ec);
        if (auto listed = platform::list_host_addresses()) {
            // Nothing is reported here, as no monitor can exist yet. A failure to list addresses
            // does not stop the start either: the text is kept for monitors that join later.
            for (const auto& a : *listed) add_host_address(a, false);
        } else {
            startup_error_ = "cannot list this computer's addresses: " + listed.error().message;
        }
        return {};
    }

    void start_watch() {
        // The core owns the watch, so a strong pointer in its callback would keep the core alive
        // for good. The callback only posts, which leaves the actual change to the loop thread.
        std::weak_ptr<DaemonCore> weak = weak_from_this();
        auto watch = platform::watch_host_addresses([weak](const platform::HostAddressChange& change) {
            if (auto self = weak.lock()) {
                asio::post(self->io_, [self, change] { self->on_address_change(change); });
            }
        });
        if (watch) watch_ = std::move(*watch);
        else startup_error_ = "cannot watch this computer's addresses: " + watch.error().message;
    }

    // On the daemon's own thread.
    void run() {
        // Both calls queue work before the loop starts, since io_.run() returns at once when it
        // has nothing to wait for.
        receive();
        arm_tick();
        try {
            io_.run();
        } catch (const std::exception& e) {
            veltrani::log::warn(kDaemonTarget, "mdns daemon ended by a failure", {{"error", e.what()}});
        }
        // Reached after a normal stop and after a failure alike, so streams do not stay open when
        // the loop dies.
        finish();
    }

    bool stopped() const { return stopped_.load(); }

    // Commands posted before the daemon stopped still run (and close the
    // streams they open); later ones are refused.
    template <class F>
    bool post_command(F f) {
        // The lock makes the test and the post one step. finish sets stopped_ under the same lock,
        // so a command is either queued in time for the last poll or refused.
        std::lock_guard lock(command_mutex_);
        if (stopped_.load()) return false;
        asio::post(io_, std::move(f));
        return true;
    }

    void set_unsolicited(bool on) { accept_unsolicited_ = on; }

    void add_browse(std::string type, std::shared_ptr<EventQueue<BrowseEvent>> queue) {
        // A command can still run in the last poll of finish, after stopping began. Closing its
        // queue there keeps the receiver from waiting on a search that will not happen.
        if (stopping_) {
            queue->close();
            return;
        }
        const std::string key = name_key(type);
        auto& b = browses_[key];
        // An empty type marks a browse just created by the lookup above, whose first question is
        // due now. A further browse of the same type joins the running schedule without restarting
        // it.
        if (b.service_type.empty()) {
            b.service_type = type;
            b.schedule.next = SteadyClock::now();
        }
        b.queues.push_back(queue);
        BrowseEvent started;
        started.kind = BrowseEvent::Kind::SearchStarted;
        started.service_type = type;
        // SearchStarted goes to the new queue alone, and before reconcile, so it precedes any
        // instance found.
        queue->push(std::move(started));
        // Whatever the cache already holds answers the new browse at once.
        reconcile({});
        send_due_queries();
    }

    void add_monitor(std::shared_ptr<EventQueue<DaemonEvent>> queue) {
        if (stopping_) {
            queue->close();
            return;
        }
        // Startup failures happen before any monitor can listen, so each new monitor is told of
        // them when it joins.
        if (!startup_error_.empty()) {
            DaemonEvent e;
            e.kind = DaemonEvent::Kind::Error;
            e.error = startup_error_;
            queue->push(std::move(e));
        }
        monitors_.push_back(std::move(queue));
    }

    DaemonStatus status() const { return DaemonStatus{cache_.size(), interfaces_.size()}; }

    void stop() {
        // Set first, so that handlers already queued return early instead of arming their timers
        // or the socket again. The streams are left to finish, which runs once the loop returns.
        stopping_ = true;
        std::error_code ec;
        socket_.close(ec);
        tick_.cancel();
        retry_.cancel();
        io_.stop();
    }

private:
    // ---- interfaces and host addresses ----

    // Returns whether the set of addresses changed.
    bool add_host_address(const platform::HostAddress& a, bool report) {
        const auto plain = plain_address(a);
        for (const auto& known : host_addresses_) {
            if (known.same_address(a)) return false;
        }
        host_addresses_.push_back(a);
        // Only IPv4 addresses that can multicast become interfaces to query on. IPv6 and loopback
        // addresses are still recorded and reported to monitors.
        if (!a.v6 && a.multicast && !a.loopback) {
            Interface itf{to_address(a).to_v4(), a.prefix_length, a.interface_index};
            std::error_code ec;
            socket_.set_option(asio::ip::multicast::join_group(mdns_group(), itf.address), ec);
            // Already a member through another address of the same interface is fine.
            interfaces_.push_back(itf);
        }
        if (report) emit_monitor(DaemonEvent::Kind::HostAddressAdded, plain);
        return true;
    }

    bool remove_host_address(const platform::HostAddress& a) {
        const auto it = std::find_if(host_addresses_.begin(), host_addresses_.end(),
                                     [&](const platform::HostAddress& k) { return k.same_address(a); });
        if (it == host_addresses_.end()) return false;
        host_addresses_.erase(it);
        if (!a.v6) {
            const auto v4 = to_address(a).to_v4();
            const auto itf = std::find_if(interfaces_.begin(), interfaces_.end(),
                                          [&](const Interface& i) { return i.address == v4; });
            if (itf != interfaces_.end()) {
                std::error_code ec;
                socket_.set_option(asio::ip::multicast::leave_group(mdns_group(), v4), ec);
                interfaces_.erase(itf);
            }
        }
        // No report flag is needed as in add_host_address, because removals come only from the
        // watch, after startup.
        emit_monitor(DaemonEvent::Kind::HostAddressRemoved, plain_address(a));
        return true;
    }

    void on_address_change(const platform::HostAddressChange& change) {
        if (stopping_) return;
        const bool changed = change.added ? add_host_address(change.address, true) : remove_host_address(change.address);
        // A repeated notice about a known address stops here, so it cannot set off another round
        // of questions.
        if (!changed) return;
        // A new network may hold instances the old one did not: ask again from the start.
        const auto now = SteadyClock::now();
        for (auto& [key, b] : browses_) b.schedule = Schedule{now, kFirstQueryInterval};
        // Dropping the back-offs lets the next reconcile ask for missing records at once, where a
        // grown wait could have held them back for up to a minute.
        resolve_schedules_.clear();
        send_due_queries();
    }

    void emit_monitor(DaemonEvent::Kind kind, const asio::ip::address& address) {
        for (const auto& q : monitors_) {
            // Built anew for each queue, since push takes the event by move.
            DaemonEvent e;
            e.kind = kind;
            e.address = address;
            q->push(std::move(e));
        }
    }

    void emit_error(std::string text) {
        for (const auto& q : monitors_) {
            DaemonEvent e;
            e.kind = DaemonEvent::Kind::Error;
            e.error = text;
            q->push(std::move(e));
        }
    }

    // Answers count only from this link: the sender sits on a subnet of one
    // of our interfaces (our own packets included).
    bool on_link(const asio::ip::address& sender) const {
        if (!sender.is_v4()) return false;
        const auto s = v4_bits(sender.to_v4());
        for (const auto& a : host_addresses_) {
            if (a.v6) continue;
            const auto mine = v4_bits(to_address(a).to_v4());
            const std::uint32_t mask = a.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(a.prefix_length, 32));
            if ((s & mask) == (mine & mask)) return true;
        }
        return false;
    }

    // ---- receiving ----

    void receive() {
        if (stopping_) return;
        // Handlers run only inside run(), whose caller holds the core.
        auto* self = this;
        // At most one receive is outstanding, which is what allows a single buffer_ and sender_ to
        // serve all packets.
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [self](std::error_code ec, std::size_t n) {
            // Closing the socket in stop ends the pending receive with operation_aborted, which is
            // no failure to report.
            if (self->stopping_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                self->emit_error("mDNS receive failed: " + ec.message());
                // Try again shortly rather than spin on a lasting failure.
                self->retry_.expires_after(std::chrono::milliseconds(200));
                self->retry_.async_wait([self](std::error_code e) {
                    if (!e) self->receive();
                });
                return;
            }
            self->on_datagram(std::span<const std::uint8_t>(self->buffer_.data(), n));
            // Comes after on_datagram, because the next receive may overwrite the bytes and the
            // sender it was reading.
            self->receive();
        });
    }

    void on_datagram(std::span<const std::uint8_t> bytes) {
        // Responders answer from the mDNS port. The configured port is accepted too, for a daemon
        // bound to another one.
        if (sender_.port() != kMdnsPort && sender_.port() != options_.port) return;
        if (!on_link(sender_.address())) return;
        auto decoded = decode_message(bytes);
        if (!decoded || !decoded->is_response()) return;
        // Opcode and response code must both be zero.
        if ((decoded->flags & 0x780F) != 0) return;
        const auto now = SteadyClock::now();
        if (!accept_unsolicited_ && !solicited(*decoded, now)) return;

        // Gathers the names this packet announced, so that reconcile can report an instance again
        // even when its data stayed the same.
        std::set<std::string> touched;
        // Responders commonly put the SRV, TXT and address records next to a PTR answer into the
        // additional section, so reading it often saves further questions.
        for (const auto* section : {&decoded->answers, &decoded->additionals}) {
            for (const auto& rr : *section) take_record(rr, now, touched);
        }
        reconcile(touched);
        // reconcile may have queued questions for missing records; this sends them without waiting
        // for the tick.
        send_due_queries();
    }

    bool solicited(const Message& m, SteadyClock::time_point now) const {
        for (const auto* section : {&m.answers, &m.additionals}) {
            for (const auto& rr : *section) {
                const auto it = asked_.find(name_key(rr.name));
                // One record with a recently asked name admits the whole message. The type is not
                // compared, so a question for SRV also lets in TXT of the same name.
                if (it != asked_.end() && now - it->second < kSolicitedWindow) return true;
            }
        }
        return false;
    }

    void take_record(const ResourceRecord& rr, SteadyClock::time_point now, std::set<std::string>& touched) {
        if (rr.rclass != kClassIn) return;
        if (rr.type != kTypePtr && rr.type != kTypeSrv && rr.type != kTypeTxt && rr.type != kTypeA &&
            rr.type != kTypeAaaa)
            return;
        const std::string key = record_key(rr);
        const std::string name = name_key(rr.name);
        // A goodbye announces nothing.
        if (rr.ttl != 0) {
            // A PTR record announces the instance it points to, not its own name, which is the
            // service type. SRV and TXT carry the instance name and address records the host name;
            // reconcile looks for both.
            if (rr.type == kTypePtr) touched.insert(name_key(std::get<PtrData>(rr.data).target));
            else touched.insert(name);
        }
        const auto it = cache_.find(key);
        if (rr.ttl == 0) {
            // The min keeps repeated goodbyes from prolonging a life that already ends sooner. A
            // goodbye for an unknown record has no effect.
            if (it != cache_.end()) it->second.expires = std::min(it->second.expires, now + kGoodbyeGrace);
            return;
        }
        if (rr.cache_flush) {
            // This record replaces every other of its name and type that is
            // older than a second.
            for (auto& [k, e] : cache_) {
                if (k != key && e.record.type == rr.type && name_key(e.record.name) == name &&
                    now - e.received > kGoodbyeGrace)
                    e.expires = std::min(e.expires, now + kGoodbyeGrace);
            }
        }
        // The lifetime is capped at a week, 604800 seconds, whatever the peer claims.
        const auto ttl = std::chrono::seconds(std::min<std::uint32_t>(rr.ttl, 86400u * 7));
        if (it != cache_.end()) {
            // The sequence number is left alone on renewal, so the order of a host's addresses
            // stays stable and does not look like a change.
            it->second.record = rr;
            it->second.received = now;
            it->second.expires = now + ttl;
            it->second.refresh_stage = 0;
            return;
        }
        if (cache_.size() >= kMaxCacheEntries) return;
        cache_.emplace(key, CacheEntry{rr, now, now + ttl, ++sequence_, 0});
    }

    // ---- what the cache says about each browse ----

    std::vector<const CacheEntry*> live(std::string_view name, std::uint16_t type, SteadyClock::time_point now) const {
        std::vector<const CacheEntry*> out;
        const std::string key = name_key(name);
        for (const auto& [k, e] : cache_) {
            if (e.record.type == type && e.expires > now && name_key(e.record.name) == key) out.push_back(&e);
        }
        // The cache is a hash map without useful order; sorting by first sight makes results
        // repeatable.
        std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->sequence < b->sequence; });
        return out;
    }

    // Brings each browse in line with the cache: drops instances whose PTR is gone, adds new ones,
    // then resolves those present. An empty set means no packet is behind the call, so only real
    // differences are reported as resolved.
    void reconcile(const std::set<std::string>& touched) {
        const auto now = SteadyClock::now();
        for (auto& [type_key, b] : browses_) {
            std::map<std::string, std::string> present;  // key -> full name
            // emplace keeps the first entry, so if two live records name the same instance in
            // different spellings, the one seen first is shown.
            for (const auto* e : live(b.service_type, kTypePtr, now))
                present.emplace(name_key(std::get<PtrData>(e->record.data).target), std::get<PtrData>(e->record.data).target);

            for (auto it = b.instances.begin(); it != b.instances.end();) {
                if (present.count(it->first)) {
                    ++it;
                    continue;
                }
                BrowseEvent removed;
                removed.kind = BrowseEvent::Kind::ServiceRemoved;
                removed.service_type = b.service_type;
                removed.fullname = it->second.fullname;
                push_all(b, removed);
                // erase returns the next element; advancing the old iterator after the removal
                // would be undefined.
                it = b.instances.erase(it);
            }

            for (const auto& [key, fullname] : present) {
                // An instance already known keeps its entry and its last_resolved; try_emplace
                // does not overwrite it.
                auto [inst, fresh] = b.instances.try_emplace(key, KnownInstance{fullname, std::nullopt});
                if (fresh) {
                    BrowseEvent found;
                    found.kind = BrowseEvent::Kind::ServiceFound;
                    found.service_type = b.service_type;
                    found.fullname = fullname;
                    push_all(b, found);
                }
                auto info = resolve(b.service_type, fullname, now);
                if (!info) continue;
                const bool announced = touched.count(key) || touched.count(name_key(info->host));
                // Compares port and addresses only. A new TXT record still reaches listeners,
                // because the packet that brings it puts the instance name into touched.
                const bool changed = !inst->second.last_resolved || inst->second.last_resolved->port != info->port ||
                                     inst->second.last_resolved->addresses != info->addresses;
                if (announced || changed) {
                    // The copy must come before info is moved into the event below, or the next
                    // comparison would run against an emptied value.
                    inst->second.last_resolved = *info;
                    BrowseEvent resolved;
                    resolved.kind = BrowseEvent::Kind::ServiceResolved;
                    resolved.service_type = b.service_type;
                    resolved.fullname = fullname;
                    resolved.info = std::move(*info);
                    push_all(b, resolved);
                }
            }
        }
    }

    // The instance's SRV, TXT and host addresses; asks for what is missing.
    std::optional<ServiceInfo> resolve(const std::string& type, const std::string& fullname, SteadyClock::time_point now) {
        const auto srv = live(fullname, kTypeSrv, now);
        if (srv.empty()) {
            // Without SRV neither host nor port is known, so the address questions have to wait
            // for a later call.
            want({fullname, kTypeSrv}, now);
            want({fullname, kTypeTxt}, now);
            return std::nullopt;
        }
        // With several live SRV records, the one seen first wins, since live sorts by arrival.
        const auto& s = std::get<SrvData>(srv.front()->record.data);
        ServiceInfo info;
        info.fullname = fullname;
        info.service_type = type;
        info.host = s.target;
        info.port = s.port;
        std::vector<const CacheEntry*> addresses = live(s.target, kTypeA, now);
        const auto v6 = live(s.target, kTypeAaaa, now);
        addresses.insert(addresses.end(), v6.begin(), v6.end());
        // Each list is sorted on its own; this merges IPv4 and IPv6 into one arrival order.
        // reconcile compares the addresses as a sequence, so a shifting order would count as a
        // change.
        std::sort(addresses.begin(), addresses.end(),
                  [](const CacheEntry* a, const CacheEntry* b) { return a->sequence < b->sequence; });
        for (const auto* e : addresses) {
            if (const auto* a4 = std::get_if<Ipv4Bytes>(&e->record.data)) info.addresses.emplace_back(asio::ip::address_v4(*a4));
            else if (const auto* a6 = std::get_if<Ipv6Bytes>(&e->record.data)) info.addresses.emplace_back(asio::ip::address_v6(*a6));
        }
        if (info.addresses.empty()) {
            want({s.target, kTypeA}, now);
            want({s.target, kTypeAaaa}, now);
            return std::nullopt;
        }
        // TXT is optional: an instance without a live one resolves with an empty list, while a
        // missing address holds it back.
        for (const auto* e : live(fullname, kTypeTxt, now)) {
            const auto& t = std::get<TxtData>(e->record.data).strings;
            info.txt.insert(info.txt.end(), t.begin(), t.end());
        }
        return info;
    }

    void push_all(Browse& b, const BrowseEvent& e) {
        for (const auto& q : b.queues) q->push(e);
    }

    // ---- queries ----

    struct QuestionKey {
        std::string name;
        std::uint16_t type;
    };

    // Asks for a missing record, each question with its own back-off.
    void want(const QuestionKey& q, SteadyClock::time_point now) {
        const std::string key = name_key(q.name) + "|" + std::to_string(q.type);
        auto [it, fresh] = resolve_schedules_.try_emplace(key, Schedule{now, kFirstQueryInterval});
        if (it->second.next <= now) {
            pending_.push_back(Question{q.name, q.type, kClassIn, false});
            it->second.next = now + it->second.interval;
            it->second.interval = std::min<SteadyClock::duration>(it->second.interval * 2, kMaxResolveInterval);
        }
    }

    // Adds the browse questions that are due to those want and refresh have queued, then sends
    // them all. An unanswered browse asks at seconds 0, 1, 3, 7 and so on, up to hourly.
    void send_due_queries() {
        const auto now = SteadyClock::now();
        for (auto& [key, b] : browses_) {
            if (b.schedule.next > now) continue;
            pending_.push_back(Question{b.service_type, kTypePtr, kClassIn, false});
            b.schedule.next = now + b.schedule.interval;
            b.schedule.interval = std::min<SteadyClock::duration>(b.schedule.interval * 2, kMaxBrowseInterval);
        }
        if (pending_.empty()) return;
        std::vector<Question> questions;
        std::set<std::string> seen;
        for (auto& q : pending_) {
            // The same record can be queued more than once, for instance by refresh and by want,
            // so duplicates of name and type go out once.
            if (seen.insert(name_key(q.name) + "|" + std::to_string(q.type)).second) questions.push_back(std::move(q));
        }
        pending_.clear();
        // A few dozen questions a packet keeps each one well under the link's MTU.
        for (std::size_t at = 0; at < questions.size(); at += 24) {
            // Fifty questions go out as packets of 24, 24 and 2; the min keeps the last slice
            // inside the list.
            std::vector<Question> part(questions.begin() + static_cast<std::ptrdiff_t>(at),
                                       questions.begin() + static_cast<std::ptrdiff_t>(std::min(questions.size(), at + 24)));
            // Noted before sending, so that even an immediate answer counts as solicited.
            for (const auto& q : part) asked_[name_key(q.name)] = now;
            auto bytes = encode_query(part);
            if (!bytes) continue;
            send(*bytes);
        }
    }

    void send(const std::vector<std::uint8_t>& bytes) {
        // The destination is the standard mDNS port, even if this daemon is bound to another one.
        const asio::ip::udp::endpoint to(mdns_group(), kMdnsPort);
        for (const auto& itf : interfaces_) {
            std::error_code ec;
            // The outgoing interface is a setting of the socket, not of the packet, so it must be
            // set again before each send. An interface that fails is passed over and the others
            // still get the query.
            socket_.set_option(asio::ip::multicast::outbound_interface(itf.address), ec);
            if (ec) continue;
            socket_.send_to(asio::buffer(bytes), to, 0, ec);
        }
    }

    // ---- the tick: expiry and cache upkeep ----

    void arm_tick() {
        auto* self = this;
        tick_.expires_after(kTickInterval);
        tick_.async_wait([self](std::error_code ec) {
            if (ec || self->stopping_) return;
            self->on_tick();
            // Armed after the work is done, so a slow tick delays the next one instead of letting
            // ticks pile up.
            self->arm_tick();
        });
    }

    void on_tick() {
        const auto now = SteadyClock::now();
        bool expired = false;
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second.expires <= now) {
                it = cache_.erase(it);
                expired = true;
            } else {
                refresh(it->second, now);
                ++it;
            }
        }
        // Runs once after the sweep, so that browses are compared with the cache as it stands when
        // all expired records are gone.
        if (expired) reconcile({});
        // Back-off records of instances long gone would otherwise pile up.
        if (resolve_schedules_.size() > kMaxCacheEntries) resolve_schedules_.clear();
        if (asked_.size() > kMaxCacheEntries) asked_.clear();
        send_due_queries();
    }

    // Asks again for a record that matters near the end of its life, so a
    // live instance is never dropped by its TTL.
    void refresh(CacheEntry& e, SteadyClock::time_point now) {
        if (e.refresh_stage >= 4 || !matters(e.record)) return;
        const auto life = e.expires - e.received;
        const int percent[4] = {80, 85, 90, 95};
        // For a TTL of 120 seconds the questions go out at 96, 102, 108 and 114 seconds, one stage
        // per tick at most. An answer resets the stage in take_record; without one the record is
        // left to expire.
        if (now - e.received < life * percent[e.refresh_stage] / 100) return;
        ++e.refresh_stage;
        pending_.push_back(Question{e.record.name, e.record.type, kClassIn, false});
    }

    // Worth keeping are the PTR records of a browsed type, the records named after a known
    // instance and those of a resolved instance's host. Anything else may expire without a
    // question.
    bool matters(const ResourceRecord& rr) const {
        const std::string name = name_key(rr.name);
        for (const auto& [type_key, b] : browses_) {
            if (rr.type == kTypePtr && name == type_key) return true;
            if (b.instances.count(name)) return true;
            for (const auto& [k, inst] : b.instances) {
                if (inst.last_resolved && name_key(inst.last_resolved->host) == name) return true;
            }
        }
        return false;
    }

    void finish() {
        stopping_ = true;
        std::error_code ec;
        socket_.close(ec);
        // Ends the address notices first, so that the queue drained below gets no new ones.
        watch_.reset();
        {
            std::lock_guard lock(command_mutex_);
            stopped_ = true;
        }
        // Run what was posted before the door closed: a stream opened there is closed below.
        io_.restart();
        // A failing handler must not keep the streams below from being closed.
        try {
            io_.poll();
        } catch (const std::exception&) {
        }
        for (auto& [key, b] : browses_) {
            BrowseEvent stopped;
            stopped.kind = BrowseEvent::Kind::SearchStopped;
            stopped.service_type = b.service_type;
            // SearchStopped has to be pushed before the close, so that a receiver learns the
            // reason before its stream ends.
            push_all(b, stopped);
            for (const auto& q : b.queues) q->close();
        }
        for (const auto& q : monitors_) q->close();
        browses_.clear();
        monitors_.clear();
    }

    DaemonOptions options_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    asio::steady_timer tick_;
    asio::steady_timer retry_;
    std::array<std::uint8_t, kMaxMessageSize> buffer_{};
    std::unique_ptr<platform::HostAddressWatch> watch_;
    std::string startup_error_;
    std::mutex command_mutex_;
    std::atomic<bool> stopped_{false};
    // Used by the loop thread to tell handlers to quit early. stopped_ is set later, under the
    // lock, and tells other threads that commands are refused.
    bool stopping_ = false;
    bool accept_unsolicited_ = false;

    std::vector<platform::HostAddress> host_addresses_;
    std::vector<Interface> interfaces_;
    std::unordered_map<std::string, CacheEntry> cache_;
    std::uint64_t sequence_ = 0;
    std::map<std::string, Browse> browses_;
    std::vector<std::shared_ptr<EventQueue<DaemonEvent>>> monitors_;
    // Keyed by name and type, so the SRV and TXT questions of one instance back off separately.
    // asked_ below is keyed by name alone.
    std::map<std::string, Schedule> resolve_schedules_;
    std::map<std::string, SteadyClock::time_point> asked_;
    // Questions wait here between want or refresh and the next send_due_queries, which empties the
    // list.
    std::vector<Question> pending_;
};

std::vector<asio::ip::address_v4> ServiceInfo::ipv4_addresses() const {
    std::vector<asio::ip::address_v4> out;
    for (const auto& a : addresses) {
        if (a.is_v4()) out.push_back(a.to_v4());
    }
    return out;
}

Result<std::unique_ptr<Daemon>, MdnsError> Daemon::start(DaemonOptions options) {
    auto core = std::make_shared<DaemonCore>(std::move(options));
    if (auto opened = core->open(); !opened) return err(std::move(opened).error());
    core->start_watch();
    // The lambda's strong pointer keeps the core alive until run returns; the handlers inside,
    // which use a bare pointer, depend on it. The socket is opened before this, so a port failure
    // reaches the caller and no thread is started.
    auto started = platform::spawn_detached_thread([core] {
        platform::set_current_thread_name("mdns-daemon");
        core->run();
    });
    if (!started) return err(MdnsError{"cannot start the mDNS daemon's thread: " + started.error().message});
    return std::unique_ptr<Daemon>(new Daemon(std::move(core)));
}

// Posts the stop without waiting for the thread, so streams may close slightly later. The result
// is ignored because an explicit shutdown may already have ended the daemon.
Daemon::~Daemon() { (void)shutdown(); }

Result<void, MdnsError> Daemon::accept_unsolicited(bool on) {
    // The command is stored in the core's own io_context, where a strong pointer would make the
    // core keep itself alive. The other commands do the same.
    std::weak_ptr<DaemonCore> weak = core_;
    if (!core_->post_command([weak, on] {
            if (auto core = weak.lock()) core->set_unsolicited(on);
        })) return err(MdnsError{"the mDNS daemon has stopped"});
    return {};
}

Result<EventReceiver<BrowseEvent>, MdnsError> Daemon::browse(std::string service_type) {
    // A trial encoding rejects a bad name here, while the caller can still get an error. On the
    // loop thread a query that cannot be encoded is passed over silently.
    if (!encode_query({Question{service_type, kTypePtr, kClassIn, false}}))
        return err(MdnsError{"not a service type: " + service_type});
    // Shared by the caller's receiver and the core, so events pushed before the receiver is built
    // are already in the queue.
    auto queue = std::make_shared<EventQueue<BrowseEvent>>();
    std::weak_ptr<DaemonCore> weak = core_;
    if (!core_->post_command([weak, service_type, queue] {
            if (auto core = weak.lock()) core->add_browse(service_type, queue);
            else queue->close();
        }))
        return err(MdnsError{"the mDNS daemon has stopped"});
    return EventReceiver<BrowseEvent>(queue);
}

Result<EventReceiver<DaemonEvent>, MdnsError> Daemon::monitor() {
    auto queue = std::make_shared<EventQueue<DaemonEvent>>();
    std::weak_ptr<DaemonCore> weak = core_;
    if (!core_->post_command([weak, queue] {
            if (auto core = weak.lock()) core->add_monitor(queue);
            else queue->close();
        })) return err(MdnsError{"the mDNS daemon has stopped"});
    return EventReceiver<DaemonEvent>(queue);
}

Result<DaemonStatus, MdnsError> Daemon::status() {
    auto answer = std::make_shared<std::promise<DaemonStatus>>();
    auto future = answer->get_future();
    std::weak_ptr<DaemonCore> weak = core_;
    if (!core_->post_command([weak, answer] {
            if (auto core = weak.lock()) answer->set_value(core->status());
        }))
        return err(MdnsError{"the mDNS daemon has stopped"});
    // The wait is bounded because the loop thread may be busy or may end without answering.
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
        return err(MdnsError{"the mDNS daemon did not answer"});
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The daemon stopped with the request still queued.
        return err(MdnsError{"the mDNS daemon has stopped"});
    }
}

// Success means the stop was queued, not that it has happened. A second call can succeed too,
// until finish starts to refuse commands.
Result<void, MdnsError> Daemon::shutdown() {
    std::weak_ptr<DaemonCore> weak = core_;
    if (!core_->post_command([weak] {
            if (auto core = weak.lock()) core->stop();
        })) return err(MdnsError{"the mDNS daemon has stopped"});
    return {};
}

}  // namespace handlet::mdns
