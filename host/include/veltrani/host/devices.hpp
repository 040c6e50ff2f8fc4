// The devices as the front ends see them, read from the files the agent
// publishes in the data folder, and the one file they write back: a
// device's control.json (pause, resume, forget). Reading never fails towards
// the caller: a missing or broken file reads as absent. Nothing here logs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/platform/clock.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::host {

using Path = std::filesystem::path;

// Both front ends call a device stale after this long without a status.
inline constexpr std::chrono::seconds kStaleAfter{20};

struct DeviceSnapshot {
    state::DeviceStatusFile status;  // status.json as read, with its own udid
    bool stale = false;              // updated_at is set and older than the limit
    bool paused = false;             // control.json's flag; false when unreadable
};

// The devices of devices.json in their order, each with its status; one
// without a readable status.json is left out. Only the whole seconds of
// `stale_after` count.
std::vector<DeviceSnapshot> snapshot_devices(const Path& data_dir, std::chrono::seconds stale_after,
                                             const platform::Clock& clock = platform::system_clock());

// The device's name in lists: its trimmed name, else "Device " and the
// first 8 characters of its udid with an ellipsis.
std::string device_label(const DeviceSnapshot& device);
// The device's name inside sentences: its trimmed name, else "your device".
std::string device_display_name(const DeviceSnapshot& device);

// True when devices.json exists as a file.
bool device_index_exists(const Path& data_dir);
// When devices.json was last written; none when it is not there. A running
// agent replaces it on every tick.
std::optional<std::filesystem::file_time_type> device_index_write_time(const Path& data_dir);

// How a control write reads the current record; replaceable for tests.
struct ControlWriteSeams {
    // The file's bytes; none when it does not exist; an error when it exists
    // but could not be read.
    std::function<veltrani::Result<std::optional<std::string>, platform::OsError>(const Path&)> read;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Read-modify-write of the device's control.json, changing one flag. A
// missing file or one that is not a valid record starts from the default
// record; a file that cannot be read is retried briefly and then reported
// without writing, so the other fields are never lost to a passing failure.
veltrani::Result<void, platform::OsError> set_device_paused(const Path& data_dir, std::string_view udid,
                                                            bool paused, const ControlWriteSeams& seams = {});
veltrani::Result<void, platform::OsError> mark_device_forgotten(const Path& data_dir, std::string_view udid,
                                                                const ControlWriteSeams& seams = {});

struct DeviceRow {
    std::string_view label;
    std::string_view udid;
};
// The order devices are shown in: labels compared after lower-casing, then
// udids, byte by byte. True when `a` comes first.
bool device_row_order(const DeviceRow& a, const DeviceRow& b);

// Lower-cases the letters of the Latin, Greek and Cyrillic alphabets (and
// the full-width Latin ones); other text stays as it is.
std::string lower_case(std::string_view text);

}  // namespace veltrani::host
