/*
 * Starts real programs through ChildProcess and checks their environment, exit codes, input pipe
 * and termination. An exit code is collected once: after that try_wait reports an error, while
 * terminate still succeeds. The tests rely on /bin/sh, /bin/cat and /bin/sleep.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using veltrani::platform::ChildOptions;
using veltrani::platform::ChildProcess;

namespace {

fs::path shell_script(const fs::path& path, const std::string& body) {
    // The stream closes at the end of this statement; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls without blocking until the child has ended; its exit code.
std::optional<int> await_end(ChildProcess& child) {
    // Waits for about ten seconds at most (1000 polls of 10 ms). An error and a timeout both give
    // nullopt.
    for (int i = 0; i < 1000; ++i) {
        auto r = child.try_wait();
        // Two levels: a failed result is an error, a successful one without a value means the
        // child is still running.
        if (!r) return std::nullopt;
        if (r->has_value()) return **r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(ChildProcessTest, TheEnvironmentIsThisProcessesWithTheOverridesReplacingVariables) {
    veltrani::testing::TempDir tmp;
    ::setenv("VELTRANI_CHILD_TEST_KEPT", "kept", 1);
    ::setenv("VELTRANI_CHILD_TEST_REPLACED", "old", 1);
    const fs::path out = tmp.path() / "env";
    // Sorting makes the output independent of the environment's order, and exit 7 shows that the
    // script's own status arrives.
    const fs::path prog = shell_script(tmp.path() / "child", "env | grep '^VELTRANI_CHILD_TEST_' | sort >'" +
                                                                 out.string() + "'\nexit 7\n");
    ChildOptions options;
    // The empty value must reach the child as a variable that is set but empty.
    options.env = {{"VELTRANI_CHILD_TEST_REPLACED", "new"}, {"VELTRANI_CHILD_TEST_ADDED", ""}};
    auto started = ChildProcess::spawn_with_stdin_pipe(prog, {}, options);
    ASSERT_TRUE(started);
    EXPECT_EQ(await_end(started->child), 7);
    EXPECT_EQ(slurp(out),
              "VELTRANI_CHILD_TEST_ADDED=\nVELTRANI_CHILD_TEST_KEPT=kept\nVELTRANI_CHILD_TEST_REPLACED=new\n");
    EXPECT_FALSE(started->child.try_wait()) << "a collected child is not checked again";
    EXPECT_TRUE(started->child.terminate()) << "an ended child counts as terminated";
}

TEST(ChildProcessTest, ClosingThePipeEndsTheInputAndTerminateEndsTheChild) {
    auto reader = ChildProcess::spawn_with_stdin_pipe("/bin/cat", {});
    ASSERT_TRUE(reader);
    // cat is still waiting for input, because the pipe's writing end is open.
    EXPECT_EQ(reader->child.try_wait().value(), std::nullopt);
    reader->stdin_pipe.close();
    EXPECT_EQ(await_end(reader->child), 0);

    ChildOptions group;
    group.own_process_group = true;
    auto sleeper = ChildProcess::spawn_with_stdin_pipe("/bin/sleep", {"60"}, group);
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(sleeper->child.terminate());
    auto code = sleeper->child.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, -1) << "ended by a signal";
}

TEST(ChildProcessTest, AProgramThatCannotStartIsAnError) {
    veltrani::testing::TempDir tmp;
    std::ofstream(tmp.path() / "plain") << "#!/bin/sh\n";
    // Three causes: no such file, a file without execute permission, and a folder.
    for (const fs::path& p : {tmp.path() / "missing", tmp.path() / "plain", tmp.path()}) {
        SCOPED_TRACE(p.string());
        auto started = ChildProcess::spawn_with_stdin_pipe(p, {"run"});
        EXPECT_FALSE(started);
    }
    auto self = veltrani::platform::current_executable_path();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->filename(), "platform_tests");
}

}  // namespace
