// What the agent may ask of one device: ten operations, each under a fixed
// time limit, each ending in its value or a ControllerError. Operations are
// coroutines: nothing is sent and no clock is read before the first await,
// and dropping one at any point releases what it holds. Their texts and
// contents are taken by value, so an operation may be kept before it is
// awaited; the object itself must outlive the operations it hands out.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/state/controller_error.hpp"

namespace veltrani::core {

using state::ControllerError;
using state::ControllerErrorKind;
using state::CtlResult;

// The device's identity as lockdown reports it; a value that could not be
// read is an empty text.
struct DeviceFacts {
    std::string udid;
    std::string name;
    std::string product_type;
    std::string ios_version;
    bool operator==(const DeviceFacts&) const = default;
};

struct DeveloperModeStatus {
    bool trusted = false;         // the device accepted a lockdown session with our record
    bool developer_mode = false;  // as the device reported it; `trusted` when unknown
    bool operator==(const DeveloperModeStatus&) const = default;
};

// One file of a folder below the companion app's Documents folder.
struct AppFileEntry {
    std::string name;
    std::vector<std::uint8_t> contents;
    bool operator==(const AppFileEntry&) const = default;
};

// The most the agent takes of one file of the app's Documents unless the
// caller names its own bound: as much as a state file of the data folder may
// hold. The size the phone states is checked before any byte is read.
inline constexpr std::uint64_t kAppFileMaxBytes = 4u * 1024 * 1024;
// The most one listing takes in all, over every file it reads.
inline constexpr std::uint64_t kAppListingMaxBytes = 16u * 1024 * 1024;

// What the phone states of one file, without reading it: its size and its
// modification time. A file that is rewritten gets a new stamp.
struct AppFileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_unix_ns = 0;
    bool operator==(const AppFileStamp&) const = default;
};

// How a controller reaches its device over Wi-Fi.
struct WifiEndpoint {
    std::filesystem::path pairing_file;  // the device's rp-pairing.plist
    asio::ip::address address;
    std::uint16_t port = 0;
    bool operator==(const WifiEndpoint&) const = default;
};

// The time limit of each operation.
struct OperationLimits {
    std::chrono::milliseconds device_info{15000};
    std::chrono::milliseconds developer_mode_status{15000};
    std::chrono::milliseconds mount_developer_image{180000};
    std::chrono::milliseconds location{30000};  // set, clear and the worker check
    std::chrono::milliseconds app_file{30000};
};

// What the agent keeps of one phone beyond any one controller: whether this
// computer may have left a location there. A controller tells it of every
// set just before it goes out and of every answer that leaves the phone
// showing nothing; it asks it whether a clear is owed at all.
class PhoneWatch {
public:
    virtual ~PhoneWatch() = default;
    // The device's location service is reached and a set is about to be
    // sent. A text refuses the set: nothing goes to the device.
    virtual std::optional<std::string> before_set() = 0;
    // The device answered a clear, or that it has no developer image mounted
    // (it restarted: nothing simulated can show there).
    virtual void left_nothing(bool no_image) = 0;
    // A location of this computer's may show there: a clear must go out.
    virtual bool owes_clear() const = 0;
};

class DeviceOps {
public:
    virtual ~DeviceOps() = default;

    // The phone's record, shared by every controller of the phone. None: the
    // controller keeps its own account (the one-shot commands).
    void watch_phone(std::shared_ptr<PhoneWatch> watch) {
        std::lock_guard guard(watch_mutex_);
        watch_ = std::move(watch);
    }
    std::shared_ptr<PhoneWatch> phone_watch() const {
        std::lock_guard guard(watch_mutex_);
        return watch_;
    }

    virtual asio::awaitable<CtlResult<DeviceFacts>> device_info() = 0;
    virtual asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status() = 0;
    virtual asio::awaitable<CtlResult<void>> mount_developer_image() = 0;
    virtual asio::awaitable<CtlResult<void>> set_location(double latitude, double longitude) = 0;
    virtual asio::awaitable<CtlResult<void>> clear_location() = 0;
    virtual asio::awaitable<CtlResult<void>> check_location_worker() = 0;
    // A file larger than `max_bytes` is refused (an app-level Io error)
    // without reading it.
    virtual asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_app_file(
        std::string bundle_id, std::string file_name, std::uint64_t max_bytes = kAppFileMaxBytes) = 0;
    // The file's stamp alone; a device that cannot say answers with an error,
    // and the caller then reads the file as it would without one.
    virtual asio::awaitable<CtlResult<AppFileStamp>> app_file_stamp(std::string bundle_id, std::string file_name) {
        (void)bundle_id;
        (void)file_name;
        co_return err(ControllerError::other("file stamps are not available"));
    }
    virtual asio::awaitable<CtlResult<void>> write_app_file(std::string bundle_id, std::string file_name,
                                                            std::vector<std::uint8_t> contents) = 0;
    virtual asio::awaitable<CtlResult<std::vector<AppFileEntry>>> read_app_dir(std::string bundle_id,
                                                                               std::string folder_name) = 0;
    virtual asio::awaitable<CtlResult<void>> remove_app_file(std::string bundle_id,
                                                             std::string file_name) = 0;

    // The agent is stopping: from now on an operation given up after its
    // command went to the device leaves the way to the device in place, so
    // the last clear queues behind whatever was already sent instead of
    // racing it on a new connection. Nothing by default.
    virtual void prepare_final_clear() {}
    // An earlier run may have left the device showing a simulated location
    // (it stopped before its clear reached the device, or never stopped):
    // the next clear goes to the device even though nothing was set through
    // this object. Nothing by default.
    virtual void expect_earlier_location() {}
    // What an earlier run left is no longer ours to clear (another computer
    // drives the device now): a clear goes to the device again only for what
    // was set through this object. Nothing by default.
    virtual void forget_earlier_location() {}

private:
    mutable std::mutex watch_mutex_;
    std::shared_ptr<PhoneWatch> watch_;
};

// A clear that leaves no simulated location on the device: answered, or
// refused because the device has no developer image mounted (it restarted
// since, and nothing can be simulating a location there).
bool clear_left_nothing(const CtlResult<void>& cleared);

}  // namespace veltrani::core
