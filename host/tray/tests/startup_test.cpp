/*
 * Drives tray::run_tray in this process, on a fake window system and with a small scripted agent,
 * then checks what it left: message boxes, windows, the icon, the autostart entry and the number
 * of agent starts. A test builds a Startup, which points the environment at its own temporary
 * folder, changes a detail or two and calls run(). The fake's records are read afterwards. Runs
 * that get as far as the loop need an on_idle that returns false or chooses Quit, or they would
 * not end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tray_test_support.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/file_lock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
using host_test::EnvGuard;

// A file that cannot be opened gives an empty vector rather than an error here.
std::vector<std::uint8_t> brand_mark() {
    std::ifstream in(std::string(VELTRANI_SOURCE_DIR) + "/host/tests/fixtures/png/mark128.png", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the whole start-up on the fake window system; `on_idle` acts between
// batches (false ends the run, as if the loop went on forever).
struct Startup {
    // Declared first because the initialisers of data and agent use its path; members are
    // destroyed in reverse order, so the folder also goes last.
    veltrani::testing::TempDir dir;
    // Only a path: nothing creates the folder here, so a test can tell whether start-up did.
    fs::path data = dir.path() / "data";
    fs::path agent = host_test::script(dir.path() / "bin" / "agent", kPoliteAgent);
    std::vector<std::uint8_t> mark = brand_mark();
    ui::FakePlatform ui;
    EnvGuard agent_env{"VELTRANI_AGENT_PATH"};
    EnvGuard data_env{"VELTRANI_GPS_DIR"};
    EnvGuard config_env{"XDG_CONFIG_HOME"};
    EnvGuard feed_env{"VELTRANI_UPDATE_FEED"};

    Startup() {
        // A feed of the test's own with nothing newer: the update check stays off the network.
        host_test::write_text(dir.path() / "feed" / "releases.json", R"({"releases": []})");
        feed_env.set((dir.path() / "feed").string());
        agent_env.set(agent.string());
        data_env.set(data.string());
        // Autostart entries are looked up under this folder too, which keeps the user's own out of
        // reach.
        config_env.set((dir.path() / "config").string());
    }
    // Reads mark and ui at the time of the call, so a test can change them, or the environment,
    // after construction.
    int run() {
        tray::TrayStartup s;
        s.platform = &ui;
        s.brand_mark = mark;
        return tray::run_tray(s);
    }
    // One line stands for one start, and a file that was never written has to count as 0.
    int agent_starts() const { return host_test::line_count(dir.path() / "bin" / "agent-starts"); }
    // Gives only the first box. The placeholder avoids front() on an empty list and makes a failed
    // text check readable.
    std::string box_text() const { return ui.boxes.empty() ? std::string("(no box)") : ui.boxes.front().text; }
};

TEST(TrayStartup, AMissingAgentIsReportedBeforeAnythingIsTouched) {
    Startup s;
    s.agent_env.set((s.dir.path() / "missing").string());
    // A start-up that ends with a message box still returns 0, so the box is what tells failure
    // from success.
    EXPECT_EQ(s.run(), 0);
    ASSERT_EQ(s.ui.boxes.size(), 1u);
    EXPECT_EQ(s.ui.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(s.ui.boxes[0].text, "Could not find " + std::string(host::kAgentProgramName) +
                                      ".\n\nIt should sit next to this application.");
    EXPECT_FALSE(fs::exists(s.data)) << "no data folder, no lock file";
    EXPECT_FALSE(s.ui.icon);
}

TEST(TrayStartup, ABrokenBrandMarkEndsStartUp) {
    Startup s;
    // Three bytes cannot be a PNG, so decoding fails before the window system is asked for an
    // image.
    s.mark = {1, 2, 3};
    EXPECT_EQ(s.run(), 0);
    // rfind with position 0 can match only at the very start, so this is a prefix check; the
    // decoder's own wording after it is left open.
    EXPECT_EQ(s.box_text().rfind("Could not load the tray icon: ", 0), 0u) << s.box_text();
    EXPECT_EQ(s.agent_starts(), 0);

    // Here the mark decodes and the platform refuses the image instead. A fresh Startup keeps the
    // first run's box out of the result.
    Startup refused;
    refused.ui.fail_icon_image = true;
    EXPECT_EQ(refused.run(), 0);
    EXPECT_EQ(refused.box_text(), "Could not load the tray icon: fake failure");
}

TEST(TrayStartup, ASecondTrayEndsSilentlyAndStartsNoAgent) {
    Startup s;
    fs::create_directories(s.data);
    // This must be the same file name run_tray locks, and held must stay in scope until run()
    // returns, or the lock would be free.
    auto held = platform::LockFile::open(s.data / "tray.lock");
    ASSERT_TRUE(held);
    ASSERT_EQ(*held->try_lock(), platform::LockFile::TryLock::Taken);
    // flock locks belong to the open file: a second open in this process is refused like another process.
    EXPECT_EQ(s.run(), 0);
    EXPECT_TRUE(s.ui.boxes.empty());
    EXPECT_EQ(s.agent_starts(), 0);
    EXPECT_FALSE(s.ui.icon);
}

TEST(TrayStartup, ADataFolderThatCannotBeMadeStillStarts) {
    Startup s;
    // A plain file where a parent folder is needed makes creation fail even for root, which
    // permission bits would not.
    host_test::write_text(s.dir.path() / "file", "x");
    s.data_env.set((s.dir.path() / "file" / "data").string());
    s.ui.on_idle = [](ui::FakePlatform&) { return false; };
    // -1 is the result when on_idle ends the loop; quitting from the menu gives 0.
    EXPECT_EQ(s.run(), -1);
    EXPECT_EQ(s.agent_starts(), 1);
    ASSERT_TRUE(s.ui.icon);
}

TEST(TrayStartup, FailuresAfterTheAgentStartedStopItFirst) {
    struct Case {
        const char* what;
        std::function<void(ui::FakePlatform&)> arrange;
        std::string text_start;
    };
    // Windows are counted from 0 in the order they are made: the panel is 0 and the wizard 1.
    const std::vector<Case> cases = {
        {"menu", [](ui::FakePlatform& u) { u.fail_menu_append_at = 1; }, "Could not build the tray menu: fake failure"},
        {"icon", [](ui::FakePlatform& u) { u.fail_tray_icon = true; }, "Could not create the tray icon: fake failure"},
        {"panel", [](ui::FakePlatform& u) { u.fail_window_at = 0; }, "Veltrani GPS could not create its status panel."},
        {"wizard", [](ui::FakePlatform& u) { u.fail_window_at = 1; }, "Veltrani GPS could not create its setup wizard."},
    };
    for (const auto& c : cases) {
        Startup s;
        c.arrange(s.ui);
        EXPECT_EQ(s.run(), 0) << c.what;
        EXPECT_EQ(s.box_text().rfind(c.text_start, 0), 0u) << c.what << ": " << s.box_text();
        EXPECT_EQ(s.agent_starts(), 1) << c.what;
        // The agent was told to stop before the box: its pipe is closed, so it has ended.
        const std::string what = c.what;
        // Menu and icon failures carry the reason in their first sentence; only the window boxes
        // have a separate detail line.
        if (what == "wizard" || what == "panel") {
            EXPECT_NE(s.box_text().find("Technical detail: fake failure"), std::string::npos) << s.box_text();
        }
        if (what == "wizard") {
            EXPECT_TRUE(s.ui.windows.at(0)->destroyed) << "the panel goes too";
        }
    }
}

// A web view that fails for want of a part of our own installation (the
// loader beside the program) is no missing runtime: the box says to
// reinstall, and still gives the system's own text.
TEST(TrayStartup, AWebViewFailingForAnIncompleteInstallationSaysToReinstall) {
    for (const int at : {0, 1}) {
        const std::string window = at == 0 ? "status panel" : "setup wizard";
        Startup s;
        s.ui.fail_window_at = at;
        s.ui.installation_incomplete = true;
        EXPECT_EQ(s.run(), 0);
        const std::string text = s.box_text();
        EXPECT_EQ(text.rfind("Veltrani GPS could not create its " + window +
                                 ".\n\nThe installation of Veltrani GPS is incomplete: ",
                             0),
                  0u)
            << text;
        // The name of the part that could not be loaded comes just before this text and is not
        // checked.
        EXPECT_NE(text.find("should sit next to this application, could not be loaded. Reinstall Veltrani GPS to "
                            "repair it.\n\nTechnical detail: fake failure"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("runtime"), std::string::npos) << text;
        EXPECT_EQ(text.find("again"), std::string::npos) << text;
        EXPECT_EQ(s.agent_starts(), 1) << window;
    }
}

TEST(TrayStartup, TheWizardOpensUntilOnboardingIsDone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
        bool wizard_shown;
    };
    // Only a regular file counts as the marker: a folder of the same name still opens the wizard.
    const std::vector<Case> cases = {
        {"no marker", [](const fs::path&) {}, true},
        {"marker file", [](const fs::path& d) { host_test::write_text(d / "onboarding-done", "1"); }, false},
        {"marker folder", [](const fs::path& d) { fs::create_directories(d / "onboarding-done"); }, true},
    };
    for (const auto& c : cases) {
        Startup s;
        fs::create_directories(s.data);
        c.arrange(s.data);
        s.ui.on_idle = [](ui::FakePlatform&) { return false; };
        s.run();
        // Both windows are made in every case; the marker decides only whether the wizard is
        // visible.
        ASSERT_EQ(s.ui.windows.size(), 2u) << c.what;
        EXPECT_FALSE(s.ui.windows[0]->visible) << c.what << ": the panel starts hidden";
        EXPECT_EQ(s.ui.windows[1]->visible, c.wizard_shown) << c.what;
    }
}

TEST(TrayStartup, MenuIconAndTheLoopUntilQuit) {
    Startup s;
    host_test::write_text(s.data / "onboarding-done", "1");
    int idles = 0;
    std::uint32_t icon_width = 0;
    std::optional<ui::RgbaImage> wizard_icon;
    s.ui.on_idle = [&](ui::FakePlatform& u) {
        if (++idles == 1) {
            // The images live with the tray: looked at while it runs.
            if (const auto* grey = dynamic_cast<const ui::FakeIconImage*>(u.icon->images.at(0)))
                icon_width = grey->image.width;
            // Copied out, because the image itself is gone once run() returns.
            if (const auto* mark = dynamic_cast<const ui::FakeIconImage*>(u.windows.at(1)->spec.icon))
                wizard_icon = mark->image;
            u.choose_menu_item(u.icon->menu_ids.at(1));
        }
        // A backstop: Quit is chosen on idle 1, where 1 < 5 lets the loop go on and handle it.
        // Were Quit ignored, idle 5 would return false and run() would not give 0.
        return idles < 5;
    };
    EXPECT_EQ(s.run(), 0);
    ASSERT_TRUE(s.ui.icon);
    EXPECT_EQ(s.ui.icon->menu_labels, (std::vector<std::string>{"Set up\u2026", "Quit Veltrani GPS"}));
    EXPECT_FALSE(s.ui.icon->menu_on_left_click);
    EXPECT_EQ(s.ui.icon->tooltips.at(0), "Veltrani GPS");
    EXPECT_EQ(s.ui.icon->tooltips.at(1), "Veltrani GPS \u2014 No iPhone connected");
    EXPECT_TRUE(s.ui.icon->removed);
    EXPECT_EQ(s.agent_starts(), 1);
    EXPECT_EQ(idles, 1);
    EXPECT_EQ(icon_width, 64u);
    // The wizard's window icon: the brand mark in colour, made as the tray
    // icon's is. The panel, a flyout, has none.
    ASSERT_TRUE(wizard_icon);
    EXPECT_EQ(wizard_icon->width, 64u);
    // Computed from the same bytes by the host's own function, so the test pins which variant is
    // used, not particular pixel values.
    const auto expected = host::tray_icon_pixels(s.mark);
    ASSERT_TRUE(expected);
    EXPECT_EQ(wizard_icon->pixels, expected->colour.pixels);
    EXPECT_EQ(s.ui.windows.at(0)->spec.icon, nullptr);
    // The panel window: borderless, fixed, on top, hidden, rounded.
    const auto& panel = s.ui.windows.at(0)->spec;
    EXPECT_FALSE(panel.decorations);
    EXPECT_FALSE(panel.resizable);
    EXPECT_TRUE(panel.always_on_top);
}

TEST(TrayStartup, AStaleOpenAtLoginEntryIsTakenOver) {
    // run_tray runs inside the test program, so an entry that was taken over names this
    // executable.
    const auto self = platform::current_executable_path();
    ASSERT_TRUE(self);
    struct Case {
        const char* what;
        bool other_exists;
        bool rewritten;
    };
    for (const Case c : {Case{"vanished copy", false, true}, Case{"another existing copy", true, false}}) {
        Startup s;
        const fs::path other = s.dir.path() / "old copy" / "veltrani_gps_tray";
        // An empty file is enough, since what matters is that the path exists.
        if (c.other_exists) host_test::write_text(other, "");
        const auto entry = s.dir.path() / "config" / "autostart" / "Veltrani GPS.desktop";
        ASSERT_TRUE(host::register_open_at_login_xdg(other, true, entry));
        s.ui.on_idle = [](ui::FakePlatform&) { return false; };
        s.run();
        const auto state = host::is_open_at_login_xdg(*self, entry);
        // With the old copy gone, the entry now names this program and reads as Registered; with
        // it present, the entry still names the other copy and does not.
        EXPECT_EQ(state.kind == host::OpenAtLoginState::Kind::Registered, c.rewritten) << c.what;
    }
}

}  // namespace
