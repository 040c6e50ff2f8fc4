// The tray program itself on a virtual display with trayer as the
// notification area: one tray per user, the agent started under it against
// the fake phone, and its menu's Quit stopping the agent, which clears the
// phone's location.
#include <gtest/gtest.h>

#include "../../ui/tests/xvfb_support.hpp"
#include "tray_test_support.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
namespace vt = veltrani::testing;

constexpr const char* kUdid = "00008110-000C2D3E4F6B";

// Whether the screen's pixel at (x, y) has colour (its channels differ).
bool pixel_has_colour(const std::string& display, int x, int y) {
    const auto c = xvfb_test::pixel_at(display, "root", x, y);
    return c && (c->r != c->g || c->g != c->b);
}

TEST(TrayProgram, RunsTheAgentAndQuitsFromItsMenu) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "trayer", "xdotool", "import"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";

    vt::TempDir dir;
    // The display lives in this test's network namespace, beside the phone.
    xvfb_test::Display display(dir.path(), /*with_tray_host=*/true);
    ASSERT_TRUE(display.ok()) << display.why();

    const auto fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.device_name = "Tray Phone";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    const fs::path data = dir.path() / "data";
    host_test::write_text(data / "onboarding-done", "1");
    // Counts the agent's starts, then runs the real one.
    const fs::path agent = host_test::script(dir.path() / "bin" / "agent",
                                             "echo started >> \"$(dirname \"$0\")/agent-starts\"\nexec " +
                                                 std::string(VELTRANI_AGENT_BIN) + " \"$@\"\n");
    auto agent_starts = [&] { return host_test::line_count(dir.path() / "bin" / "agent-starts"); };

    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    platform::ChildOptions env;
    env.env = {{"VELTRANI_AGENT_PATH", agent.string()},
               {"VELTRANI_GPS_DIR", data.string()},
               {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
               {"DISPLAY", display.name()},
               {"NO_AT_BRIDGE", "1"},
               // Passed on as it is: a blank one keeps the agent on its local desired.json.
               {"VELTRANI_APP_BUNDLE_ID", ""},
               tray_sanitizer_options()};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, env);
    ASSERT_TRUE(started) << started.error().to_string();
    auto tray = std::move(started->child);

    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            const auto devices = host::snapshot_devices(data, host::kStaleAfter);
            return devices.size() == 1 && !devices[0].stale && devices[0].status.report.connected;
        },
        60s))
        << "the agent never published the device; its log:\n" << all_logs(data);
    EXPECT_EQ(agent_starts(), 1);
    // The icon sits first in trayer's row at the top left; a point on its ring.
    constexpr int kIconX = 8, kIconY = 16;
    // Under load the icon can take a while to be embedded and drawn; until
    // then the point shows whatever lies beneath.
    std::string seen;
    EXPECT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            const auto c = xvfb_test::pixel_at(display.name(), "root", kIconX, kIconY);
            if (c) seen = std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
            return c && c->r == c->g && c->g == c->b;
        },
        10s))
        << "nothing is spoofed: the grey icon (the point read " << seen << ")";

    // A second tray of the same user ends at once and starts no agent.
    auto second = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, env);
    ASSERT_TRUE(second);
    EXPECT_EQ(xvfb_test::exit_code_within(second->child, 10s), 0);
    EXPECT_EQ(agent_starts(), 1);

    // A location, set the way the user's tools set it.
    EXPECT_EQ(vt::run_command("VELTRANI_GPS_DIR='" + data.string() + "' " + VELTRANI_AGENT_BIN + " set 48.8584 2.2945 " +
                              kUdid + " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return phone.find_event("\"simulate\"").has_value(); }, 60s))
        << all_logs(data);
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            const auto d = host::snapshot_devices(data, host::kStaleAfter);
            return d.size() == 1 && d[0].status.report.session == state::SessionState::Spoofing;
        },
        30s));
    EXPECT_TRUE(xvfb_test::Display::wait_for([&] { return pixel_has_colour(display.name(), kIconX, kIconY); }, 5s))
        << "a spoofing device turns the icon to colour";
    // Screenshots for a person to look at, when asked for.
    const auto shots = platform::get_env("VELTRANI_TRAY_SHOTS");
    auto shoot = [&](const std::string& name) {
        if (shots && !shots->empty())
            xvfb_test::x_command(display.name(), "import -window root '" + veltrani::platform::path_text(veltrani::platform::path_from_utf8(*shots) / name) + "'");
    };
    shoot("tray-spoofing.png");

    // The menu opens on the right button's release.
    const auto code = xvfb_test::quit_from_tray_menu(display.name(), 16, 16, tray, [&] { shoot("tray-menu.png"); });
    ASSERT_TRUE(code) << "the tray did not quit from its menu";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(phone.find_event("\"stop_simulation\"").has_value()) << "the phone's location was not cleared";
    EXPECT_NE(all_logs(data).find("supervisor exited (stdin closed)"), std::string::npos);
    EXPECT_EQ(agent_starts(), 1);
}

}  // namespace
