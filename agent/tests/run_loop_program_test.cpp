// The real agent's `run`: one agent per data folder, the tick's files, and
// the ways it is told to stop. usbmux points at a closed loopback port, so
// every listing fails fast and no device is involved.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "test_support.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/agent/run_loop.hpp"
#include "veltrani/platform/file_lock.hpp"

namespace fs = std::filesystem;
using agent_test::read_file;
using agent_test::TempDir;

namespace {

// Runs shell scripts that start, signal and wait for agent processes, then judges them by the
// files left in the test's temporary folder. The script passed to sh writes exit statuses, times
// and markers to small files there; status_in and log_text read these back once the script has
// ended. A script starts the agent, calls ready so that the index exists, and only then acts on
// the process. Tests outside the fixture call the lock file, the source text and the wait for a
// tick or an exit reason directly, the last on a clock moved by hand.
class RunProgram : public ::testing::Test {
protected:
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path at(const char* name) const { return tmp_.path() / name; }

    // Runs a shell script with AGENT and the environment set; its status.
    int sh(const std::string& script) {
        const fs::path file = at("script.sh");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the shell opens the file.
        std::ofstream(file) << "set -u\n"
                            << "export VELTRANI_GPS_DIR='" << data().string() << "'\n"
                            << "export USBMUXD_SOCKET_ADDRESS=127.0.0.1:9\n"
                            << "unset VELTRANI_SUPERVISED VELTRANI_APP_BUNDLE_ID\n"
                            << "AGENT='" << VELTRANI_AGENT_BIN << "'\n"
                            << "cd '" << tmp_.path().string() << "'\n"
                            // Waits (up to 30 s) for the first tick's index: by then the
                            // agent listens for its shutdown signals. A slow build (the
                            // sanitized one) starts late, so no fixed sleep stands for it.
                            << "ready() { i=0; while [ ! -f data/devices.json ] && [ $i -lt 300 ]; do sleep 0.1; "
                               "i=$((i+1)); done; }\n"
                            << script;
        // The 60 s cover the whole script, so a ready that runs out uses up half of them. timeout
        // then ends the script with status 124, and a test expecting 0 fails instead of hanging. A
        // script's status is that of its last command, usually an echo, which is why agent
        // statuses go through files.
        const int rc = std::system(("timeout 60 sh " + file.string()).c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // A missing file gives -1, so a step the script never reached cannot pass for an exit status
    // of 0. atoi stops at the line break that echo adds.
    int status_in(const char* name) const {
        auto text = read_file(at(name));
        return text ? std::atoi(text->c_str()) : -1;
    }

    // The error code keeps a missing logs folder from throwing: the loop then has nothing to visit
    // and the text is empty. Files are joined in no set order, so callers search for single
    // messages and do not rely on order across files.
    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += read_file(e.path()).value_or("");
        return all;
    }

    TempDir tmp_;
};

TEST_F(RunProgram, ASecondAgentOnTheSameFolderWaitsThenLeavesWithStatusZero) {
    // The first agent is signalled only after the second has ended, so the lock is held throughout
    // the second's wait.
    ASSERT_EQ(sh("\"$AGENT\" run >first.out 2>&1 & p=$!\n"
                 "ready\n"
                 "start=$(date +%s)\n"
                 "\"$AGENT\" run >second.out 2>&1; echo $? >second.rc\n"
                 "echo $(( $(date +%s) - start )) >second.secs\n"
                 "kill -INT $p; wait $p; echo $? >first.rc\n"),
              0);
    EXPECT_EQ(status_in("second.rc"), 0);
    EXPECT_EQ(status_in("first.rc"), 0);
    // Both times are whole seconds, so the difference can be off by almost one: a wait of 4.5 s
    // reads as 4 or 5.
    const int waited = status_in("second.secs");
    EXPECT_GE(waited, 4);
    EXPECT_LE(waited, 10);
    const std::string log = log_text();
    EXPECT_NE(log.find("another agent holds the lock; waiting briefly for it to hand off"), std::string::npos);
    EXPECT_NE(log.find("another Veltrani GPS agent is already running for this data dir — exiting"),
              std::string::npos);
    // Standard error says why it ended; the first one's says nothing.
    EXPECT_EQ(read_file(at("second.out")).value_or(""),
              "another Veltrani GPS agent is already running for this data folder (" + data().string() +
                  ") \u2014 exiting\n");
    EXPECT_EQ(read_file(at("first.out")).value_or(""), "");
}

TEST_F(RunProgram, AnAgentThatStopsHandsTheLockOver) {
    // The second agent gets a second to meet the held lock before the first is stopped. The index
    // is removed after wait has seen the first process end, so a file that appears later can only
    // come from the second.
    ASSERT_EQ(sh("\"$AGENT\" run >first.out 2>&1 & p=$!\n"
                 "ready\n"
                 "\"$AGENT\" run >second.out 2>&1 & q=$!\n"
                 "sleep 1; kill -TERM $p; wait $p; echo $? >first.rc\n"
                 "rm -f data/devices.json; ready\n"
                 "test -f data/devices.json && echo 1 >second.ticks\n"
                 "kill -INT $q; wait $q; echo $? >second.rc\n"),
              0);
    EXPECT_EQ(status_in("first.rc"), 0);
    EXPECT_EQ(status_in("second.ticks"), 1) << "the second agent took the lock and ticks";
    EXPECT_EQ(status_in("second.rc"), 0);
}

TEST_F(RunProgram, EveryTickRewritesTheDeviceIndex) {
    // Removing the index between the two calls of ready makes the second one wait for a new write;
    // without that it would return at once on the old file. The copy is taken while the agent
    // still runs.
    ASSERT_EQ(sh("\"$AGENT\" run >out 2>&1 & p=$!\n"
                 "ready; rm -f data/devices.json; ready\n"
                 "cp data/devices.json index.copy\n"
                 "kill -INT $p; wait $p; echo $? >rc\n"),
              0);
    EXPECT_EQ(status_in("rc"), 0);
    // The whole text is compared, so key order, indentation, the version string and the absence of
    // a final line break all count.
    EXPECT_EQ(read_file(at("index.copy")).value_or(""),
              "{\n  \"version\": 1,\n  \"agent_version\": \"0.2.1\",\n  \"devices\": [],\n"
              "  \"desired_source\": \"local-file\",\n  \"device_service\": false\n}")
        << "without VELTRANI_APP_BUNDLE_ID the agent reads each device's desired.json; nothing answers on the "
           "device service's address here";
    const std::string log = log_text();
    EXPECT_NE(log.find("usbmux enumeration failed"), std::string::npos);
    EXPECT_NE(log.find("which=cable"), std::string::npos);
    EXPECT_NE(log.find("which=all"), std::string::npos);
}

// A shell without job control starts background commands with SIGINT ignored, so the agent stops
// on INT only once it has set up its own handling. An INT sent before that would be lost, hence
// ready before kill.
TEST_F(RunProgram, EachShutdownSignalClearsAndExitsZero) {
    for (const char* sig : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(sig);
        // Without a fresh folder, the previous signal's index would satisfy ready at once and its
        // log line would satisfy the check below.
        fs::remove_all(data());
        ASSERT_EQ(sh(std::string("\"$AGENT\" run >out 2>&1 & p=$!\nready\nkill -") + sig +
                     " $p; wait $p; echo $? >rc\n"),
                  0);
        EXPECT_EQ(status_in("rc"), 0);
        EXPECT_NE(log_text().find("shutdown signal — clearing all rails before exit"), std::string::npos);
    }
}

TEST_F(RunProgram, ASupervisedAgentLeavesWhenItsPipeCloses) {
    // Bytes on the pipe are read and dropped; only its end stops the agent.
    ASSERT_EQ(sh("(echo alive; ready) | VELTRANI_SUPERVISED= \"$AGENT\" run >out 2>&1; echo $? >rc\n"), 0);
    EXPECT_EQ(status_in("rc"), 0);
    EXPECT_NE(log_text().find("supervisor exited (stdin closed) — clearing all rails before exit"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(data() / "devices.json")) << "it ticked while the pipe was open";
}

TEST_F(RunProgram, WithoutSupervisionTheEndOfStandardInputChangesNothing) {
    // kill -0 sends nothing and only tests that the process exists. If the agent had left within
    // that second, the file alive would be missing and read as -1.
    ASSERT_EQ(sh("\"$AGENT\" run </dev/null >out 2>&1 & p=$!\n"
                 "ready; sleep 1; kill -0 $p && echo 1 >alive\n"
                 "kill -INT $p; wait $p; echo $? >rc\n"),
              0);
    EXPECT_EQ(status_in("alive"), 1);
    EXPECT_EQ(status_in("rc"), 0);
}

// The Wi-Fi pairing records are file work: a record nothing can be read from
// (a FIFO no one writes, as a stalled disk) holds back neither the ticks nor
// the shutdown.
TEST_F(RunProgram, AWifiRecordThatCannotBeReadHoldsBackNoTick) {
    const fs::path dev = data() / "devices" / "00008110-0000000000D3";
    fs::create_directories(dev);
    // Opening a FIFO for reading normally blocks until a writer opens it, and here none does. It
    // is in place before the agent starts, so even the first tick meets it.
    ASSERT_EQ(std::system(("mkfifo '" + (dev / "rp-pairing.plist").string() + "'").c_str()), 0);
    ASSERT_EQ(sh("\"$AGENT\" run >out 2>&1 & p=$!\n"
                 "ready; test -f data/devices.json && echo 1 >first.tick\n"
                 "rm -f data/devices.json; ready; rm -f data/devices.json; ready\n"
                 "test -f data/devices.json && echo 1 >later.ticks\n"
                 "kill -INT $p; wait $p; echo $? >rc\n"),
              0);
    EXPECT_EQ(status_in("first.tick"), 1) << "the first tick never ended";
    EXPECT_EQ(status_in("later.ticks"), 1) << "the ticks stopped";
    EXPECT_EQ(status_in("rc"), 0);
}

// A damaged record's warnings (the record reader's own among them) are said
// once while the record stays as it is, not on every tick.
TEST_F(RunProgram, ADamagedWifiRecordIsWarnedAboutOnceWhileItStaysDamaged) {
    const fs::path dev = data() / "devices" / "00008110-0000000000D1";
    fs::create_directories(dev);
    // The plist is well formed but holds only an identifier, so it can be parsed and still lacks
    // the key bytes.
    std::ofstream(dev / "rp-pairing.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>identifier</key>"
           "<string>x</string></dict></plist>\n";
    // After the first index, three rounds of removing it and waiting make at least four writes in
    // all, giving a repeated warning several chances to show up.
    ASSERT_EQ(sh("export VELTRANI_LOG=info\n"
                 "\"$AGENT\" run >out 2>&1 & p=$!\n"
                 "ready; for i in 1 2 3; do rm -f data/devices.json; ready; done\n"
                 "kill -INT $p; wait $p; echo $? >rc\n"),
              0);
    EXPECT_EQ(status_in("rc"), 0);
    const std::string log = log_text();
    std::size_t warned = 0;
    for (auto at = log.find("plist did not contain valid public key bytes"); at != std::string::npos;
         at = log.find("plist did not contain valid public key bytes", at + 1))
        ++warned;
    EXPECT_EQ(warned, 1u) << log;
    // Its status still says it is not on the network, tick after tick.
    EXPECT_NE(read_file(dev / "status.json").value_or("").find("\"connected\": false"), std::string::npos);
}

TEST(FileLockTest, OneHolderAtATimeAndClosingReleases) {
    TempDir tmp;
    const fs::path path = tmp.path() / "agent.lock";
    // Both handles are opened in one process on purpose: the lock has to belong to the open file.
    // A POSIX record lock belongs to the process and would be granted to both.
    auto a = veltrani::platform::LockFile::open(path);
    auto b = veltrani::platform::LockFile::open(path);
    ASSERT_TRUE(a && b);
    using Try = veltrani::platform::LockFile::TryLock;
    EXPECT_EQ(a->try_lock().value(), Try::Taken);
    EXPECT_EQ(b->try_lock().value(), Try::HeldElsewhere);
    a->close();
    EXPECT_EQ(b->try_lock().value(), Try::Taken);
    // Checked while b still holds the lock, so neither taking it nor handing it over has left
    // bytes in the file.
    EXPECT_EQ(fs::file_size(path), 0u) << "the lock file is never written";
}

TEST(RunLoopTest, DesiredSourceNamesTheBundleAsGiven) {
    using veltrani::agent::format_desired_source;
    EXPECT_EQ(format_desired_source(std::nullopt), "local-file");
    // The prefix is "ios-app:" with no space of its own; the space after the colon and the one at
    // the end both come from the argument.
    EXPECT_EQ(format_desired_source(" com.example.app "), "ios-app: com.example.app ");
}

}  // namespace

namespace {

using veltrani::agent::ExitArms;
using veltrani::agent::ExitReason;

TEST(TickWaitTest, AFiredArmWinsOverATickThatIsAlreadyDue) {
    auto clock = std::make_shared<veltrani::testing::ManualClock>();
    auto arms = std::make_shared<ExitArms>();
    const auto now = clock->steady_now();
    // The deadline equals the current time, so the wait ends without the clock being advanced. The
    // same deadline is used again below, where only the fired arm differs.
    EXPECT_EQ(veltrani::testing::run(arms->wait_for_tick_or_exit(clock, now)), ExitReason::TickDue);
    arms->fire(ExitReason::SupervisorGone);
    arms->fire(ExitReason::ShutdownSignal);  // the first reason stays
    // A fired arm stays fired, so a wait begun afterwards still returns its reason.
    EXPECT_EQ(veltrani::testing::run(arms->wait_for_tick_or_exit(clock, now)), ExitReason::SupervisorGone);
}

TEST(TickWaitTest, TheTimerOrAnArmEndsTheWait) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<veltrani::testing::ManualClock>();
    auto arms = std::make_shared<ExitArms>();
    asio::io_context ctx;

    std::optional<ExitReason> got;
    asio::co_spawn(ctx, arms->wait_for_tick_or_exit(clock, clock->steady_now() + 1s),
                   [&](std::exception_ptr, ExitReason r) { got = r; });
    // run_for spends real time to let the coroutine reach its wait, while the deadline follows the
    // manual clock. These 20 ms therefore bring the tick no nearer.
    ctx.run_for(20ms);
    EXPECT_FALSE(got);
    clock->advance(999ms);
    // restart comes before each further run because a context that has run out of work is stopped
    // and would return at once.
    ctx.restart();
    ctx.run_for(20ms);
    EXPECT_FALSE(got) << "a tick never comes early";
    // 999 ms and 1 ms add up to exactly the 1 s deadline, so a tick is due at the deadline itself,
    // not only after it.
    clock->advance(1ms);
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_EQ(got, ExitReason::TickDue);

    // A signal from another thread ends a wait whose tick is far off.
    got.reset();
    ctx.restart();
    asio::co_spawn(ctx, arms->wait_for_tick_or_exit(clock, clock->steady_now() + 1h),
                   [&](std::exception_ptr, ExitReason r) { got = r; });
    ctx.run_for(20ms);
    // join ensures the arm has fired before the context runs again. The manual clock is not moved,
    // so the hour cannot pass and only the arm can end this wait.
    std::thread([arms] { arms->fire(ExitReason::ShutdownSignal); }).join();
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_EQ(got, ExitReason::ShutdownSignal);
}

}  // namespace
