// A DeviceOps for the rail tests: the companion app's Documents folder held
// in memory, the location calls recorded, and every call able to fail on
// demand. A write lands whole (the phone writes a temporary file and moves
// it over the target) and creates its folder; a listing names every file
// directly inside the folder, in name order, and fails for a folder that was
// never made.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_ops.hpp"

namespace agent_test {

using veltrani::core::AppFileEntry;
using veltrani::core::ControllerError;
using veltrani::core::CtlResult;
using veltrani::core::DeveloperModeStatus;
using veltrani::core::DeviceFacts;

class FakeDeviceOps : public veltrani::core::DeviceOps {
public:
    // The Documents folder: path relative to it ("controllers/a.json") -> contents.
    std::map<std::string, std::vector<std::uint8_t>> documents;
    std::set<std::string> folders;
    // The bundle id every app call must name; a call with another one fails.
    std::string bundle_id = "com.example.companion";

    // Set to make the next calls of that kind fail with the error.
    std::optional<ControllerError> fail_read_file, fail_write_file, fail_read_dir, fail_remove_file;
    std::optional<ControllerError> fail_device_info, fail_developer_mode, fail_mount, fail_set, fail_clear;
    // Set: each set waits this long first, as on a phone that went quiet.
    std::chrono::milliseconds set_delay{0};

    DeviceFacts facts{"udid", "iPhone", "iPhone15,2", "17.4"};
    DeveloperModeStatus developer_mode{true, true};

    // What was asked, one line a call ("read_app_dir controllers", "set 1,2", ...).
    std::vector<std::string> calls;
    std::vector<std::pair<double, double>> set_locations;
    int clears = 0;
    int mounts = 0;

    // How often each file was written: its modification time in the stamp.
    std::map<std::string, std::int64_t> versions;

    void put_file(const std::string& path, std::string_view text) {
        documents[path] = std::vector<std::uint8_t>(text.begin(), text.end());
        ++versions[path];
        if (const auto slash = path.rfind('/'); slash != std::string::npos) folders.insert(path.substr(0, slash));
    }
    std::optional<std::string> file_text(const std::string& path) const {
        const auto it = documents.find(path);
        if (it == documents.end()) return std::nullopt;
        return std::string(it->second.begin(), it->second.end());
    }
    int count_calls(std::string_view prefix) const {
        int n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Told that an earlier run may have left a location on the device.
    bool expects_earlier = false;
    void expect_earlier_location() override { expects_earlier = true; }
    void forget_earlier_location() override { expects_earlier = false; }

    asio::awaitable<CtlResult<DeviceFacts>> device_info() override {
        record("device_info");
        if (fail_device_info) co_return veltrani::err(*fail_device_info);
        co_return facts;
    }
    asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status() override {
        record("developer_mode_status");
        if (fail_developer_mode) co_return veltrani::err(*fail_developer_mode);
        co_return developer_mode;
    }
    asio::awaitable<CtlResult<void>> mount_developer_image() override {
        record("mount_developer_image");
        ++mounts;
        if (fail_mount) co_return veltrani::err(*fail_mount);
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<void>> set_location(double latitude, double longitude) override {
        record("set " + std::to_string(latitude) + "," + std::to_string(longitude));
        if (set_delay.count() > 0) co_await veltrani::async::sleep_for(set_delay);
        // As the controller does: the phone's record hears of an answer
        // that no image is mounted, and of each set before it goes out.
        const auto watch = phone_watch();
        if (fail_set) {
            if (fail_set->kind() == veltrani::core::ControllerErrorKind::DeveloperImageNotMounted) {
                expects_earlier = false;
                if (watch) watch->left_nothing(true);
            }
            co_return veltrani::err(*fail_set);
        }
        if (watch) {
            if (auto refused = watch->before_set()) co_return veltrani::err(ControllerError::io(*refused));
        }
        set_locations.emplace_back(latitude, longitude);
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<void>> clear_location() override {
        record("clear");
        ++clears;
        const auto watch = phone_watch();
        if (fail_clear) {
            if (fail_clear->kind() == veltrani::core::ControllerErrorKind::DeveloperImageNotMounted) {
                expects_earlier = false;
                if (watch) watch->left_nothing(true);
            }
            co_return veltrani::err(*fail_clear);
        }
        expects_earlier = false;
        if (watch) watch->left_nothing(false);
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<void>> check_location_worker() override {
        record("check_location_worker");
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_app_file(std::string bundle, std::string file_name,
                                                                        std::uint64_t max_bytes) override {
        record("read_app_file " + file_name);
        if (fail_read_file) co_return veltrani::err(*fail_read_file);
        if (bundle != bundle_id) co_return veltrani::err(ControllerError::other("no such app"));
        const auto it = documents.find(file_name);
        if (it == documents.end()) co_return veltrani::err(ControllerError::io("No such file or directory"));
        if (it->second.size() > max_bytes) co_return veltrani::err(ControllerError::io("file too large: " + file_name));
        co_return it->second;
    }
    asio::awaitable<CtlResult<veltrani::core::AppFileStamp>> app_file_stamp(std::string bundle,
                                                                           std::string file_name) override {
        record("app_file_stamp " + file_name);
        if (fail_read_file) co_return veltrani::err(*fail_read_file);
        if (bundle != bundle_id) co_return veltrani::err(ControllerError::other("no such app"));
        const auto it = documents.find(file_name);
        if (it == documents.end()) co_return veltrani::err(ControllerError::io("No such file or directory"));
        co_return veltrani::core::AppFileStamp{it->second.size(), versions[file_name]};
    }
    asio::awaitable<CtlResult<void>> write_app_file(std::string bundle, std::string file_name,
                                                    std::vector<std::uint8_t> contents) override {
        record("write_app_file " + file_name);
        if (fail_write_file) co_return veltrani::err(*fail_write_file);
        if (bundle != bundle_id) co_return veltrani::err(ControllerError::other("no such app"));
        if (const auto slash = file_name.rfind('/'); slash != std::string::npos) {
            folders.insert(file_name.substr(0, slash));
        }
        documents[file_name] = std::move(contents);
        ++versions[file_name];
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<std::vector<AppFileEntry>>> read_app_dir(std::string bundle,
                                                                       std::string folder_name) override {
        record("read_app_dir " + folder_name);
        if (fail_read_dir) co_return veltrani::err(*fail_read_dir);
        if (bundle != bundle_id) co_return veltrani::err(ControllerError::other("no such app"));
        if (!folders.contains(folder_name)) co_return veltrani::err(ControllerError::io("No such file or directory"));
        std::vector<AppFileEntry> out;
        const std::string prefix = folder_name + "/";
        for (const auto& [path, contents] : documents) {
            if (path.rfind(prefix, 0) != 0) continue;
            const std::string name = path.substr(prefix.size());
            if (name.find('/') != std::string::npos) continue;
            out.push_back({name, contents});
        }
        co_return out;
    }
    asio::awaitable<CtlResult<void>> remove_app_file(std::string bundle, std::string file_name) override {
        record("remove_app_file " + file_name);
        if (fail_remove_file) co_return veltrani::err(*fail_remove_file);
        if (bundle != bundle_id) co_return veltrani::err(ControllerError::other("no such app"));
        if (documents.erase(file_name) == 0) co_return veltrani::err(ControllerError::io("No such file or directory"));
        co_return CtlResult<void>{};
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
    }
    std::mutex mutex_;
};

}  // namespace agent_test
