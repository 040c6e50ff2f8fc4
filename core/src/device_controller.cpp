#include "veltrani/core/device_controller.hpp"

#include <type_traits>

#include "blocking_jobs.hpp"
#include "veltrani/core/app_files.hpp"
#include "veltrani/async/clock_wait.hpp"
#include "veltrani/core/device_checks.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/core/wifi_tunnel.hpp"

namespace veltrani::core {

namespace {

// Failures that only the connect of a location worker gives (the device not
// listed, the tunnel not opened, the image not mounted): nothing was sent.
bool failed_before_reaching_device(const ControllerError& error) {
    switch (error.kind()) {
        case ControllerErrorKind::NoDevice:
        case ControllerErrorKind::TunnelFailed:
        case ControllerErrorKind::DeveloperImageNotMounted: return true;
        default: return false;
    }
}

ControllerTasks real_tasks() {
    ControllerTasks t;
    DeviceSessionSettings session;
    session.open_wifi_tunnel = [](WifiEndpoint endpoint) { return open_wifi_tunnel(std::move(endpoint)); };
    t.location_session = device_session_task(std::move(session));
    t.app_files = app_files_worker_task();
    t.mount = [](std::string udid, std::optional<std::filesystem::path> ddi_dir) {
        return mount_developer_image_task(std::move(udid), std::move(ddi_dir));
    };
    t.usb_device_facts = [](const DeviceController& c) { return query_device_facts_usb(c); };
    t.developer_mode = [](const DeviceController& c) { return core::developer_mode_status(c); };
    return t;
}

}  // namespace

bool clear_left_nothing(const CtlResult<void>& cleared) {
    return cleared.ok() || cleared.error().kind() == ControllerErrorKind::DeveloperImageNotMounted;
}

ControllerTasks ControllerTasks::real() { return real_tasks(); }

DeviceController::DeviceController(std::string udid, ControllerTasks tasks, const platform::Clock& clock)
    : udid_(std::move(udid)), tasks_(std::move(tasks)), clock_(&clock) {}

std::unique_ptr<DeviceController> DeviceController::with_label(std::string_view label, ControllerTasks tasks,
                                                               const platform::Clock& clock) {
    return std::make_unique<DeviceController>(std::string(label), std::move(tasks), clock);
}

// Dropping the slots drops the workers' senders: each worker drains its
// channel and ends on its own thread.
DeviceController::~DeviceController() = default;

bool DeviceController::has_location_worker() const {
    auto slot = location_worker_.try_lock();
    return slot && (*slot)->worker.has_value();
}

namespace {

// An answered app-file command that failed on the app's side: its own
// answers, or a limit the worker itself applied (the opening's, a
// request's). The controller's own limit gives no answer at all.
bool is_answer_from_the_app(const ControllerError& error) {
    return is_app_level_error(error) || error.kind() == ControllerErrorKind::Timeout;
}

}  // namespace

template <class T, class MakeCommand>
asio::awaitable<CtlResult<T>> DeviceController::location_call(MakeCommand make, bool is_clear, bool is_set,
                                                              bool app_file) {
    auto slot = co_await location_worker_.lock();
    const std::shared_ptr<PhoneWatch> watch = phone_watch();
    if constexpr (std::is_void_v<T>) {
        // The phone's record knows what this computer may have left there,
        // whichever controller sent it: a clear goes only where a location
        // of ours may show, or a set of ours may still be on its way. A
        // worker kept for the app's files is no reason to clear what another
        // computer shows.
        if (is_clear && watch && !slot->location_pending && !watch->owes_clear()) co_return CtlResult<void>{};
    }
    if (!slot->worker) {
        if constexpr (std::is_void_v<T>) {
            // Nothing was set through this controller, nor left by an
            // earlier run: nothing to clear.
            if (is_clear && !watch && !slot->location_pending && !earlier_location_.load())
                co_return CtlResult<void>{};
        }
        slot->worker = start_location_worker(tasks_.location_session, udid_, wifi_endpoint);
    }
    auto [reply, answer_slot] = async::make_oneshot<CtlResult<T>>();
    // The worker is kept only when it answers with success; an error, an
    // unanswered command, a refused post or a wait cut short by the time
    // limit empties the slot before the lock is released.
    // Once the agent stops, a command given up while the worker has it
    // keeps the worker, so the final clear follows it on the same queue.
    struct Discard {
        LocationSlot& slot;
        const std::atomic<bool>& final_clear;
        bool keep = false;
        bool awaiting = false;
        ~Discard() {
            if (keep || (awaiting && final_clear.load())) return;
            slot.worker.reset();
        }
    } discard{*slot, final_clear_};
    // A set that may have reached the device (answered, or cut short by the
    // limit) leaves a location to clear; one the worker never took does not.
    const bool pending_before = slot->location_pending;
    if (is_set) slot->location_pending = true;
    if (!slot->worker->sender.send(make(std::move(reply)))) {
        slot->location_pending = pending_before;
        co_return err(ControllerError::no_device());
    }
    discard.awaiting = true;
    auto answer = co_await answer_slot.receive();
    discard.awaiting = false;
    if (!answer) {
        slot->location_pending = pending_before;
        co_return err(ControllerError::no_device());
    }
    const bool no_image = !answer->ok() && answer->error().kind() == ControllerErrorKind::DeveloperImageNotMounted;
    if (answer->ok()) {
        discard.keep = true;
        if (is_clear) {
            slot->location_pending = false;
            earlier_location_ = false;
            if (watch) watch->left_nothing(false);
        }
    } else if (no_image && (is_clear || is_set)) {
        // A device without its image shows no simulated location: whatever
        // was set or left there has gone with the restart.
        slot->location_pending = false;
        earlier_location_ = false;
        if (watch) watch->left_nothing(true);
    } else if (is_set && answer->error().cause() == state::ErrorCause::MarkNotWritten) {
        // Held back on this computer over a sound session: nothing was sent.
        slot->location_pending = pending_before;
        discard.keep = true;
    } else if (is_set && failed_before_reaching_device(answer->error())) {
        // The worker could not connect: the location never left this computer.
        slot->location_pending = pending_before;
    } else if (app_file && is_answer_from_the_app(answer->error())) {
        // The app's own answer came back over a sound session: the tunnel
        // and the location it holds stay.
        discard.keep = true;
    }
    co_return std::move(*answer);
}

template <class T, class MakeCommand>
asio::awaitable<CtlResult<T>> DeviceController::app_files_call(MakeCommand make) {
    auto slot = co_await app_files_worker_.lock();
    if (!slot->worker) slot->worker = start_app_files_worker(tasks_.app_files, udid_);
    auto [reply, answer_slot] = async::make_oneshot<CtlResult<T>>();
    // Kept while it answers with success or with the app's own answer, as
    // the location worker.
    struct Discard {
        AppFilesSlot& slot;
        bool keep = false;
        ~Discard() {
            if (!keep) slot.worker.reset();
        }
    } discard{*slot};
    if (!slot->worker->sender.send(make(std::move(reply)))) co_return err(ControllerError::no_device());
    auto answer = co_await answer_slot.receive();
    if (!answer) co_return err(ControllerError::no_device());
    if (answer->ok() || is_answer_from_the_app(answer->error())) discard.keep = true;
    co_return std::move(*answer);
}

asio::awaitable<CtlResult<DeviceFacts>> DeviceController::device_info() {
    if (wifi_endpoint) {
        auto make = [](Reply<DeviceFacts> r) { return LocationWorkerCommand(DeviceInfoCmd{std::move(r)}); };
        co_return co_await async::with_time_limit(*clock_, limits.device_info,
                                                  location_call<DeviceFacts>(make, false, false),
                                                  ControllerError::timeout());
    }
    co_return co_await async::with_time_limit(*clock_, limits.device_info, tasks_.usb_device_facts(*this),
                                              ControllerError::timeout());
}

asio::awaitable<CtlResult<DeveloperModeStatus>> DeviceController::developer_mode_status() {
    co_return co_await async::with_time_limit(*clock_, limits.developer_mode_status, tasks_.developer_mode(*this),
                                              ControllerError::timeout());
}

asio::awaitable<CtlResult<void>> DeviceController::mount_developer_image() {
    // The job itself ends at the operation's limit too: a mount that hangs
    // would otherwise keep the device's turn, and every later mount of the
    // device would wait behind it.
    const auto limit = limits.mount_developer_image;
    std::function<CtlResult<void>()> job = [mount = tasks_.mount, udid = udid_,
                                            dir = shared_ddi_dir ? shared_ddi_dir->get() : ddi_dir, limit,
                                            clock = clock_]() {
        std::function<asio::awaitable<CtlResult<void>>()> work = [&]() {
            return async::with_time_limit(*clock, limit, mount(udid, dir), ControllerError::timeout());
        };
        return detail::run_on_private_context(work);
    };
    co_return co_await async::with_time_limit(*clock_, limits.mount_developer_image,
                                              detail::run_device_job("mount:" + udid_, std::move(job)),
                                              ControllerError::timeout());
}

asio::awaitable<CtlResult<void>> DeviceController::set_location(double latitude, double longitude) {
    auto make = [latitude, longitude, watch = phone_watch()](Reply<void> r) {
        return LocationWorkerCommand(SetLocationCmd{latitude, longitude, std::move(r), watch});
    };
    co_return co_await async::with_time_limit(*clock_, limits.location, location_call<void>(make, false, true),
                                              ControllerError::timeout());
}

asio::awaitable<CtlResult<void>> DeviceController::clear_location() {
    auto make = [](Reply<void> r) { return LocationWorkerCommand(ClearLocationCmd{std::move(r)}); };
    co_return co_await async::with_time_limit(*clock_, limits.location, location_call<void>(make, true, false),
                                              ControllerError::timeout());
}

asio::awaitable<CtlResult<void>> DeviceController::check_location_worker() {
    auto make = [](Reply<void> r) { return LocationWorkerCommand(CheckCmd{std::move(r)}); };
    co_return co_await async::with_time_limit(*clock_, limits.location, location_call<void>(make, false, false),
                                              ControllerError::timeout());
}

namespace {

ControllerError not_a_plain_app_name(const std::string& name) {
    return ControllerError::io("not a plain file name below Documents: \"" + name + "\"");
}

}  // namespace

template <class T, class MakeAppCommand>
asio::awaitable<CtlResult<T>> DeviceController::app_file_call(MakeAppCommand make) {
    if (wifi_endpoint) {
        auto location = [&make](Reply<T> r) { return LocationWorkerCommand(make(std::move(r))); };
        co_return co_await async::with_time_limit(*clock_, limits.app_file,
                                                  location_call<T>(location, false, false, true),
                                                  ControllerError::timeout());
    }
    auto usb = [&make](Reply<T> r) { return AppFilesWorkerCommand(make(std::move(r))); };
    co_return co_await async::with_time_limit(*clock_, limits.app_file, app_files_call<T>(usb),
                                              ControllerError::timeout());
}

// Over Wi-Fi the location worker serves the app's files inside its tunnel;
// over USB the app-files worker does, beside the location.
asio::awaitable<CtlResult<std::vector<std::uint8_t>>> DeviceController::read_app_file(std::string bundle_id,
                                                                                      std::string file_name,
                                                                                      std::uint64_t max_bytes) {
    if (!is_plain_relative_name(file_name)) co_return err(not_a_plain_app_name(file_name));
    using Bytes = std::vector<std::uint8_t>;
    auto make = [bundle_id = std::move(bundle_id), file_name = std::move(file_name), max_bytes](Reply<Bytes> r) mutable {
        return ReadAppFileCmd{std::move(bundle_id), std::move(file_name), std::move(r), max_bytes};
    };
    co_return co_await app_file_call<Bytes>(std::move(make));
}

asio::awaitable<CtlResult<AppFileStamp>> DeviceController::app_file_stamp(std::string bundle_id,
                                                                        std::string file_name) {
    if (!is_plain_relative_name(file_name)) co_return err(not_a_plain_app_name(file_name));
    auto make = [bundle_id = std::move(bundle_id), file_name = std::move(file_name)](Reply<AppFileStamp> r) mutable {
        return AppFileStampCmd{std::move(bundle_id), std::move(file_name), std::move(r)};
    };
    co_return co_await app_file_call<AppFileStamp>(std::move(make));
}

asio::awaitable<CtlResult<void>> DeviceController::write_app_file(std::string bundle_id, std::string file_name,
                                                                  std::vector<std::uint8_t> contents) {
    if (!is_plain_relative_name(file_name)) co_return err(not_a_plain_app_name(file_name));
    auto make = [bundle_id = std::move(bundle_id), file_name = std::move(file_name),
                 contents = std::move(contents)](Reply<void> r) mutable {
        return WriteAppFileCmd{std::move(bundle_id), std::move(file_name), std::move(contents), std::move(r)};
    };
    co_return co_await app_file_call<void>(std::move(make));
}

asio::awaitable<CtlResult<std::vector<AppFileEntry>>> DeviceController::read_app_dir(std::string bundle_id,
                                                                                     std::string folder_name) {
    if (!is_plain_relative_name(folder_name)) co_return err(not_a_plain_app_name(folder_name));
    using Entries = std::vector<AppFileEntry>;
    auto make = [bundle_id = std::move(bundle_id), folder_name = std::move(folder_name)](Reply<Entries> r) mutable {
        return ReadAppDirCmd{std::move(bundle_id), std::move(folder_name), std::move(r)};
    };
    co_return co_await app_file_call<Entries>(std::move(make));
}

asio::awaitable<CtlResult<void>> DeviceController::remove_app_file(std::string bundle_id, std::string file_name) {
    if (!is_plain_relative_name(file_name)) co_return err(not_a_plain_app_name(file_name));
    auto make = [bundle_id = std::move(bundle_id), file_name = std::move(file_name)](Reply<void> r) mutable {
        return RemoveAppFileCmd{std::move(bundle_id), std::move(file_name), std::move(r)};
    };
    co_return co_await app_file_call<void>(std::move(make));
}

}  // namespace veltrani::core
