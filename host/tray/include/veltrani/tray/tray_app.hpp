// The tray application: its state, owned by the event loop on the main
// thread and touched by nothing else; the loop's handler and its
// once-a-second tick; start-up and the one orderly way out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/host/update_state.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/platform/file_lock.hpp"
#include "veltrani/tray/events.hpp"
#include "veltrani/tray/handlers.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::tray {

using Path = std::filesystem::path;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kProductName = "Veltrani GPS";
inline constexpr std::string_view kDiagPrefix = "veltrani-gps-tray: ";
inline constexpr std::chrono::seconds kTickPeriod{1};

// The self-update state shown in the panel.
using UpdateState = host::UpdateState;

// The two tray icon images, made once at start.
struct TrayIconImages {
    std::unique_ptr<ui::IconImage> colour;
    std::unique_ptr<ui::IconImage> grey;
};

enum class IconState : std::uint8_t { Colour, Grey };

// The update workers still running. The network and crypto libraries they
// use are torn down as the process exits, so a worker left running then
// crashes the program on its way out: when the tray goes, its workers are
// told to stop and waited for, `kUpdateWorkerGrace` at most.
inline constexpr std::chrono::seconds kUpdateWorkerGrace{5};
class UpdateWorkers {
public:
    struct Shared {
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };

    UpdateWorkers() = default;
    UpdateWorkers(const UpdateWorkers&) = delete;
    UpdateWorkers& operator=(const UpdateWorkers&) = delete;
    ~UpdateWorkers() { (void)stop_and_wait(kUpdateWorkerGrace); }

    // Counts a worker in; it counts itself out through `worker_ended`.
    std::shared_ptr<Shared> worker_started();
    static void worker_ended(Shared& shared);
    // Asks every worker to stop; true when none runs any more within `limit`.
    bool stop_and_wait(std::chrono::milliseconds limit);
    int running() const;

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct TrayApp {
    // Not owned: the window system and the clocks live as long as the program.
    ui::Platform* platform = nullptr;
    const platform::Clock* clock = &platform::system_clock();

    std::unique_ptr<host::AgentSupervisor> supervisor;
    std::optional<std::uint64_t> last_update_check;  // Unix seconds
    TrayProxy proxy;
    UpdateState update_state;
    Path agent_path;
    PanelWindow panel;
    WizardWindowState wizard;
    std::string setup_item_id;
    std::string quit_item_id;
    std::unique_ptr<ui::TrayIcon> tray_icon;
    // The view last pushed to the panel page.
    std::optional<host::PanelView> last_panel_view;
    std::optional<Path> exe_path;
    std::optional<Instant> panel_hidden_at;
    std::optional<Instant> panel_shown_at;
    TrayIconImages icons;
    double panel_height = 300.0;
    bool fresh_device_seen = false;
    // devices.json as the tray found it before it started its agent (none:
    // not there), and whether an agent has written it since: from then on
    // an empty list is the running agent's word that it sees no device.
    std::optional<std::filesystem::file_time_type> index_at_start;
    bool index_written_since_start = false;
    bool autostart = false;
    bool updates_supported = false;
    bool quitting = false;
    bool update_in_flight = false;
    std::optional<IconState> icon_state;
    // The tooltip last given to the icon.
    std::string tooltip;
    // The embedded brand mark (PNG), for the pages.
    std::span<const std::uint8_t> brand_mark;
    // The wizard page's font (TrueType) and its picture of the tray icon with
    // the panel (PNG).
    std::span<const std::uint8_t> brand_font;
    std::span<const std::uint8_t> location_hint;
    // Held for the life of the process.
    std::optional<platform::LockFile> lock;
    Instant tick_deadline{};
    // Last, so that the workers are stopped before anything else goes.
    UpdateWorkers update_workers;
};

// Notes devices.json as it is before the tray starts its agent.
void note_device_index_at_start(TrayApp& app);
// True once an agent has written devices.json since the tray started.
bool index_written_since_start(TrayApp& app);

// One event of the window system's loop, on the main thread.
void handle_tray_event(TrayApp& app, ui::LoopEvent& event, ui::ControlFlow& flow);
void tick_tray(TrayApp& app);
// Quits once: hides the panel, removes the icon, stops the agent, and says
// so when it had to be killed or its clear did not reach every phone (those
// named by the statuses it left, which may still show the location).
void quit_tray(TrayApp& app);

// Modal boxes titled as given; report_error also copies the text to
// standard error.
void show_message_box(ui::Platform& platform, std::string_view title, std::string_view text, bool error);
void report_error(ui::Platform& platform, std::string_view text);
bool ask_ok_cancel(ui::Platform& platform, std::string_view title, std::string_view text);

// The Open at Login switch as the panel and the wizard flip it; a failure is
// shown in an information box.
void set_open_at_login(TrayApp& app, bool on);

enum class TrayLockOutcome : std::uint8_t { Locked, HeldElsewhere, Unlocked };
struct TrayLock {
    TrayLockOutcome outcome = TrayLockOutcome::Unlocked;
    std::optional<platform::LockFile> handle;  // Locked only
};
// The per-user single-instance lock "tray.lock" in the data folder; its
// diagnostics go to standard error.
TrayLock acquire_tray_lock(const Path& data_dir);
// "onboarding-done" in the data folder exists as a file.
bool is_onboarding_done(const Path& data_dir);

// What start-up takes from outside: the window system, the embedded pages
// and brand mark, and the clock.
struct TrayStartup {
    ui::Platform* platform = nullptr;
    const platform::Clock* clock = &platform::system_clock();
    std::span<const std::uint8_t> brand_mark;
    std::string_view wizard_page;
    std::span<const std::uint8_t> brand_font;
    std::span<const std::uint8_t> location_hint;
    host::SupervisorPolicy policy;
    // The panel page (HTML); empty: a blank page.
    std::string_view panel_page;
};

// Brings the tray up and runs its loop; the exit code (0 in every orderly
// end, also when start-up ends early). The program's entry has run
// `configure_update_framework` before it made the window system.
int run_tray(TrayStartup startup);

}  // namespace veltrani::tray
