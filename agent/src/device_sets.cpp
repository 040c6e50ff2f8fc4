/*
 * Works out, mostly by set operations on udids, which devices get a rail, over which link, and
 * which rails are kept or ended. The results feed one another: the device lists give visible_udids
 * its set, held_rails compares that set with the existing rails, and plan_rails takes the held
 * ones into account when it retires rails. The state carried from one call to the next is the
 * caller's UnreachableSince map. Other functions read the device folders and shape status rows.
 */
#include "veltrani/agent/device_sets.hpp"

#include <algorithm>
#include <system_error>

#include "text_util.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/remediation.hpp"

namespace veltrani::agent {

UdidSet udid_set_of(const UdidList& list) { return UdidSet(list.begin(), list.end()); }

UdidRefSet udid_ref_set_of(const UdidList& list) { return UdidRefSet(list.begin(), list.end()); }

UdidSet connected_udids(const std::vector<RailStatusRow>& rows) {
    UdidSet out;
    for (const auto& row : rows)
        if (row.report.connected) out.insert(row.udid);
    return out;
}

// The mark is read from each device's control data on disk, so only a device that has a folder can
// show up here.
UdidSet list_forgotten_devices(const std::filesystem::path& data_dir) {
    UdidSet out;
    for (auto& udid : list_device_folders(data_dir))
        if (read_device_control(data_dir, udid).forgotten) out.insert(std::move(udid));
    return out;
}

UdidList list_device_folders(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    UdidList out;
    std::error_code ec;
    // A folder that cannot be opened, for instance because it does not exist yet, gives an empty
    // list and no error.
    fs::directory_iterator it(state::devices_dir_path(data_dir), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // A link to a device folder is not the device's folder.
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || status.type() != fs::file_type::directory) continue;
        const auto name = platform::path_to_utf8(it->path().filename());
        if (!name) continue;
        out.push_back(*name);
    }
    // Directory order is unspecified; sorting gives callers the same order for the same folders.
    std::sort(out.begin(), out.end());
    return out;
}

void drop_udids_in(UdidList& list, const UdidSet& set) {
    std::erase_if(list, [&](const std::string& u) { return set.contains(u); });
}

void remove_forgotten(TickDeviceLists& lists, const UdidSet& forgotten) {
    drop_udids_in(lists.cable, forgotten);
    drop_udids_in(lists.tunnel, forgotten);
    drop_udids_in(lists.wifi_sync, forgotten);
}

UdidSet visible_udids(const TickDeviceLists& lists) {
    UdidSet out(lists.cable.begin(), lists.cable.end());
    out.insert(lists.tunnel.begin(), lists.tunnel.end());
    out.insert(lists.wifi_sync.begin(), lists.wifi_sync.end());
    return out;
}

UdidSet rail_udids(const std::unordered_map<std::string, Rail>& rails) {
    UdidSet out;
    for (const auto& [udid, rail] : rails) out.insert(udid);
    return out;
}

std::vector<RailStatusRow> rail_status_rows(const std::unordered_map<std::string, Rail>& rails) {
    std::vector<RailStatusRow> rows;
    // A rail that has no status yet yields no row. The rows follow the unordered map, so their
    // order means nothing.
    for (const auto& [udid, rail] : rails)
        if (rail.last_status) rows.push_back(RailStatusRow{udid, *rail.last_status});
    return rows;
}

state::StatusReport waiting_on_app_row(const std::optional<state::StatusReport>& last, state::RailStatusInputs now,
                                       std::optional<state::DeviceSummary> stored, std::uint64_t now_secs) {
    // The last report is the base, so what it knew about the device stays in the row; only the
    // fields that describe the present are overwritten. The old error is cleared because it would
    // otherwise stand beside the waiting cause.
    state::StatusReport waiting;
    if (last)
        waiting = *last;
    else
        waiting = state::build_status_report(now, true, std::move(stored), state::Provenance::Unknown, "", std::nullopt);
    waiting.connected = true;
    waiting.transport = state::Transport::Usb;
    waiting.session = now.session;
    waiting.updated_at = now_secs;
    waiting.cause = state::StatusCause::WaitingForApp;
    waiting.remediation = std::string(state::kRemediationWaitingForApp);
    waiting.error.reset();
    return waiting;
}

std::vector<state::StatusReport> row_reports(std::vector<RailStatusRow> rows) {
    std::vector<state::StatusReport> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row.report));
    return out;
}

// Picks cabled devices with at least three refusals and at most two repairs, the last one 300
// seconds or more ago. At now = 1000 a repair at 701 gives 299 and the device is skipped, while
// one at 700 gives 300 and it is listed. The elapsed time is subtracted only when now is later,
// since the unsigned difference would wrap to a huge value.
UdidList remint_candidates(const std::map<std::string, state::PairingHealth, std::less<>>& health,
                           const UdidRefSet& cable, std::uint64_t now_unix_s) {
    UdidList out;
    for (const auto& [udid, h] : health) {
        if (!cable.contains(udid) || h.refusals < 3 || h.repairs > 2) continue;
        if (h.last_repair_at) {
            // A repair "in the future" (the clock went back) counts as just now.
            const std::uint64_t elapsed = now_unix_s > *h.last_repair_at ? now_unix_s - *h.last_repair_at : 0;
            if (elapsed < 300) continue;
        }
        out.push_back(udid);
    }
    return out;
}

UdidSet udids_in_either(const UdidSet& s, const UdidSet& a, bool use_b, const UdidSet& b) {
    UdidSet out;
    for (const auto& u : s)
        if (a.contains(u) || (use_b && b.contains(u))) out.insert(u);
    return out;
}

UdidSet udids_not_in(const UdidList& list, const UdidRefSet& set) {
    UdidSet out;
    for (const auto& u : list)
        if (!set.contains(u)) out.insert(u);
    return out;
}

UdidList udids_outside(const UdidSet& x, const UdidRefSet& y, const UdidSet& z) {
    UdidList out;
    for (const auto& u : x)
        if (!y.contains(u) && !z.contains(u)) out.push_back(u);
    return out;
}

UdidSet compute_held_rails(UnreachableSince& unreachable_since, const UdidSet& rails, const UdidSet& visible,
                           std::chrono::steady_clock::time_point now) {
    // Times of rails that have ended are dropped first, so a device that gets a new rail later
    // starts with a full grace period.
    std::erase_if(unreachable_since, [&](const auto& entry) { return !rails.contains(entry.first); });
    UdidSet held;
    for (const auto& udid : rails) {
        if (visible.contains(udid)) {
            unreachable_since.erase(udid);
            continue;
        }
        // try_emplace keeps a time that is already there, so the grace period runs from the first
        // call that missed the device. The entry stays after the period is over; erasing it then
        // would start a new period on the next call, and the rail would never be let go.
        const auto since = unreachable_since.try_emplace(udid, now).first->second;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - since);
        if (elapsed < kUnreachableGrace) held.insert(udid);
    }
    return held;
}

// On a partial listing unreachable_since is left as it is: no absence starts or ends, though
// periods already begun go on running.
UdidSet held_rails(UnreachableSince& unreachable_since, const UdidSet& rails, const UdidSet& visible,
                   bool enumeration_complete, std::chrono::steady_clock::time_point now) {
    if (enumeration_complete) return compute_held_rails(unreachable_since, rails, visible, now);
    // A partial listing says nothing about who left: keep every rail.
    return rails;
}

// Admits up to limit devices, defers the rest, and retires each rail that is neither admitted nor
// held. Being held only protects a rail from retirement: it takes no place in limit, so more rails
// than limit can stay alive for a while.
TickRailPlan plan_rails(const TickDeviceLists& lists, const UdidSet& rails, std::size_t limit, const UdidSet& held) {
    // Later insertions win, so a device on several lists takes its best link.
    std::map<std::string, RailLink, std::less<>> routes;
    for (const auto& u : lists.wifi_sync) routes[u] = RailLink::WifiSyncUsbmux;
    for (const auto& u : lists.tunnel) routes[u] = RailLink::WirelessTunnel;
    for (const auto& u : lists.cable) routes[u] = RailLink::UsbCable;

    // The map yields udid order, and the stable sort keeps it among devices on the same link, so
    // equal input admits the same devices on each tick. With limit 2 and cabled devices A, B and
    // C, A and B are admitted and C is deferred.
    std::vector<std::pair<std::string, RailLink>> ordered(routes.begin(), routes.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });

    TickRailPlan out;
    RailPlan& plan = out.rails;
    for (auto& entry : ordered) {
        if (plan.admitted.size() < limit) plan.admitted.push_back(std::move(entry));
        else out.deferred.push_back(std::move(entry.first));
    }
    UdidRefSet admitted;
    for (const auto& [udid, link] : plan.admitted) admitted.insert(udid);
    // A deferred device that already has a rail loses it here too, unless the rail is held.
    for (const auto& udid : rails)
        if (!admitted.contains(udid) && !held.contains(udid)) plan.retire.push_back(udid);
    return out;
}

}  // namespace veltrani::agent
