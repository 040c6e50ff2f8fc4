/*
 * Browses mDNS for remote-pairing services and keeps the endpoints found in a table that a caller
 * polls. start_mdns_browser starts a daemon and two detached threads: one feeds browse events into
 * a DiscoveryTable, the other turns host address changes into a flag. The handle and the threads
 * hold the table and flags through shared_ptr, so either side may end first. Taking announced
 * addresses or the change flag empties them, whereas endpoints stay listed until they have been
 * withdrawn for kWithdrawnGrace. browse_remotepairing_once uses its own daemon and none of this
 * state.
 */
#include "veltrani/agent/rails/mdns_discovery.hpp"

#include <fmt/format.h>

#include "veltrani/log.hpp"
#include "veltrani/platform/thread.hpp"

namespace veltrani::agent {
namespace {

namespace mdns = handlet::mdns;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
    return address.to_string() + ":" + std::to_string(port);
}

// Lists the record's addresses, usable or not, so the log shows why an endpoint was ignored.
std::string advertised_text(const mdns::ServiceInfo& record) {
    std::string out;
    for (const auto& a : record.addresses) {
        if (!out.empty()) out += ",";
        out += a.to_string();
    }
    return out;
}

// Takes the first match in the record's own order. A record with only IPv6 addresses gives
// nullopt.
std::optional<asio::ip::address_v4> first_usable_ipv4(const mdns::ServiceInfo& record) {
    for (const auto& a : record.ipv4_addresses()) {
        if (is_usable_endpoint_address(a)) return a;
    }
    return std::nullopt;
}

// The empty deleter keeps the last shared_ptr from deleting a clock it does not own.
std::shared_ptr<const platform::Clock> shared_machine_clock() {
    // The machine's clocks live for the whole process.
    return std::shared_ptr<const platform::Clock>(&platform::system_clock(), [](const platform::Clock*) {});
}

class MdnsDiscoveryBrowser final : public DiscoveryBrowserHandle {
public:
    MdnsDiscoveryBrowser(std::unique_ptr<mdns::Daemon> daemon, std::shared_ptr<DiscoveryTable> table,
                         std::shared_ptr<std::atomic<bool>> browse_alive,
                         std::shared_ptr<std::atomic<bool>> network_changed)
        : daemon_(std::move(daemon)),
          table_(std::move(table)),
          browse_alive_(std::move(browse_alive)),
          network_changed_(std::move(network_changed)) {}

    // Closing asks the daemon to stop and does not wait: its streams close,
    // and both threads end by themselves.
    ~MdnsDiscoveryBrowser() override { (void)daemon_->shutdown(); }

    std::unordered_set<asio::ip::address> take_announced_addresses() override {
        return table_->take_announced_addresses();
    }
    std::vector<DiscoveredEndpoint> take_discovered_endpoints() override { return table_->take_discovered_endpoints(); }
    // Relaxed order is enough, as the flag guards no other data; the table has its own mutex.
    bool browse_alive() const override { return browse_alive_->load(std::memory_order_relaxed); }
    // Reads and clears in one step, so a change stored by the monitor thread at that moment is not
    // lost. Several changes between two calls show up as one.
    bool take_network_changed() override { return network_changed_->exchange(false, std::memory_order_relaxed); }
    // Asks the daemon itself, unlike browse_alive(), which only tells whether the browse thread is
    // still receiving.
    bool daemon_running() override { return static_cast<bool>(daemon_->status()); }

private:
    std::unique_ptr<mdns::Daemon> daemon_;
    std::shared_ptr<DiscoveryTable> table_;
    std::shared_ptr<std::atomic<bool>> browse_alive_;
    std::shared_ptr<std::atomic<bool>> network_changed_;
};

}  // namespace

bool is_usable_endpoint_address(const asio::ip::address_v4& address) {
    const auto b = address.to_bytes();
    if (address.is_unspecified()) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
}

// The IPv4 case must return first, because to_v6() throws for an address that holds IPv4.
bool is_routable_host_address(const asio::ip::address& address) {
    if (address.is_v4()) return is_usable_endpoint_address(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local()) return false;
    return true;
}

DiscoveryTable::DiscoveryTable(std::shared_ptr<const platform::Clock> clock) : clock_(std::move(clock)) {}

bool DiscoveryTable::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

// Runs `update` on the state under the lock, and returns false without running it once the table
// is broken. `update` must not call a method that takes mutex_, which is not recursive.
template <class F>
bool DiscoveryTable::locked_update(F&& update) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
        update(state_);
    } catch (...) {
        // The table may be half-updated: nothing is trusted from it any more.
        broken_ = true;
        throw;
    }
    return true;
}

// The strings are built and the log lines written outside the lock, so the update only has to
// store values and note whether something is worth logging.
void DiscoveryTable::on_resolved(const mdns::ServiceInfo& record) {
    const std::string advertised = advertised_text(record);
    const auto usable = first_usable_ipv4(record);
    if (!usable) {
        bool first_warning = false;
        // The insert succeeds once per name, so repeated announcements warn a single time until
        // on_removed forgets the name. On a broken table the flag stays false and nothing is
        // logged.
        locked_update([&](State& s) { first_warning = s.unusable_names.insert(record.fullname).second; });
        if (first_warning) {
            log::warn(kDiscoveryLogTarget, "remotepairing endpoint resolved with no usable IPv4 address; ignoring it",
                      {{"fullname", record.fullname}, {"advertised", advertised}, {"port", std::to_string(record.port)}});
        }
        return;
    }
    const asio::ip::address address(*usable);
    const std::string endpoint = endpoint_text(address, record.port);
    log::debug(kDiscoveryLogTarget, "remotepairing endpoint resolved",
               {{"endpoint", endpoint}, {"advertised", advertised}, {"fullname", record.fullname}});
    bool changed = false;
    locked_update([&](State& s) {
        // The whole entry is replaced, which also clears withdrawn_at: a service that comes back
        // within the grace period is no longer due for removal.
        s.endpoints[record.fullname] = RemotePairingEndpoint{address, record.port, std::nullopt};
        // Added on each announcement, even when the endpoint is unchanged, because the
        // announcement itself is what take_announced_addresses reports.
        s.announced.insert(address);
        // Compares only with the endpoint found last. Announcements A, A, B, A are logged as found
        // three times.
        if (!s.last_found || s.last_found->first != address || s.last_found->second != record.port) {
            s.last_found = std::make_pair(address, record.port);
            changed = true;
        }
    });
    if (changed)
        log::info(kDiscoveryLogTarget, "remotepairing endpoint found", {{"endpoint", endpoint}, {"advertised", advertised}});
}

void DiscoveryTable::on_removed(const std::string& fullname) {
    log::debug(kDiscoveryLogTarget, "remotepairing endpoint withdrawn", {{"fullname", fullname}});
    const auto now = clock_->steady_now();
    locked_update([&](State& s) {
        // The entry is marked and not erased, so it stays listed during the grace period. A
        // repeated removal keeps the first time and does not extend that period.
        if (auto it = s.endpoints.find(fullname); it != s.endpoints.end() && !it->second.withdrawn_at)
            it->second.withdrawn_at = now;
        // Lets the warning appear again if the service returns without a usable address.
        s.unusable_names.erase(fullname);
    });
}

// Hands each announced address out once: the swap leaves an empty set for the announcements that
// follow. A broken table gives an empty set.
std::unordered_set<asio::ip::address> DiscoveryTable::take_announced_addresses() {
    std::unordered_set<asio::ip::address> out;
    std::lock_guard lock(mutex_);
    if (broken_) return out;
    out.swap(state_.announced);
    return out;
}

// Also does the cleanup: withdrawn entries whose grace has passed are erased here and nowhere
// else. Those still within it are returned like live ones.
std::vector<DiscoveredEndpoint> DiscoveryTable::take_discovered_endpoints() {
    std::vector<DiscoveredEndpoint> out;
    const auto now = clock_->steady_now();
    std::lock_guard lock(mutex_);
    if (broken_) return out;
    for (auto it = state_.endpoints.begin(); it != state_.endpoints.end();) {
        const auto& withdrawn = it->second.withdrawn_at;
        // A clock that reads earlier than the removal counts as no time passed.
        if (withdrawn && now > *withdrawn && now - *withdrawn >= kWithdrawnGrace) {
            log::info(kDiscoveryLogTarget, "remotepairing endpoint gone", {{"fullname", it->first}});
            // erase() returns the following entry, so the iterator is advanced by hand only when
            // the entry is kept.
            it = state_.endpoints.erase(it);
        } else {
            ++it;
        }
    }
    out.reserve(state_.endpoints.size());
    for (const auto& [name, e] : state_.endpoints) out.push_back(DiscoveredEndpoint{name, e.port, e.address});
    return out;
}

// The arguments are taken by value so that this thread owns its share of the flag and the table
// after the browser handle is gone.
void watch_remotepairing_browse(std::shared_ptr<std::atomic<bool>> browse_alive,
                                mdns::EventReceiver<mdns::BrowseEvent> events, std::shared_ptr<DiscoveryTable> table) {
    // Whichever way the body ends, the run loop must learn that browsing stopped.
    struct ClearOnExit {
        // A plain pointer is enough, as the parameter that owns the flag outlives this local
        // object. The destructor also runs when on_resolved or on_removed throws.
        std::atomic<bool>* flag;
        ~ClearOnExit() { flag->store(false, std::memory_order_relaxed); }
    } clear{browse_alive.get()};
    // Blocks for the next event; an empty result ends the loop, as when the daemon's shutdown
    // closes the stream.
    while (auto event = events.recv()) {
        switch (event->kind) {
            case mdns::BrowseEvent::Kind::ServiceResolved:
                table->on_resolved(event->info);
                break;
            case mdns::BrowseEvent::Kind::ServiceRemoved:
                table->on_removed(event->fullname);
                break;
            default:
                break;
        }
    }
    log::debug(kDiscoveryLogTarget, "remotepairing mDNS browse stopped");
}

// Sets the flag only for routable addresses, so a new fe80:: or 169.254.x.x address on an
// interface does not trigger a retry. The flag is never cleared here; take_network_changed() does
// that.
void handle_daemon_event(const mdns::DaemonEvent& event, std::atomic<bool>& network_changed) {
    switch (event.kind) {
        case mdns::DaemonEvent::Kind::Error:
            log::warn(kDiscoveryLogTarget, fmt::format("mDNS daemon error: {}", event.error));
            break;
        case mdns::DaemonEvent::Kind::HostAddressAdded:
            if (is_routable_host_address(event.address)) {
                network_changed.store(true, std::memory_order_relaxed);
                log::info(kDiscoveryLogTarget, "host address added; wireless discovery will retry immediately",
                          {{"ip", event.address.to_string()}});
            } else {
                log::debug(kDiscoveryLogTarget, "non-routable host address added; ignoring",
                           {{"ip", event.address.to_string()}});
            }
            break;
        // Losing a routable address raises the same flag as gaining one.
        case mdns::DaemonEvent::Kind::HostAddressRemoved:
            if (is_routable_host_address(event.address)) {
                network_changed.store(true, std::memory_order_relaxed);
                log::info(kDiscoveryLogTarget, "host address removed", {{"ip", event.address.to_string()}});
            } else {
                log::debug(kDiscoveryLogTarget, "non-routable host address removed; ignoring",
                           {{"ip", event.address.to_string()}});
            }
            break;
    }
}

void watch_host_addresses(mdns::EventReceiver<mdns::DaemonEvent> events,
                          std::shared_ptr<std::atomic<bool>> network_changed) {
    while (auto event = events.recv()) handle_daemon_event(*event, *network_changed);
    log::debug(kDiscoveryLogTarget, "mDNS host-address monitor stopped");
}

std::unique_ptr<DiscoveryBrowserHandle> start_mdns_browser() { return start_mdns_browser(shared_machine_clock()); }

// Returns null when the daemon, the browse or the browse thread cannot start. The host-address
// monitor is optional: its failure is logged, and take_network_changed() then keeps returning
// false.
std::unique_ptr<DiscoveryBrowserHandle> start_mdns_browser(std::shared_ptr<const platform::Clock> clock) {
    auto daemon = mdns::Daemon::start();
    if (!daemon) return nullptr;
    (void)(*daemon)->accept_unsolicited(true);
    auto browse = (*daemon)->browse(kRemotePairingService);
    if (!browse) return nullptr;

    auto network_changed = std::make_shared<std::atomic<bool>>(false);
    if (auto monitor = (*daemon)->monitor()) {
        // The receiver is moved into the thread, and the lambda is mutable so that it can be moved
        // on into the watcher.
        auto started = platform::spawn_detached_thread([events = std::move(*monitor), network_changed]() mutable {
            platform::set_current_thread_name("mdns-host-addrs");
            watch_host_addresses(std::move(events), network_changed);
        });
        if (!started)
            log::warn(kDiscoveryLogTarget,
                      fmt::format("could not start the mDNS host-address monitor: {}", started.error().message));
    } else {
        log::warn(kDiscoveryLogTarget, fmt::format("could not monitor mDNS daemon events: {}", monitor.error().message));
    }

    auto table = std::make_shared<DiscoveryTable>(std::move(clock));
    // Set before the thread starts. Set afterwards, it could overwrite the false stored by a
    // thread that had already ended.
    auto browse_alive = std::make_shared<std::atomic<bool>>(true);
    // Copies the two shared pointers into the thread; the originals are still needed for the
    // handle below.
    auto started = platform::spawn_detached_thread([browse_alive, events = std::move(*browse), table]() mutable {
        platform::set_current_thread_name("mdns-remotepairing");
        watch_remotepairing_browse(browse_alive, std::move(events), table);
    });
    if (!started) return nullptr;
    return std::make_unique<MdnsDiscoveryBrowser>(std::move(*daemon), std::move(table), std::move(browse_alive),
                                                  std::move(network_changed));
}

// Blocks the calling thread until the first usable IPv4 endpoint, the time limit or the end of the
// stream.
std::optional<std::pair<asio::ip::address_v4, std::uint16_t>> browse_remotepairing_once(
    std::chrono::milliseconds time_limit) {
    auto daemon = mdns::Daemon::start();
    if (!daemon) return std::nullopt;
    auto browse = (*daemon)->browse(kRemotePairingService);
    if (!browse) return std::nullopt;
    std::optional<std::pair<asio::ip::address_v4, std::uint16_t>> found;
    // One fixed deadline for the whole search, so records without a usable address use up time but
    // do not extend it. A limit of zero or less skips the loop and gives nullopt.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        auto event = browse->recv_until(deadline);
        if (!event) break;  // the deadline, or the stream closed
        // Other events, such as removals, are passed over and the wait goes on.
        if (event->kind != mdns::BrowseEvent::Kind::ServiceResolved) continue;
        if (auto usable = first_usable_ipv4(event->info)) found = std::make_pair(*usable, event->info.port);
    }
    (void)(*daemon)->shutdown();
    return found;
}

}  // namespace veltrani::agent
