// The set-up wizard of the real tray on a virtual display, walked with
// clicks against the real agent and the fake phone: a first start with no
// onboarding marker opens it, the agent's doctor, bootstrap and verify carry
// it from Connect to Done, and its Done button writes the marker.
#include <gtest/gtest.h>

#include "../../ui/tests/xvfb_support.hpp"
#include "tray_test_support.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
namespace vt = veltrani::testing;

constexpr const char* kUdid = "00008110-000D4E5F6A7B";
constexpr const char* kWizardTitle = "Welcome to Veltrani GPS";

std::string logs_of(const fs::path& data) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "logs", ec)) all += host_test::read_text(e.path()).value_or("");
    return all;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The wizard window's id while it is mapped, else empty.
std::string wizard_window(const std::string& display) {
    std::string id = vt::capture_command("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" +
                                         std::string(kWizardTitle) + "$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Whether the window's pixel at (x, y) is the brand's blue (a primary button;
// hover lightens it, so only the hue counts).
bool brand_blue_at(const std::string& display, const std::string& window, int x, int y) {
    const std::string text = vt::capture_command("DISPLAY=" + display + " import -window " + window + " -crop 1x1+" +
                                                 std::to_string(x) + "+" + std::to_string(y) + " txt:- 2>/dev/null");
    const auto open = text.find('(', text.find(':'));
    unsigned r = 0, g = 0, b = 0;
    if (open == std::string::npos || std::sscanf(text.c_str() + open, "(%u,%u,%u", &r, &g, &b) != 3) return false;
    return b > r + 40 && b > g + 40;
}

int click(const std::string& display, const std::string& window, int x, int y) {
    return xvfb_test::x_command(display, "xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                                             std::to_string(y) + " click 1");
}

TEST(WizardProgram, FirstStartWalksSetUpFromConnectToDone) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "trayer", "xdotool", "import"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";

    vt::TempDir dir;
    xvfb_test::Display display(dir.path(), /*with_tray_host=*/true);
    ASSERT_TRUE(display.ok()) << display.why();

    // A phone seen for the first time: trusted, Developer Mode on, its image
    // mounted, but never paired with this computer for the tunnel.
    const auto fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.device_name = "Wizard Phone";
    options.pairing_keys = (dir.path() / "phone-keys.json").string();
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    // A developer image folder at hand, so the walk goes to the verify step
    // rather than the import screen.
    const fs::path ddi = dir.path() / "ddi";
    host_test::write_text(ddi / "BuildManifest.plist", "");
    const fs::path data = dir.path() / "data";
    const fs::path config = dir.path() / "config";
    fs::create_directories(data);

    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    platform::ChildOptions env;
    env.env = {{"VELTRANI_AGENT_PATH", VELTRANI_AGENT_BIN},
               {"VELTRANI_GPS_DIR", data.string()},
               {"VELTRANI_DDI_DIR", ddi.string()},
               {"XDG_CONFIG_HOME", config.string()},
               {"DISPLAY", display.name()},
               {"NO_AT_BRIDGE", "1"},
               {"VELTRANI_APP_BUNDLE_ID", ""}};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, env);
    ASSERT_TRUE(started) << started.error().to_string();
    auto tray = std::move(started->child);

    const auto shots = platform::get_env("VELTRANI_TRAY_SHOTS");
    auto shoot = [&](const std::string& name) {
        if (shots && !shots->empty())
            xvfb_test::x_command(display.name(), "import -window root '" + (fs::path(*shots) / name).string() + "'");
    };

    // No marker: the wizard opens by itself, on its welcome screen.
    std::string window;
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return !(window = wizard_window(display.name())).empty(); }, 20s))
        << "the wizard did not open";
    constexpr int kWelcomeButtonX = 280, kWelcomeButtonY = 471;
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return brand_blue_at(display.name(), window, kWelcomeButtonX, kWelcomeButtonY); }, 20s))
        << "the welcome page never showed its Get Started button";
    shoot("wizard-welcome.png");
    EXPECT_FALSE(fs::exists(data / "onboarding-done"));

    ASSERT_EQ(click(display.name(), window, kWelcomeButtonX, kWelcomeButtonY), 0);
    std::this_thread::sleep_for(500ms);
    shoot("wizard-connect.png");

    // The phone is trusted with Developer Mode on, so the wizard passes
    // Connect, Trust and Developer Mode by itself and pairs with the phone.
    const fs::path record = *state::device_rp_pairing_path(data, kUdid);
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return fs::exists(record); }, 40s))
        << "the pairing step never ran; the agent's log:\n" << logs_of(data);
    shoot("wizard-pairing.png");
    EXPECT_TRUE(phone.find_event("\"rppairing\"").has_value());

    // Then the verify step of the preparing screen, and the done screen.
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return logs_of(data).find("verify: device is drivable") != std::string::npos; }, 40s))
        << "the verify step never succeeded; the agent's log:\n" << logs_of(data);
    constexpr int kDoneButtonX = 280, kDoneButtonY = 590;
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return brand_blue_at(display.name(), window, kDoneButtonX, kDoneButtonY); }, 10s))
        << "the done screen never showed its Done button";
    shoot("wizard-done.png");
    const std::string logs = logs_of(data);
    EXPECT_EQ(count_of(logs, "bootstrap failed"), 0u) << logs;
    EXPECT_EQ(count_of(logs, "verify failed"), 0u) << logs;
    // The first completion on this computer turned Open at Login on; only
    // "Done" writes the marker.
    EXPECT_TRUE(fs::exists(config / "autostart" / "Veltrani GPS.desktop"));
    EXPECT_FALSE(fs::exists(data / "onboarding-done"));

    ASSERT_EQ(click(display.name(), window, kDoneButtonX, kDoneButtonY), 0);
    EXPECT_TRUE(xvfb_test::Display::wait_for([&] { return wizard_window(display.name()).empty(); }, 10s))
        << "Done did not close the wizard";
    ASSERT_TRUE(fs::exists(data / "onboarding-done"));
    EXPECT_EQ(host_test::read_text(data / "onboarding-done"), "1");

    // Quit from the menu; the next start, with the marker there, shows no
    // wizard.
    auto quit = [&](platform::ChildProcess& child) {
        ASSERT_EQ(xvfb_test::x_command(display.name(), "xdotool mousemove 16 16 click 3"), 0);
        std::this_thread::sleep_for(700ms);
        ASSERT_EQ(xvfb_test::x_command(display.name(), "xdotool key Down Down Return"), 0);
        std::optional<int> code;
        xvfb_test::Display::wait_for(
            [&] {
                auto r = child.try_wait();
                if (r && *r) code = **r;
                return code.has_value() || !r;
            },
            20s);
        EXPECT_EQ(code, 0) << "the tray did not quit from its menu";
    };
    quit(tray);
    auto again = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, env);
    ASSERT_TRUE(again) << again.error().to_string();
    const std::size_t agents_before = count_of(logs_of(data), "agent started");
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return count_of(logs_of(data), "agent started") > agents_before; }, 20s));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(wizard_window(display.name()).empty()) << "the wizard opened although set-up was finished";
    quit(again->child);
}

}  // namespace
