#include "veltrani/agent/run_loop.hpp"

#include <asio/signal_set.hpp>
#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "text_util.hpp"
#include "veltrani/agent/ddi_dir.hpp"
#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/repeat_log.hpp"
#include "veltrani/agent/rails/arbitration.hpp"
#include "veltrani/agent/rails/controller_identity.hpp"
#include "veltrani/agent/rails/keep_awake.hpp"
#include "veltrani/agent/rails/mdns_discovery.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/agent/usb_listing.hpp"
#include "veltrani/agent/wireless_identify.hpp"
#include "veltrani/async/blocking.hpp"
#include "veltrani/async/clock_wait.hpp"
#include "veltrani/core/session_worker.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/console.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/file_lock.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/thread.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

constexpr std::chrono::milliseconds kLockRetry{200};
constexpr std::chrono::seconds kLockGiveUp{5};
constexpr std::chrono::seconds kTickEvery{1};
constexpr std::chrono::seconds kCollectFor{5};
// From this many automatic repairs on, only a new set-up helps.
constexpr std::uint32_t kMaxAutomaticRepairsShown = 3;
// A browser that could not be started is not tried again before this.
constexpr std::chrono::seconds kBrowserRetry{30};
// How long the end of the run waits for the session workers to finish,
// once every device is cleared: a worker still tearing down after that is
// left to the process's end (the program ends without running its static
// destructors), and the exit stays well inside the supervisor's grace.
constexpr std::chrono::milliseconds kWorkerWaitStep{10};
constexpr std::chrono::milliseconds kWorkerWaitAfterClears{1000};

// Named apart from the other files' helpers: unity batches share one unit.
std::string loop_udid8(std::string_view udid) { return state::short_udid(udid); }

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> app_bundle_id_from_env() {
    auto value = env_value("VELTRANI_APP_BUNDLE_ID");
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    if (value->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    return value;
}

// None: the run must end (another agent works on the folder). A present
// optional holds the lock, or nothing when the agent runs without one.
asio::awaitable<std::optional<std::optional<platform::LockFile>>> take_single_instance_lock(
    std::filesystem::path data_dir, std::shared_ptr<const platform::Clock> clock) {
    using Held = std::optional<platform::LockFile>;
    const auto path = data_dir / "agent.lock";
    auto opened = platform::LockFile::open(path);
    if (!opened) {
        log::warn(kAgentLogTarget, fmt::format("cannot open lock file {}: {}; proceeding without single-instance lock",
                                               platform::path_text(path), opened.error().to_string()));
        co_return Held{};
    }
    platform::LockFile file = std::move(opened).value();
    const SteadyPoint give_up = clock->steady_now() + kLockGiveUp;
    bool waiting = false;
    for (;;) {
        auto tried = file.try_lock();
        if (!tried) {
            log::warn(kAgentLogTarget, fmt::format("could not lock {}: {}; proceeding without single-instance lock",
                                                   platform::path_text(path), tried.error().to_string()));
            co_return Held{};
        }
        if (*tried == platform::LockFile::TryLock::Taken) co_return Held{std::move(file)};
        if (clock->steady_now() >= give_up) {
            file.close();
            log::warn(kAgentLogTarget, "another Veltrani GPS agent is already running for this data dir — exiting");
            co_return std::nullopt;
        }
        if (!waiting) {
            waiting = true;
            log::info(kAgentLogTarget, "another agent holds the lock; waiting briefly for it to hand off");
        }
        co_await async::sleep_for(*clock, kLockRetry);
    }
}

constexpr const char* kRemediationCableOnce =
    "Connect this device with a cable once to restore wireless. USB works normally meanwhile.";
constexpr const char* kRemediationSetUpAgain =
    "Wireless needs setting up again for this device. Connect it with a cable and run Set Up.";

const char* repair_remediation(const state::PairingHealth& health) {
    return health.repairs < kMaxAutomaticRepairsShown ? kRemediationCableOnce : kRemediationSetUpAgain;
}

state::StatusReport make_offline_wireless_status(std::optional<state::DeviceSummary> device,
                                                 const state::PairingHealth* repair_needed,
                                                 const std::string* untrusted, bool key_refused) {
    state::StatusReport r;
    r.version = 1;
    r.agent_version = std::string(kAgentVersion);
    r.connected = false;
    r.device = std::move(device);
    r.remediation =
        "Not on this network right now. It\u2019ll reconnect when it\u2019s back \u2014 or connect it once with a cable "
        "if it doesn\u2019t.";
    // It is on this network: its phone answered and refused the key. Once
    // the refusals call for a repair, the repair's advice goes first.
    if (key_refused) {
        r.remediation = std::string(state::kRemediationWifiKeyRefused);
        r.error = std::string(kWifiKeyRefusedError);
    }
    if (repair_needed) {
        r.pairing_repair_needed = true;
        r.remediation = repair_remediation(*repair_needed);
    }
    // Not "not on this network": something answered for it and failed the
    // check, or the record can no longer check anything.
    if (untrusted) {
        r.remediation = std::string(kRemediationWifiTrust);
        r.error = *untrusted;
    }
    r.updated_at = platform::unix_seconds_now();
    return r;
}

std::optional<state::DeviceSummary> stored_summary(const std::filesystem::path& data_dir, std::string_view udid) {
    auto stored = read_device_status(data_dir, udid);
    if (!stored) return std::nullopt;
    return stored->report.device;
}

std::string stored_name(const std::filesystem::path& data_dir, std::string_view udid) {
    auto summary = stored_summary(data_dir, udid);
    return summary ? summary->name : std::string();
}

// A status that says the phone may still show a simulated location: its
// mark, and a session that is not idle (the hold is lost, not ended).
void mark_may_still_show(state::StatusReport& r) {
    r.may_still_show = true;
    if (r.session == state::SessionState::Idle) r.session = state::SessionState::Lost;
}

// The status of a device that may still show a simulated location and has
// no rail to speak for it: built on what its status said last.
state::StatusReport leftover_status(const std::filesystem::path& data_dir, const std::string& udid,
                                    const Leftover& leftover, const std::optional<state::StatusReport>& last) {
    state::StatusReport r;
    if (auto stored = read_device_status(data_dir, udid)) r = std::move(stored->report);
    else if (last) r = *last;
    r.version = 1;
    r.agent_version = std::string(kAgentVersion);
    r.connected = false;
    r.transport = state::Transport::Unknown;
    r.motion.reset();
    r.cause.reset();
    r.remediation = std::string(state::kRemediationLeftNotCleared);
    r.error = leftover.why;
    mark_may_still_show(r);
    r.updated_at = platform::unix_seconds_now();
    return r;
}

// What the statuses an earlier run left say of the phones it may have left
// showing a location: read before this run writes any status over them.
void read_earlier_leftovers(const std::filesystem::path& data_dir, RailManager& rails) {
    for (const auto& udid : list_device_folders(data_dir)) {
        auto stored = read_device_status(data_dir, udid);
        if (!stored || !state::may_still_show_location(stored->report)) continue;
        const std::string& said = stored->report.remediation;
        std::string why;
        if (said == state::kRemediationStoppedNotCleared || said == state::kRemediationStoppedUnconfirmed)
            why = "an earlier run stopped before its clear reached the device";
        else if (stored->report.may_still_show || said == state::kRemediationLeftNotCleared ||
                 said == state::kRemediationLeftoverNotCleared)
            why = "an earlier run could not clear the simulated location it may still show";
        else
            why = "an earlier run ended without stopping (killed, crashed or powered off) while the device was "
                  "shown a simulated location";
        log::info(kAgentLogTarget, "the device may still show a simulated location an earlier run left \u2014 it is "
                                   "cleared when reached with nothing to show",
                  {{"udid", loop_udid8(udid)}, {"why", why}});
        rails.note_leftover(udid, Leftover{std::move(why), true});
    }
}

struct RunLoopState {
    std::filesystem::path data_dir;
    std::optional<std::string> bundle_id;
    std::optional<std::filesystem::path> ddi_dir;
    std::string controller_id;
    std::string controller_name;
    std::shared_ptr<const platform::Clock> clock;
    RailManager rails;
    KeepAwakeGuard keep_awake;
    UdidSet previous_connected;
    UdidSet previous_held;
    UnreachableSince unreachable_since;
    IdentifyBook identify;
    StartDiscoveryBrowser start_browser;
    std::unique_ptr<DiscoveryBrowserHandle> browser;
    std::optional<SteadyPoint> browser_retry_at;
    IdentifyProbe identify_probe;
    PairingRepairDeps pairing_repair;
    // A listing that fails on every tick is logged once.
    RepeatedFailureLog cable_listing_log;
    RepeatedFailureLog all_listing_log;
    // The Wi-Fi credential devices and their records as last read on the
    // blocking pool, and whether a read is still running there.
    std::vector<WifiCredentialDevice> credentials;
    WifiRecordReads record_reads;
    std::shared_ptr<std::atomic<bool>> credential_scan_running;
};

// Every status the loop writes for a phone says what the phone's record
// says, and is written under the record's lock: a set that records the mark
// first cannot have it overwritten in between.
void write_phone_status(RunLoopState& s, const std::string& udid, state::StatusReport& report,
                        const std::optional<std::string>& publish_error) {
    std::shared_ptr<PhoneRecord> record = s.rails.find_phone(udid);
    std::unique_lock<std::mutex> status_file;
    if (record) status_file = std::unique_lock(record->status_file_mutex);
    s.rails.say_phone(udid, report);
    write_device_status(s.data_dir, udid, report, publish_error);
}

// How long a tick waits for the read of the device folders and their Wi-Fi
// records; one that takes longer (a stalled disk) runs on, and the tick goes
// on with the last read.
constexpr std::chrono::seconds kCredentialScanWait{2};

struct CredentialScan {
    std::vector<WifiCredentialDevice> credentials;
    WifiRecordReads reads;
};

// Reading and parsing the records is file work: it runs on the blocking
// pool, never on the loop's thread, one read at a time.
asio::awaitable<void> scan_wifi_credentials(RunLoopState* state) {
    RunLoopState& s = *state;  // owned by the loop, which awaits each tick
    auto running = s.credential_scan_running;
    if (running->exchange(true)) co_return;  // the last read has not ended
    auto job = [data_dir = s.data_dir, before = s.record_reads, running] {
        struct Ended {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Ended() { flag->store(false); }
        } ended{running};
        CredentialScan out;
        out.credentials = list_wifi_credential_devices(data_dir);
        out.reads = read_wifi_records(out.credentials, before);
        return out;
    };
    auto done = co_await async::with_time_limit(std::chrono::duration_cast<async::Duration>(kCredentialScanWait),
                                                async::run_blocking(std::move(job)));
    if (!done) {
        log::debug(kAgentLogTarget, "reading the Wi-Fi pairing records takes long; this tick uses the last read");
        co_return;
    }
    if (!*done) {
        log::warn(kAgentLogTarget, "reading the Wi-Fi pairing records failed: " + done->error().message);
        co_return;
    }
    s.credentials = std::move((*done)->credentials);
    s.record_reads = std::move((*done)->reads);
}

// Keeps one mDNS browser running while some credential device is off the
// cable; a browser that stopped working is rebuilt in the same tick, one
// that could not be started is tried again after 30 s.
void keep_browser(RunLoopState& s, const UdidList& credential_devices, const UdidList& cable) {
    if (s.browser && (!s.browser->browse_alive() || !s.browser->daemon_running())) {
        log::warn(kAgentLogTarget, "mDNS browser stopped working; rebuilding it");
        s.browser.reset();
        s.identify.clear();
    }
    if (s.browser || !s.start_browser) return;
    if (s.browser_retry_at && s.clock->steady_now() < *s.browser_retry_at) return;
    const UdidSet cabled = udid_set_of(cable);
    const bool off_cable = std::any_of(credential_devices.begin(), credential_devices.end(),
                                       [&](const std::string& udid) { return !cabled.contains(udid); });
    if (!off_cable) return;
    s.browser = s.start_browser();
    if (s.browser) {
        s.browser_retry_at.reset();
        log::info(kAgentLogTarget, "started mDNS browser (a bootstrapped device is off-cable)");
    } else {
        s.browser_retry_at = s.clock->steady_now() + kBrowserRetry;
        log::warn(kAgentLogTarget, "mDNS browser unavailable; wireless rediscovery is off until it starts",
                  {{"retry_in", fmt::format("{}s", kBrowserRetry.count())}});
    }
}

// `repeats` belongs to the loop's state, which outlives every tick.
// `unanswered` is set when the listing failed without the service ever
// answering it in time or not (a refused or dropped connection).
asio::awaitable<std::optional<UdidList>> listing(bool cable, std::shared_ptr<const platform::Clock> clock,
                                                 RepeatedFailureLog* repeats, bool* unanswered) {
    state::CtlResult<UdidList> listed = state::CtlResult<UdidList>(UdidList{});
    if (cable) listed = co_await timed_list_usb_devices_b(std::move(clock));
    else listed = co_await timed_list_usb_devices(std::move(clock));
    const char* which = cable ? "cable" : "all";
    // Without the phone service this fails on every tick: once is enough.
    if (listed) {
        repeats->succeeded({{"which", which}});
        co_return std::move(listed).value();
    }
    *unanswered = listed.error().kind() != state::ControllerErrorKind::Timeout;
    if (listed.error().kind() == state::ControllerErrorKind::Timeout)
        repeats->failed(log::Level::Warn,
                        fmt::format("usbmux enumeration timed out after {}s", kUsbListingLimit.count()),
                        {{"which", which}});
    else
        repeats->failed(log::Level::Warn, fmt::format("usbmux enumeration failed: {}", listed.error().to_string()),
                       {{"which", which}});
    co_return std::nullopt;
}

asio::awaitable<void> run_tick(RunLoopState* state) {
    RunLoopState& s = *state;  // owned by the loop, which awaits each tick
    // A new network makes every address we knew worthless.
    if (s.browser && s.browser->take_network_changed()) {
        const std::size_t dropped = s.identify.entry_count();
        s.identify.clear();
        log::info(kAgentLogTarget, "this Mac's network changed — retrying wireless discovery from scratch",
                  {{"dropped", std::to_string(dropped)}});
    }
    // The Wi-Fi rails that were connected at the end of the last tick keep
    // their endpoints; those that keep failing get their address probed again.
    EndpointMap carried;
    seed_rail_endpoints(s.rails.rails(), s.previous_connected, carried);
    const AddressSet suspect = collect_wireless_rail_addresses(s.rails.rails());

    bool cable_unanswered = false;
    bool all_unanswered = false;
    std::optional<UdidList> cable_listing = co_await listing(true, s.clock, &s.cable_listing_log, &cable_unanswered);
    std::optional<UdidList> all_listing = co_await listing(false, s.clock, &s.all_listing_log, &all_unanswered);
    const bool enumeration_complete = cable_listing && all_listing;

    TickDeviceLists lists;
    if (cable_listing) lists.cable = *cable_listing;
    if (all_listing) {
        lists.wifi_sync = *all_listing;
        drop_udids_in(lists.wifi_sync, udid_set_of(lists.cable));
    }
    for (const auto& [udid, endpoint] : carried) lists.tunnel.push_back(udid);
    EndpointMap endpoints = carried;
    const UdidSet carried_set = [&] {
        UdidSet out;
        for (const auto& [udid, e] : carried) out.insert(udid);
        return out;
    }();

    co_await scan_wifi_credentials(&s);
    std::vector<WifiCredentialDevice> credentials = s.credentials;
    UdidAddressMap refusals;
    // Devices that cannot be trusted over Wi-Fi: their status says why.
    WifiCredentialCheck checked = check_wifi_credentials(&s.identify, credentials, s.record_reads);
    std::map<std::string, std::string, std::less<>> untrusted = std::move(checked.damaged);
    UdidSet key_refused;
    if (s.browser) {
        IdentifyPassInput input{std::move(checked.usable), udid_set_of(lists.cable), carried_set, suspect};
        auto identifying = run_identify_pass(&s.identify, s.browser.get(), std::move(input), s.identify_probe, s.clock);
        IdentifyPassOutput found = co_await std::move(identifying);
        for (auto& [udid, endpoint] : found.confirmed) {
            if (!carried.contains(udid)) lists.tunnel.push_back(udid);
            endpoints.insert_or_assign(udid, endpoint);
        }
        refusals = std::move(found.refusals);
        untrusted.merge(found.untrusted);
        key_refused = std::move(found.key_refused);
    }

    UdidList credential_devices;
    for (auto& d : credentials) credential_devices.push_back(std::move(d.udid));
    const UdidSet forgotten = list_forgotten_devices(s.data_dir);
    for (const auto& udid : forgotten) {
        refusals.erase(udid);
        if (auto teardown = s.rails.forget_rail(udid)) {
            if (teardown->endpoint) forget_retired_rail_address(s.identify, teardown->endpoint->address);
            // Its clear runs beside the ticks, and a shutdown that cuts it
            // short still clears the device.
            s.rails.settle_forgotten(std::move(*teardown));
        }
        forget_device_files(s.data_dir, udid);
    }
    drop_udids_in(credential_devices, forgotten);
    remove_forgotten(lists, forgotten);
    const UdidSet visible = visible_udids(lists);
    // Two phones of one chip family must read apart in every line logged.
    state::remember_udids(std::vector<std::string>(visible.begin(), visible.end()));

    // Refused credentials: pinned on the right device, counted, re-minted.
    auto attributing = attribute_refusals(refusals, visible, enumeration_complete, s.pairing_repair, s.clock);
    const UdidSet attributed = co_await std::move(attributing);
    vouch_rail_addresses(s.identify, attributed, refusals);
    PairingHealthInput health_input{s.data_dir,
                                    credential_devices,
                                    refusals,
                                    attributed,
                                    visible,
                                    enumeration_complete,
                                    udid_set_of(lists.cable),
                                    udid_set_of(lists.tunnel),
                                    platform::unix_seconds_at(s.clock->wall_now())};
    auto keeping = keep_pairing_health(std::move(health_input), s.pairing_repair);
    const HealthMap repair_needed = co_await std::move(keeping);

    keep_browser(s, credential_devices, lists.cable);

    // Held set and the reachability events.
    const UdidSet rail_set = rail_udids(s.rails.rails());
    const UdidSet held =
        held_rails(s.unreachable_since, rail_set, visible, enumeration_complete, s.clock->steady_now());
    for (const auto& udid : held)
        if (!s.previous_held.contains(udid))
            log::info(kAgentLogTarget, "rail unreachable — holding its session", {{"udid", loop_udid8(udid)}});
    for (const auto& udid : s.previous_held)
        if (!held.contains(udid) && visible.contains(udid))
            log::info(kAgentLogTarget, "rail reachable again — session held through the gap",
                      {{"udid", loop_udid8(udid)}});
    s.previous_held = held;

    if (log::enabled(log::Level::Debug, kAgentLogTarget)) {
        const UdidSet cable_set = udid_set_of(lists.cable);
        const UdidSet tunnel_set = udid_set_of(lists.tunnel);
        const UdidSet sync_set = udid_set_of(lists.wifi_sync);
        auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
        for (const auto& udid : rail_set)
            log::debug(kAgentLogTarget, "rail reachability",
                       {{"udid", loop_udid8(udid)},
                        {"cable", yes(cable_set.contains(udid))},
                        {"tunnel", yes(tunnel_set.contains(udid))},
                        {"carried", yes(carried_set.contains(udid))},
                        {"wifi_sync", yes(sync_set.contains(udid))},
                        {"in_grace", yes(held.contains(udid))}});
    }

    // The folder setting may change while the agent runs (the wizard's
    // set-ddi-dir): every tick follows it.
    std::optional<std::filesystem::path> ddi_dir;
    if (auto setting = read_ddi_dir_setting(s.data_dir)) ddi_dir = platform::path_from_utf8(*setting);
    if (ddi_dir != s.ddi_dir) {
        s.ddi_dir = std::move(ddi_dir);
        log::info(kAgentLogTarget, "developer image folder setting changed",
                  {{"ddi_override", s.ddi_dir ? "true" : "false"}});
    }
    const TickRailPlan plan = plan_rails(lists, rail_set, kRailLimit, held);
    const UdidSet credential_set = udid_set_of(credential_devices);
    // A retired rail's status goes once its clear is known to have left
    // nothing on the phone (below); one that may still show a location keeps
    // a status that says so.
    for (const auto& [udid, address] :
         s.rails.sync_rails(plan.rails, endpoints, SyncContext{s.ddi_dir, s.data_dir})) {
        if (address) forget_retired_rail_address(s.identify, *address);
    }
    s.rails.update_reconnect_backoff(UdidList(visible.begin(), visible.end()), enumeration_complete);

    // Passes: what finished since the last look, then this tick's, collected
    // for up to 5 s; a pass still running is picked up by a later tick.
    while (auto done = s.rails.passes().try_next()) s.rails.apply_pass_result(std::move(*done));
    s.rails.collect_settled();
    for (const auto& settled : s.rails.take_settle_outcomes()) {
        if (!settled.cleared || credential_set.contains(settled.udid) || s.rails.rails().contains(settled.udid) ||
            s.rails.marked(settled.udid))
            continue;
        if (auto path = state::device_status_path(s.data_dir, settled.udid)) platform::remove_file_quietly(*path);
    }
    s.rails.recover_orphaned_slots();
    s.rails.report_overrunning_passes();
    s.rails.drive_due_rails(s.bundle_id, s.data_dir, s.controller_id, s.controller_name);
    const SteadyPoint collect_until = s.clock->steady_now() + kCollectFor;
    while (!s.rails.passes().empty()) {
        const auto left = collect_until - s.clock->steady_now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto next = co_await async::with_time_limit(*s.clock, std::chrono::duration_cast<async::Duration>(left),
                                                    s.rails.passes().next());
        if (!next || !*next) break;
        s.rails.apply_pass_result(std::move(**next));
    }

    // Publish every status and the index.
    // Without the device service no phone on the cable can be reached: each
    // of their rows says so, whatever its last pass found.
    // A service that answers late is there; one that never answers is not.
    const bool device_service = !(cable_unanswered && all_unanswered);
    std::vector<RailStatusRow> rows = rail_status_rows(s.rails.rails());
    const UdidSet cable_set = udid_set_of(lists.cable);
    // A pass that still waits on the app's files must not hide the phone it
    // found on the cable: its row shows it connected, waiting on the app.
    UdidSet listed_rows;
    for (const auto& row : rows) listed_rows.insert(row.udid);
    for (const auto& [udid, slot] : s.rails.in_flight()) {
        const auto rail = s.rails.rails().find(udid);
        if (rail == s.rails.rails().end() || !rail->second.rail_context->awaiting_app) continue;
        if (!cable_set.contains(udid)) continue;
        state::StatusReport waiting =
            waiting_on_app_row(rail->second.last_status, status_inputs(*rail->second.rail_context),
                               stored_summary(s.data_dir, udid), platform::unix_seconds_at(s.clock->wall_now()));
        if (listed_rows.contains(udid)) {
            for (auto& row : rows)
                if (row.udid == udid) row.report = waiting;
        } else {
            rows.push_back(RailStatusRow{udid, std::move(waiting)});
        }
    }
    std::vector<state::DeviceRef> index;
    UdidSet with_row;
    for (auto& row : rows) {
        const auto rail = s.rails.rails().find(row.udid);
        if (!device_service && rail != s.rails.rails().end() && rail->second.link == RailLink::UsbCable) {
            row.report.connected = false;
            row.report.transport = state::Transport::Unknown;
            if (row.report.session == state::SessionState::Spoofing) row.report.session = state::SessionState::Lost;
            row.report.cause = state::StatusCause::DeviceServiceMissing;
            row.report.remediation = std::string(state::kRemediationDeviceServiceMissing);
        }
        auto needs = repair_needed.find(row.udid);
        if (needs != repair_needed.end() && row.report.session != state::SessionState::Spoofing) {
            row.report.pairing_repair_needed = true;
            row.report.remediation = repair_remediation(needs->second);
        }
        fill_missing_device_summary(s.data_dir, row.udid, row.report);
        std::optional<std::string> publish_error;
        if (auto e = s.rails.find_publish_error(row.udid)) publish_error = std::string(*e);
        // The advice is the pass's (what keeps the clear from landing); the
        // mark stays beside it until a clear lands.
        write_phone_status(s, row.udid, row.report, publish_error);
        index.push_back(state::DeviceRef{row.udid, row.report.device ? row.report.device->name : std::string()});
        with_row.insert(row.udid);
    }
    for (const auto& udid : rail_udids(s.rails.rails()))
        if (!with_row.contains(udid)) index.push_back(state::DeviceRef{udid, stored_name(s.data_dir, udid)});
    const UdidSet deferred_set(plan.deferred.begin(), plan.deferred.end());
    // A phone that may still show a location and has no rail to speak for
    // it is not forgotten: its status says so, tick after tick.
    UdidSet leftover_rows;
    for (const auto& [udid, leftover] : s.rails.leftovers()) {
        if (s.rails.rails().contains(udid) || deferred_set.contains(udid) || forgotten.contains(udid)) continue;
        std::optional<state::StatusReport> last;
        if (auto r = s.rails.retired().find(udid); r != s.rails.retired().end()) last = r->second.last_status;
        state::StatusReport report = leftover_status(s.data_dir, udid, leftover, last);
        // A Wi-Fi phone that answers but will not take this computer's key
        // (or whose pairing needs mending) cannot be reached by waiting: its
        // advice says what can.
        auto needs = repair_needed.find(udid);
        auto distrust = untrusted.find(udid);
        if (key_refused.contains(udid) || needs != repair_needed.end() || distrust != untrusted.end()) {
            const state::StatusReport offline = make_offline_wireless_status(
                std::nullopt, needs != repair_needed.end() ? &needs->second : nullptr,
                distrust != untrusted.end() ? &distrust->second : nullptr, key_refused.contains(udid));
            report.remediation = offline.remediation;
            report.error = offline.error;
            report.pairing_repair_needed = offline.pairing_repair_needed;
        }
        const std::string name = report.device ? report.device->name : std::string();
        write_phone_status(s, udid, report, std::nullopt);
        index.push_back(state::DeviceRef{udid, name});
        leftover_rows.insert(udid);
    }
    for (const auto& udid : plan.deferred) {
        auto summary = stored_summary(s.data_dir, udid);
        const std::string name = summary ? summary->name : std::string();
        state::StatusReport deferred = make_deferred_rail_status(std::move(summary));
        write_phone_status(s, udid, deferred, std::nullopt);
        index.push_back(state::DeviceRef{udid, name});
    }
    for (const auto& udid : credential_devices) {
        if (s.rails.rails().contains(udid) || deferred_set.contains(udid) || leftover_rows.contains(udid)) continue;
        auto summary = stored_summary(s.data_dir, udid);
        const std::string name = summary ? summary->name : std::string();
        auto needs = repair_needed.find(udid);
        const state::PairingHealth* health = needs != repair_needed.end() ? &needs->second : nullptr;
        auto distrust = untrusted.find(udid);
        const std::string* why = distrust != untrusted.end() ? &distrust->second : nullptr;
        state::StatusReport offline =
            make_offline_wireless_status(std::move(summary), health, why, key_refused.contains(udid));
        write_phone_status(s, udid, offline, std::nullopt);
        index.push_back(state::DeviceRef{udid, name});
    }
    write_device_index(s.data_dir, std::move(index),
                       s.bundle_id ? DesiredSource::CompanionApp : DesiredSource::LocalFile, device_service);

    s.previous_connected = connected_udids(rows);
    bool spoofing = false;
    for (const auto& row : rows) spoofing = spoofing || row.report.session == state::SessionState::Spoofing;
    set_keep_awake(s.keep_awake, spoofing);
}

}  // namespace

namespace {

// What is known of each device's shutdown clear while it runs: filled by the
// clears, read once they have all ended or the grace is spent. Every clear
// runs on the run loop's executor, so no lock is needed.
struct ClearLedger {
    struct Entry {
        std::string udid;
        bool cleared = false;
        bool ended = false;  // no further try: cleared, cleared elsewhere, or gone
        std::string why = "the shutdown grace ended before the device answered the clear";
        bool forgotten = false;  // let go of by the user: tried, never named
    };
    std::vector<Entry> entries;

    // The same phone listed twice is cleared by either entry.
    bool phone_cleared(std::string_view udid) const {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.cleared && e.udid == udid; });
    }
    // Every phone cleared, or every entry of it done trying.
    bool settled() const {
        return std::all_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.ended || phone_cleared(e.udid); });
    }
};

// Between two tries of a clear whose device connection failed.
constexpr std::chrono::milliseconds kClearRetryPause{250};
constexpr const char* kClearDeviceGone = "the device is no longer connected (the phone service does not list it)";

asio::awaitable<std::optional<UdidList>> list_for_shutdown(std::shared_ptr<const platform::Clock> clock) {
    auto listed = co_await timed_list_usb_devices(std::move(clock));
    if (!listed) co_return std::nullopt;
    co_return std::move(listed).value();
}

ShutdownListing usbmux_shutdown_listing(std::shared_ptr<const platform::Clock> clock) {
    return [clock] { return list_for_shutdown(clock); };
}

// The phone service may be restarting as the agent stops: a clear that
// fails is tried again, each time on a fresh connection, until it is done or
// the grace that bounds all the clears cuts it short. A device the service
// no longer lists (unplugged) is not tried again: no later try could reach
// it. A rail over this computer's own Wi-Fi tunnel has no such service to
// ask.
asio::awaitable<bool> clear_until_done(std::shared_ptr<ClearLedger> ledger, std::size_t at,
                                       std::shared_ptr<core::DeviceOps> ops, bool through_usbmux,
                                       ShutdownListing listing, std::shared_ptr<const platform::Clock> clock) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto cleared = co_await ops->clear_location();
        auto& entry = ledger->entries[at];
        if (core::clear_left_nothing(cleared)) {
            entry.cleared = true;
            entry.ended = true;
            if (attempt > 1)
                log::info(kRailManagerLogTarget, "cleared on shutdown after retrying",
                          {{"udid", loop_udid8(entry.udid)}, {"attempts", std::to_string(attempt)}});
            co_return true;
        }
        entry.why = cleared.error().to_string();
        log::debug(kRailManagerLogTarget, fmt::format("clear on shutdown failed: {}", entry.why),
                   {{"udid", loop_udid8(entry.udid)}, {"attempt", std::to_string(attempt)}});
        if (through_usbmux && cleared.error().kind() == state::ControllerErrorKind::NoDevice) {
            auto listed = co_await listing();
            auto& now = ledger->entries[at];
            if (listed && std::find(listed->begin(), listed->end(), now.udid) == listed->end()) {
                now.why = kClearDeviceGone;
                now.ended = true;
                co_return false;
            }
        }
        co_await async::sleep_for(*clock, kClearRetryPause);
        auto& after = ledger->entries[at];
        if (ledger->phone_cleared(after.udid)) {
            after.ended = true;
            co_return false;
        }
    }
}

void prepare_final_clears(const std::vector<RailTeardown>& teardowns) {
    for (const auto& t : teardowns) {
        for (const auto& old : t.predecessors)
            if (old && old->ops) old->ops->prepare_final_clear();
        if (t.rail_context && t.rail_context->ops) t.rail_context->ops->prepare_final_clear();
    }
}

}  // namespace

// A race against the supervisor's grace, not a queue: nothing here waits on
// one device before the next is seen to. Every command given up on the way
// stays queued on its controller's worker ahead of the clear, and every hold
// task has ended before any clear is sent, so the clear is each device's last
// location command.
asio::awaitable<ShutdownClears> clear_every_rail(RailManager* rails, std::shared_ptr<const platform::Clock> clock,
                                                 std::chrono::milliseconds budget, ShutdownListing listing) {
    if (!clock) clock = shared_system_clock();
    if (!listing) listing = usbmux_shutdown_listing(clock);
    prepare_final_clears(rails->shutdown_teardowns());
    co_await rails->abandon_passes();
    co_await rails->abandon_settling();
    auto teardowns = rails->shutdown_teardowns();
    prepare_final_clears(teardowns);
    // Every hold task is aborted before the first of them is waited for;
    // an aborted task ends at once, wherever it was.
    std::vector<asio::awaitable<void>> stopping;
    for (auto& t : teardowns) {
        for (auto& old : t.predecessors)
            if (old) stopping.push_back(core::abandon_location_session(old->session));
        if (t.rail_context) stopping.push_back(core::abandon_location_session(t.rail_context->session));
    }
    for (auto& stop : stopping) co_await std::move(stop);
    stopping.clear();

    auto ledger = std::make_shared<ClearLedger>();
    async::TaskSet<bool> clears;
    const auto ex = co_await asio::this_coro::executor;
    for (auto& t : teardowns) {
        if (!t.rail_context) continue;
        const std::size_t at = ledger->entries.size();
        ledger->entries.push_back(ClearLedger::Entry{t.udid});
        ledger->entries.back().forgotten = t.forgotten;
        const bool through_usbmux = !t.endpoint.has_value();
        clears.spawn(ex, clear_until_done(ledger, at, t.rail_context->ops, through_usbmux, listing, clock));
    }
    // Done once every phone is cleared or given up on: an entry of a phone
    // cleared through another one is not waited for.
    auto drain = [](async::TaskSet<bool>* set, std::shared_ptr<ClearLedger> known) -> asio::awaitable<void> {
        while (!known->settled() && co_await set->next()) {
        }
    };
    const auto all_ended = co_await async::with_time_limit(
        *clock, std::chrono::duration_cast<async::Duration>(budget), drain(&clears, ledger));
    if (!all_ended)
        log::warn(kRailManagerLogTarget, "shutdown grace spent \u2014 leaving the clears of devices that do not answer",
                  {{"pending", std::to_string(clears.size())}});
    clears.abort_all();

    ShutdownClears out;
    auto named = [&out](std::string_view udid) {
        return std::find(out.cleared.begin(), out.cleared.end(), udid) != out.cleared.end() ||
               std::any_of(out.uncleared.begin(), out.uncleared.end(),
                           [&](const UnclearedDevice& u) { return u.udid == udid; });
    };
    for (const auto& entry : ledger->entries) {
        if (named(entry.udid)) continue;
        if (ledger->phone_cleared(entry.udid)) {
            if (!entry.forgotten) out.cleared.push_back(entry.udid);
            continue;
        }
        if (entry.forgotten) {
            log::debug(kRailManagerLogTarget, "could not clear a forgotten device (it may be unreachable)",
                       {{"udid", loop_udid8(entry.udid)}, {"why", entry.why}});
            continue;
        }
        log::warn(kRailManagerLogTarget, "device left showing its simulated location \u2014 its clear did not reach it",
                  {{"udid", loop_udid8(entry.udid)}, {"why", entry.why}});
        out.uncleared.push_back(UnclearedDevice{entry.udid, entry.why});
    }
    // A phone this run could not clear stays in the account without a rail
    // to clear it now: it was not reached.
    for (const auto& [udid, leftover] : rails->leftovers()) {
        if (named(udid)) continue;
        log::warn(kRailManagerLogTarget, "device left showing its simulated location \u2014 its clear did not reach it",
                  {{"udid", loop_udid8(udid)}, {"why", leftover.why}});
        out.uncleared.push_back(UnclearedDevice{udid, leftover.why});
    }
    co_return out;
}

void write_stopped_statuses(const std::filesystem::path& data_dir, const ShutdownClears& clears) {
    const std::uint64_t now = platform::unix_seconds_now();
    auto rewrite = [&](const std::string& udid, const UnclearedDevice* uncleared) {
        auto stored = read_device_status(data_dir, udid);
        if (!stored) return;
        state::StatusReport report = std::move(stored->report);
        // The stop's own word replaces what the last pass found: its cause
        // (a missing app, an untrusted phone) is no longer what matters.
        const bool showed = uncleared ? state::may_still_show_location(report)
                                      : report.session != state::SessionState::Idle || report.may_still_show ||
                                            report.remediation == state::kRemediationLeftoverCleared;
        report.connected = false;
        report.transport = state::Transport::Unknown;
        report.motion.reset();
        report.cause.reset();
        report.updated_at = now;
        if (uncleared) {
            // Its session stays as the phone may still have it.
            report.remediation = std::string(showed ? state::kRemediationStoppedNotCleared
                                                    : state::kRemediationStoppedUnconfirmed);
            report.error = uncleared->why;
            // A clear was due and did not land: whatever the phone was last
            // sent may still be there.
            mark_may_still_show(report);
        } else {
            report.may_still_show = false;
            report.session = state::SessionState::Idle;
            report.remediation =
                std::string(showed ? state::kRemediationStoppedCleared : state::kRemediationStopped);
            report.error.reset();
        }
        write_device_status(data_dir, udid, report, std::nullopt);
    };
    for (const auto& udid : clears.cleared) rewrite(udid, nullptr);
    for (const auto& u : clears.uncleared) rewrite(u.udid, &u);
}

std::string format_desired_source(const std::optional<std::string>& bundle_id) {
    return bundle_id ? "ios-app:" + *bundle_id : std::string("local-file");
}

void ExitArms::fire(ExitReason reason) {
    int none = -1;
    if (reason_.compare_exchange_strong(none, static_cast<int>(reason))) wake_.notify_waiters();
}

std::optional<ExitReason> ExitArms::fired() const {
    const int r = reason_.load();
    if (r < 0) return std::nullopt;
    return static_cast<ExitReason>(r);
}

asio::awaitable<ExitReason> ExitArms::wait_for_tick_or_exit(std::shared_ptr<const platform::Clock> clock,
                                                            std::chrono::steady_clock::time_point tick_at) {
    for (;;) {
        const auto ticket = wake_.ticket();
        if (auto r = fired()) co_return *r;
        const auto now = clock->steady_now();
        if (now >= tick_at) co_return ExitReason::TickDue;
        (void)co_await async::with_time_limit(*clock, std::chrono::duration_cast<async::Duration>(tick_at - now),
                                              wake_.wait(ticket));
    }
}

asio::awaitable<ExitReason> ExitArms::wait_for_exit() {
    for (;;) {
        const auto ticket = wake_.ticket();
        if (auto r = fired()) co_return *r;
        co_await wake_.wait(ticket);
    }
}

void ExitArms::mark_cleared() {
    {
        std::lock_guard guard(cleared_mutex_);
        cleared_ = true;
    }
    cleared_changed_.notify_all();
}

bool ExitArms::wait_cleared(std::chrono::milliseconds limit) {
    std::unique_lock guard(cleared_mutex_);
    return cleared_changed_.wait_for(guard, limit, [this] { return cleared_; });
}

bool start_supervisor_watch(std::shared_ptr<ExitArms> arms, int stdin_fd) {
    if (!std::getenv("VELTRANI_SUPERVISED")) return true;
    auto started = platform::spawn_detached_thread([arms, stdin_fd] {
        platform::set_current_thread_name("supervisor-watch");
        // The end of the pipe, or a read that failed: the supervisor is gone.
        platform::read_until_end_of_input(stdin_fd);
        arms->fire(ExitReason::SupervisorGone);
    });
    return static_cast<bool>(started);
}

// The agent's own `run` browses the local network for Wi-Fi devices.
StartDiscoveryBrowser default_discovery_browser() {
    return [] { return start_mdns_browser(); };
}

asio::awaitable<RunEnd> run_agent_loop(std::filesystem::path data_dir) {
    RunLoopOptions defaults;
    defaults.start_discovery_browser = default_discovery_browser();
    co_return co_await run_agent_loop(std::move(data_dir), std::move(defaults));
}

namespace {

async::Placement rail_placement(const RunLoopOptions& options) {
    if (options.place_rails) return options.place_rails;
    if (auto* runtime = async::process_runtime()) return runtime->placement();
    return {};
}

}  // namespace

asio::awaitable<RunEnd> run_agent_loop(std::filesystem::path data_dir, RunLoopOptions options) {
    const std::shared_ptr<const platform::Clock> clock = options.clock ? options.clock : shared_system_clock();
    auto lock = co_await take_single_instance_lock(data_dir, clock);
    if (!lock) co_return RunEnd::AnotherAgentRuns;
    if (options.on_started) options.on_started();

    auto bundle_id = app_bundle_id_from_env();
    std::optional<std::filesystem::path> ddi_dir;
    if (auto setting = read_ddi_dir_setting(data_dir)) ddi_dir = platform::path_from_utf8(*setting);
    std::string controller_id = load_or_mint_controller_id(data_dir);
    std::string controller_name = computer_display_name();
    log::info(kAgentLogTarget, "agent started (multi-device: one rail per device)",
              {{"build", "release"},
               {"source", format_desired_source(bundle_id)},
               {"ddi_override", ddi_dir ? "true" : "false"},
               {"controller", controller_id},
               {"controller_name", controller_name}});

    const auto ex = co_await asio::this_coro::executor;
    auto state = std::unique_ptr<RunLoopState>(new RunLoopState{data_dir,
                   std::move(bundle_id),
                   std::move(ddi_dir),
                   std::move(controller_id),
                   std::move(controller_name),
                   clock,
                   RailManager(core::HoldSettings{}, RailManagerDeps{ex, clock, options.make_controller, nullptr,
                                                                   rail_placement(options)}),
                   KeepAwakeGuard(),
                   {},
                   {},
                   {},
                   {},
                   options.start_discovery_browser,
                   nullptr,
                   std::nullopt,
                   options.identify_probe ? options.identify_probe : real_identify_probe(clock),
                   options.pairing_repair ? *options.pairing_repair : PairingRepairDeps::real(),
                   RepeatedFailureLog(kRailManagerLogTarget, "usbmux enumeration works again"),
                   RepeatedFailureLog(kRailManagerLogTarget, "usbmux enumeration works again"),
                   {},
                   {},
                   std::make_shared<std::atomic<bool>>(false)});
    RunLoopState& s = *state;
    read_earlier_leftovers(s.data_dir, s.rails);

    // Both exit arms listen before the first tick, so no signal or closed
    // pipe can slip past the loop.
    const bool own_arms = !options.arms;
    const std::shared_ptr<ExitArms> arms = own_arms ? std::make_shared<ExitArms>() : options.arms;
#ifdef _WIN32
    // Ctrl+C, and the console's close, log-off and shut-down: for those the
    // system ends the process once the handler returns, so it returns only
    // when the clears are done or the grace is spent. Ctrl+Break keeps the
    // system's default.
    std::optional<platform::CtrlCListener> ctrl_c;
    if (own_arms) {
        auto listening = platform::CtrlCListener::listen([arms] { arms->fire(ExitReason::ShutdownSignal); },
                                                         [arms] {
                                                             arms->fire(ExitReason::ShutdownSignal);
                                                             (void)arms->wait_cleared(kShutdownBudget);
                                                         });
        if (listening) ctrl_c.emplace(std::move(*listening));
        else log::error(kAgentLogTarget, fmt::format("cannot listen for the shutdown signal: os error {}", listening.error()));
    }
#else
    asio::signal_set signals(ex);
    if (own_arms) {
        std::error_code signal_ec;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signals.add(sig, signal_ec);
        if (signal_ec)
            log::error(kAgentLogTarget, fmt::format("cannot listen for the shutdown signal: {}", signal_ec.message()));
        signals.async_wait([arms](const std::error_code& ec, int) {
            if (!ec) arms->fire(ExitReason::ShutdownSignal);
        });
    }
#endif
    if (own_arms && !start_supervisor_watch(arms)) {
        // A supervised agent that cannot tell when its supervisor leaves
        // would hold locations forever: clear (nothing yet) and leave.
        log::error(kAgentLogTarget, "cannot watch the supervisor's pipe — exiting");
        arms->fire(ExitReason::SupervisorGone);
    }

    SteadyPoint next_tick = clock->steady_now();
    ExitReason reason = ExitReason::TickDue;
    for (;;) {
        if (auto r = arms->fired()) {
            reason = *r;
            break;
        }
        // An exit does not wait for the tick: a listing, probe, re-mint or
        // pass collection that is running is cancelled and lets go of what
        // it holds (a pass keeps running until the shutdown abandons it).
        using namespace asio::experimental::awaitable_operators;
        auto ticked = co_await (run_tick(&s) || arms->wait_for_exit());
        if (ticked.index() == 1) {
            reason = std::get<1>(ticked);
            break;
        }
        next_tick = std::max(next_tick + kTickEvery, clock->steady_now());
        reason = co_await arms->wait_for_tick_or_exit(clock, next_tick);
        if (reason != ExitReason::TickDue) break;
    }

    const SteadyPoint shutdown_started = std::chrono::steady_clock::now();
    log::info(kAgentLogTarget, reason == ExitReason::ShutdownSignal
                                   ? "shutdown signal — clearing all rails before exit"
                                   : "supervisor exited (stdin closed) — clearing all rails before exit");
#ifndef _WIN32
    // A second signal during the clear ends the process the usual way.
    std::error_code ignored;
    signals.clear(ignored);
#endif
    const ShutdownClears clears = co_await clear_every_rail(&s.rails, clock);
    write_stopped_statuses(s.data_dir, clears);
    set_keep_awake(s.keep_awake, false);
    arms->mark_cleared();
#ifdef _WIN32
    if (ctrl_c) ctrl_c->release();
#endif
    // Releasing the rails ends their session workers; the process must not
    // exit (and destroy its statics) under a worker that is still tearing
    // down its runtime, unless the supervisor's grace would run out first (a
    // worker stuck on a device that does not answer).
    state.reset();
    const SteadyPoint cleared_at = std::chrono::steady_clock::now();
    const SteadyPoint wait_until = std::min(cleared_at + kWorkerWaitAfterClears, shutdown_started + kShutdownBudget);
    while (core::live_session_workers() > 0 && std::chrono::steady_clock::now() < wait_until)
        co_await async::sleep_for(kWorkerWaitStep);
    if (const std::size_t left = core::live_session_workers(); left > 0)
        log::info(kAgentLogTarget, "session workers still ending — exiting without them",
                  {{"workers", std::to_string(left)},
                   {"waited_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - cleared_at)
                                                    .count())}});
    // The lock goes last, once every device has been cleared.
    if (*lock) (*lock)->close();
    co_return clears.all_cleared() ? RunEnd::Cleared : RunEnd::DevicesLeftUncleared;
}

}  // namespace veltrani::agent
