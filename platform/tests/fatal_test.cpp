/*
 * Checks how a fatal error ends the process: the text goes through a hook, then the process ends
 * with a failure or with the status set beforehand. Each scenario is a death test, whose statement
 * runs in a child process, so installed hooks and statuses do not reach the other tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "veltrani/platform/fatal.hpp"

namespace vp = veltrani::platform;

namespace {

TEST(Fatal, WithoutSetUpPrintsTheTextAndAborts) {
    EXPECT_DEATH(vp::fatal("Failed to encode value"), "^Failed to encode value\n");
}

TEST(Fatal, RunsTheInstalledHookThenExitsWithTheChosenStatus) {
    EXPECT_EXIT(
        {
            vp::set_fatal_exit_status(101);
            vp::FatalHook plain = vp::take_fatal_hook();
            // A hook that wraps the one before it, as a program's logging does.
            vp::set_fatal_hook([plain](const std::string& description) {
                std::fputs("logged first\n", stderr);
                plain("program: " + description);
            });
            vp::fatal("slot table out of step");
        },
        ::testing::ExitedWithCode(101), "logged first\nprogram: slot table out of step\n");
}

TEST(Fatal, AHookThatFailsAgainOnlyEndsTheProcess) {
    EXPECT_EXIT(
        {
            vp::set_fatal_exit_status(7);
            vp::set_fatal_hook([](const std::string& description) {
                std::fputs(("reporting " + description + "\n").c_str(), stderr);
                // Calling fatal inside the hook must neither run the hook again nor print this
                // text; the anchored pattern would catch either.
                vp::fatal("the report itself failed");
            });
            vp::fatal("first");
        },
        ::testing::ExitedWithCode(7), "^reporting first\n$");
}

}  // namespace
