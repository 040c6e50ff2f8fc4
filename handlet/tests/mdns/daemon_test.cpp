// The querier against a real responder on a dummy link in the test's own
// network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "handlet/mdns/daemon.hpp"
#include "veltrani/testing/mdns_responder.hpp"

namespace {

using namespace handlet::mdns;
using namespace std::chrono_literals;
using veltrani::testing::MdnsResponder;

constexpr const char* kType = "_remotepairing._tcp.local.";

// Takes events off the stream until one satisfies the predicate and drops the others, so a skipped
// event is lost to later calls and the waits in a test must follow the order in which things
// happen. An empty result means that the time ran out or that recv_until came back without an
// event.
template <class T>
std::optional<T> next_matching(EventReceiver<T>& events, const std::function<bool(const T&)>& wanted,
                               std::chrono::seconds limit = 10s) {
    // One deadline covers the whole wait. Recomputing it per event would let a steady flow of
    // unrelated events keep the loop running past the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = events.recv_until(deadline);
        if (!e) return std::nullopt;
        if (wanted(*e)) return e;
    }
    return std::nullopt;
}

// Captures both arguments by value, because the predicate is used after this function has
// returned.
std::function<bool(const BrowseEvent&)> kind_for(BrowseEvent::Kind kind, std::string fullname) {
    return [kind, fullname](const BrowseEvent& e) { return e.kind == kind && e.fullname == fullname; };
}

TEST(MdnsDaemon, FindsResolvesWithdrawsAndFindsAgain) {
    VELTRANI_REQUIRE_MDNS_LINK();
    MdnsResponder responder;
    responder.add("phone1", 49152, {"169.254.1.5", "10.77.0.20", "fd00::20"});

    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    ASSERT_TRUE((*daemon)->accept_unsolicited(true));
    auto browse = (*daemon)->browse(kType);
    ASSERT_TRUE(browse);
    const std::string fullname = std::string("phone1.") + kType;

    auto resolved = next_matching<BrowseEvent>(*browse, kind_for(BrowseEvent::Kind::ServiceResolved, fullname));
    ASSERT_TRUE(resolved) << "no resolution";
    EXPECT_EQ(resolved->service_type, kType);
    EXPECT_EQ(resolved->info.port, 49152);
    EXPECT_EQ(resolved->info.host, "phone1-host.local.");
    std::vector<std::string> v4;
    for (const auto& a : resolved->info.ipv4_addresses()) v4.push_back(a.to_string());
    std::sort(v4.begin(), v4.end());  // the responder picks the order
    EXPECT_EQ(v4, (std::vector<std::string>{"10.77.0.20", "169.254.1.5"}));
    // The address list mixes both families. Some IPv6 entry is enough here, while the IPv4 list
    // above is compared in full.
    bool has_v6 = false;
    for (const auto& a : resolved->info.addresses) has_v6 = has_v6 || a.is_v6();
    EXPECT_TRUE(has_v6);

    // A second announcement of the same records is reported again.
    responder.announce("phone1");
    EXPECT_TRUE(next_matching<BrowseEvent>(*browse, kind_for(BrowseEvent::Kind::ServiceResolved, fullname)));

    // Another instance coming and announcing again leaves the first alone.
    responder.add("other", 49160, {"fd00::21"});
    responder.announce("other");
    responder.remove("phone1");
    // Events about "other" may come first; the full name in the predicate makes the wait pass over
    // them.
    auto removed = next_matching<BrowseEvent>(*browse, kind_for(BrowseEvent::Kind::ServiceRemoved, fullname));
    ASSERT_TRUE(removed) << "no removal after the goodbye";
    EXPECT_EQ(removed->service_type, kType);

    responder.add("phone1", 49153, {"10.77.0.21"});
    auto again = next_matching<BrowseEvent>(*browse, kind_for(BrowseEvent::Kind::ServiceResolved, fullname));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info.port, 49153);
    ASSERT_EQ(again->info.ipv4_addresses().size(), 1u);
    EXPECT_EQ(again->info.ipv4_addresses()[0].to_string(), "10.77.0.21");
}

TEST(MdnsDaemon, OneShotBrowseAnswersFromItsOwnQuery) {
    VELTRANI_REQUIRE_MDNS_LINK();
    MdnsResponder responder;
    responder.add("quiet", 50000, {"10.77.0.30"});
    // Started after the announcements: only the answer to its own query can reach it.
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon);
    auto browse = (*daemon)->browse(kType);
    ASSERT_TRUE(browse);
    auto resolved = next_matching<BrowseEvent>(*browse, kind_for(BrowseEvent::Kind::ServiceResolved,
                                                                 std::string("quiet.") + kType), 5s);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->info.port, 50000);
}

TEST(MdnsDaemon, ReportsHostAddressesAddedAndRemoved) {
    VELTRANI_REQUIRE_MDNS_LINK();
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon);
    auto monitor = (*daemon)->monitor();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE((*daemon)->status());  // the monitor is registered once the daemon answered

    const auto address_event = [](DaemonEvent::Kind kind, std::string ip) {
        return std::function<bool(const DaemonEvent&)>(
            [kind, ip](const DaemonEvent& e) { return e.kind == kind && e.address.to_string() == ip; });
    };
    ASSERT_TRUE(veltrani::testing::mdns_link_address(true, "10.77.5.5/24"));
    EXPECT_TRUE(next_matching<DaemonEvent>(*monitor, address_event(DaemonEvent::Kind::HostAddressAdded, "10.77.5.5")));
    ASSERT_TRUE(veltrani::testing::mdns_link_address(false, "10.77.5.5/24"));
    EXPECT_TRUE(
        next_matching<DaemonEvent>(*monitor, address_event(DaemonEvent::Kind::HostAddressRemoved, "10.77.5.5")));
    // "nodad" turns off duplicate address detection, which would otherwise keep a new IPv6 address
    // tentative for a while.
    ASSERT_TRUE(veltrani::testing::mdns_link_address(true, "fd00:77::5/64 nodad"));
    EXPECT_TRUE(next_matching<DaemonEvent>(*monitor, address_event(DaemonEvent::Kind::HostAddressAdded, "fd00:77::5")));
}

TEST(MdnsDaemon, ShutdownClosesEveryStreamAndStatusFailsAfterwards) {
    VELTRANI_REQUIRE_MDNS_LINK();
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon);
    auto browse = (*daemon)->browse(kType);
    auto monitor = (*daemon)->monitor();
    ASSERT_TRUE(browse && monitor);
    auto status = (*daemon)->status();
    ASSERT_TRUE(status);
    EXPECT_GE(status->interfaces, 1u);

    ASSERT_TRUE((*daemon)->shutdown());
    // The browse stream ends with its stop event, then closes.
    std::optional<BrowseEvent> last;
    while (auto e = browse->recv()) last = e;
    // Empty here would mean that the stream closed without delivering a single event; the loop
    // above keeps just the final one.
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, BrowseEvent::Kind::SearchStopped);
    // Events still queued for the monitor are drained first, so closed() is asked after recv() has
    // come back empty.
    while (monitor->recv()) {
    }
    EXPECT_TRUE(monitor->closed());
    // The daemon object still exists at this point; calls on it must report failure instead of
    // waiting for an answer.
    EXPECT_FALSE((*daemon)->status());
    EXPECT_FALSE((*daemon)->browse(kType));
}

TEST(MdnsDaemon, StartFailsWhenThePortCannotBeShared) {
    VELTRANI_REQUIRE_MDNS_LINK();
    // A socket holding the port without address reuse keeps the daemon out.
    asio::io_context io;
    // This constructor opens and binds in one step. The socket is declared before the daemon
    // starts and lives to the end of the test, so the port is taken throughout.
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 5400));
    DaemonOptions options;
    options.port = 5400;
    auto daemon = Daemon::start(options);
    EXPECT_FALSE(daemon);
}

}  // namespace
