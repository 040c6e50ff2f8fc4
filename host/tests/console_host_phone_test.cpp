// The console host program with the real agent, against the fake phone (or
// against nothing at all on the device service's address): what the user
// reads when the device service is missing or goes away while a location is
// held, while the phone's app-container service stays silent, and while a
// phone an earlier run left showing a location waits for its clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host_test_support.hpp"
#include "left_location_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;
namespace vt = veltrani::testing;

constexpr const char* kHostPhoneUdid = "00008110-000C2D3E4F7C";

std::string host_sq(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// The host runs in the background with its input open until stop().
class HostRun {
public:
    HostRun(const fs::path& dir, const std::string& env) : dir_(dir) {
        const std::string feed = "while [ ! -f stop ]; do sleep 0.2; done";
        const std::string cmd = "cd " + host_sq(dir.string()) + " && ( (" + feed + ") | env VELTRANI_GPS_DIR=" +
                                host_sq((dir / "data").string()) + " VELTRANI_AGENT_PATH=" + host_sq(VELTRANI_AGENT_BIN) + " " +
                                env + " timeout 180 " + host_sq(VELTRANI_HOST_BIN) + " >out 2>err; echo $? >rc ) &";
        started_ = std::system(("sh -c " + host_sq(cmd)).c_str()) == 0;
    }
    ~HostRun() { stop(); }
    bool started() const { return started_; }
    std::string out() const { return read_text(dir_ / "out").value_or(""); }
    // The last status block printed.
    std::string last_block() const {
        const std::string all = out();
        const auto at = all.rfind("agent: ");
        return at == std::string::npos ? std::string() : all.substr(at);
    }
    bool shows(const std::string& text, std::chrono::seconds limit) const {
        return eventually([&] { return last_block().find(text) != std::string::npos; }, limit);
    }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        write_text(dir_ / "stop", "");
        (void)eventually([&] { return fs::exists(dir_ / "rc"); }, 30s);
    }

private:
    fs::path dir_;
    bool started_ = false;
    bool stopped_ = false;
};

// The phone these tests plug in.
vt::TunnelPhoneOptions fake_iphone() {
    vt::TunnelPhoneOptions options;
    options.udid = kHostPhoneUdid;
    options.device_name = "Fake iPhone";
    return options;
}

TEST(ConsoleHostPhone, WithoutTheDeviceServiceItSaysSoAndWhereToGetIt) {
    vt::TempDir dir;
    // Nothing listens on the discard port: the device service is not there.
    HostRun host(dir.path(), "USBMUXD_SOCKET_ADDRESS=127.0.0.1:9");
    ASSERT_TRUE(host.started());
    EXPECT_TRUE(host.shows("agent: running   (Apple's device service is missing \u2014 Nothing on this PC can see an "
                           "iPhone without it. Install it from Set Up\u2026, or run: winget install --id "
                           "Apple.AppleMobileDeviceSupport -e)",
                           20s))
        << host.out();
    EXPECT_EQ(host.last_block().find("no devices yet"), std::string::npos) << host.out();
}

std::string held_location_app() {
    const std::string desired = R"({"version":1,"enabled":true,"latitude":48.8584,"longitude":2.2945,)"
                                R"("provenance":"from-app","route_paused":false})";
    return "{\"documents\": {\"desired.json\": " + veltrani::json::quote(desired) + "}}";
}

// The device service goes away while the phone shows a location: the road
// is gone, and the host says which, not the advice for a phone that would
// not take the location.
TEST(ConsoleHostPhone, TheDeviceServiceGoingAwayWhileALocationIsHeldGivesTheServicesAdvice) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kHostPhoneUdid);
    vt::TunnelPhoneOptions options = fake_iphone();
    options.app_json = held_location_app();
    std::string config = vt::tunnel_phone_config(fixture, options);
    const fs::path gone = dir.path() / "usbmux-gone";
    config.insert(1, R"("usbmux_gone_when": )" + veltrani::json::quote(gone.string()) + ", ");
    vt::FakePhone phone(config);

    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    HostRun host(dir.path(), "");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.shows("Spoofing / Usb", 60s)) << host.out();
    const std::size_t before = host.out().size();

    write_text(gone, "");
    // The fake notices the switch file on its own time: from its word on,
    // the service refuses every connection.
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"usbmux_gone\"")) << "the fake never took the service away";
    const std::string advice =
        "Lost / Unknown\n      -> Apple's device service isn't answering on this PC, so no iPhone can be seen. Install "
        "it from Set Up\u2026, or run: winget install --id Apple.AppleMobileDeviceSupport -e";
    ASSERT_TRUE(host.shows(advice, 60s)) << host.out();
    // A tick that listed the phone just before the service went may still
    // print its row for a held phone it cannot reach this instant
    // ("Spoofing / Unknown"); the row has settled once the service's advice
    // is shown, and from then on it must stay the road's.
    const std::size_t advised = host.out().find(advice, before);
    ASSERT_NE(advised, std::string::npos) << host.out();
    const std::size_t settled = advised + advice.size();
    // Some seconds more: the advice stays the road's.
    std::this_thread::sleep_for(12s);
    const std::string after = host.out().substr(settled);
    EXPECT_EQ(after.find("Xcode"), std::string::npos) << after;
    EXPECT_EQ(after.find("Spoofing / Unknown"), std::string::npos) << after;
    EXPECT_NE(host.last_block().find("Apple's device service isn't answering"), std::string::npos) << host.out();
}

// A phone whose app-container service never answers is on the cable all the
// same: its row shows it, waiting on the app, within seconds and for as long
// as the service stays silent.
TEST(ConsoleHostPhone, APhoneWhoseAppServiceStaysSilentIsShownWaitingOnTheApp) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kHostPhoneUdid);
    vt::TunnelPhoneOptions options = fake_iphone();
    options.app_container_silent = true;
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    HostRun host(dir.path(), "");
    ASSERT_TRUE(host.started());
    // The pass has not got as far as asking the phone its name.
    const std::string waiting = "Device 00008110\u2026" + std::string(8, ' ') +
                                " Idle / Usb\n      -> Waiting for the Veltrani app on your iPhone to answer \u2014 "
                                "unlock your iPhone and open the app.";
    EXPECT_TRUE(host.shows(waiting, 12s)) << host.out();
    // Past the point where the row used to go stale.
    std::this_thread::sleep_for(25s);
    EXPECT_NE(host.last_block().find(waiting), std::string::npos) << host.out();
    EXPECT_EQ(host.last_block().find("stale"), std::string::npos) << host.out();
    // The phone was asked for its app container: the service is there, silent.
    bool asked = false;
    for (const auto& line : phone.events()) asked = asked || line.find("com.apple.mobile.house_arrest") != std::string::npos;
    EXPECT_TRUE(asked);
}

std::string app_with_location_off() {
    const std::string desired = R"({"version":1,"enabled":false,"provenance":"unknown","route_paused":false})";
    return "{\"documents\": {\"desired.json\": " + veltrani::json::quote(desired) + "}}";
}

// A run killed while the phone showed a point; the phone then no longer
// trusts this computer. The row says that the phone may still show the
// location, beside the Trust advice, until the clear lands; then it says
// what the agent did, and no longer that the phone may show it.
TEST(ConsoleHostPhone, APhoneLeftShowingALocationSaysSoUntilItsClearLands) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kHostPhoneUdid);
    vt::TunnelPhoneOptions options = fake_iphone();
    options.app_json = app_with_location_off();
    const fs::path untrusted = dir.path() / "untrusted";
    options.untrusted_when = untrusted.string();
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));
    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    const fs::path data = dir.path() / "data";
    ASSERT_EQ(leave_point_by_killed_run(phone, data, kHostPhoneUdid), "");
    write_text(untrusted, "");
    ASSERT_EQ(agent_command(data, std::string("clear ") + kHostPhoneUdid), 0);

    HostRun host(dir.path(), "");
    ASSERT_TRUE(host.started());
    EXPECT_TRUE(host.shows("  [may still show the simulated location]\n      -> Tap Trust on your iPhone", 60s))
        << host.out();

    fs::remove(untrusted);
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"stop_simulation\"")) << "the owed clear never reached the phone";
    EXPECT_TRUE(host.shows("Fake iPhone" + std::string(13, ' ') + " Idle / Usb\n      -> Veltrani GPS cleared the "
                           "simulated location an earlier run left on this iPhone.",
                           30s))
        << host.out();
    EXPECT_EQ(host.last_block().find("may still show"), std::string::npos) << host.out();
}

}  // namespace
