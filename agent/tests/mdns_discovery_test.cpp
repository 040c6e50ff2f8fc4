// The discovery table's rules: which resolutions become endpoints, what is
// logged once, and how long a withdrawn instance is still handed out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "veltrani/agent/rails/mdns_discovery.hpp"
#include "veltrani/testing/log_capture.hpp"

namespace {

using namespace veltrani::agent;
using namespace std::chrono_literals;
namespace mdns = handlet::mdns;

// Time stands still unless a test moves it, which makes limits exact to the millisecond.
class MdnsTableClock final : public veltrani::platform::Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return now; }
    std::chrono::system_clock::time_point wall_now() const override { return {}; }
    // Starts well above zero so that a test can also step back without going below the clock's
    // epoch.
    std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
};

// Keeps the addresses in the order given, since the first usable one becomes the endpoint.
// Malformed address text throws and so fails the test.
mdns::ServiceInfo mdns_record(std::string name, std::uint16_t port, std::vector<std::string> addresses) {
    mdns::ServiceInfo r;
    r.fullname = std::move(name);
    r.service_type = kRemotePairingService;
    r.port = port;
    for (const auto& a : addresses) r.addresses.push_back(asio::ip::make_address(a));
    return r;
}

// Counts whole-message matches, so "endpoint found" and "endpoint resolved" lines are never mixed
// up.
std::size_t mdns_logged(veltrani::testing::LogCapture& logs, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events()) n += e.message == message;
    return n;
}

std::string mdns_field(const veltrani::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    // Tells a missing field from one that is present but empty.
    return "<none>";
}

// `clock` has to stay above `table`: members are initialised in the order of declaration, and the
// table is built from the clock.
struct MdnsTableFixture {
    std::shared_ptr<MdnsTableClock> clock = std::make_shared<MdnsTableClock>();
    DiscoveryTable table{clock};
};

TEST(MdnsDiscovery, AddressRules) {
    struct Case {
        const char* address;
        bool usable_endpoint;  // only IPv4 is ever an endpoint
        bool routable_host;
    };
    const Case cases[] = {
        {"10.0.0.5", true, true},      {"192.168.1.20", true, true},  {"0.0.0.0", false, false},
        {"127.0.0.1", false, false},   {"127.5.5.5", false, false},   {"169.254.3.3", false, false},
        {"169.253.1.1", true, true},   {"fe80::1", false, false},     {"febf::1", false, false},
        {"fec0::1", false, true},      {"::", false, false},          {"::1", false, false},
        {"2001:db8::5", false, true},
    };
    for (const auto& c : cases) {
        const auto a = asio::ip::make_address(c.address);
        // The version check has to come first, because `to_v4` throws on an IPv6 address.
        EXPECT_EQ(a.is_v4() && is_usable_endpoint_address(a.to_v4()), c.usable_endpoint) << c.address;
        EXPECT_EQ(is_routable_host_address(a), c.routable_host) << c.address;
    }
}

TEST(MdnsDiscovery, TakesTheFirstUsableIpv4AndWarnsOncePerUnusableName) {
    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"link-local first", {"169.254.1.5", "192.168.1.20"}, "192.168.1.20"},
        {"first usable of several", {"fd00::1", "10.0.0.7", "10.0.0.8"}, "10.0.0.7"},
        {"IPv6 only", {"fd00::1", "2001:db8::1"}, std::nullopt},
        {"no usable IPv4", {"169.254.9.9", "127.0.0.1", "0.0.0.0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh capture and table for each row, so the counts below start from zero.
        veltrani::testing::LogCapture logs;
        MdnsTableFixture f;
        const std::string name = std::string("phone._remotepairing._tcp.local.");
        f.table.on_resolved(mdns_record(name, 49152, c.addresses));
        // The same record again: it must neither add a second endpoint nor repeat the warning.
        f.table.on_resolved(mdns_record(name, 49152, c.addresses));
        const auto endpoints = f.table.take_discovered_endpoints();
        const auto announced = f.table.take_announced_addresses();
        const char* warning = "remotepairing endpoint resolved with no usable IPv4 address; ignoring it";
        if (c.endpoint) {
            ASSERT_EQ(endpoints.size(), 1u) << c.what;
            EXPECT_EQ(endpoints[0], (DiscoveredEndpoint{name, 49152, asio::ip::make_address(*c.endpoint)})) << c.what;
            // Only the chosen address is announced, not the others in the record.
            EXPECT_EQ(announced, (std::unordered_set<asio::ip::address>{asio::ip::make_address(*c.endpoint)}));
            EXPECT_EQ(mdns_logged(logs, warning), 0u) << c.what;
        } else {
            EXPECT_TRUE(endpoints.empty()) << c.what;
            EXPECT_TRUE(announced.empty()) << c.what;
            EXPECT_EQ(mdns_logged(logs, warning), 1u) << c.what;
            // A removal lets the name be warned about again.
            f.table.on_removed(name);
            // Third resolution, but only the second warning, since the removal cleared the memory
            // of the first.
            f.table.on_resolved(mdns_record(name, 49152, c.addresses));
            EXPECT_EQ(mdns_logged(logs, warning), 2u) << c.what;
            for (const auto& e : logs.sink().events()) {
                if (e.message != warning) continue;
                EXPECT_EQ(mdns_field(e, "fullname"), name);
                EXPECT_EQ(mdns_field(e, "port"), "49152");
            }
        }
    }
}

TEST(MdnsDiscovery, FoundIsLoggedOnlyWhenTheLastEndpointChanges) {
    veltrani::testing::LogCapture logs;
    MdnsTableFixture f;
    // The IPv6 address in front lets the end of the test tell the chosen endpoint from the full
    // advertised list.
    const auto a = mdns_record("a._remotepairing._tcp.local.", 1000, {"fd00::9", "10.0.0.1"});
    const auto b = mdns_record("b._remotepairing._tcp.local.", 2000, {"10.0.0.2"});
    f.table.on_resolved(a);
    f.table.on_resolved(a);
    EXPECT_EQ(mdns_logged(logs, "remotepairing endpoint resolved"), 2u);
    EXPECT_EQ(mdns_logged(logs, "remotepairing endpoint found"), 1u);
    // The address is announced after each resolution, not only the first.
    EXPECT_EQ(f.table.take_announced_addresses().size(), 1u);
    // The take before this one emptied the set, and nothing has been resolved since.
    EXPECT_TRUE(f.table.take_announced_addresses().empty());
    // Announces the address again but logs no new "found", as the endpoint is the same as the last
    // one.
    f.table.on_resolved(a);
    EXPECT_EQ(f.table.take_announced_addresses().size(), 1u);

    // One last-found for all instances: alternating endpoints log every time.
    f.table.on_resolved(b);
    f.table.on_resolved(a);
    f.table.on_resolved(b);
    // One from the first resolution of `a`, then one each for b, a and b, because each differs
    // from the endpoint found just before it.
    EXPECT_EQ(mdns_logged(logs, "remotepairing endpoint found"), 4u);
    const auto events = logs.sink().events();
    const auto found = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.message == "remotepairing endpoint found"; });
    // Guards the dereferences below against an end iterator.
    ASSERT_NE(found, events.end());
    EXPECT_EQ(found->target, kDiscoveryLogTarget);
    EXPECT_EQ(mdns_field(*found, "endpoint"), "10.0.0.1:1000");
    // Lists each address of the record in the order received, including those that can't be used.
    EXPECT_EQ(mdns_field(*found, "advertised"), "fd00::9,10.0.0.1");
}

TEST(MdnsDiscovery, WithdrawnInstancesStayListedForSixSeconds) {
    struct Case {
        const char* what;
        std::chrono::milliseconds second_removal_after;  // 0: none
        std::chrono::milliseconds re_resolved_after;     // 0: never
        std::chrono::milliseconds taken_after;
        bool listed;
    };
    // The window is open at its end: 5.9 s after the removal the instance is still listed, at
    // exactly 6 s it is gone. In the fourth row only 3 s have passed since the second removal, yet
    // the entry goes, because time runs from the first. In the last row resolving again at 4 s
    // cancels the withdrawal, so it is listed even at 20 s.
    const Case cases[] = {
        {"just withdrawn", 0ms, 0ms, 0ms, true},
        {"5.9 s after", 0ms, 0ms, 5900ms, true},
        {"6 s after", 0ms, 0ms, 6000ms, false},
        {"a second removal does not extend it", 3000ms, 0ms, 6000ms, false},
        {"re-resolved within the window", 0ms, 4000ms, 20000ms, true},
    };
    for (const auto& c : cases) {
        veltrani::testing::LogCapture logs;
        MdnsTableFixture f;
        const std::string name = "p._remotepairing._tcp.local.";
        f.table.on_resolved(mdns_record(name, 7, {"10.1.1.1"}));
        // Later steps are set relative to this moment rather than added up, so their order in the
        // loop doesn't shift the times.
        const auto removed_at = f.clock->now;
        f.table.on_removed(name);
        if (c.second_removal_after.count()) {
            f.clock->now = removed_at + c.second_removal_after;
            f.table.on_removed(name);
        }
        if (c.re_resolved_after.count()) {
            f.clock->now = removed_at + c.re_resolved_after;
            f.table.on_resolved(mdns_record(name, 7, {"10.1.1.1"}));
        }
        // Takes made inside the window keep it listed.
        f.clock->now = removed_at + 1s;
        // Where a row has a second removal or a new resolution, the clock has already passed this
        // point and is set back here. The entry must still be listed.
        EXPECT_EQ(f.table.take_discovered_endpoints().size(), 1u) << c.what;
        f.clock->now = removed_at + c.taken_after;
        EXPECT_EQ(f.table.take_discovered_endpoints().size(), c.listed ? 1u : 0u) << c.what;
        // A second take shows that a listed entry isn't used up by the first, and that an expired
        // one is logged as gone only once.
        EXPECT_EQ(f.table.take_discovered_endpoints().size(), c.listed ? 1u : 0u) << c.what;
        EXPECT_EQ(mdns_logged(logs, "remotepairing endpoint gone"), c.listed ? 0u : 1u) << c.what;
    }
}

TEST(MdnsDiscovery, AClockThatReadsEarlierCountsAsNoTimePassed) {
    MdnsTableFixture f;
    const std::string name = "p._remotepairing._tcp.local.";
    f.table.on_resolved(mdns_record(name, 7, {"10.1.1.1"}));
    f.table.on_removed(name);
    // The clock now reads 99 h against a removal at 100 h. The difference is negative and must not
    // be taken for an expired window.
    f.clock->now -= 1h;
    EXPECT_EQ(f.table.take_discovered_endpoints().size(), 1u);
}

TEST(MdnsDiscovery, HostAddressEventsRaiseTheFlagForRoutableAddressesOnly) {
    struct Case {
        mdns::DaemonEvent::Kind kind;
        const char* address;
        bool raises;
        const char* message;
    };
    using K = mdns::DaemonEvent::Kind;
    // Losing a routable address raises the flag just as gaining one does; only the message
    // differs. Link-local addresses are logged but leave the flag alone.
    const Case cases[] = {
        {K::HostAddressAdded, "10.0.0.5", true, "host address added; wireless discovery will retry immediately"},
        {K::HostAddressRemoved, "10.0.0.5", true, "host address removed"},
        {K::HostAddressAdded, "2001:db8::1", true, "host address added; wireless discovery will retry immediately"},
        {K::HostAddressAdded, "fe80::1", false, "non-routable host address added; ignoring"},
        {K::HostAddressAdded, "169.254.3.3", false, "non-routable host address added; ignoring"},
        {K::HostAddressRemoved, "169.254.3.3", false, "non-routable host address removed; ignoring"},
    };
    for (const auto& c : cases) {
        veltrani::testing::LogCapture logs;
        std::atomic<bool> changed{false};
        mdns::DaemonEvent e;
        e.kind = c.kind;
        e.address = asio::ip::make_address(c.address);
        handle_daemon_event(e, changed);
        EXPECT_EQ(changed.load(), c.raises) << c.address;
        // Exactly one line per event, and asserted because the checks below index the first.
        ASSERT_EQ(logs.sink().events().size(), 1u);
        EXPECT_EQ(logs.sink().events()[0].message, c.message) << c.address;
        EXPECT_EQ(mdns_field(logs.sink().events()[0], "ip"), c.address);
    }
    veltrani::testing::LogCapture logs;
    std::atomic<bool> changed{false};
    mdns::DaemonEvent error;
    // An event with an error text is logged as an error, and its kind and address are not acted
    // on.
    error.error = "socket went away";
    handle_daemon_event(error, changed);
    EXPECT_FALSE(changed.load());
    EXPECT_TRUE(logs.sink().contains("mDNS daemon error: socket went away"));
}

TEST(MdnsDiscovery, TheBrowseThreadClearsAliveWhenItsStreamCloses) {
    veltrani::testing::LogCapture logs;
    auto queue = std::make_shared<mdns::EventQueue<mdns::BrowseEvent>>();
    auto clock = std::make_shared<MdnsTableClock>();
    auto table = std::make_shared<DiscoveryTable>(clock);
    // Starts out true, as the thread under test only ever clears it.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    mdns::BrowseEvent resolved;
    resolved.kind = mdns::BrowseEvent::Kind::ServiceResolved;
    resolved.info = mdns_record("x._remotepairing._tcp.local.", 5, {"10.2.2.2"});
    queue->push(resolved);
    // Closed before the watcher starts. It still receives the queued event, then sees the end of
    // the stream and returns, so it can run directly on the test's own thread.
    queue->close();
    watch_remotepairing_browse(alive, mdns::EventReceiver<mdns::BrowseEvent>(queue), table);
    EXPECT_FALSE(alive->load());
    // The event pushed before the close must have reached the table and not been discarded with
    // the queue.
    EXPECT_EQ(table->take_discovered_endpoints().size(), 1u);
    EXPECT_TRUE(logs.sink().contains("remotepairing mDNS browse stopped"));
}

}  // namespace
