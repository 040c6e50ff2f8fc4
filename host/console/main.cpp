// veltrani_gps_host: runs the agent beside it from a console, prints the
// state of the agent and every device whenever it changes, and stops the
// agent cleanly when the user presses Enter or Ctrl+C.
#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "veltrani/host/console_text.hpp"
#include "veltrani/host/device_answer.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/platform/console.hpp"
#include "veltrani/platform/console_input.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/thread.hpp"
#include "veltrani/state/paths.hpp"

namespace {

using namespace veltrani;

#ifdef _WIN32
constexpr std::string_view kAgentMissing =
    "Could not find veltrani-gps-agent.exe.\n"
    "\n"
    "It should sit next to this binary. For a dev build, point at it explicitly:\n"
    "  $env:VELTRANI_AGENT_PATH = \"...\\target\\debug\\veltrani-gps-agent.exe\"\n";
constexpr std::string_view kPointAtTheAgent =
    "  $env:VELTRANI_AGENT_PATH = \"...\\target\\debug\\veltrani-gps-agent.exe\"\n";
#else
constexpr std::string_view kAgentMissing =
    "Could not find veltrani-gps-agent.\n"
    "\n"
    "It should sit next to this binary. For a dev build, point at it explicitly:\n"
    "  export VELTRANI_AGENT_PATH=\".../build/agent/veltrani-gps-agent\"\n";
constexpr std::string_view kPointAtTheAgent = "  export VELTRANI_AGENT_PATH=\".../build/agent/veltrani-gps-agent\"\n";
#endif

// The variable allows no fallback: when it is set, it is the path that was
// not found, not the folder of this binary.
std::string agent_missing_text() {
    const auto chosen = platform::get_env("VELTRANI_AGENT_PATH");
    if (!chosen) return std::string(kAgentMissing);
    std::string out = chosen->empty()
                          ? std::string("Could not find the agent: VELTRANI_AGENT_PATH is set but empty.\n")
                          : "Could not find the agent at " + platform::path_text(platform::path_from_utf8(*chosen)) +
                                ", the path VELTRANI_AGENT_PATH names: no program file is there.\n";
    out += "\nUnset VELTRANI_AGENT_PATH to use the agent next to this binary, or point it at the agent:\n";
    out += kPointAtTheAgent;
    return out;
}

// Set once by "stdin-quit", read by the main loop before each pass.
using ConsoleStopFlag = std::shared_ptr<std::atomic<bool>>;

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

#ifndef _WIN32
// Ctrl+C stops as Enter does. The handler only notes it; the second one
// gets the default and ends the host at once (the agent still clears
// through its closed pipe).
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void note_interrupt(int) { interrupted.store(true); }

void stop_on_ctrl_c() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    (void)sigaction(SIGINT, &action, nullptr);
}
#endif

bool watch_stdin_for_quit(const ConsoleStopFlag& flag) {
    auto started = platform::spawn_detached_thread([flag] {
        platform::set_current_thread_name("stdin-quit");
        // A line, the end of input and a failed read all mean "stop".
        platform::wait_for_stdin_line();
        flag->store(true);
    });
    return started.ok();
}

int console_host_main() {
    // Every text here is UTF-8 (the dashes and dots of the messages, device
    // names, paths): a Windows console shows it only in that code page.
    platform::use_utf8_console();
    const auto agent = host::find_agent_executable();
    if (!agent) {
        err(agent_missing_text());
        return 1;
    }
    const auto data_dir = state::resolve_data_dir();
    host::SupervisorPolicy policy;
    // Ctrl+C then ends only this process; the agent sees its pipe close and
    // clears its devices before it exits.
    policy.own_process_group = true;
    host::AgentSupervisor supervisor(*agent, data_dir, policy);

    out("Veltrani GPS \u2014 console host\n");
    out("  agent    : " + platform::path_text(*agent) + "\n");
    out("  data dir : " + platform::path_text(data_dir) + "\n");
    out("\n");
    out("Press Enter or Ctrl+C to stop: the agent clears the location on every phone before it exits.\n");
    out("\n");

    if (auto started = supervisor.start_agent(); !started) {
        err("Could not start the agent: " + started.error().to_string() + "\n");
        return 1;
    }

    auto flag = std::make_shared<std::atomic<bool>>(false);
#ifdef _WIN32
    auto ctrl_c = platform::CtrlCListener::listen([flag] { flag->store(true); });
    (void)ctrl_c;
    auto stop_asked = [&] { return flag->load(); };
#else
    stop_on_ctrl_c();
    auto stop_asked = [&] { return flag->load() || interrupted.load(); };
#endif
    if (!watch_stdin_for_quit(flag)) err("(couldn't watch stdin; use Ctrl+C to stop)\n");

    std::string last_block;
    bool held_location = false;
    while (!stop_asked()) {
        (void)supervisor.poll_agent();
        const host::AgentState agent_state = supervisor.agent_state();
        const auto devices = host::snapshot_devices(data_dir, host::kStaleAfter);
        held_location = held_location || host::holds_a_location(devices);
        std::string block = host::render_status_block(agent_state, devices, host::agent_facts(supervisor));
        if (block != last_block) {
            out(block + "\n");
            last_block = std::move(block);
        }
        // A second between passes, cut short by a stop.
        for (int i = 0; i < 10 && !stop_asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    out("\n");
    out("Stopping \u2014 closing the agent's stdin so it clears the spoof before exiting\u2026\n");
    const host::StopOutcome outcome = supervisor.stop_agent(host::kStopGrace);
    // A status written in the last moments counts too; the agent's last
    // statuses name the phones it could not clear.
    const auto after = host::snapshot_devices(data_dir, host::kStaleAfter);
    held_location = held_location || host::holds_a_location(after);
    out(host::console_stop_report(outcome, held_location, after) + "\n");
    return 0;
}

}  // namespace

int main() { return console_host_main(); }
