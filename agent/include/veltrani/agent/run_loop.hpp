// The long-lived worker behind `run`: one agent per data folder, a tick at
// most every second, and on a shutdown signal or the supervisor's going away
// every rail's location cleared before the process exits.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/agent/device_selection.hpp"
#include "veltrani/agent/pairing_repair.hpp"
#include "veltrani/agent/rails/discovery_browser.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/agent/wireless_identify.hpp"
#include "veltrani/async/notify.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::agent {

enum class ExitReason { TickDue = 0, ShutdownSignal = 1, SupervisorGone = 2 };

// "local-file", or "ios-app:" and the bundle identifier.
std::string format_desired_source(const std::optional<std::string>& bundle_id);

// Where a shutdown signal or the end of the supervisor's pipe lands; shared
// by the run loop, the signal handler and the "supervisor-watch" thread.
class ExitArms {
public:
    // The first reason to arrive wins; later ones are ignored.
    void fire(ExitReason reason);
    std::optional<ExitReason> fired() const;

    // Tick timer and arms in one wait; the arms are looked at first, so a
    // pending exit never waits for one more tick.
    asio::awaitable<ExitReason> wait_for_tick_or_exit(std::shared_ptr<const platform::Clock> clock,
                                                      std::chrono::steady_clock::time_point tick_at);
    // Ends once an arm has fired (at once when one has); what a running tick
    // is raced against.
    asio::awaitable<ExitReason> wait_for_exit();

    // The run loop has cleared what it could: a console handler that must
    // not return before that (the window closing) may return now.
    void mark_cleared();
    // Blocks the calling thread until mark_cleared or `limit`; true when
    // cleared.
    bool wait_cleared(std::chrono::milliseconds limit);

private:
    std::atomic<int> reason_{-1};
    async::Notify wake_;
    std::mutex cleared_mutex_;
    std::condition_variable cleared_changed_;
    bool cleared_ = false;
};

// What the shutdown may take of the 6 s its supervisor waits before ending
// the agent: the clears run side by side for up to the first figure, the
// release of everything else ends by the second.
inline constexpr std::chrono::milliseconds kShutdownClearBudget{3500};
inline constexpr std::chrono::milliseconds kShutdownBudget{4500};

// Starts the "supervisor-watch" thread when VELTRANI_SUPERVISED is set (any
// value): it reads standard input until it ends or fails, then fires
// SupervisorGone. False when supervised but the thread could not start.
bool start_supervisor_watch(std::shared_ptr<ExitArms> arms, int stdin_fd = 0);

// A device whose shutdown clear did not reach it, and why.
struct UnclearedDevice {
    std::string udid;
    std::string why;
};

// What the shutdown clear left behind: nothing when every device was cleared.
// A device listed more than once (a rail retired moments before its
// successor) is one phone: cleared when any of its entries cleared it.
struct ShutdownClears {
    std::vector<std::string> cleared;  // udids, each once
    std::vector<UnclearedDevice> uncleared;
    bool all_cleared() const { return uncleared.empty(); }
};

// What usbmux lists now (USB and network), or none when it could not be
// asked: how the shutdown tells a device the service no longer has from a
// way to the service that failed.
using ShutdownListing = std::function<asio::awaitable<std::optional<UdidList>>()>;

// The shutdown clear of every rail and of the rails retired or forgotten
// moments before: every running pass, retired rail's clear and hold task is
// given up at once (a command in flight is not waited for, and each
// controller keeps it queued before its clear), then the clears run side by
// side, each bounded by its controller's own limit, all of them by `budget`
// on `clock` (the machine's when none). A failed clear is tried again on a
// fresh connection until it succeeds or the budget is spent (the phone
// service may be restarting), unless the device is cleared through another
// of its entries, or the device is not found and `listing` (usbmux's own
// when empty) answers without it: an unplugged phone is not waited for.
// Each device left uncleared is logged at warn and returned.
asio::awaitable<ShutdownClears> clear_every_rail(RailManager* rails,
                                                 std::shared_ptr<const platform::Clock> clock = nullptr,
                                                 std::chrono::milliseconds budget = kShutdownClearBudget,
                                                 ShutdownListing listing = {});

// After the shutdown clears: each cleared or uncleared device's status.json
// as the clears left it (not connected; idle once cleared, its session kept
// where the clear did not reach it), so that nothing reads a stopped agent's
// last status as a phone it still drives. A device with no stored status is
// left without one.
void write_stopped_statuses(const std::filesystem::path& data_dir, const ShutdownClears& clears);

// What the run loop works with besides its data folder.
struct RunLoopOptions {
    // Every time rule of the loop (the lock's wait, the tick cadence, the
    // listing and collection limits, the held rails) reads this clock; the
    // machine's when none.
    std::shared_ptr<const platform::Clock> clock;
    // When given, whoever holds the arms ends the loop: no signal is listened
    // for and standard input is not watched.
    std::shared_ptr<ExitArms> arms;
    // Starts the mDNS browser once a device with a Wi-Fi credential is off
    // the cable; empty: no Wi-Fi discovery at all.
    StartDiscoveryBrowser start_discovery_browser;
    // Asks an endpoint which device it is; the real probe when empty.
    IdentifyProbe identify_probe;
    // Attribution of refusals and the re-mint over the cable; the real
    // steps when empty.
    std::optional<PairingRepairDeps> pairing_repair;
    // Makes each rail's controller; real device controllers when empty.
    ControllerFactory make_controller;
    // Where each rail's tasks run; when empty, the process runtime's
    // placement, or the loop's own executor when there is none.
    async::Placement place_rails;
    // Called once the loop works on the data folder (its lock taken, or
    // running without one), before the first tick.
    std::function<void()> on_started;
};

// The browser `run` starts (the one-argument run_agent_loop).
StartDiscoveryBrowser default_discovery_browser();

// How a run ended. `run` exits 1 on DevicesLeftUncleared, so that a
// supervisor can tell a phone may still show the simulated location.
enum class RunEnd { Cleared, DevicesLeftUncleared, AnotherAgentRuns };

// The body of `run`. Returns after the shutdown clear, or at once when
// another agent holds the data folder's lock.
asio::awaitable<RunEnd> run_agent_loop(std::filesystem::path data_dir, RunLoopOptions options);
asio::awaitable<RunEnd> run_agent_loop(std::filesystem::path data_dir);

}  // namespace veltrani::agent
