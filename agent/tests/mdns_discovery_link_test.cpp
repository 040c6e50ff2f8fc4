// The browser and the `discover` command against a real responder on a link
// of the test's own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "veltrani/agent/rails/mdns_discovery.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/mdns_responder.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace veltrani::agent;
using namespace std::chrono_literals;
using veltrani::testing::MdnsResponder;

// Real steady time plus an offset, so a test can jump past a time limit without sleeping through
// it.
class MdnsLinkClock final : public veltrani::platform::Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now() + skew.load();
    }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    // Atomic because the browser's threads may read the clock while the test moves it.
    std::atomic<std::chrono::steady_clock::duration> skew{};
};

// Measures its limit on the real clock, so a skewed MdnsLinkClock can't cut the wait short. `done`
// runs many times and may have side effects; polling stops at the first true, so a flag that
// clears when taken is consumed just once.
bool mdns_eventually(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Not a pure query: the take behind it also drops withdrawn entries whose time is up, and logs
// them as gone.
bool mdns_lists(DiscoveryBrowserHandle& browser, const std::string& name, const std::string& address, std::uint16_t port) {
    for (const auto& e : browser.take_discovered_endpoints()) {
        if (e.name == name && e.address.to_string() == address && e.port == port) return true;
    }
    return false;
}

std::size_t mdns_link_logged(veltrani::testing::LogCapture& logs, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events()) n += e.message == message;
    return n;
}

TEST(MdnsDiscoveryLink, BrowserFollowsAnnouncementsGoodbyesAndHostAddresses) {
    VELTRANI_REQUIRE_MDNS_LINK();
    veltrani::testing::LogCapture logs;
    MdnsResponder responder;
    auto clock = std::make_shared<MdnsLinkClock>();
    auto browser = start_mdns_browser(clock);
    ASSERT_TRUE(browser);
    EXPECT_TRUE(browser->browse_alive());
    EXPECT_TRUE(browser->daemon_running());

    const std::string name = std::string("phone1.") + kRemotePairingService;
    // The link-local address comes first but is passed over, so the endpoint expected below has
    // the second one.
    responder.add("phone1", 49152, {"169.254.1.5", "10.77.0.20"});
    ASSERT_TRUE(mdns_eventually([&] { return mdns_lists(*browser, name, "10.77.0.20", 49152); })) << "not found";
    EXPECT_TRUE(browser->take_announced_addresses().count(asio::ip::make_address("10.77.0.20")));

    // An instance with no usable IPv4 address is never listed, and warned about once.
    const std::string v6name = std::string("v6only.") + kRemotePairingService;
    responder.add("v6only", 49153, {"fd00::5"});
    const char* warning = "remotepairing endpoint resolved with no usable IPv4 address; ignoring it";
    ASSERT_TRUE(mdns_eventually([&] { return mdns_link_logged(logs, warning) == 1; }));
    responder.announce("v6only");
    // That no second warning comes can't be polled for, so the test allows a fixed time for the
    // repeated announcement to arrive.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(mdns_link_logged(logs, warning), 1u);
    for (const auto& e : browser->take_discovered_endpoints()) EXPECT_NE(e.name, v6name);

    // The goodbye marks it withdrawn; it is listed until 6 s have passed.
    responder.remove("phone1");
    // Accepts more than one such line. The lambda that joins the whole log runs only if the
    // assertion fails.
    ASSERT_TRUE(mdns_eventually([&] { return mdns_link_logged(logs, "remotepairing endpoint withdrawn") >= 1; })) << [&] {
        std::string all;
        for (const auto& e : logs.sink().events()) all += e.target + " " + e.message + "\n";
        return all;
    }();
    EXPECT_TRUE(mdns_lists(*browser, name, "10.77.0.20", 49152));
    // One second past the six-second limit. The next take finds the entry expired, drops it and
    // logs it once.
    clock->skew = std::chrono::seconds(7);
    EXPECT_FALSE(mdns_lists(*browser, name, "10.77.0.20", 49152));
    EXPECT_EQ(mdns_link_logged(logs, "remotepairing endpoint gone"), 1u);

    // Announced again: listed again.
    responder.add("phone1", 49152, {"10.77.0.20"});
    ASSERT_TRUE(mdns_eventually([&] { return mdns_lists(*browser, name, "10.77.0.20", 49152); })) << "not found again";

    // An address of this computer that comes or goes raises the flag once.
    EXPECT_FALSE(browser->take_network_changed());
    ASSERT_TRUE(veltrani::testing::mdns_link_address(true, "10.77.9.9/24"));
    // The take that returns true also clears the flag, which is why the very next one must return
    // false.
    ASSERT_TRUE(mdns_eventually([&] { return browser->take_network_changed(); }));
    EXPECT_FALSE(browser->take_network_changed());
    ASSERT_TRUE(veltrani::testing::mdns_link_address(false, "10.77.9.9/24"));
    ASSERT_TRUE(mdns_eventually([&] { return browser->take_network_changed(); }));

    // Closing ends both threads.
    browser.reset();
    // Polled because the threads may write their closing lines only after `reset` has returned.
    EXPECT_TRUE(mdns_eventually([&] {
        return logs.sink().contains("remotepairing mDNS browse stopped") &&
               logs.sink().contains("mDNS host-address monitor stopped");
    }));
}

// The status starts at -1, so a run that never set it can't pass for exit code 0.
struct MdnsDiscoverOutput {
    int status = -1;
    std::string out;
};

MdnsDiscoverOutput run_discover_program() {
    veltrani::testing::TempDir dir;
    int status = -1;
    // Points the program at an empty folder of its own, so state from another run can't change the
    // result. The single quotes keep paths with blanks whole in the shell.
    const std::string out = veltrani::testing::capture_command("VELTRANI_GPS_DIR='" + dir.path().string() + "' '" +
                                                                std::string(VELTRANI_AGENT_BIN) + "' discover",
                                                                &status);
    return {status, out};
}

TEST(MdnsDiscoveryLink, DiscoverPrintsTheFirstUsableEndpoint) {
    VELTRANI_REQUIRE_MDNS_LINK();
    MdnsResponder responder;
    // Only the second address is usable, so the printed line also shows that the link-local one
    // was skipped.
    responder.add("wifiphone", 62078, {"169.254.7.7", "10.77.0.40"});
    const auto start = std::chrono::steady_clock::now();
    const auto printed = run_discover_program();
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, "found device at 10.77.0.40:62078\n");
    // Finding a device must end the search at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited out the whole search";
}

TEST(MdnsDiscoveryLink, DiscoverSaysSoWhenNoUsableDeviceAnswers) {
    VELTRANI_REQUIRE_MDNS_LINK();
    MdnsResponder responder;
    // One link-local IPv4 address and one IPv6 address: the instance does answer, but has nothing
    // to connect to.
    responder.add("linklocal", 62078, {"169.254.7.7", "fd00::7"});
    const auto printed = run_discover_program();
    // Finding nothing is a normal result, not a failure, so the exit code is still 0.
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, "no device found on the LAN (mDNS _remotepairing._tcp)\n");
}

}  // namespace
