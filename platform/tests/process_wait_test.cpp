/*
 * Follows one child shell from running, through ended but uncollected, to collected, and checks
 * that only the first state counts as running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/process_wait.hpp"

namespace veltrani::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessWait, RunningEndedAndUncollectedProcesses) {
    EXPECT_TRUE(process_is_running(process_id()));
    EXPECT_FALSE(process_is_running(0));

    // The shell blocks in read until its input ends, so closing the pipe decides when it exits.
    auto sleeper = ChildProcess::spawn_with_stdin_pipe("/bin/sh", {"-c", "read line"});
    ASSERT_TRUE(sleeper);
    const std::uint32_t pid = sleeper->child.id();
    EXPECT_TRUE(process_is_running(pid));
    // Running out of time gives false and leaves the child running.
    EXPECT_FALSE(wait_for_process_exit(pid, 100ms));
    // Ended but not yet collected by us, its parent: it no longer runs.
    sleeper->stdin_pipe.close();
    EXPECT_TRUE(wait_for_process_exit(pid, 10s));
    EXPECT_FALSE(process_is_running(pid));
    ASSERT_TRUE(sleeper->child.wait());
    EXPECT_FALSE(process_is_running(pid));
}

}  // namespace
}  // namespace veltrani::platform
