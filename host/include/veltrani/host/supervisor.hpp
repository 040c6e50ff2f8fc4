// The front ends' handle on the agent process: finds the agent program,
// starts its `run` command with a piped standard input, restarts it after an
// unexpected exit under a bounded policy, and stops it by closing that pipe
// (the agent then clears every device and exits by itself), terminating it
// only when it overstays a grace time. Nothing is ever written to the pipe.
//
// One owner (a front end's main thread); calls block that thread for the
// restart delay and the stop's grace time. Logs nothing: callers word the
// results.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

using Path = std::filesystem::path;
using Duration = std::chrono::steady_clock::duration;

#ifdef _WIN32
inline constexpr std::string_view kAgentProgramName = "veltrani-gps-agent.exe";
#else
inline constexpr std::string_view kAgentProgramName = "veltrani-gps-agent";
#endif
// Passed to the agent when this process has no VELTRANI_APP_BUNDLE_ID.
inline constexpr std::string_view kDefaultAppBundleId = "com.quorvane.veltrani";

inline constexpr std::chrono::seconds kRestartDelay{2};
inline constexpr std::chrono::seconds kHealthyRun{30};
inline constexpr std::uint32_t kMaxRestarts = 3;
inline constexpr std::chrono::seconds kStopGrace{6};
// How often a stop looks whether the agent has gone.
inline constexpr std::chrono::milliseconds kStopPollStep{100};

enum class AgentState : std::uint8_t { Running = 0, Stopped = 1, Restarting = 2, GaveUp = 3 };
// ExitedUncleared: the agent ended by itself with status 1, its way of
// saying that some device's clear did not reach it.
enum class StopOutcome : std::uint8_t { Exited = 0, NotRunning = 1, Killed = 2, ExitedUncleared = 3 };

// What one poll that found the agent gone decided.
struct RestartOutcome {
    Duration delay{};
    std::uint32_t attempt = 0;  // the restart count after this decision
    bool gave_up = false;

    bool operator==(const RestartOutcome&) const = default;
};

// VELTRANI_AGENT_PATH when present (even empty): that path if it names an
// existing file, else none, with no fallback. Otherwise the agent program in
// the running program's folder, if it is a file there.
std::optional<Path> find_agent_executable();

struct SupervisorPolicy {
    Duration restart_delay = kRestartDelay;
    Duration healthy_run = kHealthyRun;
    std::uint32_t max_restarts = kMaxRestarts;
    // POSIX: the agent leads its own process group, so a terminal's Ctrl+C
    // reaches only the front end; the agent then clears through its closed pipe.
    bool own_process_group = false;
};

// What the supervisor reads time from and how it waits; the real ones by
// default, a hand-moved clock in tests.
struct SupervisorTime {
    const platform::Clock* clock = &platform::system_clock();
    std::function<void(Duration)> sleep;  // empty: the calling thread sleeps
};

class AgentSupervisor {
public:
    AgentSupervisor(Path agent_path, Path data_dir, SupervisorPolicy policy = {}, SupervisorTime time = {});
    AgentSupervisor(const AgentSupervisor&) = delete;
    AgentSupervisor& operator=(const AgentSupervisor&) = delete;
    // A supervisor still holding a child stops it first (6 s grace).
    ~AgentSupervisor();

    // Clears both flags and the restart count, then starts the agent unless
    // it already runs. The system's error when it cannot be started.
    veltrani::Result<void, platform::OsError> start_agent();
    // Once per tick: restarts a child that has gone (after the restart
    // delay) or gives up; none when there was nothing to decide.
    std::optional<RestartOutcome> poll_agent();
    AgentState agent_state();
    StopOutcome stop_agent(Duration grace);
    // stop_agent with the standard grace; nothing restarts the agent until
    // the next start_agent.
    StopOutcome pause_agent();
    // True while the child runs; forgets a child that has ended.
    bool reap_agent();

    const Path& agent_path() const { return agent_path_; }
    const Path& data_dir() const { return data_dir_; }
    std::uint32_t restarts() const { return restarts_; }

    // True when another process holds the data folder's agent lock while
    // this supervisor's agent cannot have it: ours is not running, or it
    // started and ended again without ever running longer than the agent
    // waits for the lock. Its Pause and stop do not reach that agent.
    bool other_agent_holds_lock();

private:
    veltrani::Result<void, platform::OsError> spawn_agent();
    void sleep_for(Duration d);
    void forget_child();

    std::optional<platform::StdinPipe> stdin_;
    std::optional<platform::ChildProcess> child_;
    Path agent_path_;
    Path data_dir_;
    SupervisorPolicy policy_;
    SupervisorTime time_;
    std::optional<std::chrono::steady_clock::time_point> started_at_;
    std::uint32_t restarts_ = 0;
    bool stopped_by_user_ = false;
    bool gave_up_ = false;
    // The exit status of the child last seen ending.
    std::optional<int> last_exit_status_;
    // The lock was held elsewhere when our child was last seen ended.
    bool lock_held_elsewhere_ = false;
};

// The agent waits this long for the data folder's lock before it exits.
inline constexpr std::chrono::seconds kAgentLockWait{5};
// Whether another process holds the agent lock in `data_dir` now; false when
// there is no lock file or it cannot be opened. Never creates the file.
bool agent_lock_held_elsewhere(const Path& data_dir);

}  // namespace veltrani::host
