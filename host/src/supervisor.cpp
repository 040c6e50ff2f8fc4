#include "veltrani/host/supervisor.hpp"

#include "veltrani/platform/file_lock.hpp"

#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/path_text.hpp"

namespace veltrani::host {
namespace {

namespace fs = std::filesystem;

std::string utf8_of(const Path& p) { return platform::path_text(p); }

bool is_file(const Path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<Path> find_agent_executable() {
    if (auto chosen = platform::get_env("VELTRANI_AGENT_PATH")) {
        Path p = platform::path_from_utf8(*chosen);
        if (!chosen->empty() && is_file(p)) return p;
        return std::nullopt;
    }
    auto self = platform::current_executable_path();
    if (!self) return std::nullopt;
    Path beside = self->parent_path() / kAgentProgramName;
    if (is_file(beside)) return beside;
    return std::nullopt;
}

AgentSupervisor::AgentSupervisor(Path agent_path, Path data_dir, SupervisorPolicy policy, SupervisorTime time)
    : agent_path_(std::move(agent_path)),
      data_dir_(std::move(data_dir)),
      policy_(policy),
      time_(std::move(time)) {
    if (time_.clock == nullptr) time_.clock = &platform::system_clock();
}

AgentSupervisor::~AgentSupervisor() {
    if (child_) (void)stop_agent(kStopGrace);
}

void AgentSupervisor::sleep_for(Duration d) {
    if (time_.sleep) time_.sleep(d);
    else std::this_thread::sleep_for(d);
}

void AgentSupervisor::forget_child() {
    child_.reset();
    stdin_.reset();  // closes the pipe
}

veltrani::Result<void, platform::OsError> AgentSupervisor::spawn_agent() {
    if (stopped_by_user_) return {};
    if (reap_agent()) return {};

    platform::ChildOptions options;
    options.own_process_group = policy_.own_process_group;
    options.env.emplace_back("VELTRANI_SUPERVISED", "1");
    options.env.emplace_back("VELTRANI_APP_BUNDLE_ID",
                             platform::get_env("VELTRANI_APP_BUNDLE_ID").value_or(std::string(kDefaultAppBundleId)));
    options.env.emplace_back("VELTRANI_GPS_DIR", utf8_of(data_dir_));
    const std::vector<std::string> args{"run"};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(agent_path_, args, options);
    if (!started) {
        gave_up_ = true;
        return veltrani::err(std::move(started).error());
    }
    stdin_ = std::move(started->stdin_pipe);
    child_ = std::move(started->child);
    started_at_ = time_.clock->steady_now();
    gave_up_ = false;
    return {};
}

veltrani::Result<void, platform::OsError> AgentSupervisor::start_agent() {
    stopped_by_user_ = false;
    gave_up_ = false;
    restarts_ = 0;
    return spawn_agent();
}

bool AgentSupervisor::reap_agent() {
    if (!child_) return false;
    auto ended = child_->try_wait();
    // A check that fails counts as an ended child. For restarts the exit
    // code is never looked at: every end the user did not ask for is
    // unexpected; a stop reads it.
    if (ended && !ended->has_value()) return true;
    last_exit_status_ = ended ? **ended : std::optional<int>();
    forget_child();
    return false;
}

std::optional<RestartOutcome> AgentSupervisor::poll_agent() {
    if (stopped_by_user_ || gave_up_) return std::nullopt;
    if (reap_agent()) return std::nullopt;
    // Looked at while no child of ours can be the holder.
    lock_held_elsewhere_ = agent_lock_held_elsewhere(data_dir_);
    const Duration run_time = started_at_ ? time_.clock->steady_now() - *started_at_ : Duration::zero();
    if (run_time > policy_.healthy_run) restarts_ = 1;
    else if (restarts_ < std::numeric_limits<std::uint32_t>::max()) ++restarts_;
    if (restarts_ > policy_.max_restarts) {
        gave_up_ = true;
        return RestartOutcome{policy_.restart_delay, restarts_, true};
    }
    sleep_for(policy_.restart_delay);
    // A failed start sets gave_up, so the next poll does nothing and the
    // state reads GaveUp.
    (void)spawn_agent();
    return RestartOutcome{policy_.restart_delay, restarts_, false};
}

bool AgentSupervisor::other_agent_holds_lock() {
    if (!reap_agent()) {
        lock_held_elsewhere_ = agent_lock_held_elsewhere(data_dir_);
        return lock_held_elsewhere_;
    }
    // A child that has run past the lock wait holds the lock itself (or
    // runs without one).
    const Duration margin = std::chrono::seconds(2);
    if (started_at_ && time_.clock->steady_now() - *started_at_ > Duration(kAgentLockWait) + margin)
        lock_held_elsewhere_ = false;
    return lock_held_elsewhere_;
}

bool agent_lock_held_elsewhere(const Path& data_dir) {
    const Path path = data_dir / "agent.lock";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    auto file = platform::LockFile::open(path);
    if (!file) return false;
    auto tried = file->try_lock();
    return tried && *tried == platform::LockFile::TryLock::HeldElsewhere;
}

AgentState AgentSupervisor::agent_state() {
    if (stopped_by_user_) return AgentState::Stopped;
    if (reap_agent()) return AgentState::Running;
    if (gave_up_) return AgentState::GaveUp;
    return AgentState::Restarting;
}

StopOutcome AgentSupervisor::stop_agent(Duration grace) {
    const auto began = time_.clock->steady_now();
    if (!reap_agent()) return StopOutcome::NotRunning;
    stdin_.reset();  // the agent sees the end of its input
    // The agent's `run` exits 1 when a device's clear did not reach it.
    const auto exited = [this] {
        return last_exit_status_ == 1 ? StopOutcome::ExitedUncleared : StopOutcome::Exited;
    };
    if (!reap_agent()) return exited();
    for (;;) {
        if (time_.clock->steady_now() - began >= grace) break;
        sleep_for(kStopPollStep);
        if (!reap_agent()) return exited();
    }
    // Failures here are ignored: an ended child counts as terminated.
    (void)child_->terminate();
    (void)child_->wait();
    forget_child();
    return StopOutcome::Killed;
}

StopOutcome AgentSupervisor::pause_agent() {
    const StopOutcome outcome = stop_agent(kStopGrace);
    stopped_by_user_ = true;
    return outcome;
}

}  // namespace veltrani::host
