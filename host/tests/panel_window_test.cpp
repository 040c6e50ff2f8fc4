/*
 * Checks where the panel window goes, how large it may be, when clicks and focus changes show or
 * hide it, and what the host does for a panel message. The placement, limit and show-rule tests
 * pass plain values, including the clock reading, so they need no window and no waiting. The
 * command tests send JSON texts through handle_panel_message to a fake host that appends requests
 * to one ordered list, over a temporary data directory holding the device snapshot. They then
 * compare that list, the quit result and the control files on disk. The list keeps growing across
 * messages, so a test clears it before checking the next step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "veltrani/host/panel_window.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using host_test::read_text;
using host_test::write_text;
using veltrani::host::DisplayRect;
using veltrani::host::PanelClick;
using veltrani::host::PanelGeometry;
using veltrani::host::PanelShowState;
namespace host = veltrani::host;
namespace fs = std::filesystem;

// One row of the placement table. The icon rectangle and the display are in physical pixels, while
// the panel height is unscaled: at scale 1.5 a height of 300 becomes 450 pixels, but the icon's
// 1040 is used as it is.
struct PlacementCase {
    const char* what;
    double x, y, w, h, scale, height;
    // Empty when no display is known. A rectangle given only three values keeps its default
    // height, which is what the "unknown height" rows rely on.
    std::optional<DisplayRect> display;
    // In the order width, height, x, y, all after scaling.
    PanelGeometry expected;
};

// The first row in numbers: the icon's centre is 1000 + 24 / 2 = 1012, and half the panel's 320 to
// its left gives x = 852. The icon's top less the panel and the gap, 1040 - 300 - 12, gives y =
// 728. Width, height and gap all grow with the scale, so at 1.25 they are 400, 416 (from 416.25)
// and 15.
TEST(PanelPlacement, Table) {
    const DisplayRect full_hd{0, 0, 1920, 1080};
    const PlacementCase cases[] = {
        // Centred above an icon in the middle of a bottom taskbar.
        {"centred above", 1000, 1040, 24, 24, 1.0, 300, full_hd, {320, 300, 852, 728}},
        // At the left edge the panel stays 12 s inside; at the right edge too.
        {"left edge", 0, 1040, 24, 24, 1.0, 300, full_hd, {320, 300, 12, 728}},
        {"right edge", 1900, 1040, 20, 20, 1.0, 300, full_hd, {320, 300, 1920 - 320 - 12, 728}},
        {"left edge at 1.5", 2, 1040, 36, 36, 1.5, 300, full_hd, {480, 450, 18, 1040 - 450 - 18}},
        // A second display to the left of the first one.
        {"display at negative x", -1900, 1040, 24, 24, 1.0, 300, DisplayRect{-1920, 0, 1920, 1080},
         {320, 300, -1920 + 12, 728}},
        // An icon in the upper half (a taskbar at the top, or high up a side
        // one): 12 below the icon, never over it.
        {"top taskbar", 1000, 0, 24, 24, 1.0, 300, full_hd, {320, 300, 852, 36}},
        {"top taskbar at 2", 1000, 4, 48, 48, 2.0, 300, full_hd, {640, 600, 704, 4 + 48 + 24}},
        {"high on a left taskbar", 0, 200, 24, 24, 1.0, 300, full_hd, {320, 300, 12, 236}},
        {"top of a display below another", 1000, 1084, 24, 24, 1.0, 300, DisplayRect{0, 1080, 1920, 1080},
         {320, 300, 852, 1120}},
        // The icon's centre on the display's middle line counts as low.
        {"middle line", 1000, 528, 24, 24, 1.0, 300, full_hd, {320, 300, 852, 216}},
        {"just above the middle line", 1000, 527, 24, 24, 1.0, 300, full_hd, {320, 300, 852, 563}},
        // Too little room on the icon's side: inside the display's margins.
        {"upper half, short of room below", 1000, 250, 24, 24, 1.0, 400, DisplayRect{0, 0, 1920, 600},
         {320, 400, 852, 600 - 12 - 400}},
        {"lower half, short of room above", 1000, 350, 24, 24, 1.0, 400, DisplayRect{0, 0, 1920, 600},
         {320, 400, 852, 12}},
        // A display of unknown height is taken for a bottom taskbar's.
        {"unknown height, just fits above", 1000, 324, 24, 24, 1.0, 300, DisplayRect{0, 0, 1920}, {320, 300, 852, 12}},
        {"unknown height, one pixel short", 1000, 323, 24, 24, 1.0, 300, DisplayRect{0, 0, 1920}, {320, 300, 852, 12}},
        // A display too narrow for the panel, or none: the left margin.
        {"narrow display", 50, 700, 24, 24, 1.0, 300, DisplayRect{0, 0, 300}, {320, 300, 12, 388}},
        {"no display", 1000, 1040, 24, 24, 1.0, 300, std::nullopt, {320, 300, 12, 728}},
        // Half pixels round.
        {"fractional scale", 1000, 1040, 24, 24, 1.25, 333, full_hd, {400, 416, 812, 1040 - 416 - 15}},
    };
    for (const auto& c : cases) {
        // The rows share this one line, so the printed name is what tells which of them failed.
        EXPECT_EQ(host::place_panel(c.x, c.y, c.w, c.h, c.scale, c.height, c.display), c.expected) << c.what;
    }
}

// These values reach integer pixel types, and converting a double that is out of range or not a
// number is undefined in C++. The limits therefore have to be applied before the conversion.
TEST(PanelPlacement, HeightAndPixelLimits) {
    EXPECT_EQ(host::clamp_panel_height(1000), 700);
    EXPECT_EQ(host::clamp_panel_height(150), 200);
    EXPECT_EQ(host::clamp_panel_height(431.5), 431.5);
    // A NaN compares false with both bounds, so a plain clamp would let it through; the lower
    // bound is expected instead.
    EXPECT_EQ(host::clamp_panel_height(std::nan("")), 200);
    EXPECT_EQ(host::panel_size_px(-5), 0u);
    EXPECT_EQ(host::panel_size_px(1e12), 4294967295u);
    EXPECT_EQ(host::panel_size_px(std::nan("")), 0u);
    EXPECT_EQ(host::panel_coordinate_px(std::nan("")), 0);
    EXPECT_EQ(host::panel_coordinate_px(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(host::panel_coordinate_px(1e12), std::numeric_limits<std::int32_t>::max());
    // Halves round away from zero, as std::round does. Adding 0.5 and taking the floor would give
    // -2 here.
    EXPECT_EQ(host::panel_coordinate_px(-2.5), -3);
}

TEST(PanelShowRules, ClicksAndFocusLoss) {
    const host::PanelInstant t0{};
    // Visible since t0 and not yet hidden by a focus loss. For a short time after showing, both
    // clicks and focus losses are disregarded, so the panel does not vanish as it opens.
    PanelShowState shown{true, t0, std::nullopt};
    EXPECT_EQ(host::panel_click_action(shown, t0 + 300ms), PanelClick::Ignore);
    EXPECT_EQ(host::panel_click_action(shown, t0 + 400ms), PanelClick::Hide);
    EXPECT_EQ(host::panel_click_action(shown, t0 + 500ms), PanelClick::Hide);
    // Pins the limit exactly: 399 ms is still too early, and 400 ms already counts.
    EXPECT_FALSE(host::panel_focus_loss_hides(shown, t0 + 399ms));
    EXPECT_TRUE(host::panel_focus_loss_hides(shown, t0 + 400ms));

    // The focus loss of a click on the icon hid the panel; that same click, a
    // moment later, must not open it again.
    PanelShowState hidden{false, t0, t0 + 1s};
    // Here the time runs from the hiding at t0 + 1s, not from the showing: 100 ms later is still
    // the same click, 250 ms later is a new one.
    EXPECT_EQ(host::panel_click_action(hidden, t0 + 1s + 100ms), PanelClick::Ignore);
    EXPECT_EQ(host::panel_click_action(hidden, t0 + 1s + 250ms), PanelClick::Show);
    EXPECT_FALSE(host::panel_focus_loss_hides(hidden, t0 + 2s));
    // A state that was never shown or hidden has no earlier moment to wait out, so the very first
    // click opens the panel.
    EXPECT_EQ(host::panel_click_action(PanelShowState{}, t0), PanelClick::Show);
}

// Records what the commands asked for.
class FakePanelHost : public host::PanelCommandHost {
public:
    explicit FakePanelHost(fs::path data) : data_(std::move(data)) {}

    fs::path data_dir() override { return data_; }
    // Only names the folder and does not create it, so a test can tell whether the command handler
    // did.
    fs::path log_dir() override { return data_ / "logs"; }
    void eval_script(std::string script) override { calls.push_back("eval " + script); }
    std::string brand_mark_data_url() override { return "data:image/png;base64,iVBO"; }
    void refresh_panel() override { calls.push_back("refresh"); }
    void hide_panel() override { calls.push_back("hide"); }
    double scale_factor() override { return scale; }
    // Cut to a whole number to keep the recorded text short; a fraction in the height would not
    // show up in a comparison.
    void set_panel_height(double h) override { calls.push_back("height " + std::to_string(static_cast<int>(h))); }
    void set_inner_size(std::uint32_t w, std::uint32_t h) override {
        calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void open_folder(const fs::path& folder) override {
        // Looks at the disk at the moment of the call, so the recorded text proves the folder was
        // there before it was opened.
        calls.push_back("open " + folder.string() + (fs::is_directory(folder) ? " (exists)" : ""));
    }
    void open_setup() override { calls.push_back("setup"); }
    void show_message_box(std::string title, std::string text, bool error) override {
        calls.push_back((error ? "error box " : "box ") + title + " | " + text);
    }
    void report_error(std::string text) override { calls.push_back("report " + text); }
    bool ask_ok_cancel(std::string title, std::string text) override {
        calls.push_back("ask " + title + " | " + text);
        return answer_ok;
    }
    veltrani::Result<void, std::string> start_agent() override {
        calls.push_back("start agent");
        // The attempt is recorded before the failure is returned, so a failed start still appears
        // in the list.
        if (start_failure) return veltrani::err(*start_failure);
        return {};
    }
    void pause_agent() override { calls.push_back("pause agent"); }
    std::optional<fs::path> exe_path() override { return exe; }
    // An empty result means the registration succeeded; a text is the reason it failed.
    std::optional<std::string> register_open_at_login(const fs::path& path, bool enabled) override {
        calls.push_back("autostart " + path.string() + (enabled ? " on" : " off"));
        return autostart_failure;
    }
    void start_update_check() override { calls.push_back("check update"); }
    void start_update_download() override { calls.push_back("download update"); }
    bool install_update() override {
        calls.push_back("install update");
        return install_goes_ahead;
    }

    std::vector<std::string> calls;
    double scale = 1.0;
    bool answer_ok = true;
    std::optional<std::string> start_failure;
    std::optional<fs::path> exe;
    std::optional<std::string> autostart_failure;
    bool install_goes_ahead = false;

private:
    fs::path data_;
};

using Calls = std::vector<std::string>;

class PanelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // U1 is the only device listed, which makes any other udid one that the device commands
        // must refuse.
        write_text(data() / "devices.json", R"({"version": 1, "agent_version": "0.2.1", "devices": [{"udid": "U1"}]})");
        write_text(data() / "devices" / "U1" / "status.json",
                   R"({"udid": "U1", "version": 1, "agent_version": "0.2.1", "connected": true,)"
                   R"( "session": "spoofing", "remediation": "", "updated_at": 0})");
    }
    fs::path data() const { return tmp_.path(); }
    fs::path control(const std::string& udid) const { return data() / "devices" / udid / "control.json"; }
    // The result is true when the program should quit, not when the command succeeded.
    bool run(const std::string& text) { return host::handle_panel_message(fake_, text); }

    // Must stay declared before fake_, whose initializer reads its path: members are built in
    // declaration order.
    veltrani::testing::TempDir tmp_;
    FakePanelHost fake_{tmp_.path()};
};

TEST_F(PanelCommands, PauseWritesControlThroughTheWriterAndRefreshes) {
    EXPECT_FALSE(run(R"({"cmd":"pause_device","udid":"U1","paused":true})"));
    // Compares the whole text, so a changed key order, indent or trailing newline fails too. No
    // control file existed before, hence the two false values.
    EXPECT_EQ(read_text(control("U1")), "{\n  \"paused\": true,\n  \"forgotten\": false,\n  \"route_paused\": false\n}");
    EXPECT_EQ(fake_.calls, Calls{"refresh"});
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(data() / "devices" / "U1")) files += e.is_regular_file();
    // The two are status.json from SetUp and the new control.json.
    EXPECT_EQ(files, 2u);

    // Resuming keeps what else the record holds.
    write_text(control("U1"), R"({"paused": true, "route_id": "r1-abc", "route_paused": true})");
    EXPECT_FALSE(run(R"({"cmd":"pause_device","udid":"U1","paused":false})"));
    auto back = veltrani::state::read_device_control_json(*read_text(control("U1")));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->paused);
    EXPECT_EQ(back->route_id, "r1-abc");
    EXPECT_TRUE(back->route_paused);
}

TEST_F(PanelCommands, DevicesOutsideTheSnapshotAreLeftAlone) {
    const char* texts[] = {
        R"({"cmd":"pause_device","udid":"U2","paused":true})",
        R"({"cmd":"pause_device","udid":"../../escape","paused":true})",
        R"({"cmd":"forget_device","udid":"U2","name":"Other"})",
        R"({"cmd":"forget_device","udid":"","name":"Other"})",
    };
    for (const char* text : texts) EXPECT_FALSE(run(text)) << text;
    // Not even a refresh or a question: the udid is checked before anything the user could notice.
    EXPECT_EQ(fake_.calls, Calls{});
    EXPECT_FALSE(fs::exists(data() / "devices" / "U2"));
    // From data/devices, the two steps up in "../../escape" lead to the parent of the data
    // directory, so a file would land here if the udid were joined to the path unchecked.
    EXPECT_FALSE(fs::exists(data().parent_path() / "escape"));
}

TEST_F(PanelCommands, ForgetAsksFirst) {
    const std::string question =
        " | This computer will stop syncing GPS to it and remove it from the list.\r\n\r\nNothing changes on the "
        "device itself. To use it again, connect it with a cable and run Set Up.";
    fake_.answer_ok = false;
    EXPECT_FALSE(run(R"({"cmd":"forget_device","udid":"U1","name":" Ann "})"));
    // The name is shown with its own spaces, hence the double space before Ann. A name of nothing
    // but spaces, further down, gives the general question instead.
    EXPECT_EQ(fake_.calls, Calls{"ask Forget  Ann ?" + question});
    EXPECT_FALSE(fs::exists(control("U1")));

    fake_.calls.clear();
    fake_.answer_ok = true;
    write_text(control("U1"), R"({"paused": true, "steering": {"seq": 3, "heading_deg": 90, "speed_mps": 1.5}})");
    EXPECT_FALSE(run(R"({"cmd":"forget_device","udid":"U1","name":"   "})"));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(fake_.calls, (Calls{"ask Forget this device?" + question, "refresh"}));
    auto back = veltrani::state::read_device_control_json(*read_text(control("U1")));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->forgotten);
    EXPECT_TRUE(back->paused);
    ASSERT_TRUE(back->steering);
    EXPECT_EQ(back->steering->seq, 3u);
}

TEST_F(PanelCommands, WindowAndAgentCommands) {
    struct Case {
        std::string text;
        Calls calls;
        bool quit = false;
    };
    // With this scale the 320 wide panel becomes 480 pixels. A requested height of 1000 is first
    // limited to 700 and then scaled to 1050; limiting after scaling would give another size.
    fake_.scale = 1.5;
    const Case cases[] = {
        {R"({"cmd":"ready"})", {R"x(eval window.setBrandMark("data:image/png;base64,iVBO"))x", "refresh"}},
        {R"({"cmd":"height","px":1000})", {"height 700", "size 480x1050"}},
        {R"({"cmd":"height","px":150})", {"height 200", "size 480x300"}},
        {R"({"cmd":"close"})", {"hide"}},
        {R"({"cmd":"quit"})", {}, true},
        {R"({"cmd":"setup"})", {"hide", "setup"}},
        {R"({"cmd":"about"})",
         {"hide", "box About Veltrani GPS | Veltrani GPS 0.2.1\n\nSets your iPhone's real system GPS to the location "
                  "you choose in Veltrani, so the browser spoof and the phone agree."}},
        {R"({"cmd":"restart"})", {"start agent", "refresh"}},
        {R"({"cmd":"pause_all"})", {"pause agent", "refresh"}},
        {R"({"cmd":"resume_all"})", {"start agent", "refresh"}},
        {R"({"cmd":"check_update"})", {"check update", "refresh"}},
        {R"({"cmd":"download_update"})", {"download update", "refresh"}},
        {R"({"cmd":"install_update"})", {"install update"}},
        // Unknown commands and texts that do not decode change nothing.
        {R"({"cmd":"launch_rockets"})", {}},
        {R"({"cmd":"pause_all"}x)", {}},
        {R"({"cmd":"height","px":"300"})", {}},
    };
    for (const auto& c : cases) {
        fake_.calls.clear();
        EXPECT_EQ(run(c.text), c.quit) << c.text;
        EXPECT_EQ(fake_.calls, c.calls) << c.text;
    }

    fake_.calls.clear();
    // The same message returned false in the table, where the host declined; only an install that
    // goes ahead ends the program.
    fake_.install_goes_ahead = true;
    EXPECT_TRUE(run(R"({"cmd":"install_update"})"));
}

// A failure is told to the user between the attempt and the refresh, and the refresh still
// follows, so the panel does not keep showing the state the user asked for.
TEST_F(PanelCommands, FailuresAreShown) {
    fake_.start_failure = "Permission denied";
    EXPECT_FALSE(run(R"({"cmd":"restart"})"));
    EXPECT_EQ(fake_.calls, (Calls{"start agent", "report Could not restart the agent:\n\nPermission denied", "refresh"}));
    fake_.calls.clear();
    EXPECT_FALSE(run(R"({"cmd":"resume_all"})"));
    EXPECT_EQ(fake_.calls, (Calls{"start agent", "report Could not resume the agent:\n\nPermission denied", "refresh"}));

    // Open at Login without a known program path, then with a failing registration.
    fake_.calls.clear();
    EXPECT_FALSE(run(R"({"cmd":"set_autostart","enabled":true})"));
    // No "autostart" entry is expected: without a program path the registration is not attempted.
    EXPECT_EQ(fake_.calls,
              (Calls{"box Veltrani GPS | Could not change Open at Login.\n\nthis application's location could not be "
                     "determined",
                     "refresh"}));
    fake_.calls.clear();
    fake_.exe = "/opt/veltrani/veltrani_gps_tray";
    EXPECT_FALSE(run(R"({"cmd":"set_autostart","enabled":false})"));
    EXPECT_EQ(fake_.calls, (Calls{"autostart /opt/veltrani/veltrani_gps_tray off", "refresh"}));
    fake_.calls.clear();
    fake_.autostart_failure = "access denied";
    EXPECT_FALSE(run(R"({"cmd":"set_autostart","enabled":true})"));
    EXPECT_EQ(fake_.calls, (Calls{"autostart /opt/veltrani/veltrani_gps_tray on",
                                  "box Veltrani GPS | Could not change Open at Login.\n\naccess denied", "refresh"}));
}

TEST_F(PanelCommands, OpenLogsCreatesTheFolderFirst) {
    EXPECT_FALSE(run(R"({"cmd":"open_logs"})"));
    // SetUp makes no logs folder, so "(exists)" can only come from the handler creating it.
    EXPECT_EQ(fake_.calls, (Calls{"hide", "open " + (data() / "logs").string() + " (exists)"}));
}

}  // namespace
