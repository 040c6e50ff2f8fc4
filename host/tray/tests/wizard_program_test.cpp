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

constexpr const char* kWizardUdid = "00008110-000D4E5F6A7B";
constexpr const char* kWizardTitle = "Welcome to Veltrani GPS";

std::size_t occurrences(const std::string& text, const std::string& needle) {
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
    const auto c = xvfb_test::pixel_at(display, window, x, y);
    return c && c->b > c->r + 40 && c->b > c->g + 40;
}

int click_in(const std::string& display, const std::string& window, int x, int y) {
    return xvfb_test::x_command(display, "xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                                             std::to_string(y) + " click 1");
}

// The tray started on its own display against one fake phone, with an empty
// data folder (no onboarding marker).
struct WizardTray {
    vt::TempDir dir;
    xvfb_test::Display display{dir.path(), /*with_tray_host=*/true};
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    std::optional<vt::FakePhone> phone;
    platform::ChildOptions env;
    std::optional<platform::ChildProcess> tray;
    std::string window;  // the wizard's, once it showed

    // `ddi`: a developer image folder at hand for the agent.
    void start(vt::TunnelPhoneOptions options, bool ddi) {
        ASSERT_TRUE(display.ok()) << display.why();
        const auto fixture = vt::make_pairing_fixture(dir.path(), options.udid);
        options.pairing_keys = (dir.path() / "phone-keys.json").string();
        phone.emplace(vt::tunnel_phone_config(fixture, options));
        const fs::path image = dir.path() / "ddi";
        if (ddi) {
            // A usable image: the doctor takes a folder only when its files are there.
            host_test::write_text(image / "Image.dmg", std::string(4096, 'I'));
            host_test::write_text(image / "BuildManifest.plist", "");
            host_test::write_text(image / "Image.dmg.trustcache", "trust");
        }
        fs::create_directories(data);
        env.env = {{"VELTRANI_AGENT_PATH", VELTRANI_AGENT_BIN},
                   {"VELTRANI_GPS_DIR", data.string()},
                   {"VELTRANI_DDI_DIR", ddi ? image.string() : std::string()},
                   {"XDG_CONFIG_HOME", config.string()},
                   {"DISPLAY", display.name()},
                   {"NO_AT_BRIDGE", "1"},
                   {"VELTRANI_APP_BUNDLE_ID", ""},
                   // The doctor's report line, which some steps wait for, is a debug event.
                   {"VELTRANI_LOG", "veltrani_gps_agent=debug"},
                   tray_sanitizer_options()};
        auto started = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, env);
        ASSERT_TRUE(started) << started.error().to_string();
        tray.emplace(std::move(started->child));
    }

    // Screenshots for a person to look at, when asked for.
    void shoot(const std::string& name) const {
        const auto shots = platform::get_env("VELTRANI_TRAY_SHOTS");
        xvfb_test::screenshot(display.name(), shots ? shots->c_str() : nullptr, name);
    }

    // Waits for the wizard to open and its welcome page to draw, then presses
    // Get Started.
    void get_started() {
        ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return !(window = wizard_window(display.name())).empty(); }, 20s))
            << "the wizard did not open";
        constexpr int kX = 280, kY = 471;
        ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return brand_blue_at(display.name(), window, kX, kY); }, 20s))
            << "the welcome page never showed its Get Started button";
        shoot("wizard-welcome.png");
        EXPECT_FALSE(fs::exists(data / "onboarding-done"));
        ASSERT_EQ(click_in(display.name(), window, kX, kY), 0);
        std::this_thread::sleep_for(500ms);
        shoot("wizard-connect.png");
    }

    // Waits for the done screen's button, presses it and checks the marker.
    void finish(const std::string& shot) {
        constexpr int kX = 280, kY = 590;
        ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return brand_blue_at(display.name(), window, kX, kY); }, 10s))
            << "the done screen never showed its Done button";
        shoot(shot);
        // The first completion on this computer turned Open at Login on;
        // only "Done" writes the marker.
        EXPECT_TRUE(fs::exists(config / "autostart" / "Veltrani GPS.desktop"));
        EXPECT_FALSE(fs::exists(data / "onboarding-done"));
        ASSERT_EQ(click_in(display.name(), window, kX, kY), 0);
        EXPECT_TRUE(xvfb_test::Display::wait_for([&] { return wizard_window(display.name()).empty(); }, 10s))
            << "Done did not close the wizard";
        ASSERT_TRUE(fs::exists(data / "onboarding-done"));
        EXPECT_EQ(host_test::read_text(data / "onboarding-done"), "1");
    }

    // Quits from the tray menu.
    void quit(platform::ChildProcess& child) const {
        const std::optional<int> code = xvfb_test::quit_from_tray_menu(display.name(), 16, 16, child);
        EXPECT_EQ(code, 0) << "the tray did not quit from its menu";
    }
};

#define SKIP_WITHOUT_WIZARD_DISPLAY()                                                                   \
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "trayer", "xdotool", "import"}); !missing.empty()) \
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";                      \
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())                               \
    GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device"

TEST(WizardProgram, FirstStartWalksSetUpFromConnectToDone) {
    SKIP_WITHOUT_WIZARD_DISPLAY();
    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    // A phone seen for the first time: trusted, Developer Mode on, its image
    // mounted, but never paired with this computer for the tunnel; and a
    // developer image folder at hand, so the walk goes to the verify step
    // rather than the import screen.
    WizardTray t;
    vt::TunnelPhoneOptions options;
    options.udid = kWizardUdid;
    options.device_name = "Wizard Phone";
    t.start(options, /*ddi=*/true);
    if (HasFatalFailure()) return;
    t.get_started();
    if (HasFatalFailure()) return;

    // The wizard passes Connect, Trust and Developer Mode by itself and
    // pairs with the phone.
    const fs::path record = *state::device_rp_pairing_path(t.data, kWizardUdid);
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return fs::exists(record); }, 40s))
        << "the pairing step never ran; the agent's log:\n" << all_logs(t.data);
    t.shoot("wizard-pairing.png");
    // The phone logs its pairing service once the connection to it has ended,
    // which may come after the record is written.
    EXPECT_TRUE(t.phone->wait_for_event("\"rppairing\"").has_value());

    // Then the verify step of the preparing screen, and the done screen.
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return all_logs(t.data).find("verify: device is drivable") != std::string::npos; }, 40s))
        << "the verify step never succeeded; the agent's log:\n" << all_logs(t.data);
    t.finish("wizard-done.png");
    if (HasFatalFailure()) return;
    const std::string logs = all_logs(t.data);
    EXPECT_EQ(occurrences(logs, "bootstrap failed"), 0u) << logs;
    EXPECT_EQ(occurrences(logs, "verify failed"), 0u) << logs;

    // The next start, with the marker there, shows no wizard.
    t.quit(*t.tray);
    auto again = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_TRAY_BIN, {}, t.env);
    ASSERT_TRUE(again) << again.error().to_string();
    const std::size_t agents_before = occurrences(all_logs(t.data), "agent started");
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return occurrences(all_logs(t.data), "agent started") > agents_before; }, 20s));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(wizard_window(t.display.name()).empty()) << "the wizard opened although set-up was finished";
    t.quit(again->child);
}

TEST(WizardProgram, AnswersCarryItPastWhatNobodyCanCheck) {
    SKIP_WITHOUT_WIZARD_DISPLAY();
    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    // Nobody can tell the phone's Developer Mode, it has no image mounted
    // and no image is at hand: the user vouches for both.
    WizardTray t;
    vt::TunnelPhoneOptions options;
    options.udid = kWizardUdid;
    options.device_name = "Wizard Phone";
    options.developer_mode_known = false;
    options.mounted = false;
    t.start(options, /*ddi=*/false);
    if (HasFatalFailure()) return;
    // The first report is in before the welcome is left.
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return all_logs(t.data).find("developer_mode=none") != std::string::npos; }, 30s))
        << all_logs(t.data);
    t.get_started();
    if (HasFatalFailure()) return;
    // Connect and Trust are held about two seconds each; Developer Mode
    // then waits for the answer.
    std::this_thread::sleep_for(8s);
    t.shoot("wizard-developer-mode.png");
    const fs::path record = *state::device_rp_pairing_path(t.data, kWizardUdid);
    EXPECT_FALSE(fs::exists(record)) << "paired before Developer Mode was vouched for";
    ASSERT_EQ(click_in(t.display.name(), t.window, 176, 478), 0);
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return fs::exists(record); }, 40s))
        << "ticking Developer Mode did not lead to pairing; the agent's log:\n" << all_logs(t.data);
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return all_logs(t.data).find("verify failed") != std::string::npos; }, 40s))
        << "the image step's probe never ran; the agent's log:\n" << all_logs(t.data);
    std::this_thread::sleep_for(1s);
    t.shoot("wizard-image.png");
    // The whole step fits the window: its check box sits under the steps,
    // with no scrolling.
    ASSERT_EQ(click_in(t.display.name(), t.window, 177, 468), 0);

    // "Already prepared": through the preparing screen, with no verify of
    // its own, to a done screen that says it could not confirm.
    t.finish("wizard-done-unverified.png");
    if (HasFatalFailure()) return;
    const std::string logs = all_logs(t.data);
    EXPECT_EQ(logs.find("verify: device is drivable"), std::string::npos) << logs;
    EXPECT_EQ(occurrences(logs, "verify failed"), 1u) << "only the image step's probe verifies:\n" << logs;
    t.quit(*t.tray);
}

}  // namespace
