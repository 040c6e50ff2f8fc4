/*
 * Keeps the agent's state files under the data directory: the desired state and status of each
 * device, and the index that lists the devices. Readers turn a missing, oversized or malformed
 * file into an empty or default value, so callers carry on; writers build the full text first and
 * then hand it to an atomic write. Problems with desired-state files pass through a process-wide
 * table that stops a repeated read from logging the same warning again. The listing and printing
 * functions join the index, which says which devices exist, with their status files, and use age
 * to judge whether an agent is still updating them.
 */
#include "veltrani/agent/state_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "text_util.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/device_selection.hpp"
#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/playback_commands.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFinite = "a number in the record is not finite";

// The problem last logged for each state file that has one.
struct NotedProblems {
    // Guards by_path, which several threads may touch.
    std::mutex mutex;
    // Keyed by the path's text. An entry stays while its problem lasts, and its value is the
    // message last logged, so a changed message can be told from a repeated one.
    std::map<std::string, std::string> by_path;
};

NotedProblems& noted_problems() {
    // The object is never deleted, so no destructor at exit can take the mutex away from a thread
    // that still uses it. C++ makes the first initialisation thread-safe.
    static NotedProblems* noted = new NotedProblems();  // rails note from their own threads until the end
    return *noted;
}

}  // namespace

// Logs a problem when it is new for this path or differs from the last one; nullopt forgets it
// without logging. The calls "A", "A", "B", nullopt, "B" log A, B and B again.
void note_state_file(const Path& path, std::optional<std::string> problem) {
    NotedProblems& noted = noted_problems();
    const std::string key = platform::path_text(path);
    {
        // The lock covers just the table. The warning is written after the block ends, so a slow
        // log does not hold up other threads.
        std::lock_guard lock(noted.mutex);
        if (!problem) {
            noted.by_path.erase(key);
            return;
        }
        auto [it, inserted] = noted.by_path.try_emplace(key, *problem);
        if (!inserted) {
            if (it->second == *problem) return;
            it->second = *problem;
        }
    }
    log::warn(kAgentLogTarget, *problem);
}

// Returns nullopt both for an absent file and for one that cannot be read; the second is also
// noted. A successful read leaves any earlier note in place, because the content may still be
// invalid: the caller clears it once the text parses. Clearing it here would make a lasting parse
// error log on each read.
std::optional<std::string> read_state_file(const Path& path, std::size_t max_bytes) {
    const auto unreadable = [&](std::string_view why) {
        note_state_file(path, fmt::format("cannot read {}: {}; using the defaults", platform::path_text(path), why));
        return std::nullopt;
    };
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Tested before ec, because status() may also set ec for a missing file. An absent state file
    // is normal and clears the note; the other order could report it as a problem.
    if (st.type() == fs::file_type::not_found) {
        note_state_file(path, std::nullopt);
        return std::nullopt;
    }
    if (ec) return unreadable(platform::OsError::from(ec).to_string());
    if (st.type() == fs::file_type::directory) return unreadable("it is a folder, not a file");
    if (st.type() != fs::file_type::regular) return unreadable("it is not a regular file");
    // The size limit is applied while reading, so an oversized file comes back as an error, which
    // gets its own wording below.
    auto got = platform::read_file_bounded(path, max_bytes);
    if (!got) {
        if (got.error().code == std::errc::file_too_large)
            return unreadable(fmt::format("it is larger than the {} bytes a state file may hold", max_bytes));
        return unreadable(got.error().to_string());
    }
    // The file can vanish between status() and the read. The read then succeeds with an empty
    // value, which is handled like a file that was absent from the start.
    if (!*got) note_state_file(path, std::nullopt);  // gone meanwhile
    return std::move(got).value();
}

// The silent counterpart of read_state_file: absent, unreadable, not regular and too large all
// give nullopt, and nothing is noted or logged. The status and index readers use it, where a
// missing file simply means nothing is known.
std::optional<std::string> read_bounded_file(const Path& path, std::size_t max_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto got = platform::read_file_bounded(path, max_bytes);
    if (!got) return std::nullopt;
    return std::move(got).value();
}

// Any failure gives a default DesiredState, so the caller cannot tell it from a file that was
// never written; the noted warning is the sole trace. An udid that yields no path gives the
// default without a note.
state::DesiredState read_desired_state(const Path& data_dir, std::string_view udid) {
    const auto path = state::device_desired_path(data_dir, udid);
    if (!path) return {};
    const auto text = read_state_file(*path);
    if (!text) return {};
    // Checked ahead of the parser so that the warning names the encoding as the cause.
    if (!is_valid_utf8(*text)) {
        note_state_file(*path, fmt::format("invalid desired.json for {}: it is not UTF-8 text", state::short_udid(udid)));
        return {};
    }
    auto parsed = state::read_desired_state_json_cli(*text);
    if (!parsed) {
        note_state_file(*path,
                        fmt::format("invalid desired.json for {}: {}", state::short_udid(udid), parsed.error().to_string()));
        return {};
    }
    // The file is known to be good only here, so this is where its note is dropped. A file that
    // stays broken for ten reads logs once, and if it is repaired and then breaks again, it logs
    // again.
    note_state_file(*path, std::nullopt);
    return std::move(parsed).value();
}

// Returns false after telling the console why. The device folder is made first, so it may exist
// afterwards even when nothing was written.
bool write_desired_state(const Path& data_dir, std::string_view udid, const state::DesiredState& desired,
                         Console& console) {
    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) {
        console.err("cannot create device dir: " + dir.error().to_string());
        return false;
    }
    // Tested before any text is produced, so a bad number leaves the existing desired.json as it
    // was.
    if (!state::has_finite_required_numbers(desired)) {
        console.err(fmt::format("cannot serialize desired state: {}", kNotFinite));
        return false;
    }
    const std::string text = state::write_desired_state_json(desired);
    auto written = platform::write_state_file_atomically(*dir / "desired.json", text);
    if (!written) {
        console.err("cannot write desired.json: " + written.error().to_string());
        return false;
    }
    return true;
}

// Gives nullopt for any failure, without saying which. Callers treat that as "no status known".
std::optional<state::DeviceStatusFile> read_device_status(const Path& data_dir, std::string_view udid) {
    const auto path = state::device_status_path(data_dir, udid);
    if (!path) return std::nullopt;
    const auto text = read_bounded_file(*path);
    if (!text) return std::nullopt;
    auto parsed = state::read_device_status_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

// Used for both storing and printing, so a record that is refused on disk is refused on the
// console too.
veltrani::Result<std::string, std::string> encode_device_status_pretty(const state::DeviceStatusFile& file) {
    // Written as null, such a number would make the whole file unreadable.
    if (!state::has_finite_required_numbers(file.report)) return veltrani::err(std::string(kNotFinite));
    return state::write_device_status_json(file);
}

// The optional holds the failure: nullopt means the file was written, a string says why it was
// not.
std::optional<std::string> store_device_status(const Path& data_dir, std::string_view udid,
                                               const state::StatusReport& report,
                                               const std::optional<std::string>& publish_error) {
    state::DeviceStatusFile file{std::string(udid), report, publish_error};
    const auto path = state::device_status_path(data_dir, udid);
    // Has to come before the path is dereferenced for its parent folder. The result of creating
    // that folder is dropped on purpose; if the folder is missing, the write below fails and its
    // error is returned.
    if (!path) return std::string("invalid udid for a device folder");
    (void)platform::create_private_directories(path->parent_path());
    auto text = encode_device_status_pretty(file);
    if (!text) return "cannot serialize device status: " + text.error();
    auto written = platform::write_state_file_atomically(*path, *text);
    if (!written) return written.error().to_string();
    return std::nullopt;
}

// For callers that cannot act on a failure. Each failed write logs a warning, with no suppression
// of repeats as in note_state_file.
void write_device_status(const Path& data_dir, std::string_view udid, const state::StatusReport& report,
                         const std::optional<std::string>& publish_error) {
    if (auto failed = store_device_status(data_dir, udid, report, publish_error))
        log::warn(kAgentLogTarget, fmt::format("cannot write status for {}: {}", state::short_udid(udid), *failed));
}

// These words are stored in the index and compared again by running_agent_desired_source, so
// writer and reader must both take them from here.
std::string_view desired_source_text(DesiredSource source) {
    return source == DesiredSource::CompanionApp ? "companion-app" : "local-file";
}

// Replaces the whole index with the given devices; nothing from the earlier file is merged in, so
// a device left out disappears from it.
void write_device_index(const Path& data_dir, std::vector<state::DeviceRef> devices, DesiredSource source,
                        bool device_service) {
    state::DeviceIndex index;
    index.agent_version = std::string(kAgentVersion);
    index.devices = std::move(devices);
    index.desired_source = std::string(desired_source_text(source));
    // Set just for the bad case; otherwise the field keeps its initial value.
    if (!device_service) index.device_service = false;
    const std::string text = state::write_device_index_json(index);
    auto written = platform::write_state_file_atomically(state::device_index_path(data_dir), text);
    if (!written) log::warn(kAgentLogTarget, "cannot write devices.json: " + written.error().to_string());
}

// Deletes the pairing, pairing health, status and desired files, but neither the device's folder
// nor its index entry. An udid that yields no path is skipped.
void forget_device_files(const Path& data_dir, std::string_view udid) {
    for (auto path : {state::device_rp_pairing_path(data_dir, udid), state::device_pairing_health_path(data_dir, udid),
                      state::device_status_path(data_dir, udid), state::device_desired_path(data_dir, udid)}) {
        if (path) platform::remove_file_quietly(*path);
    }
}

// Keeps the last known summary when a new report has none. It reads the status file on disk, so it
// must run before that report is stored; afterwards the old summary would be overwritten.
void fill_missing_device_summary(const Path& data_dir, std::string_view udid, state::StatusReport& report) {
    if (report.device) return;
    if (auto stored = read_device_status(data_dir, udid)) report.device = stored->report.device;
}

// Builds the status for a device that gets no rail because the limit is reached. It carries the
// current time, so it looks fresh, but connected is false, so connected_indexed_devices leaves the
// device out.
state::StatusReport make_deferred_rail_status(std::optional<state::DeviceSummary> device) {
    state::StatusReport report;
    report.version = 1;
    report.agent_version = std::string(kAgentVersion);
    report.connected = false;
    report.device = std::move(device);
    report.session = state::SessionState::Idle;
    report.provenance = state::Provenance::Unknown;
    report.remediation = fmt::format("Device limit reached (max {})", kRailLimit);
    report.transport = state::Transport::Unknown;
    report.updated_at = state::unix_time_now();
    return report;
}

namespace {

// "45 s", "12 min", "3 h", "2 days".
std::string age_text(std::uint64_t secs) {
    // Each unit takes over at two of itself, so the plural "days" fits and no "1 min" appears.
    // Division rounds down: 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min", 7200 gives
    // "2 h" and 172800 gives "2 days".
    if (secs < 120) return fmt::format("{} s", secs);
    if (secs < 120 * 60) return fmt::format("{} min", secs / 60);
    if (secs < 48 * 3600) return fmt::format("{} h", secs / 3600);
    return fmt::format("{} days", secs / 86400);
}

void print_status_document(const state::DeviceStatusFile& file, Console& console) {
    auto text = encode_device_status_pretty(file);
    console.out(text ? *text : std::string());
    // A running agent rewrites it every few seconds: an old one is what a
    // stopped agent left, not what the phone shows now. Standard error keeps
    // standard output the documents alone.
    const std::uint64_t now = state::unix_time_now();
    // The values are unsigned, so a stamp ahead of the clock would wrap to a huge age. With now at
    // 100 and updated_at at 130 the age is 0 and no notice is printed.
    const std::uint64_t age = now > file.report.updated_at ? now - file.report.updated_at : 0;
    if (age > kFreshStatusSecs)
        console.err(fmt::format("(the status of {} above is {} old: no agent has updated it in the last {} s, so it "
                                "may not be what the phone shows now)",
                                state::short_udid(file.udid), age_text(age), kFreshStatusSecs));
}

}  // namespace

// Cleans the data directory itself and the folders directly under devices, and goes no deeper.
void remove_stale_state_temps(const Path& data_dir) {
    platform::remove_stale_temps_in(data_dir);
    std::error_code ec;
    fs::directory_iterator it(data_dir / "devices", ec);
    // Also taken when there is no devices folder yet, which leaves nothing more to clean.
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        // is_directory follows links, so the second test is needed to keep the cleanup from
        // entering a folder elsewhere through a symbolic link.
        if (it->is_directory(ec) && !it->is_symlink(ec)) platform::remove_stale_temps_in(it->path());
    }
}

// Keeps the order of the index. A missing or unreadable index gives an empty list, the same as an
// index without devices.
std::vector<std::string> indexed_devices(const Path& data_dir) {
    std::vector<std::string> out;
    const auto text = read_bounded_file(state::device_index_path(data_dir));
    if (!text) return out;
    auto index = state::read_device_index_json(*text);
    if (!index) return out;
    for (auto& d : index->devices) out.push_back(std::move(d.udid));
    return out;
}

// The index alone does not show that a device is connected now, so its status file must say
// connected and also be recent. A device whose file still says connected after the agent stopped
// drops out once that status is too old. The caller's now_secs is used for each device, so they
// are all judged at the same moment.
std::vector<std::string> connected_indexed_devices(const Path& data_dir, std::uint64_t now_secs) {
    std::vector<std::string> out;
    const auto text = read_bounded_file(state::device_index_path(data_dir));
    if (!text) return out;
    auto index = state::read_device_index_json(*text);
    if (!index) return out;
    for (auto& d : index->devices) {
        const auto stored = read_device_status(data_dir, d.udid);
        if (stored && stored->report.connected && is_fresh_status(*stored, now_secs)) out.push_back(std::move(d.udid));
    }
    return out;
}

// Infers from the index file's modification time that an agent is running; nullopt means that none
// seems to be, or that its index cannot be read.
std::optional<DesiredSource> running_agent_desired_source(const Path& data_dir) {
    const Path path = state::device_index_path(data_dir);
    // The running agent rewrites the index on every tick, a few seconds
    // apart at most.
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // last_write_time is measured on the file clock, so the current time must come from that clock
    // too. A modification time in the future gives a negative age and counts as recent.
    const auto age = fs::file_time_type::clock::now() - written;
    if (age > std::chrono::seconds(kFreshStatusSecs)) return std::nullopt;
    const auto text = read_bounded_file(path);
    if (!text) return std::nullopt;
    auto index = state::read_device_index_json(*text);
    if (!index) return std::nullopt;
    if (index->desired_source == desired_source_text(DesiredSource::CompanionApp)) return DesiredSource::CompanionApp;
    // Any text other than the companion app's word is taken as the local file.
    return DesiredSource::LocalFile;
}

// Prints one device or all of them. The result is 1 only when a selector was given and did not
// settle on one device; a chosen device without a status file still gives 0.
int print_device_status(const Path& data_dir, const std::optional<std::string>& selector, Console& console) {
    UdidList udids;
    // An index that cannot be read leaves the list empty and is not an error, since forgotten
    // devices can still be added below.
    if (const auto text = read_bounded_file(state::device_index_path(data_dir))) {
        if (auto index = state::read_device_index_json(*text)) {
            for (auto& d : index->devices) udids.push_back(std::move(d.udid));
        }
    }
    // A phone Forget let go of is in no index the agent writes, but it is
    // still known here, and Set Up brings it back.
    const UdidSet forgotten = list_forgotten_devices(data_dir);
    // Adds forgotten devices after the indexed ones, skipping those already listed, so that no
    // device is printed twice.
    for (const auto& udid : forgotten)
        if (std::find(udids.begin(), udids.end(), udid) == udids.end()) udids.push_back(udid);
    state::remember_udids(udids);

    const auto print_one = [&](const std::string& udid, bool alone) {
        // Tested before the status file, so a status left over from before the device was
        // forgotten is not shown as if it were current.
        if (forgotten.contains(udid)) {
            console.out(fmt::format("{}: forgotten on this computer \u2014 {}", state::short_udid(udid), kForgottenWayBack));
        } else if (auto stored = read_device_status(data_dir, udid)) {
            print_status_document(*stored, console);
        } else {
            const std::string shown(state::short_udid(udid));
            // The text in brackets marks a gap within a list of several devices; the other form is
            // the whole answer about the one asked for.
            console.out(alone ? "no status for " + shown : "(no status file for " + shown + ")");
        }
    };

    if (selector) {
        // The pick is a variant: one chosen device, several candidates, or anything else, which is
        // reported as no match.
        auto pick = resolve_udid_selector(udids, selector);
        if (auto* chosen = std::get_if<PickChosen>(&pick)) {
            print_one(chosen->udid, true);
            return 0;
        }
        // Nothing printed for the device asked about: as for the other
        // commands, that is a failure a script can tell.
        if (auto* ambiguous = std::get_if<PickAmbiguous>(&pick))
            console.err(ambiguous_pick_text(ambiguous->candidates, selector, "devices"));
        else
            console.err(fmt::format("no device matches '{}'", *selector));
        return 1;
    }

    // Reached just without a selector, where having no devices is a valid answer and gives 0.
    if (udids.empty()) {
        console.out("no devices yet (is the agent running, with a device connected?)");
        return 0;
    }
    for (const auto& udid : udids) print_one(udid, false);
    return 0;
}

}  // namespace veltrani::agent
