/*
 * Turns the state files under a data folder into device snapshots for the front ends, and writes
 * back the small control record that pauses or forgets a device. Reading is lenient:
 * snapshot_devices walks the index, and a device whose status is missing or malformed drops out
 * without failing the rest. Writing is strict: both setters go through change_control, which loads
 * the record, changes one field and replaces the file, and gives up rather than lose fields it
 * could not read. Other helpers name devices and order them without regard to case.
 */
#include "veltrani/host/devices.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::host {
namespace {

namespace fs = std::filesystem;

// State files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxStateFileBytes = 4u * 1024 * 1024;
constexpr int kControlReadAttempts = 3;
constexpr std::chrono::milliseconds kControlReadRetryDelay{50};

using ReadResult = veltrani::Result<std::optional<std::string>, platform::OsError>;

// The file's bytes; none when it does not exist. A file over the bound reads
// as empty content, which no record accepts.
ReadResult read_state_file(const Path& path) {
    auto got = platform::read_file_bounded(path, kMaxStateFileBytes);
    // Success with empty text, not an error: change_control then neither retries nor gives up, and
    // starts from a default record.
    if (!got && got.error().code == std::errc::file_too_large) return std::optional<std::string>{std::string()};
    return got;
}

// The bytes of a file the front ends only read; none on any failure.
std::optional<std::string> read_leniently(const std::optional<Path>& path) {
    if (!path) return std::nullopt;
    auto got = read_state_file(*path);
    if (!got) return std::nullopt;
    return std::move(got).value();
}

// A control file that is absent, unreadable or malformed counts as not paused.
bool read_paused(const Path& data_dir, std::string_view udid) {
    auto text = read_leniently(state::device_control_path(data_dir, udid));
    if (!text) return false;
    auto control = state::read_device_control_json(*text);
    return control && control->paused;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

std::string_view trimmed_name(const DeviceSnapshot& device) {
    if (!device.status.report.device) return {};
    return trim(device.status.report.device->name);
}

// Read, change, write. The result is an error when the udid gives no path, when the last read
// attempt fails too, or when the folder or the file cannot be written; in the first two cases
// nothing on disk has been touched.
veltrani::Result<void, platform::OsError> change_control(const Path& data_dir, std::string_view udid,
                                                         const ControlWriteSeams& seams,
                                                         const std::function<void(state::DeviceControl&)>& change) {
    const auto path = state::device_control_path(data_dir, udid);
    if (!path) return veltrani::err(platform::OsError::custom("invalid udid for a device folder"));

    const auto read = seams.read ? seams.read : read_state_file;
    ReadResult got = read(*path);
    for (int attempt = 1; !got && attempt < kControlReadAttempts; ++attempt) {
        if (seams.sleep) seams.sleep(kControlReadRetryDelay);
        else std::this_thread::sleep_for(kControlReadRetryDelay);
        got = read(*path);
    }
    // Writing the default record over a file that only failed to read would
    // wipe the agent's route and steering fields.
    if (!got) return veltrani::err(std::move(got).error());

    state::DeviceControl control;
    // A file that does not exist is a successful read without a value, so a first change starts
    // from defaults. Text that does not parse also leaves the defaults in place.
    if (got->has_value()) {
        if (auto parsed = state::read_device_control_json(**got)) control = std::move(parsed).value();
    }
    change(control);

    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) return veltrani::err(std::move(dir).error());
    return platform::write_file_atomically(*path, state::write_device_control_json_pretty(control));
}

// The simple case mappings of the alphabets device names are written in.
char32_t lower_code_point(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0x80) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130) return U'i';
        if (c == 0x178) return 0xFF;
        // In this block capitals and small letters alternate, but the parity of the capital flips:
        // 0x100 is a capital and maps to 0x101, while in these two ranges the odd one is, so 0x139
        // maps to 0x13A.
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
        // Small letters without a capital right before them. 0x138 is even, so the parity rule
        // below would turn it into 0x139.
        if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x386 && c <= 0x38F) {
        switch (c) {
            case 0x386: return 0x3AC;
            case 0x388: return 0x3AD;
            case 0x389: return 0x3AE;
            case 0x38A: return 0x3AF;
            case 0x38C: return 0x3CC;
            case 0x38E: return 0x3CD;
            case 0x38F: return 0x3CE;
            default: return c;
        }
    }
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    // 0x482 is a sign and 0x483 to 0x489 are combining marks, so the parity rule must not touch
    // them.
    if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489)) {
        // Here 0x4C0 pairs with 0x4CF at the far end, which shifts the pairs between them to odd
        // capitals: 0x4C1 maps to 0x4C2.
        if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
        if (c == 0x4C0) return 0x4CF;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

}  // namespace

std::vector<DeviceSnapshot> snapshot_devices(const Path& data_dir, std::chrono::seconds stale_after,
                                             const platform::Clock& clock) {
    const std::uint64_t now = platform::unix_seconds_at(clock.wall_now());
    // A negative limit would become a huge unsigned number and make nothing stale, so it is raised
    // to 0.
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(stale_after.count(), 0));
    std::vector<DeviceSnapshot> out;
    auto index_text = read_leniently(state::device_index_path(data_dir));
    if (!index_text) return out;
    auto index = state::read_device_index_json(*index_text);
    if (!index) return out;
    for (const auto& ref : index->devices) {
        // A udid that is not one plain path component names no folder of ours.
        auto text = read_leniently(state::device_status_path(data_dir, ref.udid));
        if (!text) continue;
        auto status = state::read_device_status_json(*text);
        if (!status) continue;
        const std::uint64_t updated = status->report.updated_at;
        // A missing time stamp or one ahead of the clock gives age 0; the test also keeps the
        // unsigned subtraction from wrapping.
        const std::uint64_t age = (updated != 0 && now > updated) ? now - updated : 0;
        DeviceSnapshot snap;
        // The limit itself is still fresh: with a limit of 30 and an update at 100, the device is
        // fresh at 130 and stale at 131.
        snap.stale = updated != 0 && age > limit;
        snap.paused = read_paused(data_dir, ref.udid);
        snap.status = std::move(status).value();
        out.push_back(std::move(snap));
    }
    return out;
}

// Falls back to a piece of the udid so that unnamed devices can be told apart in a list;
// device_display_name instead gives words that fit into a sentence.
std::string device_label(const DeviceSnapshot& device) {
    if (const auto name = trimmed_name(device); !name.empty()) return std::string(name);
    return "Device " + std::string(state::udid8(device.status.udid)) + "\u2026";
}

std::string device_display_name(const DeviceSnapshot& device) {
    if (const auto name = trimmed_name(device); !name.empty()) return std::string(name);
    return "your device";
}

bool device_index_exists(const Path& data_dir) {
    std::error_code ec;
    return fs::is_regular_file(state::device_index_path(data_dir), ec);
}

std::optional<fs::file_time_type> device_index_write_time(const Path& data_dir) {
    std::error_code ec;
    const auto path = state::device_index_path(data_dir);
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return written;
}

veltrani::Result<void, platform::OsError> set_device_paused(const Path& data_dir, std::string_view udid,
                                                            bool paused, const ControlWriteSeams& seams) {
    return change_control(data_dir, udid, seams, [paused](state::DeviceControl& c) { c.paused = paused; });
}

veltrani::Result<void, platform::OsError> mark_device_forgotten(const Path& data_dir, std::string_view udid,
                                                                const ControlWriteSeams& seams) {
    return change_control(data_dir, udid, seams, [](state::DeviceControl& c) { c.forgotten = true; });
}

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = utf8::next_code_point(text, i);
        // A real U+FFFD in the text lands here too and is copied unchanged, as it has no case.
        if (c == 0xFFFD) {
            // Keep bytes that are not UTF-8 as they are.
            out.append(text.substr(start, i - start));
            continue;
        }
        utf8::append(out, lower_code_point(c));
    }
    return out;
}

bool device_row_order(const DeviceRow& a, const DeviceRow& b) {
    const std::string la = lower_case(a.label);
    const std::string lb = lower_case(b.label);
    if (la != lb) return la < lb;  // std::string compares bytes as unsigned
    // Names that differ only in case, such as Anna and anna, tie above; the udid keeps their order
    // fixed.
    return a.udid < b.udid;
}

}  // namespace veltrani::host
