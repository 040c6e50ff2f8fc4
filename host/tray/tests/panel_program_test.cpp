// The status panel of the real tray on a virtual display, with trayer as the
// notification area and the real agent against the fake phone: a left click
// on the icon opens the panel beside it with the device drawn by the real
// page, the device's pause button pauses it in its control.json, and a
// second click on the icon hides the panel.
#include <gtest/gtest.h>

#include <sstream>

#include "../../ui/tests/xvfb_support.hpp"
#include "tray_test_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
namespace vt = veltrani::testing;

constexpr const char* kPanelUdid = "00008110-000C2D3E4F6B";
constexpr const char* kPanelTitle = "Veltrani GPS";

// What the page showed after the program's last script in it: the tray's
// page probe (VELTRANI_TRAY_PAGE_PROBE) writes one line per script.
struct PageButton {
    std::string id, label;
    bool disabled = false;
    int x = 0, y = 0;  // its centre, in page pixels
};
struct PageShot {
    int height = 0;
    std::string text;
    std::vector<PageButton> buttons;
    const PageButton* button(const std::string& label) const {
        for (const auto& b : buttons)
            if (b.label == label) return &b;
        return nullptr;
    }
};

// The last probe of the panel page (the one with the Open at Login row).
std::optional<PageShot> last_panel_probe(const fs::path& stderr_file) {
    const std::string all = host_test::read_text(stderr_file).value_or("");
    constexpr std::string_view kMark = "veltrani-gps-tray: page probe ";
    std::optional<PageShot> last;
    std::size_t at = 0;
    while ((at = all.find(kMark, at)) != std::string::npos) {
        const auto end = all.find('\n', at);
        const auto colon = all.find(": ", at + kMark.size());
        const std::string line = all.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
        at = end == std::string::npos ? all.size() : end;
        auto value = json::parse(line);
        if (!value) continue;
        PageShot shot;
        if (const auto* t = value->find("text"); t && t->as_string()) shot.text = *t->as_string();
        if (shot.text.find("Open at Login") == std::string::npos) continue;
        if (const auto* h = value->find("height"); h && h->as_i64()) shot.height = static_cast<int>(*h->as_i64());
        if (const auto* list = value->find("buttons"); list && list->as_array()) {
            for (const auto& b : *list->as_array()) {
                PageButton button;
                if (const auto* v = b.find("id"); v && v->as_string()) button.id = *v->as_string();
                if (const auto* v = b.find("label"); v && v->as_string()) button.label = *v->as_string();
                if (const auto* v = b.find("disabled"); v && v->as_bool()) button.disabled = *v->as_bool();
                if (const auto* v = b.find("x"); v && v->as_i64()) button.x = static_cast<int>(*v->as_i64());
                if (const auto* v = b.find("y"); v && v->as_i64()) button.y = static_cast<int>(*v->as_i64());
                shot.buttons.push_back(std::move(button));
            }
        }
        last = std::move(shot);
    }
    return last;
}

// The mapped windows, for failure messages.
std::string window_list(const std::string& display) {
    const std::string x = "DISPLAY=" + display + " xdotool ";
    std::string list;
    std::istringstream ids(vt::capture_command(x + "search --onlyvisible --name . 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        list += id + " '" + vt::capture_command(x + "getwindowname " + id + " 2>&1") + "' " +
                vt::capture_command(x + "getwindowgeometry " + id + " 2>&1");
    }
    return list;
}

bool device_paused(const fs::path& data) {
    const auto path = state::device_control_path(data, kPanelUdid);
    if (!path) return false;
    auto value = json::parse(host_test::read_text(*path).value_or(""));
    if (!value) return false;
    const auto* paused = value->find("paused");
    return paused && paused->as_bool() == true;
}

TEST(PanelProgram, OpensBesideTheIconShowsTheDeviceAndPausesIt) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "trayer", "xdotool", "import"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";

    vt::TempDir dir;
    xvfb_test::Display display(dir.path(), /*with_tray_host=*/true);
    ASSERT_TRUE(display.ok()) << display.why();

    const auto fixture = vt::make_pairing_fixture(dir.path(), kPanelUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kPanelUdid;
    options.device_name = "Panel Phone";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    const fs::path data = dir.path() / "data";
    host_test::write_text(data / "onboarding-done", "1");
    const fs::path tray_err = dir.path() / "tray.err";
    const fs::path tray = host_test::script(dir.path() / "bin" / "tray", "exec " + std::string(VELTRANI_TRAY_BIN) +
                                                                             " \"$@\" 2>>'" + tray_err.string() + "'\n");

    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    platform::ChildOptions env;
    env.env = {{"VELTRANI_AGENT_PATH", VELTRANI_AGENT_BIN},
               {"VELTRANI_GPS_DIR", data.string()},
               {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
               {"DISPLAY", display.name()},
               {"NO_AT_BRIDGE", "1"},
               {"VELTRANI_APP_BUNDLE_ID", ""},
               {"VELTRANI_TRAY_PAGE_PROBE", "1"},
               tray_sanitizer_options()};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(tray, {}, env);
    ASSERT_TRUE(started) << started.error().to_string();
    auto child = std::move(started->child);
    const auto shots = platform::get_env("VELTRANI_TRAY_SHOTS");
    const char* shot_dir = shots ? shots->c_str() : nullptr;

    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            const auto devices = host::snapshot_devices(data, host::kStaleAfter);
            return devices.size() == 1 && !devices[0].stale && devices[0].status.report.connected;
        },
        60s))
        << "the agent never published the device; its log:\n" << all_logs(data);
    // The tray's tick has seen the fresh device by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(xvfb_test::visible_window(display.name(), kPanelTitle))
        << "the panel starts hidden; windows:\n" << window_list(display.name());

    // The icon sits first in trayer's row at the top left of the screen. A
    // point near its top left corner, which the open panel does not cover.
    constexpr int kIconX = 5, kIconY = 5;
    ASSERT_EQ(xvfb_test::x_command(display.name(), "xdotool mousemove " + std::to_string(kIconX) + " " +
                                                       std::to_string(kIconY) + " click 1"),
              0);
    std::optional<xvfb_test::Geometry> panel;
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] { return (panel = xvfb_test::visible_window(display.name(), kPanelTitle)).has_value(); }, 5s))
        << "a left click on the icon did not open the panel; the tray said:\n"
        << host_test::read_text(tray_err).value_or("");
    // The icon is at the display's left edge, at the top: the panel keeps its
    // margin from the left edge and opens 12 below the icon, clear of
    // trayer's 32 pixel bar.
    EXPECT_EQ(panel->x, 12);
    EXPECT_GE(panel->y, 32);
    EXPECT_LE(panel->y, 32 + 12);
    EXPECT_EQ(panel->width, 320);

    std::this_thread::sleep_for(500ms);
    xvfb_test::screenshot(display.name(), shot_dir, "panel-open.png");

    // The page draws the device the agent reports.
    std::optional<PageShot> page;
    ASSERT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            page = last_panel_probe(tray_err);
            return page && page->text.find("Panel Phone") != std::string::npos && page->button("Pause this device");
        },
        10s))
        << "the panel never showed the device; the tray said:\n"
        << host_test::read_text(tray_err).value_or("");
    EXPECT_NE(page->text.find("iOS "), std::string::npos) << page->text;
    EXPECT_EQ(page->text.find("No devices connected"), std::string::npos) << page->text;
    const PageButton* pause_all = page->button("Pause GPS syncing");
    ASSERT_NE(pause_all, nullptr) << "one connected, unpaused device: the pause-all action";
    EXPECT_FALSE(pause_all->disabled);
    // The window takes the height the page reports, laid out at the panel's
    // width even while it was hidden.
    EXPECT_GT(page->height, 200);
    EXPECT_LT(page->height, 700);
    EXPECT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            panel = xvfb_test::visible_window(display.name(), kPanelTitle);
            return panel && panel->height == page->height;
        },
        5s))
        << "page height " << page->height << ", window height " << (panel ? panel->height : -1);
    EXPECT_FALSE(device_paused(data));

    // The device's pause button, clicked where the page drew it.
    const PageButton* pause = page->button("Pause this device");
    ASSERT_EQ(xvfb_test::x_command(display.name(), "xdotool mousemove " + std::to_string(panel->x + pause->x) + " " +
                                                       std::to_string(panel->y + pause->y) + " click 1"),
              0);
    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return device_paused(data); }, 5s))
        << "the pause button did not pause the device; the tray said:\n"
        << host_test::read_text(tray_err).value_or("");
    // The panel stays open and turns the button into a resume button.
    EXPECT_TRUE(xvfb_test::Display::wait_for(
        [&] {
            page = last_panel_probe(tray_err);
            return page && page->button("Resume this device") && !page->button("Pause this device");
        },
        5s))
        << (page ? page->text : std::string("no probe"));
    EXPECT_TRUE(xvfb_test::visible_window(display.name(), kPanelTitle));
    xvfb_test::screenshot(display.name(), shot_dir, "panel-paused.png");

    // A second click on the icon, well after the panel was shown, hides it.
    ASSERT_EQ(xvfb_test::x_command(display.name(), "xdotool mousemove " + std::to_string(kIconX) + " " +
                                                       std::to_string(kIconY) + " click 1"),
              0);
    EXPECT_TRUE(xvfb_test::Display::wait_for(
        [&] { return !xvfb_test::visible_window(display.name(), kPanelTitle).has_value(); }, 5s))
        << "a second click on the icon left the panel open";
    xvfb_test::screenshot(display.name(), shot_dir, "panel-hidden.png");
    EXPECT_TRUE(device_paused(data)) << "hiding the panel changes nothing of the device";

    // Quit from the icon's menu; the tray ends cleanly.
    const std::optional<int> code = xvfb_test::quit_from_tray_menu(display.name(), kIconX, kIconY, child);
    EXPECT_EQ(code, 0);
}

}  // namespace
