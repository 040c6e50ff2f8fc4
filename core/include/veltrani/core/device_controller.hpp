// The one implementation of DeviceOps: one device, two lazily started
// session workers (location; app files over USB), each slot behind a FIFO
// async lock held from before the slot is looked at until the answer is in.
// A worker is kept only while it answers with success: an error answer, an
// unanswered command, a refused post or a command that ran out of time
// empties the slot, and the next operation starts a fresh worker. The app's
// own answer to a file command ("Object not found") is no failure of the
// location worker's session and keeps it.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltrani/async/lock.hpp"
#include "veltrani/core/device_ops.hpp"
#include "veltrani/core/session_worker.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::core {

class DeviceController;

// Work run on the blocking pool inside a private io_context of its own.
using MountTask = std::function<asio::awaitable<CtlResult<void>>(std::string udid,
                                                                 std::optional<std::filesystem::path> ddi_dir)>;

// What the controller runs behind its operations; the defaults reach a real
// device. Tests replace them.
struct ControllerTasks {
    LocationSessionTask location_session;
    AppFilesTask app_files;
    MountTask mount;
    std::function<asio::awaitable<CtlResult<DeviceFacts>>(const DeviceController&)> usb_device_facts;
    std::function<asio::awaitable<CtlResult<DeveloperModeStatus>>(const DeviceController&)> developer_mode;

    static ControllerTasks real();
};

// A developer-image folder that its owner may change while controllers use
// it: each mount reads the value of the moment.
class SharedDdiDir {
public:
    std::optional<std::filesystem::path> get() const {
        std::lock_guard lock(mutex_);
        return dir_;
    }
    // True when the value changed.
    bool set(std::optional<std::filesystem::path> dir) {
        std::lock_guard lock(mutex_);
        if (dir_ == dir) return false;
        dir_ = std::move(dir);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> dir_;
};

class DeviceController final : public DeviceOps {
public:
    // Every operation's time limit is measured on `clock`, which outlives the
    // controller and its operations.
    explicit DeviceController(std::string udid, ControllerTasks tasks = ControllerTasks::real(),
                              const platform::Clock& clock = platform::system_clock());
    static std::unique_ptr<DeviceController> with_label(std::string_view label,
                                                        ControllerTasks tasks = ControllerTasks::real(),
                                                        const platform::Clock& clock = platform::system_clock());
    ~DeviceController() override;
    DeviceController(const DeviceController&) = delete;
    DeviceController& operator=(const DeviceController&) = delete;

    // Set by the creator before the controller is shared or used.
    std::optional<std::filesystem::path> ddi_dir;
    // When set, it is the folder, in place of ddi_dir.
    std::shared_ptr<const SharedDdiDir> shared_ddi_dir;
    std::optional<WifiEndpoint> wifi_endpoint;
    OperationLimits limits;

    const std::string& udid() const { return udid_; }

    asio::awaitable<CtlResult<DeviceFacts>> device_info() override;
    asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status() override;
    asio::awaitable<CtlResult<void>> mount_developer_image() override;
    asio::awaitable<CtlResult<void>> set_location(double latitude, double longitude) override;
    asio::awaitable<CtlResult<void>> clear_location() override;
    asio::awaitable<CtlResult<void>> check_location_worker() override;
    asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_app_file(
        std::string bundle_id, std::string file_name, std::uint64_t max_bytes = kAppFileMaxBytes) override;
    asio::awaitable<CtlResult<AppFileStamp>> app_file_stamp(std::string bundle_id, std::string file_name) override;
    asio::awaitable<CtlResult<void>> write_app_file(std::string bundle_id, std::string file_name,
                                                    std::vector<std::uint8_t> contents) override;
    asio::awaitable<CtlResult<std::vector<AppFileEntry>>> read_app_dir(std::string bundle_id,
                                                                       std::string folder_name) override;
    asio::awaitable<CtlResult<void>> remove_app_file(std::string bundle_id, std::string file_name) override;
    void prepare_final_clear() override { final_clear_ = true; }
    void expect_earlier_location() override { earlier_location_ = true; }
    void forget_earlier_location() override { earlier_location_ = false; }

    // For tests and diagnostics: whether a location worker sits in its slot.
    bool has_location_worker() const;

private:
    struct LocationSlot {
        std::optional<SessionWorker<LocationWorkerCommand>> worker;
        // A location was set since the last clear that the device confirmed:
        // a clear must reach the device even when the slot is empty.
        bool location_pending = false;
    };
    struct AppFilesSlot {
        std::optional<SessionWorker<AppFilesWorkerCommand>> worker;
    };

    // One command round trip on the location worker, under its slot lock.
    template <class T, class MakeCommand>
    asio::awaitable<CtlResult<T>> location_call(MakeCommand make, bool is_clear, bool is_set, bool app_file = false);
    // One command round trip on the USB app-files worker, under its slot lock.
    template <class T, class MakeCommand>
    asio::awaitable<CtlResult<T>> app_files_call(MakeCommand make);
    // One app-file command under the 30 s limit, on the location worker
    // over Wi-Fi and on the app-files worker over USB.
    template <class T, class MakeAppCommand>
    asio::awaitable<CtlResult<T>> app_file_call(MakeAppCommand make);

    std::string udid_;
    ControllerTasks tasks_;
    const platform::Clock* clock_;
    // Set once the agent stops: a command abandoned while its worker has it
    // keeps that worker, whose queue then carries the final clear.
    std::atomic<bool> final_clear_{false};
    // A location an earlier run set may still show, until a clear of ours
    // is answered.
    std::atomic<bool> earlier_location_{false};
    mutable async::AsyncMutex<LocationSlot> location_worker_;
    async::AsyncMutex<AppFilesSlot> app_files_worker_;
};

}  // namespace veltrani::core
