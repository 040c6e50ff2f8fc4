/*
 * Runs one rail for each admitted device and sees to it that a departing rail tries to clear the
 * location it set. On a tick, sync_rails applies the plan, update_reconnect_backoff picks the
 * rails that must wait, and drive_due_rails starts a pass for the others; apply_pass_result then
 * folds each outcome back into its rail. in_flight_ ties a udid to its running pass, so a rail has
 * one pass at a time. Clears of departed rails run in settling_, while unsettled_ keeps a copy of
 * each until it is collected. Passes must be abandoned before shutdown_teardowns is asked for the
 * final clears.
 */
#include "veltrani/agent/rails/rail_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "veltrani/agent/rails/drive.hpp"
#include "veltrani/agent/rails/reconcile.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/log.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// Stays at 4294967295 instead of wrapping to 0, which would make a long run of failures look like
// none.
std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

log::Field udid_field(std::string_view udid) { return {"udid", std::string(state::short_udid(udid))}; }

// A negative difference is shown as 0, so times taken out of order cannot print a negative
// duration.
std::string millis_since(SteadyPoint now, SteadyPoint then) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    return std::to_string(ms < 0 ? 0 : ms);
}

std::string_view session_name(state::SessionState s) {
    switch (s) {
        case state::SessionState::Idle: return "Idle";
        case state::SessionState::Spoofing: return "Spoofing";
        case state::SessionState::Lost: return "Lost";
    }
    return "Idle";
}

// Endpoints match when both are absent or both name the same address and port.
bool same_endpoint(const std::optional<RailEndpoint>& a, const std::optional<RailEndpoint>& b) { return a == b; }

// Runs one pass and reports a fault with its udid, so the slot can be freed
// at once. Cancellation is the task's ordinary end and goes on unwinding.
// `ended` is dropped with this frame, which tells a waiter the pass is over.
asio::awaitable<PassEnd> pass_task(PassRunner runner, RailPassInput input, std::uint64_t pass_id,
                                   async::ReplySender<bool> ended) {
    (void)ended;
    // Copied first because input is moved into the runner, and the result still needs the udid
    // afterwards, also on the fault path.
    std::string udid = input.udid;
    std::optional<std::string> fault;
    try {
        // A rebuilt rail's old sessions go first: their hold tasks stop and
        // the device is cleared before this pass may set a location.
        auto predecessors = std::move(input.predecessors);
        input.predecessors.clear();
        std::optional<std::string> not_landed;
        for (auto& old : predecessors) {
            // Asked before the stop, since stopping may change the state. An old session that was
            // idle held no location, so the result of its stop is ignored.
            const bool held = session_state_of(*old) != state::SessionState::Idle;
            auto cleared = co_await core::stop_location_session_step(old->session);
            // The phone is the same: what the old rail's clear left is the
            // new rail's to carry on. Over the old road a clear may well
            // fail (the cable was pulled) while this rail goes on to show
            // the location: only a mark the pass leaves standing is said.
            if (!held) continue;
            after_clear(*input.rail_context, cleared, ClearSource::Predecessor);
            // With several old sessions failing, the text of the last one is kept for the warning
            // below.
            if (!core::clear_left_nothing(cleared)) not_landed = cleared.error().to_string();
        }
        predecessors.clear();
        // The context is needed after the runner has taken input, so a reference to it is held
        // here.
        std::shared_ptr<RailContext> context = input.rail_context;
        RailPassResult result = co_await runner(std::move(input));
        // The warning waits for the pass. If the old clear failed with "timeout" but the pass then
        // settled the record, the mark is gone and nothing is said.
        if (not_landed) {
            const PhoneRecord::View phone = context->phone->view();
            if (phone.mark && phone.ours) warn_clear_not_landed(*context, *not_landed);
        }
        co_return PassEnd{std::move(udid), pass_id, std::move(result)};
    } catch (const std::system_error& e) {
        // Rethrown so that the task ends as cancelled, an outcome apply_pass_result passes over,
        // rather than being reported as a fault.
        if (e.code() == std::error_code(asio::error::operation_aborted)) throw;
        fault = e.what();
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    // A fault comes back as an ordinary PassEnd holding an error. It keeps the udid and pass id,
    // without which the slot could not be matched and freed.
    co_return PassEnd{std::move(udid), pass_id, err(async::JoinError::panicked(std::move(*fault)))};
}

}  // namespace

// The delay doubles with each step: 1 gives 2 s, 3 gives 8 s, and 5 or more gives 32 s, each cut
// to kMaxReconnectBackoff if that is lower. Capping the exponent at 5 also keeps the shift in
// range for a very large count.
std::chrono::seconds reconnect_backoff(std::uint32_t steps) {
    const std::uint32_t exp = std::min<std::uint32_t>(steps, 5);
    return std::min(std::chrono::seconds(std::int64_t{1} << exp), kMaxReconnectBackoff);
}

// The default way to build a controller. wifi_endpoint stays empty unless sync_rails had both a
// wireless link and an endpoint for it.
ControllerFactory device_controller_factory() {
    return [](const ControllerSpec& spec) -> std::shared_ptr<core::DeviceOps> {
        auto controller = std::make_shared<core::DeviceController>(spec.udid);
        controller->ddi_dir = spec.ddi_dir;
        controller->shared_ddi_dir = spec.shared_ddi_dir;
        controller->wifi_endpoint = spec.wifi;
        return controller;
    };
}

// The order matters. A pass that is still unwinding could set a location after the clear, so its
// end is awaited first. Then the replaced sessions and the rail's own session are stopped, so that
// no hold task sends the location again, and the clear goes last. The teardown is taken by value,
// which keeps the contexts alive across the waits.
asio::awaitable<core::CtlResult<void>> stop_and_clear_rail(RailTeardown teardown) {
    // The received value is ignored: the sender being dropped at the end of the pass is the
    // signal.
    if (teardown.pass_ended) (void)co_await teardown.pass_ended->receive();
    for (auto& old : teardown.predecessors) co_await core::stop_location_session(old->session);
    // Without a context there is no phone record to consult, so this counts as success once the
    // replaced sessions are stopped.
    if (!teardown.rail_context) co_return core::CtlResult<void>{};
    co_await core::stop_location_session(teardown.rail_context->session);
    RailContext& ctx = *teardown.rail_context;
    // The phone's record decides whether a clear goes at all: only what this
    // computer set there, or a clear it owes, is taken off.
    co_return co_await core::clear_with_retries(ctx.ops, ctx.session.settings(), &ctx.session.clock());
}

// The clock, controller factory and pass runner get a default when left empty, so later code uses
// them without a check. deps_.place may stay empty; sync_rails tests for it.
RailManager::RailManager(core::HoldSettings hold_settings, RailManagerDeps deps)
    : hold_settings_(hold_settings), deps_(std::move(deps)), ddi_dir_(std::make_shared<core::SharedDdiDir>()) {
    if (!deps_.clock) deps_.clock = shared_system_clock();
    if (!deps_.make_controller) deps_.make_controller = device_controller_factory();
    if (!deps_.run_pass) deps_.run_pass = reconcile_pass_runner();
}

// A destructor cannot await, so the tasks are only told to abort. Clears that have to arrive must
// be awaited before the manager goes.
RailManager::~RailManager() {
    passes_.abort_all();
    settling_.abort_all();
}

// Returns the udid of each rail retired here, with its address if it had an endpoint. Retiring
// comes before admitting, so a udid in both lists loses its old rail first and then gets a new one
// that starts from what retired_ kept.
std::vector<std::pair<std::string, std::optional<asio::ip::address>>> RailManager::sync_rails(
    const RailPlan& plan, const EndpointMap& endpoints, const SyncContext& context) {
    const SteadyPoint now = deps_.clock->steady_now();
    std::vector<std::pair<std::string, std::optional<asio::ip::address>>> out;
    // Rails built earlier mount from the folder of this sync too.
    ddi_dir_->set(context.ddi_dir);

    std::erase_if(retired_, [&](const auto& entry) {
        const auto age = now - entry.second.retired_at;
        return age >= kRetiredKeep;  // a negative age counts as zero
    });

    for (const std::string& udid : plan.retire) {
        auto found = rails_.find(udid);
        if (found == rails_.end()) continue;
        Rail rail = std::move(found->second);
        rails_.erase(found);
        log::info(kRailManagerLogTarget, "rail retired", {udid_field(udid)});
        std::optional<InflightSlot> slot;
        if (auto found_slot = in_flight_.find(udid); found_slot != in_flight_.end()) {
            // The pass is aborted and its slot leaves the map at once, so a new rail for this udid
            // is not held up. The slot itself goes into the teardown, whose clear waits for the
            // aborted pass to end.
            found_slot->second.abort_handle.abort();
            log::debug(kRailManagerLogTarget,
                       "cancelled the retired rail's pass so a replacement can be driven at once",
                       {udid_field(udid), {"running_for_ms", millis_since(now, found_slot->second.started)}});
            slot = std::move(found_slot->second);
            in_flight_.erase(found_slot);
        }
        // What was learnt about the device outlives its rail for a while: if it returns before
        // kRetiredKeep is over, the new rail takes this over instead of starting blank.
        retired_[udid] = RetiredRail{now, std::move(rail.cached_desired), std::move(rail.last_status),
                                     std::move(rail.publish_error), rail.publish_failures};
        std::optional<asio::ip::address> address;
        if (rail.endpoint) address = rail.endpoint->address;
        out.emplace_back(udid, address);
        // Its session may hold a location: the device goes back to its own
        // before the rail is let go, as for a forgotten device.
        const asio::any_io_executor rail_executor = rail.executor;
        // rail is emptied by this move, which is why its executor was copied out first. The clear
        // runs on the executor the rail's sessions used.
        RailTeardown teardown = teardown_of(std::move(rail), std::move(slot));
        // The copy kept under this id lets a shutdown still find the device if it comes before the
        // clear is collected.
        const std::uint64_t id = track_unsettled(teardown);
        // The lambda captures nothing and takes its values as parameters, because these are copied
        // into the coroutine frame. Captures would be gone with the temporary lambda while the
        // coroutine is still running. The udid is copied before the teardown is moved on.
        settling_.spawn(rail_executor,
                        [](std::uint64_t id, RailTeardown t) -> asio::awaitable<SettleEnd> {
                            std::string udid = t.udid;
                            auto cleared = co_await stop_and_clear_rail(std::move(t));
                            co_return SettleEnd{id, std::move(udid), std::move(cleared)};
                        }(id, std::move(teardown)));
    }

    for (const auto& [udid, link] : plan.admitted) {
        // Filled in for wireless tunnels only. For another link it stays empty, so a changed entry
        // in endpoints does not rebuild such a rail.
        std::optional<RailEndpoint> endpoint;
        if (link == RailLink::WirelessTunnel) {
            if (auto e = endpoints.find(udid); e != endpoints.end()) endpoint = e->second;
        }
        auto existing = rails_.find(udid);
        // With link and endpoint unchanged the rail is left as it is, with its session, its
        // backoff and its cached ownership.
        if (existing != rails_.end() && existing->second.link == link &&
            same_endpoint(existing->second.endpoint, endpoint))
            continue;

        // Starts from defaults and takes over selected fields. Backoff and ownership are not among
        // them, so a device that changed its road is tried without delay and its ownership is
        // decided again.
        Rail rail;
        rail.udid = udid;
        rail.link = link;
        rail.endpoint = endpoint;
        if (existing != rails_.end()) {
            Rail& old = existing->second;
            // Beside the sessions it replaces, which its first pass stops.
            rail.executor = old.executor;
            rail.cached_desired = old.cached_desired;
            rail.last_status = old.last_status;
            rail.publish_error = old.publish_error;
            rail.publish_failures = old.publish_failures;
            // The old session may still hold a location; the new rail's first
            // pass stops it before it drives the device.
            rail.predecessors = std::move(old.predecessors);
            // Old contexts pile up until a pass takes them: a rail rebuilt twice before its next
            // pass carries both earlier ones, oldest first. A pass of the old rail that is still
            // running keeps its slot, so the new rail is not driven until that pass has ended.
            rail.predecessors.push_back(old.rail_context);
        } else if (auto r = retired_.find(udid); r != retired_.end()) {
            rail.cached_desired = r->second.cached_desired;
            rail.last_status = r->second.last_status;
            rail.publish_error = r->second.publish_error;
            rail.publish_failures = r->second.publish_failures;
        }

        ControllerSpec spec{udid, std::nullopt, context.ddi_dir, ddi_dir_};
        if (link == RailLink::WirelessTunnel) {
            if (endpoint) {
                auto pairing = state::device_rp_pairing_path(context.data_dir, udid);
                spec.wifi = core::WifiEndpoint{pairing.value_or(std::filesystem::path{}), endpoint->address,
                                               endpoint->port};
            } else {
                log::warn(kRailManagerLogTarget, "wireless rail has no endpoint; using usbmux", {udid_field(udid)});
            }
        }
        // A rebuilt rail already has its predecessor's executor. Otherwise place chooses one, or
        // the common executor is used.
        if (!rail.executor) rail.executor = deps_.place ? deps_.place() : deps_.executor;
        rail.ops = deps_.make_controller(spec);
        // The record belongs to the phone and not to the rail, so a mark left by an earlier rail
        // is still there for this one. An empty data_dir does not overwrite a folder set before.
        std::shared_ptr<PhoneRecord> record = phone(udid);
        if (!context.data_dir.empty()) record->keep_files_in(context.data_dir);
        rail.rail_context = std::make_shared<RailContext>(rail.ops, hold_settings_, link, deps_.clock, record);
        rail.rail_context->udid = udid;
        // A fresh controller has set nothing itself, so it has to be told that the phone may show
        // a location from before.
        if (record->marked()) rail.ops->expect_earlier_location();

        const bool rebuilt = existing != rails_.end();
        log::info(kRailManagerLogTarget, rebuilt ? "rail rebuilt (transport or endpoint changed)" : "rail spawned",
                  {udid_field(udid), {"link", std::string(rail_link_name(link))}});
        // Takes the place of the old rail in the map. The old context survives through
        // predecessors, where the next pass finds it.
        rails_.insert_or_assign(udid, std::move(rail));
    }
    return out;
}

std::optional<Rail> RailManager::remove_rail(std::string_view udid) {
    auto found = rails_.find(std::string(udid));
    if (found == rails_.end()) return std::nullopt;
    Rail rail = std::move(found->second);
    rails_.erase(found);
    return rail;
}

// The slot leaves the map before the abort, so a result of this pass that still arrives finds no
// slot and is dropped. The returned slot lets the caller wait for the pass to end.
std::optional<InflightSlot> RailManager::remove_pass_slot(std::string_view udid) {
    auto found = in_flight_.find(std::string(udid));
    if (found == in_flight_.end()) return std::nullopt;
    InflightSlot slot = std::move(found->second);
    in_flight_.erase(found);
    slot.abort_handle.abort();
    return slot;
}

std::optional<RetiredRail> RailManager::remove_retired(std::string_view udid) {
    auto found = retired_.find(std::string(udid));
    if (found == retired_.end()) return std::nullopt;
    RetiredRail r = std::move(found->second);
    retired_.erase(found);
    return r;
}

// Keeps what a clear needs and lets the rest of the rail go. Predecessors come along because a
// rail that has had no pass since its rebuild still owes them a stop.
RailTeardown RailManager::teardown_of(Rail rail, std::optional<InflightSlot> slot) {
    RailTeardown t;
    t.udid = rail.udid;
    t.endpoint = rail.endpoint;
    t.rail_context = std::move(rail.rail_context);
    t.predecessors = std::move(rail.predecessors);
    if (slot) t.pass_ended = slot->ended;
    return t;
}

// The pass is aborted and the phone record dropped even when no rail exists; the empty result then
// means that there is nothing to clear. Otherwise the teardown still reaches the record through
// its rail context.
std::optional<RailTeardown> RailManager::forget_rail(std::string_view udid) {
    auto slot = remove_pass_slot(udid);
    auto rail = remove_rail(udid);
    // The user let go of the device and its files: it leaves the account.
    // Its rail's clear still consults the record it holds.
    if (auto found = phones_.find(udid); found != phones_.end()) phones_.erase(found);
    if (!rail) return std::nullopt;
    remove_retired(udid);
    return teardown_of(std::move(*rail), std::move(slot));
}

// Copies instead of moving, so the manager's own maps stay whole. Both live rails and clears not
// yet collected are included.
std::vector<RailTeardown> RailManager::shutdown_teardowns() {
    std::vector<RailTeardown> out;
    for (auto& [udid, rail] : rails_) {
        RailTeardown t;
        t.udid = udid;
        t.endpoint = rail.endpoint;
        t.rail_context = rail.rail_context;
        t.predecessors = rail.predecessors;
        if (auto slot = in_flight_.find(udid); slot != in_flight_.end()) t.pass_ended = slot->second.ended;
        out.push_back(std::move(t));
    }
    for (const auto& [id, unsettled] : unsettled_) {
        RailTeardown t = unsettled;
        t.pass_ended.reset();  // every pass was abandoned before
        out.push_back(std::move(t));
    }
    // A udid can occur more than once, for instance with a live rail and an older clear still
    // unsettled. The stable sort keeps the live one first.
    std::stable_sort(out.begin(), out.end(),
                     [](const RailTeardown& a, const RailTeardown& b) { return a.udid < b.udid; });
    return out;
}

// Creates the record on first use, so the result is never null. find_phone creates nothing and may
// return null, which lets the const queries use it.
std::shared_ptr<PhoneRecord> RailManager::phone(const std::string& udid) {
    auto& slot = phones_[udid];
    if (!slot) slot = std::make_shared<PhoneRecord>(udid);
    return slot;
}

std::shared_ptr<PhoneRecord> RailManager::find_phone(std::string_view udid) const {
    auto found = phones_.find(udid);
    if (found == phones_.end()) return nullptr;
    return found->second;
}

// Lists the phones whose mark stands. A mark without a reason gets one built from its error:
// "timeout" gives "its clear did not reach it: timeout", and with no error the text says that the
// device did not answer.
std::map<std::string, Leftover> RailManager::leftovers() const {
    std::map<std::string, Leftover> out;
    for (const auto& [udid, record] : phones_) {
        const PhoneRecord::View v = record->view();
        if (!v.mark) continue;
        std::string why = v.why.empty() ? "its clear did not reach it: " + v.error.value_or("the device did not answer")
                                        : v.why;
        out.emplace(udid, Leftover{std::move(why), v.earlier_run});
    }
    return out;
}

bool RailManager::marked(std::string_view udid) const {
    auto record = find_phone(udid);
    return record && record->marked();
}

// A phone without a record sets the flag to false outright, so a true value already in the report
// does not survive.
void RailManager::say_phone(std::string_view udid, state::StatusReport& report) const {
    if (auto record = find_phone(udid)) {
        record->say(report);
    } else {
        report.may_still_show = false;
    }
}

// Clears a device the user let go of, in the background. A failure here is logged at debug level
// and leaves no mark, because forget_rail has dropped the phone's record. teardown_of hands no
// executor on, so the manager's own is used.
void RailManager::settle_forgotten(RailTeardown teardown) {
    const asio::any_io_executor executor = deps_.executor;
    teardown.forgotten = true;
    const std::uint64_t id = track_unsettled(teardown);
    settling_.spawn(executor, [](std::uint64_t id, RailTeardown t) -> asio::awaitable<SettleEnd> {
        std::string udid = t.udid;
        auto cleared = co_await stop_and_clear_rail(std::move(t));
        co_return SettleEnd{id, std::move(udid), std::move(cleared), true};
    }(id, std::move(teardown)));
}

// Clears are keyed by a running number and not by udid, since one device can have several under
// way. The kept copy drops pass_ended, leaving the wait for the pass to the clear that is already
// running.
std::uint64_t RailManager::track_unsettled(RailTeardown teardown) {
    const std::uint64_t id = ++next_unsettled_id_;
    teardown.pass_ended.reset();
    unsettled_.emplace(id, std::move(teardown));
    return id;
}

void RailManager::settled(std::uint64_t id) { unsettled_.erase(id); }

// Takes the clears that have ended, without waiting for others. Until a clear is collected here it
// counts as unsettled, and shutdown_teardowns would hand it out again.
void RailManager::collect_settled() {
    while (auto done = settling_.try_next()) {
        if (!*done) continue;  // aborted: its rail stays for the shutdown
        SettleEnd& end = **done;
        settled(end.id);
        const bool left_nothing = core::clear_left_nothing(end.cleared);
        if (end.forgotten) {
            if (!left_nothing)
                log::debug(kRailManagerLogTarget,
                           fmt::format("could not clear a forgotten device (it may be unreachable): {}",
                                       end.cleared.error().to_string()),
                           {udid_field(end.udid)});
            continue;
        }
        // Recorded for success and failure alike, but not for forgotten devices, which have left
        // the loop above.
        settle_outcomes_.push_back(SettleOutcome{end.udid, left_nothing});
        // A clear that went out and landed settled the phone's record (and a
        // controller with nothing of ours to clear sends none).
        if (left_nothing) continue;
        // A clear was due (a controller that set nothing answers at once),
        // so the phone may go on showing what the rail last sent it.
        const std::string why = "its rail went (the device was out of reach) before the clear reached it: " +
                                end.cleared.error().to_string();
        log::warn(kRailManagerLogTarget,
                  "device out of reach may still show its simulated location \u2014 its clear did not reach it",
                  {udid_field(end.udid), {"why", why}});
        note_leftover(end.udid, Leftover{why, false});
    }
}

// A new rail may already exist by the time the old one's clear fails. sync_rails tells a
// controller about the mark only when building it, so a running one is told here.
void RailManager::note_leftover(const std::string& udid, Leftover leftover) {
    phone(udid)->mark(std::move(leftover.why), leftover.earlier_run);
    if (auto rail = rails_.find(udid); rail != rails_.end()) rail->second.ops->expect_earlier_location();
}

// Leaves an empty list behind, so an outcome is handed out once.
std::vector<SettleOutcome> RailManager::take_settle_outcomes() { return std::exchange(settle_outcomes_, {}); }

// Finished clears are collected first, so that they are still reported and marked. The rest are
// aborted and awaited, which keeps them from running beside the shutdown's own clears; those cut
// short stay in unsettled_ for shutdown_teardowns.
asio::awaitable<void> RailManager::abandon_settling() {
    collect_settled();
    if (settling_.empty()) co_return;
    settling_.abort_all();
    while (auto done = co_await settling_.next()) {
        if (*done) settled((**done).id);  // ended before the abort reached it
    }
}

// Decides which rails sit out this tick. A failed enumeration says nothing about who is there, so
// no rail waits on its account, and the steps and retry times are kept for the next good one.
void RailManager::update_reconnect_backoff(const std::vector<std::string>& visible, bool enumeration_ok) {
    if (!enumeration_ok) {
        for (auto& [udid, rail] : rails_) rail.waiting = false;
        return;
    }
    const SteadyPoint now = deps_.clock->steady_now();
    for (auto& [udid, rail] : rails_) {
        // A rail with a pass under way is left alone, so a long pass does not push its own delay
        // up.
        if (in_flight_.contains(udid)) continue;
        if (std::find(visible.begin(), visible.end(), udid) != visible.end()) {
            if (rail.backoff_steps != 0)
                log::debug(kRailManagerLogTarget, "device visible again \u2014 reconnect backoff cleared",
                           {udid_field(udid), {"after", std::to_string(rail.backoff_steps)}});
            rail.backoff_steps = 0;
            rail.retry_at.reset();
            rail.waiting = false;
            continue;
        }
        if (rail.retry_at && now < *rail.retry_at) {
            rail.waiting = true;
            continue;
        }
        // The rail is due, so it gets a pass now and the next delay is set in advance. The first
        // look that misses the device makes the step 1 and retries 2 s later; if it is still
        // missing then, the step becomes 2 and the delay 4 s.
        rail.waiting = false;
        rail.backoff_steps = saturating_inc(rail.backoff_steps);
        rail.retry_at = now + reconnect_backoff(rail.backoff_steps);
    }
}

void RailManager::log_session_change(Rail& rail, state::SessionState session) {
    if (rail.last_logged_session == session) return;
    log::info(kRailManagerLogTarget, "rail reconciled",
              {udid_field(rail.udid), {"session", std::string(session_name(session))}});
    rail.last_logged_session = session;
}

// The first loop gives waiting rails a status without touching the device; the second starts a
// pass for each rail that neither waits nor has one running. update_reconnect_backoff has to run
// before this, as it sets the waiting flag.
void RailManager::drive_due_rails(const std::optional<std::string>& app_bundle_id,
                                  const std::filesystem::path& data_dir, const std::string& controller_id,
                                  const std::string& controller_name) {
    for (auto& [udid, rail] : rails_) {
        if (!rail.waiting || in_flight_.contains(udid)) continue;
        state::StatusReport status = state::build_unreachable_status(status_inputs(*rail.rail_context));
        // Between two looks at a device that is away, what the last look
        // found about it stays: advice that flips every tick tells nothing.
        // The cause goes with the advice it explains.
        if (rail.last_status && !rail.last_status->connected && rail.last_status->error) {
            status.remediation = rail.last_status->remediation;
            status.error = rail.last_status->error;
            status.cause = rail.last_status->cause;
        }
        // The phone's mark speaks as it does in the passes' statuses.
        say_mark(*rail.rail_context, status);
        log_session_change(rail, status.session);
        rail.last_status = std::move(status);
    }
    for (auto& [udid, rail] : rails_) {
        if (rail.waiting || in_flight_.contains(udid)) continue;
        const SteadyPoint now = deps_.clock->steady_now();
        RailPassInput input;
        input.cached_desired = rail.cached_desired;
        input.data_dir = data_dir;
        input.udid = udid;
        input.controller_id = controller_id;
        input.controller_name = controller_name;
        input.app_bundle_id = app_bundle_id;
        // An ownership answer that is too old for reuse is withheld from cached_ownership, but it
        // still goes along as last_ownership.
        if (rail.ownership && ownership_reusable(rail.ownership_decided_at, now)) input.cached_ownership = rail.ownership;
        input.last_ownership = rail.ownership;
        input.ops = rail.ops;
        input.rail_context = rail.rail_context;
        input.was_spoofing = rail.was_spoofing;
        input.clock = deps_.clock;
        // The old sessions are handed to this one pass, and the rail forgets them, so a later pass
        // does not stop them again.
        input.predecessors = std::move(rail.predecessors);
        rail.predecessors.clear();

        // Pass ids keep rising, which lets apply_pass_result tell a late result from that of the
        // pass now holding the slot.
        const std::uint64_t pass_id = ++next_pass_id_;
        // No value is sent on this channel. The sender lives in the pass's frame, so a waiter is
        // also released when the pass is aborted or fails.
        auto [sender, receiver] = async::make_oneshot<bool>();
        auto abort =
            passes_.spawn(rail.executor, pass_task(deps_.run_pass, std::move(input), pass_id, std::move(sender)));
        in_flight_.insert_or_assign(udid, InflightSlot{now, abort, 0, pass_id,
                                                       std::make_shared<async::ReplyReceiver<bool>>(std::move(receiver))});
    }
}

// Counts the ticks a pass has outlasted. The first is logged at info level, and later ones at
// debug level with the running total, so the second says 2.
void RailManager::report_overrunning_passes() {
    const SteadyPoint now = deps_.clock->steady_now();
    for (auto& [udid, slot] : in_flight_) {
        const std::uint32_t old = slot.overrun_ticks;
        slot.overrun_ticks = saturating_inc(old);
        if (old == 0) {
            log::info(kRailManagerLogTarget,
                      "rail pass overran its tick \u2014 it keeps running and the other rails carry on without it",
                      {udid_field(udid)});
        } else {
            log::debug(kRailManagerLogTarget, "rail pass still running",
                       {udid_field(udid), {"running_for_ms", millis_since(now, slot.started)},
                        {"ticks", std::to_string(slot.overrun_ticks)}});
        }
    }
}

// A slot without a running pass would keep its rail from being driven for good. An empty passes_
// proves that no slot has a task behind it. Results already taken from passes_ must be applied
// before this, or they find their slot gone and are dropped.
void RailManager::recover_orphaned_slots() {
    if (!passes_.empty() || in_flight_.empty()) return;
    const std::size_t lost = in_flight_.size();
    in_flight_.clear();
    log::warn(kRailManagerLogTarget, "recovered in-flight slots with no running pass (a pass panicked)",
              {{"lost", std::to_string(lost)}});
}

void RailManager::apply_pass_result(PassOutcome outcome) {
    if (!outcome) {
        const async::JoinError& e = outcome.error();
        // Whoever aborts a pass also removes its slot, so a cancelled pass leaves nothing to tidy
        // up here.
        if (e.is_cancelled()) return;
        log::warn(kRailManagerLogTarget, "a rail pass failed to join: " + e.to_string());
        return;
    }
    PassEnd end = std::move(outcome).value();
    // Only the pass that holds the udid's slot counts: one whose slot went
    // with a retired or forgotten rail was aborted, even when it had already
    // finished, and must not free a newer pass's slot.
    auto slot = in_flight_.find(end.udid);
    // Suppose pass 7 was aborted with its rail and pass 8 now holds the slot: a late result of
    // pass 7 has the same udid but not the same id, and is ignored.
    const bool holds_slot = slot != in_flight_.end() && slot->second.pass_id == end.pass_id;
    if (!end.result) {
        // A pass that died of a fault: its wrapper knows whose it was, so the
        // rail is free for its next pass at once.
        log::warn(kRailManagerLogTarget, "a rail pass failed to join: " + end.result.error().to_string());
        if (holds_slot) in_flight_.erase(slot);
        // After a fault the rail keeps its last status and its caches; just the slot is freed.
        return;
    }
    if (!holds_slot) return;
    in_flight_.erase(slot);
    RailPassResult result = std::move(end.result).value();
    auto found = rails_.find(result.udid);
    if (found == rails_.end()) return;
    Rail& rail = found->second;

    // One success ends the run of failures. Recovery is logged only if publish_error was set, that
    // is, if the trouble had lasted long enough to be announced.
    if (result.publish) {
        if (rail.publish_error)
            log::info(kRailManagerLogTarget, "status publishing to the device recovered",
                      {udid_field(rail.udid), {"after", std::to_string(rail.publish_failures)}});
        rail.publish_failures = 0;
        rail.publish_error.reset();
    } else {
        const std::string text = result.publish.error().to_string();
        rail.publish_failures = saturating_inc(rail.publish_failures);
        // The first two failures in a row are logged at debug level. The third sets publish_error
        // and warns once; from the fourth on the text is refreshed without another log line.
        if (rail.publish_failures >= 3) {
            const bool first = !rail.publish_error;
            rail.publish_error = text;
            if (first)
                log::warn(kRailManagerLogTarget,
                          "cannot publish status to the app on the device; its copy is now stale, so the app will "
                          "report waiting for this computer: " +
                              text,
                          {udid_field(rail.udid), {"failures", std::to_string(rail.publish_failures)}});
        } else {
            log::debug(kRailManagerLogTarget, "status publish to the device failed: " + text,
                       {udid_field(rail.udid), {"attempt", std::to_string(rail.publish_failures)}});
        }
    }

    rail.cached_desired = std::move(result.desired);
    // A pass that brings no ownership leaves the earlier answer and its time in place, so that
    // answer goes on ageing towards a new decision.
    if (result.ownership_to_cache) {
        rail.ownership = std::move(result.ownership_to_cache);
        rail.ownership_decided_at = deps_.clock->steady_now();
    }
    rail.disconnected_passes = result.status.connected ? 0 : saturating_inc(rail.disconnected_passes);
    rail.was_spoofing = result.status.session == state::SessionState::Spoofing;
    log_session_change(rail, result.status.session);
    // Moved last, since the lines above still read the status.
    rail.last_status = std::move(result.status);
}

// The view points into the rail's own string, so it must not be kept beyond the next applied
// result or the removal of the rail.
std::optional<std::string_view> RailManager::find_publish_error(std::string_view udid) const {
    auto found = rails_.find(std::string(udid));
    if (found == rails_.end() || !found->second.publish_error) return std::nullopt;
    return std::string_view(*found->second.publish_error);
}

// Aborting is only a request, so each pass is awaited until it has really ended; one still
// unwinding could otherwise send a location after the final clear. The results are dropped, and
// the rails keep what the last applied pass left. The slots go last, when no task stands behind
// them.
asio::awaitable<void> RailManager::abandon_passes() {
    const std::size_t outstanding = passes_.size();
    if (outstanding == 0) co_return;
    passes_.abort_all();
    while (co_await passes_.next()) {
    }
    in_flight_.clear();
    log::info(kRailManagerLogTarget, "abandoned in-flight reconcile passes so the shutdown clear is the last word",
              {{"outstanding", std::to_string(outstanding)}});
}

}  // namespace veltrani::agent
