// The sets and lists of udids the run loop derives on every tick, and the
// rail plan it builds from them. Pure computations over their inputs, apart
// from the forgotten-device scan of the data folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltrani/agent/device_selection.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/state/pairing_health.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

// Ordered byte-wise on the UTF-8 bytes (a proper prefix first), case-sensitive.
using UdidSet = std::set<std::string, std::less<>>;
// The same order over texts owned by a list or table that outlives the set.
using UdidRefSet = std::set<std::string_view, std::less<>>;

struct RailStatusRow {
    std::string udid;
    state::StatusReport report;
};

// The tick's three device lists, in plan order.
struct TickDeviceLists {
    UdidList cable;     // usbmux's cabled devices
    UdidList tunnel;    // reached through our own Wi-Fi tunnel
    UdidList wifi_sync; // usbmux's other devices
};

UdidSet udid_set_of(const UdidList& list);
UdidRefSet udid_ref_set_of(const UdidList& list);

UdidSet connected_udids(const std::vector<RailStatusRow>& rows);
// Device folders whose control.json marks them forgotten; real folders only
// (no links), named by valid UTF-8. An unlistable folder gives the empty set.
UdidSet list_forgotten_devices(const std::filesystem::path& data_dir);
// The udids of the device folders (links to folders left out), in order.
UdidList list_device_folders(const std::filesystem::path& data_dir);
void remove_forgotten(TickDeviceLists& lists, const UdidSet& forgotten);
UdidSet visible_udids(const TickDeviceLists& lists);
UdidSet rail_udids(const std::unordered_map<std::string, Rail>& rails);
std::vector<RailStatusRow> rail_status_rows(const std::unordered_map<std::string, Rail>& rails);
std::vector<state::StatusReport> row_reports(std::vector<RailStatusRow> rows);
// The row of a phone on the cable whose pass still waits on the companion
// app's files: it is there, connected over USB, and the app's service has not
// answered. What an earlier pass found (its cause, advice and error) is not
// this pass's; the session is the rail's now. Built on the rail's last status
// (its device summary), else on the stored summary.
state::StatusReport waiting_on_app_row(const std::optional<state::StatusReport>& last, state::RailStatusInputs now,
                                       std::optional<state::DeviceSummary> stored, std::uint64_t now_secs);
// Cabled devices whose credential keeps being refused and whose last repair
// is old enough, ascending.
UdidList remint_candidates(const std::map<std::string, state::PairingHealth, std::less<>>& health,
                           const UdidRefSet& cable, std::uint64_t now_unix_s);
// Members of `s` in `a`, or (only when `use_b`) in `b`.
UdidSet udids_in_either(const UdidSet& s, const UdidSet& a, bool use_b, const UdidSet& b);
UdidSet udids_not_in(const UdidList& list, const UdidRefSet& set);
// Members of `x` in neither `y` nor `z`, ascending.
UdidList udids_outside(const UdidSet& x, const UdidRefSet& y, const UdidSet& z);
// Removes, in place and in order, the texts that are in `set`.
void drop_udids_in(UdidList& list, const UdidSet& set);

// A device that drops out of a complete enumeration keeps its rail this long.
inline constexpr std::chrono::seconds kUnreachableGrace{20};

using UnreachableSince = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

// The rails kept this tick although their device is not visible; only for a
// complete enumeration. Starts and ends gaps in `unreachable_since`.
UdidSet compute_held_rails(UnreachableSince& unreachable_since, const UdidSet& rails, const UdidSet& visible,
                           std::chrono::steady_clock::time_point now);
// The held set of any tick: every rail when the enumeration was incomplete.
UdidSet held_rails(UnreachableSince& unreachable_since, const UdidSet& rails, const UdidSet& visible,
                   bool enumeration_complete, std::chrono::steady_clock::time_point now);

struct TickRailPlan {
    RailPlan rails;                     // what the rail synchronisation carries out
    std::vector<std::string> deferred;  // visible devices beyond the limit, in plan order
};

// At most `limit` devices by link (cable, tunnel, Wi-Fi sync), then udid;
// the rest deferred; rails neither admitted nor held retired, in udid order.
TickRailPlan plan_rails(const TickDeviceLists& lists, const UdidSet& rails, std::size_t limit, const UdidSet& held);

}  // namespace veltrani::agent
