// The self-update front end as the loop sees it: the framework's start-up
// step, the check and download threads, their results, and the install.
#include <system_error>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/thread.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/update/manager.hpp"
#include "veltrani/update/settings.hpp"
#include "veltrani/update/startup.hpp"

namespace veltrani::tray {
namespace {

constexpr std::string_view kCannotUpdate = "this build cannot update itself";

// Downloads wait in the data folder until they are applied.
Path update_staging_dir() { return state::resolve_data_dir() / "updates"; }

// The environment variable and the built-in address are weighed by choose_update_feed. Its choice
// is either a folder, read as a local feed, or an address, read as a web feed.
update::Feed update_feed() {
    const host::UpdateFeedChoice choice =
        host::choose_update_feed(platform::get_env(host::kUpdateFeedVariable), update::kBuiltInFeedUrl);
    if (choice.kind == host::UpdateFeedChoice::Kind::Folder) return update::FolderFeed{choice.folder};
    return update::WebFeed{choice.address};
}

// The framework's manager for this build and its feed; none when the
// framework refuses them (an address that is not allowed, a program whose
// place is unknown, ...).
// Set when the tray goes: a check or download then ends at once.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// An unknown program path, a key that does not parse and a refusal by the framework all give the
// same empty result. Workers pass a stop flag; callers on the loop's side leave it null. A new
// manager is opened for each use, so no manager is shared between threads.
std::optional<update::UpdateManager> open_updater(StopFlag stop = nullptr) {
    const auto exe = platform::current_executable_path();
    if (!exe) return std::nullopt;
    auto key = update::parse_public_key(update::kReleasePublicKey);
    if (!key) return std::nullopt;
    update::ManagerOptions options;
    options.feed = update_feed();
    options.current_version = std::string(update::kProgramVersion);
    options.public_key = *key;
    options.staging_dir = update_staging_dir();
    // The folder holding the running program is taken as the place to install into.
    options.install_dir = exe->parent_path();
    options.program = *exe;
    options.stop = std::move(stop);
    auto manager = update::UpdateManager::open(std::move(options));
    if (!manager) return std::nullopt;
    return std::move(manager).value();
}

// Run by the framework while the program is being uninstalled; never fails.
void clean_up_before_uninstall(const std::string& /*version*/) {
    // Neither step can report a failure: the registration's result is discarded, and the
    // error_code form of remove does not throw when the file is missing or locked. The file is the
    // marker finish_wizard writes.
    if (const auto exe = platform::current_executable_path()) (void)host::register_open_at_login(*exe, false);
    std::error_code ec;
    std::filesystem::remove(state::resolve_data_dir() / "onboarding-done", ec);
}

// The text field holds an error message here and a version on success; the failed flag tells the
// reader which one it is.
UpdateFinished check_failure(std::string text) {
    return UpdateFinished{UpdateFinished::Kind::Check, true, std::move(text)};
}
UpdateFinished download_failure(std::string text) {
    return UpdateFinished{UpdateFinished::Kind::Download, true, std::move(text)};
}

// Runs on a worker thread and touches nothing of the app. There are three outcomes: a failure with
// its message, success with a version, and success with no version when nothing newer was found.
UpdateFinished run_update_check(StopFlag stop) {
    auto manager = open_updater(std::move(stop));
    if (!manager) return check_failure(std::string(kCannotUpdate));
    auto found = manager->check_for_update();
    if (!found) return check_failure(found.error().message);
    std::optional<std::string> version;
    if (found->has_value()) version = (*found)->version;
    return UpdateFinished{UpdateFinished::Kind::Check, false, std::move(version)};
}

// The check is repeated because the manager that made the earlier one is gone. An update that has
// vanished meanwhile is a failure here, unlike in run_update_check. The version reported is that
// of the download itself, which may differ from the one first shown.
UpdateFinished run_update_download(StopFlag stop) {
    auto manager = open_updater(std::move(stop));
    if (!manager) return download_failure(std::string(kCannotUpdate));
    auto found = manager->check_for_update();
    if (!found) return download_failure(found.error().message);
    if (!found->has_value()) return download_failure("the update is no longer available");
    auto got = manager->download(**found);
    if (!got) return download_failure(got.error().message);
    return UpdateFinished{UpdateFinished::Kind::Download, false, got->version};
}

// Starts the named worker, which posts its one result; false when the thread
// could not be started.
bool spawn_update_worker(TrayApp& app, std::string name, UpdateFinished (*work)(StopFlag)) {
    TrayProxy proxy = app.proxy;
    // Counted before the thread exists, so stop_and_wait cannot miss a worker that is just
    // starting. If the thread does not start, the count is taken back below.
    auto shared = app.update_workers.worker_started();
    // The worker holds copies of the proxy and the shared block, not the app, so it may outlive
    // the app. The stop flag it hands on points into that block and shares its ownership, which
    // keeps the flag alive as long as it is held.
    auto started = platform::spawn_detached_thread([proxy, name, work, shared] {
        platform::set_current_thread_name(name);
        // The loop may have ended meanwhile; the result is then dropped.
        (void)proxy.post(work(StopFlag(shared, &shared->stop)));
        // Comes after the post, so a count of zero means each worker has already tried to deliver
        // its result.
        UpdateWorkers::worker_ended(*shared);
    });
    if (!started) UpdateWorkers::worker_ended(*shared);
    return started.ok();
}

// At most one check or download runs at a time. The flag stays set until on_update_result clears
// it; when the thread cannot start no result will come, so it is cleared here.
void start_update_worker(TrayApp& app, UpdateState::Kind running, const char* name, UpdateFinished (*work)(StopFlag)) {
    if (!app.updates_supported || app.update_in_flight) return;
    app.update_in_flight = true;
    app.update_state = UpdateState{running, {}};
    if (!spawn_update_worker(app, name, work)) {
        app.update_in_flight = false;
        app.update_state = UpdateState{};
    }
}

}  // namespace

std::shared_ptr<UpdateWorkers::Shared> UpdateWorkers::worker_started() {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->running;
    return shared_;
}

// Takes the shared block rather than the owner, because a detached worker may end after its
// UpdateWorkers object is gone.
void UpdateWorkers::worker_ended(Shared& shared) {
    const std::lock_guard lock(shared.mutex);
    --shared.running;
    shared.ended.notify_all();
}

// Asks the workers to stop, then waits for the count to reach zero. The wait releases the mutex,
// which worker_ended needs to lower the count. False means the limit passed with a worker still
// running.
bool UpdateWorkers::stop_and_wait(std::chrono::milliseconds limit) {
    shared_->stop.store(true);
    std::unique_lock lock(shared_->mutex);
    return shared_->ended.wait_for(lock, limit, [this] { return shared_->running == 0; });
}

int UpdateWorkers::running() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

// May not return: when the framework's step asks for an exit, the process ends here with code 0.
// Otherwise the caller gets its arguments back without those meant for the framework.
std::vector<std::string> configure_update_framework(std::vector<std::string> args) {
    update::StartupOptions options;
    options.current_version = std::string(update::kProgramVersion);
    options.staging_dir = update_staging_dir();
    if (const auto exe = platform::current_executable_path()) options.install_dir = exe->parent_path();
    options.on_uninstall = clean_up_before_uninstall;
    // A downloaded update waits for the user's "Install and Restart".
    options.apply_downloaded_update = false;
    if (update::run_startup_step(args, options) == update::StartupAction::Exit) std::exit(0);
    return update::without_startup_arguments(std::move(args));
}

// Answered by trying: a manager is opened and dropped, so the answer follows the same conditions a
// real check meets.
bool updates_supported() { return open_updater().has_value(); }

bool update_check_due(const TrayApp& app) {
    return host::update_check_due(app.updates_supported, app.update_in_flight, app.last_update_check,
                                  platform::unix_seconds_at(app.clock->wall_now()));
}

void start_update_check(TrayApp& app) {
    // start_update_worker makes the same test, but it is needed here first: otherwise a call that
    // starts nothing would still move the time of the last check.
    if (!app.updates_supported || app.update_in_flight) return;
    // Taken at the start, so a failing check waits for the next day too.
    app.last_update_check = platform::unix_seconds_at(app.clock->wall_now());
    start_update_worker(app, UpdateState::Kind::Checking, "update-check", &run_update_check);
}

void start_update_download(TrayApp& app) {
    start_update_worker(app, UpdateState::Kind::Downloading, "update-download", &run_update_download);
}

// The flag is cleared first, for failures too, so another check or download can start. The host
// library turns the report into the state that panel_update_row later reads.
void on_update_result(TrayApp& app, UpdateFinished result) {
    app.update_in_flight = false;
    host::UpdateReport report;
    report.kind = result.kind == UpdateFinished::Kind::Check ? host::UpdateReport::Kind::Check
                                                             : host::UpdateReport::Kind::Download;
    report.failed = result.failed;
    report.text = std::move(result.text);
    app.update_state = host::state_after_report(report);
    refresh_panel(app);
}

host::UpdateRow panel_update_row(const TrayApp& app) { return host::update_row(app.update_state); }

// True means the tray has been quit, even if the update then failed to apply; false means the app
// carries on. The user is asked only when the devices' state gives a question, and a cancel leaves
// everything as it was.
bool install_update(TrayApp& app) {
    const auto devices = host::snapshot_devices(app.supervisor->data_dir(), host::kStaleAfter, *app.clock);
    if (const auto question = host::install_update_question(devices)) {
        if (!ask_ok_cancel(*app.platform, kProductName, *question)) return false;
    }
    auto manager = open_updater();
    if (!manager) {
        show_message_box(*app.platform, kProductName, "This build cannot update itself.", false);
        return false;
    }
    // The download is looked up again rather than taken from update_state. If it cannot be read or
    // is gone, the state is cleared and a new check is asked for.
    auto waiting = manager->downloaded_update();
    if (!waiting || !waiting->has_value()) {
        app.update_state = UpdateState{};
        start_update_check(app);
        refresh_panel(app);
        return false;
    }
    // Every device goes back to its real location before the program's files change.
    quit_tray(app);
    // The tray is already down at this point, so a failure can only be reported, not undone.
    auto applied = manager->apply_and_restart(**waiting);
    if (!applied) {
        report_error(*app.platform, "Veltrani GPS could not install the update (" + applied.error().message +
                                        "). It will try again next time you open the app.");
    }
    return true;
}

}  // namespace veltrani::tray
