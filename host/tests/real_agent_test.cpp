// The real agent under the supervisor, against the fake phone: it publishes
// the device the front ends read, and closing its pipe makes it clear every
// rail and exit within the grace time.
#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "veltrani/host/console_text.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/host/panel_view.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;
namespace vt = veltrani::testing;

constexpr const char* kUdid = "00008110-000C2D3E4F5A";

TEST(RealAgent, ASupervisedAgentPublishesTheDeviceAndLeavesCleanlyWhenItsPipeCloses) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.device_name = "Host Phone";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    const fs::path data = dir.path() / "data";
    auto agent_log = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "logs", ec)) all += read_text(e.path()).value_or("");
        return all;
    };

    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    veltrani::host::AgentSupervisor supervisor(VELTRANI_AGENT_BIN, data);
    ASSERT_TRUE(supervisor.start_agent());
    ASSERT_TRUE(eventually(
        [&] {
            const auto devices = veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter);
            return devices.size() == 1 && !devices[0].stale && devices[0].status.report.connected;
        },
        60s))
        << "the agent never published the device; its log:\n" << agent_log();
    EXPECT_EQ(veltrani::host::device_label(veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter)[0]),
              "Host Phone");
    EXPECT_EQ(supervisor.agent_state(), veltrani::host::AgentState::Running);
    EXPECT_EQ(supervisor.stop_agent(veltrani::host::kStopGrace), veltrani::host::StopOutcome::Exited);
    EXPECT_NE(agent_log().find("supervisor exited (stdin closed) \u2014 clearing all rails before exit"),
              std::string::npos)
        << agent_log();
    EXPECT_EQ(supervisor.agent_state(), veltrani::host::AgentState::Restarting);
}

// A phone the agent reaches but whose companion app is not there (the
// app-container service does not know the app, or lockdown does not offer
// the service at all) reads as such everywhere the user looks, not as a
// phone this PC cannot update.
TEST(RealAgent, APhoneWithoutTheCompanionAppSaysTheAppIsNeeded) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    const std::string needed = "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet.";
    struct Case {
        const char* what;
        std::string app_json;
        bool app_container;
    };
    const Case cases[] = {
        {"the app is not installed", R"({"vend_error": "ApplicationLookupFailed"})", true},
        {"no app-container service", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::TempDir dir;
        const auto fixture = vt::make_pairing_fixture(dir.path(), kUdid);
        vt::TunnelPhoneOptions options;
        options.udid = kUdid;
        options.device_name = "Host Phone";
        options.app_json = c.app_json;
        options.app_container = c.app_container;
        vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));
        const fs::path data = dir.path() / "data";

        EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
        usbmux.unset();
        veltrani::host::AgentSupervisor supervisor(VELTRANI_AGENT_BIN, data);
        ASSERT_TRUE(supervisor.start_agent());
        // Past the third pass, when the report the app cannot take turns
        // into a publish error as well.
        std::vector<veltrani::host::DeviceSnapshot> devices;
        const bool said = eventually(
            [&] {
                devices = veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter);
                return devices.size() == 1 && !devices[0].stale && devices[0].status.report.companion_app_missing &&
                       devices[0].status.publish_error;
            },
            60s);
        ASSERT_TRUE(said) << (devices.empty() ? std::string("no device") : devices[0].status.report.remediation);
        const auto& report = devices[0].status.report;
        EXPECT_TRUE(report.connected);
        EXPECT_EQ(report.remediation, needed);
        EXPECT_EQ(veltrani::host::panel_row(devices[0]).detail, needed);
        EXPECT_EQ(veltrani::host::tray_tooltip(veltrani::host::AgentState::Running, devices).notice, needed);
        EXPECT_NE(veltrani::host::render_status_block(veltrani::host::AgentState::Running, devices)
                      .find("-> " + needed),
                  std::string::npos);
        EXPECT_EQ(supervisor.stop_agent(veltrani::host::kStopGrace), veltrani::host::StopOutcome::Exited);
    }
}

// The stop as the console host says it, with the real agent: one phone
// cleared, one unplugged while it showed the location, one whose location
// service never answered, so that it never showed one.
TEST(RealAgent, TheStopNamesThePhonesItCouldNotClearAndSaysOnlyWhatIsKnown) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    vt::TempDir dir;
    const std::string kept = "00008110-0000000000E1", pulled = "00008110-0000000000E2",
                      quiet = "00008110-0000000000E3";
    const auto fixture = vt::make_pairing_fixture(dir.path(), kept);
    auto phone_options = [&](const std::string& udid, const char* name) {
        vt::TunnelPhoneOptions o;
        o.udid = udid;
        o.device_name = name;
        // Under a front end the location comes from the companion app.
        o.app_json = R"({"documents": {"desired.json": "{\"version\":1,\"enabled\":true,\"latitude\":48.8584,)"
                     R"(\"longitude\":2.2945,\"provenance\":\"from-app\"}"}})";
        return o;
    };
    auto a = phone_options(kept, "Kept Phone");
    auto b = phone_options(pulled, "Pulled Phone");
    b.unplugged_when = (dir.path() / "pulled").string();
    auto c = phone_options(quiet, "Quiet Phone");
    c.silent_instruments = 1000;
    vt::FakePhone phone(vt::tunnel_phones_config(fixture, {a, b, c}));
    const fs::path data = dir.path() / "data";

    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    veltrani::host::AgentSupervisor supervisor(VELTRANI_AGENT_BIN, data);
    ASSERT_TRUE(supervisor.start_agent());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
    auto session_of = [&](const std::string& udid) {
        for (const auto& d : veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter))
            if (d.status.udid == udid && !d.stale) return std::optional<veltrani::state::SessionState>(d.status.report.session);
        return std::optional<veltrani::state::SessionState>();
    };
    using veltrani::state::SessionState;
    // The quiet phone's first set ends at its limit: its status says so.
    auto quiet_failed = [&] {
        for (const auto& d : veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter))
            if (d.status.udid == quiet && !d.stale)
                return d.status.report.session == SessionState::Idle && d.status.report.error.has_value();
        return false;
    };
    ASSERT_TRUE(eventually(
        [&] {
            return session_of(kept) == SessionState::Spoofing && session_of(pulled) == SessionState::Spoofing &&
                   quiet_failed();
        },
        90s));
    // Logged as the quiet phone takes the connection it never answers.
    ASSERT_TRUE(phone.wait_for_event("\"silent\": true").has_value()) << "the quiet phone was never asked";
    bool held = veltrani::host::holds_a_location(veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter));
    write_text(dir.path() / "pulled", "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"unplugged\"").has_value());

    const auto outcome = supervisor.stop_agent(veltrani::host::kStopGrace);
    EXPECT_EQ(outcome, veltrani::host::StopOutcome::ExitedUncleared);
    const auto after = veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter);
    held = held || veltrani::host::holds_a_location(after);
    const std::string text = veltrani::host::console_stop_report(outcome, held, after);
    EXPECT_EQ(text.rfind("Agent exited, but its clear did not reach Pulled Phone, which may still show the simulated "
                         "location. Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone. Nor did it reach Quiet Phone, "
                         "which had not confirmed showing a simulated location.",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" It cleared Kept Phone."), std::string::npos) << text;
    // The quiet phone was never sent a location.
    for (const auto& line : phone.events()) {
        if (line.find("\"event\": \"simulate\"") != std::string::npos) {
            EXPECT_EQ(line.find(quiet), std::string::npos) << line;
        }
    }
}

}  // namespace
