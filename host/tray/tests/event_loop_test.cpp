/*
 * Runs the tray's loop against a recorded window system and a clock moved by hand, and checks what
 * a user would see: tooltip, icon image, panel scripts and message boxes. A test writes device
 * statuses or hands over an event, lets the loop run a batch, then reads what the fake icon and
 * windows recorded. Statuses reach the icon through a tick that comes due a second after the last
 * one, so the clock must move before new statuses show. Quitting takes another path: it stops a
 * child agent, reads what that agent left behind and may end in an error box.
 */
#include <gtest/gtest.h>

#include "tray_test_support.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/remediation.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
using veltrani::ui::ButtonState;
using veltrani::ui::MouseButton;

// The deadline is fixed when a tick runs and other events don't move it. With the first tick at 0
// ms it stands at 1000 ms; the batch at 400 ms leaves it there, so 600 ms remain, and the tick at
// 1000 ms sets the next one to 2000 ms.
TEST(TrayTick, RunsOnlyOnceItsDeadlineHasPassedAndCountsThePeriodFromItsEnd) {
    TrayFixture t;
    auto flow = t.batch();
    // The count is two because the icon is made with a tooltip of its own, which the fake records
    // first.
    ASSERT_EQ(t.ui.icon->tooltips.size(), 2u) << "the first tick sets the tooltip";
    EXPECT_EQ(flow.wake_at, t.clock.steady_now() + 1s);
    EXPECT_FALSE(flow.exit_code);

    // An event before the deadline: no tick, and the loop still sleeps until it.
    t.clock.advance(400ms);
    // The new status is on disk before the early batch, so an unchanged tooltip count shows that
    // the tick was held back, not that there was nothing to tell.
    t.devices({{"u1", status_json("u1", "Ann", "idle", t.now_unix())}});
    flow = t.batch();
    EXPECT_EQ(t.ui.icon->tooltips.size(), 2u);
    EXPECT_EQ(flow.wake_at, t.clock.steady_now() + 600ms);

    t.clock.advance(600ms);
    flow = t.batch();
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 Ann \u2014 ready");
    EXPECT_EQ(flow.wake_at, t.clock.steady_now() + 1s);
}

// Image and tooltip are compared with their last values separately, so a change in one must not
// cause a call for the other. The steps share one fixture and build on each other: their order
// matters, and the expected counts are running totals.
TEST(TrayTick, IconImageFollowsTheIdleFlagAndTheTooltipItsText) {
    TrayFixture t;
    const auto* grey = t.app.icons.grey.get();
    const auto* colour = t.app.icons.colour.get();
    struct Step {
        const char* what;
        std::string session;  // "" = no devices
        std::string name;
        const veltrani::ui::IconImage* image;
        // A running total: 2 after the first tick, still 2 while idle, 3 once spoofing starts, and
        // 4 when the lost hold turns the icon grey again.
        std::size_t images_set;  // including the one the icon was made with
        std::string tooltip;
    };
    const std::vector<Step> steps = {
        {"first tick sets both", "", "", grey, 2, "Veltrani GPS \u2014 No iPhone connected"},
        {"a device connects, still idle: text only", "idle", "Ann", grey, 2, "Veltrani GPS \u2014 Ann \u2014 ready"},
        {"spoofing: colour", "spoofing", "Ann", colour, 3, "Veltrani GPS \u2014 Ann \u2014 spoofing over USB"},
        {"renamed while spoofing: text only", "spoofing", "Bea", colour, 3, "Veltrani GPS \u2014 Bea \u2014 spoofing over USB"},
        {"unchanged: nothing", "spoofing", "Bea", colour, 3, "Veltrani GPS \u2014 Bea \u2014 spoofing over USB"},
        {"hold lost: grey", "lost", "Bea", grey, 4, "Veltrani GPS \u2014 Bea \u2014 location hold lost"},
    };
    // Starts at one for the tooltip the icon is made with. Over the six steps the expected total
    // goes 2, 3, 4, 5, 5, 6; it stands still only at the unchanged step.
    std::size_t tooltips_set = 1;
    std::string last_tooltip = "Veltrani GPS";
    for (const auto& s : steps) {
        // The first step writes nothing, so the tick meets a data folder without any device index.
        if (!s.session.empty()) t.devices({{"u1", status_json("u1", s.name, s.session, t.now_unix())}});
        t.batch();
        if (s.tooltip != last_tooltip || tooltips_set == 1) ++tooltips_set;
        last_tooltip = s.tooltip;
        EXPECT_EQ(t.ui.icon->image, s.image) << s.what;
        EXPECT_EQ(t.ui.icon->images.size(), s.images_set) << s.what;
        EXPECT_EQ(t.ui.icon->tooltip, s.tooltip) << s.what;
        EXPECT_EQ(t.ui.icon->tooltips.size(), tooltips_set) << s.what << ": a tooltip is set only when it changes";
        // Moves exactly to the next deadline; without it the following batch would run no tick and
        // the step would see the old icon.
        t.clock.advance(1s);
    }
}

// Whether old statuses are listed depends on a latch, fresh_device_seen. Until one fresh status
// has been seen, leftovers are hidden altogether; afterwards a stale device still counts towards
// the number of iPhones but no longer as spoofing.
TEST(TrayTick, StaleLeftoversShowNoDeviceUntilOneIsFresh) {
    TrayFixture t;
    const auto old = t.now_unix() - 3600;
    t.devices({{"u1", status_json("u1", "Ann", "spoofing", old)}, {"u2", status_json("u2", "Bea", "idle", old)}});
    t.batch();
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 No iPhone connected");
    EXPECT_FALSE(t.app.fresh_device_seen);

    t.clock.advance(1s);
    // Both statuses say spoofing but only u2 is fresh, hence "1 of 2". The stale u1 adds to the
    // total and not to the first number.
    t.devices({{"u1", status_json("u1", "Ann", "spoofing", old)}, {"u2", status_json("u2", "Bea", "spoofing", t.now_unix())}});
    t.batch();
    EXPECT_TRUE(t.app.fresh_device_seen);
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 1 of 2 iPhones spoofing");
    EXPECT_EQ(t.ui.icon->image, t.app.icons.colour.get());

    // Once latched, devices that go stale stay listed as such.
    t.clock.advance(25s);
    t.batch();
    // Ann's status is over an hour old and Bea's is 25 seconds old, which is already stale. Both
    // still count as connected, yet neither keeps the icon in colour.
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 2 iPhones connected");
    EXPECT_EQ(t.ui.icon->image, t.app.icons.grey.get());
}

// The panel's headline with no rows: "Starting…" until the agent has written
// devices.json since the tray started, then "Looking for your devices…".
// An index an earlier run left does not count, and its stale rows stay out.
TEST(TrayTick, NoRowsReadStartingOnlyUntilTheAgentWritesItsIndex) {
    // Both runs must pass through the same two headlines. The second starts with an index already
    // on disk, so the mere existence of devices.json cannot be what ends "Starting…".
    for (const bool earlier_run : {false, true}) {
        SCOPED_TRACE(earlier_run ? "an earlier run's index" : "a fresh data folder");
        TrayFixture t;
        const auto old = t.now_unix() - 3600;
        if (earlier_run) {
            t.devices({{"u1", status_json("u1", "Ann", "spoofing", old)}});
            tray::note_device_index_at_start(t.app);  // as the start-up notes it
        }
        const auto last_view = [&] {
            const auto& scripts = t.panel().scripts;
            // Searches from the newest script backwards because the panel may have been sent
            // scripts other than renders. An empty string means no render has happened, which
            // makes the find below fail and prints nothing.
            for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
                if (it->starts_with("window.render(")) return *it;
            return std::string();
        };
        // Opens the panel, so that there are views to read; the second that follows brings the
        // tick due.
        t.post(tray::IconMouse{click(MouseButton::Left, ButtonState::Pressed)});
        t.clock.advance(1s);
        t.batch();
        EXPECT_NE(last_view().find(R"("title":"Starting…","detail":"Starting the background engine",)"
                                   R"("state":"starting","pulse":true,"devices":[])"),
                  std::string::npos)
            << last_view();

        // The agent's first tick: the same index, written anew.
        const fs::path index = t.data / "devices.json";
        // Asked only when the index exists, since last_write_time throws for a missing file. In
        // the fresh folder the default value is never used.
        const auto before = earlier_run ? fs::last_write_time(index) : fs::file_time_type{};
        if (earlier_run) t.devices({{"u1", status_json("u1", "Ann", "spoofing", old)}});
        else t.devices({});
        // The rewritten index may carry the same content and, on a file system with coarse
        // timestamps, even the same write time. Setting the time a second later makes the new
        // write certain to be noticed.
        if (earlier_run) fs::last_write_time(index, before + 1s);
        t.clock.advance(1s);
        t.batch();
        EXPECT_NE(last_view().find(R"("title":"Looking for your devices…","detail":"Connect an iPhone or iPad",)"
                                   R"("state":"searching","pulse":true,"devices":[])"),
                  std::string::npos)
            << last_view();
        // The tooltip has no separate wording for these two phases, and the hour-old spoofing
        // status must not leak into it either.
        EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 No iPhone connected");
    }
}

// Guards against refreshing the tooltip only when the idle flag flips. The tray is idle before,
// during and after the pause, so the image count stays at 2 while the text changes twice.
TEST(TrayTick, ATooltipAfterAnAgentRestartSaysItRunsAgain) {
    TrayFixture t;
    ASSERT_TRUE(t.agent_started());
    t.batch();
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 No iPhone connected");
    (void)t.app.supervisor->pause_agent();
    t.clock.advance(1s);
    t.batch();
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 Paused");
    ASSERT_TRUE(t.app.supervisor->start_agent());
    t.clock.advance(1s);
    t.batch();
    // Idle all along, yet the text follows the agent.
    EXPECT_EQ(t.ui.icon->tooltip, "Veltrani GPS \u2014 No iPhone connected");
    EXPECT_EQ(t.ui.icon->images.size(), 2u);
}

// Visibility carries over from case to case, so the one left press that opens the panel comes near
// the end, and the release after it must leave the panel open.
TEST(TrayEvents, OnlyALeftPressTogglesThePanel) {
    TrayFixture t;
    struct Case {
        const char* what;
        veltrani::ui::IconEvent event;
        bool visible_after;
    };
    const std::vector<Case> cases = {
        {"right press", click(MouseButton::Right, ButtonState::Pressed), false},
        {"right release", click(MouseButton::Right, ButtonState::Released), false},
        {"middle press", click(MouseButton::Middle, ButtonState::Pressed), false},
        {"left double click", click(MouseButton::Left, ButtonState::Pressed, veltrani::ui::IconEventKind::DoubleClick), false},
        {"pointer enters", click(MouseButton::Left, ButtonState::Pressed, veltrani::ui::IconEventKind::Enter), false},
        {"left press", click(MouseButton::Left, ButtonState::Pressed), true},
        {"its release", click(MouseButton::Left, ButtonState::Released), true},
    };
    for (const auto& c : cases) {
        t.post(veltrani::tray::IconMouse{c.event});
        EXPECT_EQ(t.panel().visible, c.visible_after) << c.what;
        // Clicks that follow a show or hide too closely are ignored by the toggle. The pause keeps
        // that rule from hiding a release that wrongly toggled the panel.
        t.clock.advance(1s);
    }
}

TEST(TrayEvents, WindowEventsReachTheRightWindow) {
    TrayFixture t;
    t.post(veltrani::tray::IconMouse{click(MouseButton::Left, ButtonState::Pressed)});
    ASSERT_TRUE(t.panel().visible);
    veltrani::tray::show_wizard(t.app);
    ASSERT_TRUE(t.wizard().visible);

    // The wizard's focus changes and the panel's close request do nothing.
    t.clock.advance(1s);
    // Both events name a real window but the wrong one for their kind. The clock has moved on
    // first, so the panel would be past its grace period and a misrouted focus loss would really
    // hide it.
    t.deliver(veltrani::ui::FocusChanged{t.wizard().id, false});
    t.deliver(veltrani::ui::CloseRequested{t.panel().id});
    EXPECT_TRUE(t.panel().visible);
    EXPECT_TRUE(t.app.wizard.open);

    // The panel's focus loss hides it; the wizard's close request hides the wizard.
    t.deliver(veltrani::ui::FocusChanged{t.panel().id, false});
    EXPECT_FALSE(t.panel().visible);
    t.deliver(veltrani::ui::CloseRequested{t.wizard().id});
    EXPECT_FALSE(t.wizard().visible);
    EXPECT_FALSE(t.app.wizard.open);
    // Closing the wizard only hides it; the window survives and can be shown again.
    EXPECT_FALSE(t.wizard().destroyed);
}

// An unknown item id must be ignored, whether it comes from the window system's menu or is posted
// directly. The known id then runs the whole quit within the handling of that one event, so the
// result can be checked at once.
TEST(TrayEvents, QuitFromTheMenuStopsTheAgentOnceAndEndsTheLoop) {
    TrayFixture t;
    ASSERT_TRUE(t.agent_started());
    t.ui.choose_menu_item("not-an-item");
    t.post(veltrani::tray::MenuChosen{"not-an-item"});
    EXPECT_FALSE(t.app.quitting);

    auto flow = t.post(veltrani::tray::MenuChosen{t.app.quit_item_id});
    EXPECT_EQ(flow.exit_code, 0);
    EXPECT_TRUE(t.app.quitting);
    EXPECT_TRUE(t.ui.icon->removed);
    EXPECT_FALSE(t.app.tray_icon);
    EXPECT_FALSE(t.app.supervisor->reap_agent());
    EXPECT_TRUE(t.ui.boxes.empty()) << "an agent that left in time is not reported";

    // A second quit in the same burst does nothing more.
    veltrani::tray::quit_tray(t.app);
    EXPECT_EQ(t.agent_starts(), 1);
    EXPECT_TRUE(t.ui.boxes.empty());
}

// Log-off and shut-down end the tray as its menu's Quit does: the agent
// stopped (its input closed, so it clears), the icon gone, the loop ended.
TEST(TrayEvents, TheSessionsEndQuitsAsTheMenuDoes) {
    TrayFixture t;
    ASSERT_TRUE(t.agent_started());
    // The exit code is set while this event is being handled, so the agent is stopped before the
    // handler returns and not in some later batch.
    auto flow = t.deliver(veltrani::ui::SessionEnding{});
    EXPECT_EQ(flow.exit_code, 0);
    EXPECT_TRUE(t.app.quitting);
    EXPECT_TRUE(t.ui.icon->removed);
    EXPECT_FALSE(t.app.supervisor->reap_agent());
    EXPECT_TRUE(t.ui.boxes.empty());
    // A second one (the session's end after a quit already begun) does nothing more.
    (void)t.deliver(veltrani::ui::SessionEnding{});
    EXPECT_EQ(t.agent_starts(), 1);
}

TEST(TrayEvents, AnAgentThatOverstaysTheQuitIsKilledAndReported) {
    // The supervisor waits on the test's own clock here, so its patience runs out without real
    // time passing.
    TrayFixture t(kStubbornAgent, /*manual_supervisor_time=*/true);
    ASSERT_TRUE(t.agent_started());
    const auto began = t.clock.steady_now();
    veltrani::tray::quit_tray(t.app);
    // Nothing else moves the clock between the two readings, so the difference is the time the
    // quit spent waiting for the agent.
    EXPECT_GE(t.clock.steady_now() - began, 6s);
    ASSERT_EQ(t.ui.boxes.size(), 1u);
    EXPECT_EQ(t.ui.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(t.ui.boxes[0].icon, veltrani::ui::BoxIcon::Error);
    EXPECT_EQ(t.ui.boxes[0].text,
              "Veltrani GPS quit, but the agent did not shut down in time, so your iPhone's location was not restored. "
              "It will revert on its own within a minute or two.");
}

// Once its input ends, leaves the statuses prepared in "after" (the data
// folder's layout) and exits with the status in "exit-status".
constexpr const char* kStatusLeavingAgent =
    "[ \"$1\" = run ] || exit 0\nbin=\"$(dirname \"$0\")\"\necho started >> \"$bin/agent-starts\"\ncat > /dev/null\n"
    "cp -R \"$bin/after/.\" \"$VELTRANI_GPS_DIR\"\nexit \"$(cat \"$bin/exit-status\")\"\n";

// A status as the agent's stop leaves it: its word in the remediation.
std::string stopped_status(const std::string& udid, const std::string& name, const std::string& session,
                           std::string_view remediation, std::uint64_t updated_at) {
    // The text from status_json must contain the empty remediation in exactly this spelling. If it
    // did not, find would return npos and replace would throw std::out_of_range, so a change of
    // format shows up here at once.
    std::string text = status_json(udid, name, session, updated_at);
    const std::string empty = "\"remediation\":\"\"";
    return text.replace(text.find(empty), empty.size(), "\"remediation\":" + veltrani::json::quote(remediation));
}

// Quit reads the statuses the agent left as it stopped: a stop that missed a
// phone names it in one box; one that missed a phone no status names says a
// phone may still show the location; a clean stop says nothing.
TEST(TrayEvents, QuitNamesThePhonesTheAgentsStopCouldNotClear) {
    namespace state = veltrani::state;
    const std::string tail = "Connect it and start Veltrani GPS again with no location chosen: it clears it as soon "
                             "as it reaches the iPhone.";
    struct Phone {
        std::string udid, name;
        std::string_view remediation;
    };
    struct Case {
        const char* what;
        // Nonzero says that the stop missed some phone; the statuses in "after" can then say which
        // one. The second case has status 1 but only a cleared phone, so the text must stay
        // general and leaves Bo out.
        int exit_status;
        std::vector<Phone> after;
        // nullopt means that the quit must stay silent.
        std::optional<std::string> box;
    };
    const Case cases[] = {
        {"one missed, one cleared", 1,
         {{"u1", "Ann", state::kRemediationStoppedNotCleared}, {"u2", "Bo", state::kRemediationStoppedCleared}},
         "Veltrani GPS quit, but its clear did not reach Ann, which may still show the simulated location. " + tail +
             " It cleared Bo."},
        {"missed, but no status names a phone", 1, {{"u2", "Bo", state::kRemediationStoppedCleared}},
         "Veltrani GPS quit, but its clear did not reach every iPhone, so one may still show the simulated "
         "location. " + tail},
        {"missed, and no status at all", 1, {},
         "Veltrani GPS quit, but its clear did not reach every iPhone, so one may still show the simulated "
         "location. " + tail},
        {"all cleared", 0, {{"u1", "Ann", state::kRemediationStoppedCleared}}, std::nullopt},
    };
    for (const auto& c : cases) {
        TrayFixture t(kStatusLeavingAgent);
        ASSERT_TRUE(t.agent_started()) << c.what;
        // Before the stop the phones show the location and no status says
        // what the stop did.
        std::vector<std::pair<std::string, std::string>> before;
        // These statuses have an empty remediation, so a name or a clear in the box can only come
        // from the files the agent copies in while stopping.
        for (const auto& p : c.after) before.emplace_back(p.udid, status_json(p.udid, p.name, "spoofing", t.now_unix()));
        t.devices(before);
        const fs::path after = t.dir.path() / "bin" / "after";
        // Created even for a case without phones, because the agent's script copies this folder
        // whatever it holds.
        fs::create_directories(after);
        std::string index = "{\"version\":1,\"agent_version\":\"0.2.1\",\"devices\":[";
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            const auto& p = c.after[i];
            index += (i ? "," : "") + std::string("{\"udid\":\"") + p.udid + "\",\"name\":\"" + p.name + "\"}";
            host_test::write_text(after / "devices" / p.udid / "status.json",
                                  stopped_status(p.udid, p.name, "spoofing", p.remediation, t.now_unix()));
        }
        // Without phones nothing is put in "after", so the index written before the stop stays in
        // place and lists no device.
        if (!c.after.empty()) host_test::write_text(after / "devices.json", index + "]}");
        // The agent is already running, but its script reads "after" and this file only once its
        // input has closed. Writing them now is early enough, provided it happens before the quit.
        host_test::write_text(t.dir.path() / "bin" / "exit-status", std::to_string(c.exit_status));

        auto flow = t.post(veltrani::tray::MenuChosen{t.app.quit_item_id});
        EXPECT_EQ(flow.exit_code, 0) << c.what;
        if (!c.box) {
            // The streamed part is evaluated only when the check fails, that is when there is a
            // box, so front() is never called on an empty list.
            EXPECT_TRUE(t.ui.boxes.empty()) << c.what << ": " << t.ui.boxes.front().text;
            continue;
        }
        ASSERT_EQ(t.ui.boxes.size(), 1u) << c.what;
        EXPECT_EQ(t.ui.boxes[0].title, "Veltrani GPS") << c.what;
        EXPECT_EQ(t.ui.boxes[0].icon, veltrani::ui::BoxIcon::Error) << c.what;
        EXPECT_EQ(t.ui.boxes[0].text, *c.box) << c.what;
    }
}

TEST(TrayEvents, PostsIntoAnEndedLoopAreDropped) {
    TrayFixture t;
    EXPECT_TRUE(t.app.proxy.post(veltrani::tray::ProbeFinished{true}));
    t.ui.end_loop();
    EXPECT_FALSE(t.app.proxy.post(veltrani::tray::ProbeFinished{true}));
    // The first event was accepted but never handled, so an empty queue shows that ending the loop
    // also discards what was still waiting.
    EXPECT_EQ(t.ui.queued(), 0u);
}

// An IconMouse has no single tag: the kind of mouse event picks it, from 0 for a click to 4 for
// the pointer leaving. The other events therefore start at 5.
TEST(TrayEvents, TagsFollowTheEventTable) {
    using namespace veltrani::tray;
    EXPECT_EQ(tray_event_tag(IconMouse{click(MouseButton::Left, ButtonState::Pressed)}), 0);
    EXPECT_EQ(tray_event_tag(IconMouse{click(MouseButton::Left, ButtonState::Pressed, veltrani::ui::IconEventKind::Leave)}), 4);
    EXPECT_EQ(tray_event_tag(MenuChosen{}), 5);
    EXPECT_EQ(tray_event_tag(PanelMessage{}), 6);
    EXPECT_EQ(tray_event_tag(WizardMessage{}), 7);
    EXPECT_EQ(tray_event_tag(DoctorFinished{}), 8);
    EXPECT_EQ(tray_event_tag(ImportProgress{}), 10);
    EXPECT_EQ(tray_event_tag(ProbeFinished{}), 12);
    EXPECT_EQ(tray_event_tag(UpdateFinished{}), 13);
}

}  // namespace

namespace {

using namespace tray_test;

TEST(TrayOpenAtLogin, TheSwitchWritesTheEntryOrSaysWhyNot) {
    TrayFixture t;
    host_test::EnvGuard config("XDG_CONFIG_HOME");
    // Sends the autostart entry into the test's own folder, so the switch does not touch the entry
    // of whoever runs the tests.
    config.set((t.dir.path() / "config").string());
    const auto entry = t.dir.path() / "config" / "autostart" / "Veltrani GPS.desktop";

    // Without a known program path there is nothing to register. The switch must say so in a box
    // and leave no half-made entry.
    t.app.exe_path.reset();
    veltrani::tray::set_open_at_login(t.app, true);
    ASSERT_EQ(t.ui.boxes.size(), 1u);
    EXPECT_EQ(t.ui.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(t.ui.boxes[0].icon, veltrani::ui::BoxIcon::Information);
    EXPECT_EQ(t.ui.boxes[0].text, "Could not change Open at Login.\n\nthis application's location could not be determined");
    EXPECT_FALSE(fs::exists(entry));

    t.app.exe_path = "/opt/Veltrani GPS/veltrani_gps_tray";
    veltrani::tray::set_open_at_login(t.app, true);
    // Read back through the host's own check with the same path, which contains a space, so
    // writing and reading must agree on how it is quoted.
    EXPECT_EQ(veltrani::host::is_open_at_login(*t.app.exe_path).kind, veltrani::host::OpenAtLoginState::Kind::Registered);
    veltrani::tray::set_open_at_login(t.app, false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(t.ui.boxes.size(), 1u);

    // A folder in the entry's place cannot be replaced: the system's reason is shown.
    fs::create_directories(entry / "x");
    veltrani::tray::set_open_at_login(t.app, false);
    ASSERT_EQ(t.ui.boxes.size(), 2u);
    // rfind with position 0 tests for a prefix. The reason after it is the system's wording and
    // varies, so the test only asks that there is one.
    EXPECT_EQ(t.ui.boxes[1].text.rfind("Could not change Open at Login.\n\n", 0), 0u);
    EXPECT_GT(t.ui.boxes[1].text.size(), std::string("Could not change Open at Login.\n\n").size());
}

}  // namespace
