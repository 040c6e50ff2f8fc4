/*
 * Runs real shell scripts through the process helpers and checks program lookup, captured output,
 * exit codes, time limits and the opening of a target by the system handler. The cases write their
 * scripts into a temporary folder, and some replace PATH or the current folder. Both belong to the
 * whole process, so the fixture records them before a case and puts them back after it. A program
 * that was killed or ran out of time still gives a result, only without an exit code, while one
 * that could not be started gives an error.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "veltrani/platform/process.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace veltrani::platform;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* p = ::getenv("PATH")) old_path_ = p;
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        // This runs before the fixture's members are destroyed, so the process has left the
        // temporary folder by the time tmp_ goes.
        fs::current_path(old_cwd_);
    }
    fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
        fs::create_directories(folder);
        const fs::path p = folder / name;
        // The unnamed stream closes at the end of this statement, so the script is fully written
        // before anything runs it; Linux refuses to execute a file still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        ::chmod(p.c_str(), 0755);
        return p;
    }
    veltrani::testing::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path& dir_ = tmp_.path();
    std::string old_path_;
    fs::path old_cwd_;
};

TEST_F(ProcessTest, PathSearchSkipsTheCurrentFolder) {
    script(dir_ / "cwd", "helper", "exit 0\n");
    const fs::path real = script(dir_ / "bin", "helper", "exit 0\n");
    fs::current_path(dir_ / "cwd");
    // An empty PATH entry traditionally means the current folder, so a shell-like search would
    // find cwd/helper through "", ":", "." and "./".
    for (const char* path : {"", ":", ".", "cwd", "./"}) {
        ::setenv("PATH", path, 1);
        EXPECT_FALSE(find_program_on_path("helper")) << "PATH='" << path << "'";
    }
    ::setenv("PATH", (std::string(".:") + (dir_ / "bin").string()).c_str(), 1);
    // The "." entry comes first and has a helper too, so getting the one in bin shows that the
    // search passes over it and goes on.
    auto found = find_program_on_path("helper");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, real);
    EXPECT_FALSE(find_program_on_path("bin/helper")) << "no folder parts";

    // A file that is not executable is passed over.
    std::ofstream(dir_ / "bin" / "plain") << "x";
    EXPECT_FALSE(find_program_on_path("plain"));
}

TEST_F(ProcessTest, CapturesOutputAndExitCode) {
    // The shell's printf repeats its format for each argument: "a b" and "c" give two groups,
    // where splitting at the space would give three. The read fails at end of input, so its echo
    // adds nothing.
    const fs::path p = script(dir_, "tool",
                              "printf 'args:%s|' \"$@\"\n"
                              "printf 'oops\\n' >&2\n"
                              "read line && echo \"got input\"\n"
                              "exit 3\n");
    auto out = run_captured(p, {"a b", "c"});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->stdout_bytes, "args:a b|args:c|") << "standard input is empty";
    EXPECT_EQ(out->stderr_bytes, "oops\n");
}

TEST_F(ProcessTest, BoundsWhatItKeeps) {
    // 300000 bytes are more than a Linux pipe holds by default (65536), so both streams must be
    // drained past the 1000 bytes kept, or the script could not end with success.
    const fs::path p = script(dir_, "noisy", "head -c 300000 /dev/zero\nhead -c 300000 /dev/zero >&2\n");
    auto out = run_captured(p, {}, 1000);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes.size(), 1000u);
    EXPECT_EQ(out->stderr_bytes.size(), 1000u);
}

TEST_F(ProcessTest, SignalAndStartFailures) {
    // $$ is the shell's own process id, so the script dies by a signal and has no exit code to
    // report.
    const fs::path p = script(dir_, "killed", "kill -9 $$\n");
    auto out = run_captured(p, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, std::nullopt);
    EXPECT_FALSE(out->success());

    auto missing = run_captured(dir_ / "nothing-here", {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos) << missing.error().to_string();
}

TEST_F(ProcessTest, TimeLimitEndsTheProgram) {
    // The background sleep keeps the pipes open after the shell is ended: the
    // limit must not wait for it.
    const fs::path slow = script(dir_, "slow", "echo started\nsleep 5 &\nsleep 5\n");
    const auto start = std::chrono::steady_clock::now();
    auto out = run_captured_within(slow, {}, std::chrono::milliseconds(300));
    ASSERT_TRUE(out) << out.error().to_string();
    // The bound lies between the 300 ms limit and the 5 s sleeps, so waiting for either sleep
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, std::nullopt);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->stdout_bytes, "started\n");

    const fs::path quick = script(dir_, "quick", "echo done\nexit 2\n");
    auto fine = run_captured_within(quick, {}, std::chrono::seconds(20));
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->timed_out);
    EXPECT_EQ(fine->exit_code, 2);
    EXPECT_EQ(fine->stdout_bytes, "done\n");
}

TEST_F(ProcessTest, SystemHandlerGetsTheTargetAsOneArgument) {
    const fs::path out = dir_ / "args";
    // The arguments go to a .tmp file that is then renamed, so the wait below never sees a
    // half-written one. mv needs its full path because PATH will hold only the bin folder.
    script(dir_ / "bin", "xdg-open", "for a in \"$@\"; do printf '%s|' \"$a\"; done > " + out.string() + ".tmp\n/bin/mv " +
                                         out.string() + ".tmp " + out.string() + "\n");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    // A shell would split this at the space and run the touch, leaving the file pwned behind.
    const std::string target = "/tmp/a folder/$(touch " + (dir_ / "pwned").string() + "); `id` 'q' \"x\"";
    ASSERT_TRUE(open_with_system_handler(target));
    // Waits up to 5 s (500 times 10 ms), as the handler may still be running when the call
    // returns.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) ::usleep(10000);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, target + "|");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    // Nothing that a handler could read as an option, and nothing empty.
    EXPECT_FALSE(open_with_system_handler("--help"));
    EXPECT_FALSE(open_with_system_handler(""));
    // No handler installed: an error, not a silent success.
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_FALSE(open_with_system_handler("https://example.com/"));
}

}  // namespace
