/*
 * Checks the tray's status panel from both sides: clicks and focus changes that show, place and
 * hide its window, and messages from its page that change the data folder, the window size or the
 * view. The page is never really run; a fake window records each script sent to it, and the tests
 * read those records. Page messages travel through the proxy's queue and the tray's event handler,
 * while clicks call the toggle directly. Show and hide depend on the time since the last change,
 * so the tests step a manual clock between calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/fake.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tray = veltrani::tray;
namespace ui = veltrani::ui;

void put_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, so a control.json that was never written fails the
// comparison instead of throwing.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tray's panel on the fake window system, with a data folder holding
// one fresh device that spoofs over USB.
class PanelWindowTest : public ::testing::Test {
protected:
    // Order matters: the data folder is filled first, the agent script must be executable before
    // the supervisor starts it, and the proxy must be set before the panel is made with it. The
    // status has a fixed time, so it is fresh only by the manual clock.
    void SetUp() override {
        put_file(data() / "devices.json", R"({"version": 1, "agent_version": "0.2.1", "devices": [{"udid": "U1"}]})");
        put_file(data() / "devices" / "U1" / "status.json",
                 R"({"udid": "U1", "version": 1, "agent_version": "0.2.1", "connected": true,)"
                 R"( "device": {"name": "Ann", "product_type": "iPhone15,2", "ios_version": "17.4"},)"
                 R"( "session": "spoofing", "provenance": "manual", "transport": "usb", "remediation": "",)"
                 R"( "updated_at": 1767225600})");
        app_.platform = &fake_;
        app_.clock = &clock_;
        app_.proxy = tray::TrayProxy(fake_.proxy());
        // An agent that runs until its input closes.
        const fs::path agent = data() / "agent.sh";
        // exec puts cat in the shell's place, so the agent is a single process that ends when its
        // input closes.
        put_file(agent, "#!/bin/sh\nexec cat >/dev/null\n");
        fs::permissions(agent, fs::perms::owner_all);
        app_.supervisor = std::make_unique<veltrani::host::AgentSupervisor>(agent, data());
        ASSERT_TRUE(app_.supervisor->start_agent().ok());
        app_.brand_mark = std::span<const std::uint8_t>(kMark);
        auto panel = tray::create_panel_window(fake_, app_.proxy, kPage);
        ASSERT_TRUE(panel.ok());
        app_.panel = std::move(*panel);
        window_ = fake_.windows.back();
    }
    fs::path data() const { return tmp_.path(); }

    // The page posts a message; the loop then handles what was queued.
    void page_posts(const std::string& text) {
        // The fake only queues the message. Nothing happens until the loop below hands the queued
        // events to the tray, so the effects are complete when this helper returns.
        fake_.page_posts(window_->id, text);
        for (auto& event : fake_.take_queued()) {
            ui::ControlFlow flow;
            tray::handle_tray_event(app_, event, flow);
        }
    }
    std::size_t renders() const {
        std::size_t n = 0;
        // Adds one for each script that is a render; brand mark scripts are left out.
        for (const auto& s : window_->scripts) n += s.starts_with("window.render(");
        return n;
    }

    static constexpr std::uint8_t kMark[3] = {1, 2, 3};
    static constexpr std::string_view kPage = "<!doctype html><title>panel</title>";
    // Members are destroyed in reverse order, so app_ with its supervisor goes before the platform
    // and clock it points to and before the folder its agent uses. Keep app_ declared after them.
    veltrani::testing::TempDir tmp_;
    veltrani::testing::ManualClock clock_;
    ui::FakePlatform fake_;
    tray::TrayApp app_;
    std::shared_ptr<ui::FakeWindowRecord> window_;
};

TEST_F(PanelWindowTest, CreatedHiddenBorderlessAndOnTop) {
    EXPECT_EQ(window_->spec.title, "Veltrani GPS");
    EXPECT_EQ(window_->spec.html, kPage);
    EXPECT_FALSE(window_->visible);
    EXPECT_FALSE(window_->spec.resizable);
    EXPECT_FALSE(window_->spec.decorations);
    EXPECT_TRUE(window_->spec.always_on_top);
    EXPECT_TRUE(window_->spec.rounded_corners);
    EXPECT_EQ(window_->width, 320u);
    EXPECT_EQ(window_->height, 300u);
}

// Sizes and margins are scaled, positions are not: at 1.5 the 320 by 300 panel becomes 480 by 450
// and the margin of 12 becomes 18. Centred on the icon it would start at 1900 + 18 - 240 = 1678
// and run off the screen, so it is pushed back to 1920 - 480 - 18 = 1422.
TEST_F(PanelWindowTest, ClickShowsItBesideTheIconWithAFreshView) {
    window_->scale = 1.5;
    window_->monitor = ui::Rect{0, 0, 1920, 1080};
    tray::toggle_panel(app_, 1900, 1040, 36, 36);
    EXPECT_TRUE(window_->visible);
    EXPECT_TRUE(app_.panel.visible);
    EXPECT_EQ(window_->focus_calls, 1);
    EXPECT_EQ(window_->width, 480u);
    EXPECT_EQ(window_->height, 450u);
    EXPECT_EQ(window_->x, 1920 - 480 - 18);
    EXPECT_EQ(window_->y, 1040 - 450 - 18);
    ASSERT_EQ(renders(), 1u);
    EXPECT_NE(window_->scripts.back().find(R"("title":"GPS active")"), std::string::npos);
    EXPECT_NE(window_->scripts.back().find(R"("detail":"Manual location · USB")"), std::string::npos);

    // A second click right away leaves it open; one later hides it.
    clock_.advance(300ms);
    // An ignored click must not restart the wait. The next one comes 500 ms after the show but
    // only 200 ms after this click, and it has to hide the panel. The same holds for the ignored
    // click after the hide.
    tray::toggle_panel(app_, 1900, 1040, 36, 36);
    EXPECT_TRUE(window_->visible);
    clock_.advance(200ms);
    tray::toggle_panel(app_, 1900, 1040, 36, 36);
    EXPECT_FALSE(window_->visible);
    // The click that follows a hide within 250 ms does not reopen it.
    clock_.advance(100ms);
    tray::toggle_panel(app_, 1900, 1040, 36, 36);
    EXPECT_FALSE(window_->visible);
    clock_.advance(200ms);
    tray::toggle_panel(app_, 1900, 1040, 36, 36);
    EXPECT_TRUE(window_->visible);
}

TEST_F(PanelWindowTest, IconAtTheTopOpensItBelowTheIcon) {
    window_->monitor = ui::Rect{0, 0, 1920, 1080};
    tray::toggle_panel(app_, 1000, 4, 24, 24);
    EXPECT_TRUE(window_->visible);
    // Centred under the icon: 1000 + 12 - 160 = 852. Above the icon there would be no room, so the
    // panel goes below, with the unscaled margin of 12.
    EXPECT_EQ(window_->x, 852);
    EXPECT_EQ(window_->y, 4 + 24 + 12);
}

// The same focus loss is delivered twice, 100 ms and 400 ms after the show. The early one is
// dropped, not postponed: the panel stays open until another focus loss arrives.
TEST_F(PanelWindowTest, FocusLossHidesOnlyAfterTheGrace) {
    tray::toggle_panel(app_, 1000, 1040, 24, 24);
    ui::ControlFlow flow;
    ui::LoopEvent lost = ui::FocusChanged{window_->id, false};
    clock_.advance(100ms);
    tray::handle_tray_event(app_, lost, flow);
    EXPECT_TRUE(window_->visible);
    clock_.advance(300ms);
    tray::handle_tray_event(app_, lost, flow);
    EXPECT_FALSE(window_->visible);
    // A hide by focus loss records its time as well, so that a click right after it can be told
    // from a later one.
    EXPECT_EQ(app_.panel_hidden_at, clock_.steady_now());
}

TEST_F(PanelWindowTest, ReadyHeightAndRenders) {
    page_posts(R"({"cmd":"ready"})");
    ASSERT_EQ(window_->scripts.size(), 2u);
    // The mark comes before the first view. AQID is the base64 form of the three bytes 1, 2, 3 in
    // kMark.
    EXPECT_EQ(window_->scripts[0], R"(window.setBrandMark("data:image/png;base64,AQID"))");
    EXPECT_TRUE(window_->scripts[1].starts_with("window.render({"));

    // An unchanged view is not sent again; a refresh always sends.
    tray::render_panel(app_, app_.supervisor->agent_state(),
                       veltrani::host::snapshot_devices(data(), veltrani::host::kStaleAfter, clock_));
    EXPECT_EQ(renders(), 1u);
    tray::refresh_panel(app_);
    EXPECT_EQ(renders(), 2u);

    // The page's height sizes the window, hidden or not, and the next show uses it.
    window_->scale = 1.5;
    page_posts(R"({"cmd":"height","px":1000})");
    // The requested 1000 is capped at 700 before scaling, which gives a window height of 700 * 1.5
    // = 1050.
    EXPECT_EQ(app_.panel_height, 700.0);
    EXPECT_EQ(window_->width, 480u);
    EXPECT_EQ(window_->height, 1050u);
    EXPECT_FALSE(window_->visible);
    page_posts(R"({"cmd":"height","px":"1000"})");
    EXPECT_EQ(app_.panel_height, 700.0);
}

TEST_F(PanelWindowTest, PauseFromThePageReachesControlAndTheView) {
    page_posts(R"({"cmd":"pause_device","udid":"U1","paused":true})");
    // Compares the whole file, so the two flags the message did not mention must be written out as
    // false too.
    EXPECT_EQ(file_text(data() / "devices" / "U1" / "control.json"),
              "{\n  \"paused\": true,\n  \"forgotten\": false,\n  \"route_paused\": false\n}");
    // No tick runs in this test, so this render comes from handling the message itself: the page
    // shows the pause without waiting for the next second.
    ASSERT_EQ(renders(), 1u);
    EXPECT_NE(window_->scripts.back().find(R"("detail":"Paused","state":"paused")"), std::string::npos);
    EXPECT_NE(window_->scripts.back().find(R"("title":"Paused","detail":"GPS syncing is off")"), std::string::npos);
}

TEST_F(PanelWindowTest, ForgetAsksAndCancelChangesNothing) {
    // The answer is set up beforehand because the box is asked and answered while the message is
    // being handled.
    fake_.ok_cancel_answers = {false};
    page_posts(R"({"cmd":"forget_device","udid":"U1","name":"Ann"})");
    ASSERT_EQ(fake_.boxes.size(), 1u);
    EXPECT_TRUE(fake_.boxes[0].ok_cancel);
    EXPECT_EQ(fake_.boxes[0].title, "Forget Ann?");
    EXPECT_FALSE(fs::exists(data() / "devices" / "U1" / "control.json"));
    EXPECT_EQ(renders(), 0u);

    fake_.ok_cancel_answers = {true};
    page_posts(R"({"cmd":"forget_device","udid":"U1","name":"Ann"})");
    EXPECT_NE(file_text(data() / "devices" / "U1" / "control.json").find("\"forgotten\": true"), std::string::npos);
    EXPECT_EQ(renders(), 1u);
}

TEST_F(PanelWindowTest, RestartFailureIsReported) {
    // Replaces the running agent's supervisor with one whose program does not exist, so the start
    // is bound to fail. Only the start of the box's text is checked, as the reason after it comes
    // from the system.
    app_.supervisor = std::make_unique<veltrani::host::AgentSupervisor>(data() / "no-agent", data());
    page_posts(R"({"cmd":"restart"})");
    ASSERT_EQ(fake_.boxes.size(), 1u);
    EXPECT_EQ(fake_.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(fake_.boxes[0].icon, ui::BoxIcon::Error);
    EXPECT_TRUE(fake_.boxes[0].text.starts_with("Could not restart the agent:\n\n")) << fake_.boxes[0].text;
}

}  // namespace
