// The tray program started by the update framework for one of its tasks, on
// a virtual display: the copy an update restarts waits for the old process,
// then runs as usual; the copy started before an uninstall cleans up and
// ends. The framework's arguments never reach the window system.
#include <gtest/gtest.h>

#include "../../ui/tests/xvfb_support.hpp"
#include "tray_test_support.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tray_test;
namespace vt = veltrani::testing;

// One run's folders and scripts, all inside its own temporary folder. The members depend on their
// order: dir comes before every path, and tray_err before the script that names it. That script
// uses exec, so the spawned process becomes the tray itself, and its id and exit code are the
// tray's; its error output is appended to tray_err.
struct TrayRun {
    vt::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    fs::path tray_err = dir.path() / "tray.err";
    fs::path agent = host_test::script(dir.path() / "bin" / "agent", kPoliteAgent);
    fs::path tray = host_test::script(dir.path() / "bin" / "tray", "exec " + std::string(VELTRANI_TRAY_BIN) +
                                                                       " \"$@\" 2>>'" + tray_err.string() + "'\n");

    TrayRun() {
        fs::create_directories(data);
        // A feed of the test's own with nothing newer: the tray's check stays off the network.
        host_test::write_text(dir.path() / "feed" / "releases.json", R"({"releases": []})");
    }
    // Data, settings and feed all point into the temporary folder, so a run does not touch the
    // user's own.
    platform::ChildOptions env(const std::string& display) const {
        platform::ChildOptions o;
        o.env = {{"VELTRANI_AGENT_PATH", agent.string()},
                 {"VELTRANI_GPS_DIR", data.string()},
                 {"XDG_CONFIG_HOME", config.string()},
                 {"VELTRANI_UPDATE_FEED", (dir.path() / "feed").string()},
                 {"DISPLAY", display},
                 {"NO_AT_BRIDGE", "1"},
                 tray_sanitizer_options()};
        return o;
    }
    // The fake agent adds a line only when its first argument is run, so other calls to it are not
    // counted.
    int agent_starts() const { return host_test::line_count(dir.path() / "bin" / "agent-starts"); }
    // A file that does not exist yet reads as empty, the same as a tray that has said nothing.
    std::string said() const { return host_test::read_text(tray_err).value_or(""); }
};

TEST(UpdateProgram, RestartedCopyWaitsForTheOldOneThenRuns) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "trayer", "xdotool"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";
    TrayRun run;
    xvfb_test::Display display(run.dir.path(), /*with_tray_host=*/true);
    ASSERT_TRUE(display.ok()) << display.why();
    host_test::write_text(run.data / "onboarding-done", "1");

    // The copy that applied the update, still ending.
    auto old = platform::ChildProcess::spawn_with_stdin_pipe("/bin/sleep", {"600"});
    ASSERT_TRUE(old);
    // The tray is given the id of the sleep process, whose 600 seconds outlast the test, so it
    // goes away only when the test ends it.
    auto tray = platform::ChildProcess::spawn_with_stdin_pipe(
        run.tray, {"--veltrani-update-restarted", std::to_string(old->child.id())}, run.env(display.name()));
    ASSERT_TRUE(tray) << tray.error().to_string();

    std::this_thread::sleep_for(1500ms);
    // An empty optional means the tray is still running. A failed query becomes -1, so it fails
    // the check instead of passing as running.
    EXPECT_EQ(tray->child.try_wait().value_or(std::optional<int>(-1)), std::nullopt) << run.said();
    EXPECT_EQ(run.agent_starts(), 0) << "the new copy starts only once the old one has gone";
    // Ending the process is not enough: until wait() collects it, its id stays in use and could
    // still look like a running process to the tray.
    ASSERT_TRUE(old->child.terminate());
    (void)old->child.wait();

    ASSERT_TRUE(xvfb_test::Display::wait_for([&] { return run.agent_starts() == 1; }, 20s))
        << "the restarted tray never started the agent; it said:\n" << run.said();
    // Gives the tray time to fail after starting the agent, so the next check shows that it stays
    // up.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(tray->child.try_wait().value_or(std::optional<int>(-1)), std::nullopt) << run.said();
    EXPECT_EQ(run.said().find("Unknown option"), std::string::npos) << run.said();

    // Its icon is there: the menu's Quit ends it.
    EXPECT_EQ(xvfb_test::quit_from_tray_menu(display.name(), 16, 16, tray->child), 0) << run.said();
}

TEST(UpdateProgram, UninstallTaskRemovesOpenAtLoginAndTheOnboardingMarker) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "xdotool"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the tray (missing: " << missing << ")";
    TrayRun run;
    xvfb_test::Display display(run.dir.path());
    ASSERT_TRUE(display.ok()) << display.why();

    host_test::EnvGuard config("XDG_CONFIG_HOME");
    // This process registers the entry itself, so it must use the same settings folder as the tray
    // it starts; otherwise the tray would look for the entry somewhere else.
    config.set(run.config.string());
    // Registers the real program and not the wrapper script, since after the script's exec that is
    // the program running.
    ASSERT_TRUE(host::register_open_at_login(VELTRANI_TRAY_BIN, true));
    ASSERT_EQ(host::is_open_at_login(VELTRANI_TRAY_BIN).kind, host::OpenAtLoginState::Kind::Registered);
    host_test::write_text(run.data / "onboarding-done", "1");
    host_test::write_text(run.data / "updates" / "9.9.9" / "release.json", "{}");

    auto tray = platform::ChildProcess::spawn_with_stdin_pipe(run.tray, {"--veltrani-update-uninstall"},
                                                              run.env(display.name()));
    ASSERT_TRUE(tray) << tray.error().to_string();
    // Waiting for the exit comes first, so the checks below see the finished clean-up and not one
    // still under way.
    EXPECT_EQ(xvfb_test::exit_code_within(tray->child, 20s), 0) << run.said();
    EXPECT_EQ(host::is_open_at_login(VELTRANI_TRAY_BIN).kind, host::OpenAtLoginState::Kind::NotRegistered)
        << run.said();
    EXPECT_FALSE(fs::exists(run.data / "onboarding-done"));
    EXPECT_FALSE(fs::exists(run.data / "updates"));
    EXPECT_EQ(run.agent_starts(), 0) << "the uninstall task starts no agent";
    // Undefined-behaviour reports in a sanitized build go to the error output too, and with
    // halt_on_error=0 they need not change the exit code, so silence is checked separately.
    EXPECT_EQ(run.said(), "");
}

}  // namespace
