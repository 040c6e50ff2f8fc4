/*
 * Runs the agent supervisor against real shell processes and checks how it starts, polls,
 * restarts, pauses and stops them. The supervisor holds the write end of the agent's standard
 * input; closing it is the request to finish, and termination follows when the grace runs out. A
 * dead agent is brought back only by a poll, which waits a delay, counts the attempt and gives up
 * after three. Tests of delays use a clock moved by hand, so seconds of waiting cost no real time,
 * while process exits are awaited in real time. The last tests cover how the agent's path is
 * chosen.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "host_test_support.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;
using veltrani::host::AgentState;
using veltrani::host::AgentSupervisor;
using veltrani::host::RestartOutcome;
using veltrani::host::StopOutcome;
using veltrani::host::SupervisorPolicy;

class SupervisorTest : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.path(); }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path runs() const { return tmp_.path() / "runs"; }

    // An agent that notes each start, then runs `body`.
    fs::path agent(const std::string& body) {
        // Each start appends the shell's process id on a line of its own, so the number of lines
        // in runs() is the number of starts. A body that uses exec keeps that id. The file is
        // always the same one, so a second call replaces the first script.
        return script(dir() / "agent", "echo $$ >>'" + runs().string() + "'\n" + body);
    }

    // Waits until the supervisor sees its child gone.
    static void await_exit(AgentSupervisor& s) {
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // it still run.
        ASSERT_TRUE(eventually([&] { return s.agent_state() != AgentState::Running; })) << "the agent never ended";
    }

    veltrani::testing::TempDir tmp_;
    // Lets a test set or unset the variable from which the supervisor takes the bundle id it hands
    // to the agent.
    EnvGuard bundle_{"VELTRANI_APP_BUNDLE_ID"};
};

TEST_F(SupervisorTest, TheAgentRunsSupervisedWithThePipeAsItsInput) {
    struct Case {
        std::optional<std::string> bundle;
        std::string expected;
    };
    // An unset variable gives the default id, while a set one is passed on as it is: the padded
    // value keeps its spaces.
    const std::vector<Case> cases = {
        {std::nullopt, "com.quorvane.veltrani"},
        {"", ""},
        {" org.example.app ", " org.example.app "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.bundle) bundle_.set(*c.bundle);
        else bundle_.unset();
        const fs::path out = dir() / "seen";
        // A file left by the previous case would end the wait below at once and be compared with
        // the wrong expectation.
        fs::remove(out);
        // The script writes to a .part file and renames it, so the file exists under its final
        // name only once it is complete. Field 5 of /proc/PID/stat is the process group; when it
        // equals the shell's own id, the agent leads its group. The closing exec cat stays alive
        // until its input ends.
        const fs::path a = agent("{ echo \"args=$*\"; echo \"supervised=$VELTRANI_SUPERVISED\"\n"
                                 "  echo \"bundle=[${VELTRANI_APP_BUNDLE_ID-unset}]\"; echo \"dir=$VELTRANI_GPS_DIR\"\n"
                                 "  echo \"stdin=$(readlink /proc/self/fd/0 | cut -c1-5)\"\n"
                                 "  [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader=yes || echo leader=no\n"
                                 "} >'" + out.string() + ".part'; mv '" + out.string() + ".part' '" + out.string() +
                                 "'\nexec cat >/dev/null\n");
        AgentSupervisor s(a, data(), SupervisorPolicy{.own_process_group = true});
        ASSERT_TRUE(s.start_agent());
        ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
        EXPECT_EQ(read_text(out).value_or(""), "args=run\nsupervised=1\nbundle=[" + c.expected + "]\ndir=" +
                                                   data().string() + "\nstdin=pipe:\nleader=yes\n");
        EXPECT_EQ(s.agent_state(), AgentState::Running);
        EXPECT_EQ(s.stop_agent(6s), StopOutcome::Exited);
    }
}

TEST_F(SupervisorTest, ClosingThePipeEndsTheAgentEvenWithAnotherChildAround) {
    // A second child started after the agent must not hold the agent's pipe
    // open, or the agent would never see the end of its input.
    AgentSupervisor s(agent("cat >/dev/null\necho cleared >'" + (dir() / "cleared").string() + "'\n"), data());
    ASSERT_TRUE(s.start_agent());
    auto other = veltrani::platform::ChildProcess::spawn_with_stdin_pipe("/bin/sleep", {"30"});
    ASSERT_TRUE(other);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stop_agent(6s), StopOutcome::Exited);
    // If the sleep had inherited the pipe's write end, cat would never see the end of its input
    // and the stop would use up its 6 s grace.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(read_text(dir() / "cleared").value_or(""), "cleared\n") << "the agent finished its own clean-up";
    EXPECT_EQ(s.agent_state(), AgentState::Restarting) << "a stop alone leaves the flags as they were";
    // The helper process would otherwise run for 30 s; wait collects it after the termination.
    EXPECT_TRUE(other->child.terminate());
    EXPECT_TRUE(other->child.wait());
}

// The agent says with its exit status whether every device's clear reached
// it; a stop passes that on.
TEST_F(SupervisorTest, AStopTellsAnAgentThatLeftADeviceUnclearedFromOneThatClearedAll) {
    struct Case {
        const char* status;
        StopOutcome outcome;
    };
    // A non-zero status after the pipe closes still counts as an exit by the agent itself, not as
    // Killed.
    for (const auto& c : {Case{"0", StopOutcome::Exited}, Case{"1", StopOutcome::ExitedUncleared},
                          Case{"0", StopOutcome::Exited}}) {
        SCOPED_TRACE(c.status);
        AgentSupervisor s(agent(std::string("cat >/dev/null\nexit ") + c.status + "\n"), data());
        ASSERT_TRUE(s.start_agent());
        EXPECT_EQ(s.stop_agent(6s), c.outcome);
    }
}

TEST_F(SupervisorTest, EarlyExitsAreRestartedThreeTimesThenItGivesUp) {
    HandClock hand;
    // The empty policy takes the defaults these tests rely on: a 2 s delay, three restarts and a
    // healthy window of 30 s.
    AgentSupervisor s(agent("exit 0\n"), data(), {}, hand.time());
    ASSERT_TRUE(s.start_agent());
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        await_exit(s);
        EXPECT_EQ(s.agent_state(), AgentState::Restarting);
        EXPECT_EQ(s.poll_agent(), (RestartOutcome{2s, attempt, false}));
        EXPECT_EQ(hand.sleeps.size(), attempt) << "each restart waits the delay first";
        EXPECT_EQ(hand.sleeps.back(), 2s);
        // The first start wrote one line, so after restart 3 there are four. The wait is needed
        // because poll_agent can return before the new shell has written its line.
        EXPECT_TRUE(eventually([&] { return line_count(runs()) == static_cast<int>(attempt) + 1; }));
    }
    await_exit(s);
    // The fourth early exit is reported as attempt 4 with the give-up flag set, and no process is
    // started for it.
    EXPECT_EQ(s.poll_agent(), (RestartOutcome{2s, 4, true}));
    EXPECT_EQ(hand.sleeps.size(), 3u) << "giving up waits for nothing";
    EXPECT_EQ(s.agent_state(), AgentState::GaveUp);
    EXPECT_EQ(s.poll_agent(), std::nullopt);
    // Real time passes here so that a process started by mistake could still write its line before
    // the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line_count(runs()), 4) << "nothing started after giving up";

    ASSERT_TRUE(s.start_agent());
    EXPECT_EQ(s.restarts(), 0u);
    EXPECT_TRUE(eventually([&] { return line_count(runs()) == 5; }));
    await_exit(s);
    EXPECT_EQ(s.poll_agent(), (RestartOutcome{2s, 1, false})) << "a fresh start counts from the beginning";
}

TEST_F(SupervisorTest, ARunLongerThanTheHealthyWindowResetsTheCount) {
    HandClock hand;
    AgentSupervisor s(agent("exit 3\n"), data(), {}, hand.time());
    ASSERT_TRUE(s.start_agent());
    await_exit(s);
    EXPECT_EQ(s.poll_agent()->attempt, 1u);
    await_exit(s);
    EXPECT_EQ(s.poll_agent()->attempt, 2u);

    await_exit(s);
    // The script ends at once, but its run is measured up to the poll, so moving the clock between
    // the exit and the poll makes it look 31 s long. The count restarts, and this exit becomes
    // attempt 1 rather than 3.
    hand.clock.advance(31s);
    EXPECT_EQ(s.poll_agent()->attempt, 1u) << "31 s of running was healthy";

    await_exit(s);
    hand.clock.advance(30s);
    EXPECT_EQ(s.poll_agent()->attempt, 2u) << "exactly 30 s is not more than the window";
}

TEST_F(SupervisorTest, StartOnALiveAgentOnlyResetsTheFlagsAndCount) {
    AgentSupervisor s(agent("exec cat >/dev/null\n"), data());
    ASSERT_TRUE(s.start_agent());
    // The first process must have written its line before the second start, or the count of one
    // below could come from a slow start.
    ASSERT_TRUE(eventually([&] { return line_count(runs()) == 1; }));
    ASSERT_TRUE(s.start_agent());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line_count(runs()), 1) << "no second process";
    EXPECT_EQ(s.agent_state(), AgentState::Running);
    EXPECT_EQ(s.poll_agent(), std::nullopt) << "a live agent needs no decision";

    // Paused: stopped, and no poll starts it again until the next start.
    EXPECT_EQ(s.pause_agent(), StopOutcome::Exited);
    EXPECT_EQ(s.agent_state(), AgentState::Stopped);
    EXPECT_EQ(s.poll_agent(), std::nullopt);
    // Pausing again is harmless: there is no process to stop, and the outcome says so.
    EXPECT_EQ(s.pause_agent(), StopOutcome::NotRunning);
    ASSERT_TRUE(s.start_agent());
    EXPECT_EQ(s.agent_state(), AgentState::Running);
    EXPECT_TRUE(eventually([&] { return line_count(runs()) == 2; }));
}

TEST_F(SupervisorTest, AStopWithoutAnAgentIsNotRunningAtOnce) {
    HandClock hand;
    AgentSupervisor never(agent("exit 0\n"), data(), {}, hand.time());
    EXPECT_EQ(never.stop_agent(6s), StopOutcome::NotRunning);
    EXPECT_EQ(never.agent_state(), AgentState::Restarting) << "before any start";

    AgentSupervisor ended(agent("exit 0\n"), data(), {}, hand.time());
    ASSERT_TRUE(ended.start_agent());
    await_exit(ended);
    EXPECT_EQ(ended.stop_agent(6s), StopOutcome::NotRunning);
    // With no live child there is no grace to wait out, so the stop returns without sleeping.
    EXPECT_TRUE(hand.sleeps.empty());
}

TEST_F(SupervisorTest, AnAgentThatIgnoresTheEndOfItsInputIsTerminatedAfterTheGrace) {
    HandClock hand;
    // exec turns the shell into sleep under the same id, so the id read from the runs file is that
    // of the process being stopped. sleep doesn't read its input and so never reacts to the closed
    // pipe.
    AgentSupervisor s(agent("exec sleep 60\n"), data(), {}, hand.time());
    ASSERT_TRUE(s.start_agent());
    ASSERT_TRUE(eventually([&] { return line_count(runs()) == 1; }));
    const int pid = std::stoi(read_text(runs()).value());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stop_agent(6s), StopOutcome::Killed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the grace ran on the hand-moved clock";
    // 6 s in steps of 100 ms makes 60 sleeps.
    EXPECT_EQ(hand.sleeps.size(), 60u) << "100 ms steps up to the 6 s grace";
    for (auto d : hand.sleeps) EXPECT_EQ(d, 100ms);
    // Signal 0 sends nothing and just tests whether the id exists. A dead but uncollected child
    // would still be found, so a failure here also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the process is gone and collected";
    EXPECT_EQ(s.agent_state(), AgentState::Restarting);
}

TEST_F(SupervisorTest, DestroyingTheSupervisorStopsItsAgent) {
    const fs::path cleared = dir() / "cleared";
    {
        AgentSupervisor s(agent("cat >/dev/null\necho yes >'" + cleared.string() + "'\n"), data());
        ASSERT_TRUE(s.start_agent());
    }
    EXPECT_EQ(read_text(cleared).value_or(""), "yes\n");
}

TEST_F(SupervisorTest, AnAgentThatCannotStartMarksTheSupervisorAsGivenUp) {
    const fs::path plain = dir() / "not-executable";
    write_text(plain, "#!/bin/sh\nexit 0\n");
    HandClock hand;
    AgentSupervisor s(plain, data(), {}, hand.time());
    auto started = s.start_agent();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().to_string().find("Permission denied"), std::string::npos) << started.error().to_string();
    EXPECT_EQ(s.agent_state(), AgentState::GaveUp);
    EXPECT_EQ(s.poll_agent(), std::nullopt);

    // A start that fails inside a restart is discarded, and the state reads GaveUp.
    const fs::path a = agent("exit 0\n");
    AgentSupervisor r(a, data(), {}, hand.time());
    ASSERT_TRUE(r.start_agent());
    await_exit(r);
    // The first process has already ended, so removing its script affects just the next start.
    fs::remove(a);
    // The outcome describes the decision to restart, not its success. A caller has to read
    // agent_state afterwards to learn that the start failed.
    EXPECT_EQ(r.poll_agent(), (RestartOutcome{2s, 1, false}));
    EXPECT_EQ(r.agent_state(), AgentState::GaveUp);
    EXPECT_EQ(r.poll_agent(), std::nullopt);
}

class FindAgentTest : public ::testing::Test {
protected:
    veltrani::testing::TempDir tmp_;
    EnvGuard path_{"VELTRANI_AGENT_PATH"};
};

TEST_F(FindAgentTest, TheChosenPathMustBeAnExistingFile) {
    const fs::path file = tmp_.path() / "my-agent";
    write_text(file, "x");
    fs::create_directories(tmp_.path() / "folder");
    path_.set(file.string());
    EXPECT_EQ(veltrani::host::find_agent_executable(), file);
    // A folder exists but is not a file, so it is refused like a missing path.
    for (const std::string& chosen : {(tmp_.path() / "folder").string(), (tmp_.path() / "missing").string(),
                                     std::string()}) {
        SCOPED_TRACE(chosen);
        path_.set(chosen);
        EXPECT_EQ(veltrani::host::find_agent_executable(), std::nullopt) << "no fallback beside the program";
    }
}

}  // namespace
