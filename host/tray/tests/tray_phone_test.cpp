// The tray's loop with the real agent under its supervisor, on the fake
// window system, against the fake phone (or nothing on the device service's
// address): what its tooltip and panel say, and what its commands do to the
// phone, judged by what the phone received.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "../../tests/left_location_support.hpp"
#include "tray_test_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
namespace vt = veltrani::testing;

constexpr const char* kTrayPhoneUdid = "00008110-000C2D3E4F8D";

std::string real_agent_body() { return "exec " + std::string(VELTRANI_AGENT_BIN) + " \"$@\"\n"; }

// Ticks the tray once a second of its clock, in real time, until `done`.
template <class F>
bool tick_until(TrayFixture& t, F done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        t.clock.advance(1s);
        (void)t.batch();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(250ms);
    }
}

// The last view the panel was given.
std::string last_render(const TrayFixture& t) {
    const auto& scripts = t.panel().scripts;
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
        if (it->starts_with("window.render(")) return *it;
    return {};
}

void page_posts(TrayFixture& t, const std::string& message) {
    t.ui.page_posts(t.panel().id, message);
    (void)t.batch();
}

std::size_t simulations(const vt::FakePhone& phone) {
    std::size_t n = 0;
    for (const auto& line : phone.events()) n += line.find("\"event\": \"simulate\"") != std::string::npos;
    return n;
}

std::string app_with_location() {
    const std::string desired = R"({"version":1,"enabled":true,"latitude":48.8584,"longitude":2.2945,)"
                                R"("provenance":"from-app","route_paused":false})";
    return "{\"documents\": {\"desired.json\": " + veltrani::json::quote(desired) + "}}";
}

TEST(TrayPhone, WithoutTheDeviceServiceTheTooltipAndThePanelSaySo) {
    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    ::setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:9", 1);
    TrayFixture t(real_agent_body().c_str());
    const std::string tooltip = "Veltrani GPS \u2014 Apple's device service is missing\nInstall it from Set Up\u2026 "
                                "(winget: Apple.AppleMobileDeviceSupport)";
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == tooltip; }, 20s)) << t.ui.icon->tooltip;
    page_posts(t, R"({"cmd":"ready"})");
    const std::string view = last_render(t);
    EXPECT_NE(view.find(R"("title":"Apple's device service is missing")"), std::string::npos) << view;
    EXPECT_NE(view.find("winget install --id Apple.AppleMobileDeviceSupport -e"), std::string::npos) << view;
}

// The tray tests' phone, before each test's own switches.
vt::TunnelPhoneOptions tray_phone_options() {
    vt::TunnelPhoneOptions options;
    options.udid = kTrayPhoneUdid;
    options.device_name = "Fake iPhone";
    return options;
}

class TrayPhoneOnPhone : public ::testing::Test {
protected:
    void SetUp() override { start_phone(false); }

    // A non-empty `unplugged_when`: the phone is unplugged once that file exists.
    void start_phone(bool silent_app_container, std::string unplugged_when = {}) {
        if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
            GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
        phone_.reset();
        fixture_ = vt::make_pairing_fixture(certs_.path(), kTrayPhoneUdid);
        vt::TunnelPhoneOptions options = tray_phone_options();
        options.app_json = app_with_location();
        options.app_container_silent = silent_app_container;
        options.unplugged_when = std::move(unplugged_when);
        phone_.emplace(vt::tunnel_phone_config(fixture_, options));
        usbmux_.unset();
    }

    vt::TempDir certs_;
    vt::PairingFixture fixture_;
    std::optional<vt::FakePhone> phone_;
    host_test::EnvGuard usbmux_{"USBMUXD_SOCKET_ADDRESS"};
};

// A `run` from a terminal holds the data folder: the tray's own agent cannot
// run, and its Pause cannot reach the other one. The tray says both, and
// does not claim to have paused a phone that keeps receiving a location.
TEST_F(TrayPhoneOnPhone, AnotherAgentHoldingTheDataFolderIsSaidAndPauseDoesNotClaimIt) {
    TrayFixture t(real_agent_body().c_str());
    t.app.supervisor->pause_agent();  // the terminal's agent comes first
    const fs::path data = t.data;
    platform::ChildOptions env;
    env.env = {{"VELTRANI_GPS_DIR", data.string()}, {"VELTRANI_APP_BUNDLE_ID", std::string(host::kDefaultAppBundleId)}};
    auto terminal = platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_AGENT_BIN, {"run"}, env);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(host_test::eventually([&] { return simulations(*phone_) > 0; }, 60s)) << all_logs(data);

    ASSERT_TRUE(t.app.supervisor->start_agent());
    const std::string other = "Veltrani GPS \u2014 Another agent is running \u2014 Pause here can't reach it\nStop the "
                              "other agent to use this one.";
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == other; }, 30s)) << t.ui.icon->tooltip;

    page_posts(t, R"({"cmd":"pause_all"})");
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == other; }, 5s)) << t.ui.icon->tooltip;
    const std::string view = last_render(t);
    EXPECT_NE(view.find(R"("title":"Another agent is running")"), std::string::npos) << view;
    const std::size_t before = simulations(*phone_);
    std::this_thread::sleep_for(8s);
    EXPECT_GT(simulations(*phone_), before) << "the other agent still drives the phone";
    (void)t.batch();
    EXPECT_EQ(t.ui.icon->tooltip, other);

    (void)::kill(static_cast<pid_t>(terminal->child.id()), SIGINT);
    (void)terminal->child.wait();
}

// One device paused with its own button, then the panel's one Resume: the
// device is resumed and the phone receives its location again.
TEST_F(TrayPhoneOnPhone, ThePanelsResumeResumesADevicePausedOnItsOwn) {
    TrayFixture t(real_agent_body().c_str());
    ASSERT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip.find("spoofing over USB") != std::string::npos; }, 60s))
        << t.ui.icon->tooltip << "\n" << all_logs(t.data);

    page_posts(t, std::string(R"({"cmd":"pause_device","udid":")") + kTrayPhoneUdid + R"(","paused":true})");
    ASSERT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == "Veltrani GPS \u2014 Fake iPhone \u2014 paused"; }, 30s))
        << t.ui.icon->tooltip;
    // The agent let go of the phone.
    ASSERT_TRUE(host_test::eventually(
        [&] {
            for (const auto& line : phone_->events())
                if (line.find("\"event\": \"stop_simulation\"") != std::string::npos) return true;
            return false;
        },
        20s));
    const std::size_t paused_at = simulations(*phone_);

    page_posts(t, R"({"cmd":"resume_all"})");
    EXPECT_EQ(host_test::read_text(t.data / "devices" / kTrayPhoneUdid / "control.json").value_or("").find(
                  "\"paused\": true"),
              std::string::npos);
    EXPECT_TRUE(host_test::eventually([&] { return simulations(*phone_) > paused_at; }, 20s))
        << "no location reached the phone after Resume";
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip.find("spoofing over USB") != std::string::npos; }, 20s))
        << t.ui.icon->tooltip;
}

// The app-container service never answers: the phone is on the cable all
// the same, and the tray says what it waits for instead of no iPhone.
TEST_F(TrayPhoneOnPhone, APhoneWhoseAppServiceStaysSilentIsShownWaitingOnTheApp) {
    start_phone(true);
    TrayFixture t(real_agent_body().c_str());
    const std::string waiting = "Veltrani GPS \u2014 Device 00008110\u2026 \u2014 waiting for the Veltrani app\nWaiting "
                                "for the Veltrani app on your iPhone to answer \u2014 unlock your iPhone and open the app.";
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == host::truncate_tooltip(waiting); }, 12s))
        << t.ui.icon->tooltip;
}

// The phone is unplugged while it shows the location and stays away until
// the agent gives up its rail, so no clear can reach it: Quit names it in a
// box, for it may still show the location.
TEST_F(TrayPhoneOnPhone, QuitAfterThePhoneWentAwayShowingTheLocationNamesIt) {
    const fs::path pulled = certs_.path() / "pulled";
    start_phone(false, pulled.string());
    TrayFixture t(real_agent_body().c_str());
    ASSERT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip.find("spoofing over USB") != std::string::npos; }, 60s))
        << t.ui.icon->tooltip << "\n" << all_logs(t.data);

    host_test::write_text(pulled, "");
    auto remediation = [&] {
        for (const auto& d : host::snapshot_devices(t.data, host::kStaleAfter))
            if (d.status.udid == kTrayPhoneUdid) return d.status.report.remediation;
        return std::string();
    };
    // The agent says so once it retires the phone's rail.
    ASSERT_TRUE(tick_until(t, [&] { return remediation() == state::kRemediationLeftNotCleared; }, 180s))
        << remediation() << "\n" << all_logs(t.data);

    auto flow = t.post(tray::MenuChosen{t.app.quit_item_id});
    EXPECT_EQ(flow.exit_code, 0);
    ASSERT_EQ(t.ui.boxes.size(), 1u) << all_logs(t.data);
    EXPECT_EQ(t.ui.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(t.ui.boxes[0].text,
              "Veltrani GPS quit, but its clear did not reach Fake iPhone, which may still show the simulated "
              "location. Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it "
              "reaches the iPhone.");
    EXPECT_FALSE(phone_->find_event("\"event\": \"stop_simulation\"").has_value()) << "the phone was cleared after all";
}

// The tray's own agent, on the tray's data folder as it is now: what an
// earlier run left there is read by this agent's first pass.
void start_real_agent(TrayFixture& t) {
    t.app.supervisor.reset();
    const fs::path real = host_test::script(t.dir.path() / "bin" / "real-agent", real_agent_body());
    t.app.supervisor = std::make_unique<host::AgentSupervisor>(real, t.data);
    ASSERT_TRUE(t.app.supervisor->start_agent());
}

// A run killed while the phone showed a point; the phone then no longer
// trusts this computer. The tooltip and the panel row say that the phone may
// still show the location, beside the Trust advice; once the clear lands,
// both say that the phone is there and ready, as the headline does.
TEST(TrayPhoneLeftShowing, APhoneLeftShowingALocationSaysSoUntilItsClearLands) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir certs;
    const auto fixture = vt::make_pairing_fixture(certs.path(), kTrayPhoneUdid);
    vt::TunnelPhoneOptions options = tray_phone_options();
    const std::string off = R"({"version":1,"enabled":false,"provenance":"unknown","route_paused":false})";
    options.app_json = "{\"documents\": {\"desired.json\": " + veltrani::json::quote(off) + "}}";
    const fs::path untrusted = certs.path() / "untrusted";
    options.untrusted_when = untrusted.string();
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));
    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();

    TrayFixture t;
    ASSERT_EQ(host_test::leave_point_by_killed_run(phone, t.data, kTrayPhoneUdid), "");
    host_test::write_text(untrusted, "");
    ASSERT_EQ(host_test::agent_command(t.data, std::string("clear ") + kTrayPhoneUdid), 0);
    start_real_agent(t);

    const std::string marked = "Veltrani GPS \u2014 Fake iPhone \u2014 tap Trust on your iPhone \u2014 may still "
                               "show the simulated location\nTap Trust on your iPhone";
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == marked; }, 60s))
        << t.ui.icon->tooltip << "\n" << all_logs(t.data);
    page_posts(t, R"({"cmd":"ready"})");
    std::string view = last_render(t);
    EXPECT_NE(view.find("\"detail\":\"Tap Trust on your iPhone \u00b7 may still show the simulated location\""),
              std::string::npos)
        << view;

    fs::remove(untrusted);
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"stop_simulation\"")) << "the owed clear never reached the phone";
    const std::string cleared(state::kRemediationLeftoverCleared);
    const std::string ready = "Veltrani GPS \u2014 Fake iPhone \u2014 ready\n" + cleared;
    EXPECT_TRUE(tick_until(t, [&] { return t.ui.icon->tooltip == ready; }, 30s)) << t.ui.icon->tooltip;
    page_posts(t, R"({"cmd":"ready"})");
    view = last_render(t);
    EXPECT_NE(view.find(R"("title":"Connected")"), std::string::npos) << view;
    EXPECT_NE(view.find("\"detail\":\"" + cleared + "\""), std::string::npos) << view;
    EXPECT_EQ(view.find("may still show"), std::string::npos) << view;
}

// The whole tray, from its start-up, on the fake window system with the real
// agent beside it.
struct WholeTray {
    vt::TempDir dir;
    fs::path data = dir.path() / "data";
    ui::FakePlatform ui;
    host_test::EnvGuard agent_env{"VELTRANI_AGENT_PATH"};
    host_test::EnvGuard data_env{"VELTRANI_GPS_DIR"};
    host_test::EnvGuard config_env{"XDG_CONFIG_HOME"};
    host_test::EnvGuard feed_env{"VELTRANI_UPDATE_FEED"};

    WholeTray() {
        // A feed of the test's own with nothing newer: the update check stays off the network.
        host_test::write_text(dir.path() / "feed" / "releases.json", R"({"releases": []})");
        feed_env.set((dir.path() / "feed").string());
        agent_env.set(VELTRANI_AGENT_BIN);
        data_env.set(data.string());
        config_env.set((dir.path() / "config").string());
        host_test::write_text(data / "onboarding-done", "1");
    }
    int run() {
        std::ifstream in(std::string(VELTRANI_SOURCE_DIR) + "/host/tests/fixtures/png/mark128.png", std::ios::binary);
        const std::vector<std::uint8_t> mark{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        tray::TrayStartup s;
        s.platform = &ui;
        s.brand_mark = mark;
        return tray::run_tray(s);
    }
};

// The agent runs and sees no phone: once it has written its device index,
// the panel says it is looking for devices, not that it is still starting.
// Rows an earlier run left, gone stale, stay out of it.
TEST(TrayPhoneNone, TheRunningAgentWithNoPhoneIsLookingNotStarting) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir certs;
    const auto fixture = vt::make_pairing_fixture(certs.path(), kTrayPhoneUdid);
    vt::TunnelPhoneOptions options = tray_phone_options();
    // Never on the cable: the device service answers and lists nothing.
    const fs::path unplugged = certs.path() / "unplugged";
    host_test::write_text(unplugged, "");
    options.unplugged_when = unplugged.string();
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));
    host_test::EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();

    for (const bool earlier_run : {false, true}) {
        SCOPED_TRACE(earlier_run ? "an earlier run's stale rows" : "a fresh data folder");
        WholeTray tray;
        if (earlier_run) {
            const std::string udid = "00008101-000A1B2C3D4E";
            host_test::write_text(tray.data / "devices.json",
                                  R"({"version":1,"agent_version":"0.2.1","devices":[{"udid":")" + udid +
                                      R"(","name":"Old Phone"}]})");
            host_test::write_text(tray.data / "devices" / udid / "status.json",
                                  status_json(udid, "Old Phone", "idle", 1000000000));
        }
        bool clicked = false;
        std::string view;
        const auto until = std::chrono::steady_clock::now() + 30s;
        tray.ui.on_idle = [&](ui::FakePlatform& u) {
            if (!clicked && u.icon) {
                u.icon_event(click(ui::MouseButton::Left, ui::ButtonState::Pressed));
                clicked = true;
                return true;
            }
            for (auto it = u.windows.at(0)->scripts.rbegin(); it != u.windows.at(0)->scripts.rend(); ++it)
                if (it->starts_with("window.render(")) {
                    view = *it;
                    break;
                }
            const bool looking = view.find("\"title\":\"Looking for your devices\u2026\"") != std::string::npos;
            if (looking || std::chrono::steady_clock::now() > until) {
                u.choose_menu_item(u.icon->menu_ids.at(1));
                return true;
            }
            std::this_thread::sleep_for(100ms);
            return true;
        };
        EXPECT_EQ(tray.run(), 0);
        EXPECT_NE(view.find("\"title\":\"Looking for your devices\u2026\",\"detail\":\"Connect an iPhone or iPad\","
                            "\"state\":\"searching\""),
                  std::string::npos)
            << view;
        EXPECT_NE(view.find("\"devices\":[]"), std::string::npos) << view;
        ASSERT_TRUE(tray.ui.icon);
        EXPECT_EQ(tray.ui.icon->tooltip, "Veltrani GPS \u2014 No iPhone connected");
    }
}

}  // namespace
