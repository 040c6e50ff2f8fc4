#include "veltrani/agent/rails/reconcile.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string_view>

#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/rails/arbitration.hpp"
#include "veltrani/agent/rails/drive.hpp"
#include "veltrani/agent/rails/route_geometry.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/agent/rails/route_playback.hpp"
#include "veltrani/agent/rails/steering.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/core/app_files.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

constexpr std::string_view kAgentTarget = "veltrani_gps_agent";

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

log::Field reconcile_udid_field(std::string_view udid) { return {"udid", std::string(state::short_udid(udid))}; }

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What became of the app's route: cached (then the device folder holds the
// route the plan names), or refused for a reason the status shows.
struct AppRouteOutcome {
    bool cached = false;
    std::optional<std::string> problem;
    // The app's route can never play as it stands: refused, or it does not
    // parse. One not read yet, or naming another route, is still to come.
    bool never_plays = false;
};

// The app's route.json, cached in the device folder when it is the route the
// plan asks for and one the agent can play. Nothing here stops the pass.
std::string route_too_large(std::uint64_t size) {
    return fmt::format("the app's route.json is too large to play ({} bytes; the limit is {})", size,
                       kMaxStoredRouteBytes);
}

asio::awaitable<AppRouteOutcome> cache_app_route(std::shared_ptr<core::DeviceOps> ops, std::string bundle,
                                                 std::filesystem::path data_dir, std::string udid,
                                                 std::string route_id, std::shared_ptr<RailContext> rail) {
    // The phone's word on the file first: a route refused before is not
    // fetched again while it stays the same, and one too large is never
    // fetched at all (a cached file the pass could not read back would never
    // play). A phone that cannot say still has its read bounded.
    std::optional<core::AppFileStamp> stamp;
    if (auto stated = co_await ops->app_file_stamp(bundle, "route.json")) stamp = *stated;
    if (stamp && rail->refused_app_route && rail->refused_app_route->stamp == *stamp)
        co_return AppRouteOutcome{false, rail->refused_app_route->problem, true};
    rail->refused_app_route.reset();
    const auto refuse = [&](std::string why) {
        log::debug(kRouteLogTarget, why + "; not caching", {reconcile_udid_field(udid)});
        if (stamp) rail->refused_app_route = RailContext::RefusedAppRoute{*stamp, why};
        return AppRouteOutcome{false, std::move(why), true};
    };
    if (stamp && stamp->size > kMaxStoredRouteBytes) co_return refuse(route_too_large(stamp->size));

    auto read = co_await ops->read_app_file(bundle, "route.json", kMaxStoredRouteBytes);
    if (!read) {
        log::debug(kRouteLogTarget, "could not read route.json from the app: " + read.error().to_string(),
                   {reconcile_udid_field(udid)});
        co_return AppRouteOutcome{};
    }
    const std::vector<std::uint8_t>& bytes = read.value();
    if (bytes.size() > kMaxStoredRouteBytes) co_return refuse(route_too_large(bytes.size()));
    auto parsed = state::read_route_json(as_text(bytes));
    if (!parsed) {
        log::debug(kRouteLogTarget, "the app's route.json did not parse: " + parsed.error().to_string(),
                   {reconcile_udid_field(udid)});
        AppRouteOutcome unparsed;
        unparsed.never_plays = true;
        co_return unparsed;
    }
    if (parsed->id != route_id) {
        log::debug(kRouteLogTarget,
                   fmt::format("the app's route is '{}' but '{}' was requested; not caching", parsed->id, route_id),
                   {reconcile_udid_field(udid)});
        co_return AppRouteOutcome{};
    }
    if (auto checked = validate_received_route(*parsed); !checked)
        co_return refuse("the app's route cannot be played: " + checked.error().text());
    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) {
        log::debug(kRouteLogTarget, "could not create the device folder: " + dir.error().to_string(),
                   {reconcile_udid_field(udid)});
        co_return AppRouteOutcome{};
    }
    const auto path = state::device_route_path(data_dir, udid);
    auto written = platform::write_file_atomically(*path, std::span<const std::uint8_t>(bytes));
    if (!written) {
        log::debug(kRouteLogTarget, "could not cache the route: " + written.error().to_string(), {reconcile_udid_field(udid)});
        co_return AppRouteOutcome{};
    }
    log::info(kRouteLogTarget, "route cached",
              {reconcile_udid_field(udid), {"route_id", route_id}, {"points", std::to_string(parsed->points.size())}});
    co_return AppRouteOutcome{true, std::nullopt};
}

// A route that cannot be played is said once at WARN while it stays the same
// reason for the device (a pass runs every second), then at DEBUG.
void log_route_problem(const std::string& udid, const std::optional<std::string>& problem) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> last;
    bool repeated = false;
    {
        std::lock_guard lock(mutex);
        auto it = last.find(udid);
        if (!problem) {
            if (it != last.end()) last.erase(it);
            return;
        }
        if (it != last.end() && it->second == *problem) {
            repeated = true;
        } else {
            last[udid] = *problem;
        }
    }
    const std::string message = "the route cannot be played: " + *problem;
    if (repeated)
        log::debug(kRouteLogTarget, message, {reconcile_udid_field(udid)});
    else
        log::warn(kRouteLogTarget, message, {reconcile_udid_field(udid)});
}

// The route part of the newest other computer's report that plays the
// plan's very run (same route id and start stamp); none when none does.
// With `fresh_at`, only a report fresh at that time counts.
const state::RouteStatus* handed_over_route(const std::vector<state::ControllerReport>& others,
                                            const state::DesiredState& plan, std::optional<std::uint64_t> fresh_at) {
    const state::ControllerReport* newest = nullptr;
    for (const auto& r : others) {
        const auto& route = r.report.route;
        if (!route || route->error || route->id != *plan.route_id || route->started_at != plan.route_started_at)
            continue;
        if (fresh_at && report_age_secs(r.report.updated_at, *fresh_at) >= kReportFreshSecs) continue;
        if (!newest || r.report.updated_at > newest->report.updated_at) newest = &r;
    }
    return newest ? &*newest->report.route : nullptr;
}

// What the other computers' reports, read in this pass, say of the phone: a
// fresh one whose session holds a location (lost included: the phone may
// still show it, and that computer's stop clears it) shows one there.
OthersSeen others_seen(const OwnershipVerdict& verdict, std::uint64_t now_secs) {
    OthersSeen seen;
    seen.read = verdict.listed;
    for (const auto& r : verdict.others) {
        if (report_age_secs(r.report.updated_at, now_secs) >= kReportFreshSecs) continue;
        if (r.report.session != state::SessionState::Idle) seen.shows = true;
    }
    return seen;
}

// What the status says of a route the plan names but the pass cannot play.
state::RouteStatus unplayable_route_status(const state::DesiredState& plan, std::string problem) {
    state::RouteStatus r;
    r.id = *plan.route_id;
    r.started_at = plan.route_started_at;
    r.paused = plan.route_paused;
    r.error = std::move(problem);
    return r;
}

}  // namespace

state::DesiredState merge_desired_with_control(state::DesiredState desired, const state::DeviceControl& control) {
    if (control.paused) {
        desired.latitude.reset();
        desired.longitude.reset();
        desired.enabled = false;
        desired.provenance = state::Provenance::Unknown;
        return desired;
    }
    if (!desired.steering && control.steering) desired.steering = control.steering;
    if (!desired.route_id && control.route_id) {
        desired.route_id = control.route_id;
        desired.route_started_at = control.route_started_at;
        desired.route_start_travelled_m = control.route_start_travelled_m;
        desired.route_paused = control.route_paused;
    }
    return desired;
}

asio::awaitable<RailPassResult> rail_reconcile_pass(RailPassInput input) {
    std::shared_ptr<const platform::Clock> clock = input.clock ? input.clock : shared_system_clock();
    const auto started = clock->steady_now();

    // What is wanted: the local file, or only the app's copy when the
    // exchange is on.
    state::DesiredState desired;
    bool app_ok = true;
    bool app_missing = false;
    // This pass read what is wanted, rather than taking the rail's cache.
    bool wanted_known = true;
    // Everything but driving the device waits on the app's files when the
    // exchange is on.
    struct AwaitingApp {
        std::atomic<bool>& flag;
        ~AwaitingApp() { flag = false; }
    } awaiting{input.rail_context->awaiting_app};
    awaiting.flag = input.app_bundle_id.has_value();
    if (!input.app_bundle_id) {
        desired = read_desired_state(input.data_dir, input.udid);
    } else {
        auto read = co_await input.ops->read_app_file(*input.app_bundle_id, "desired.json");
        if (read) {
            auto parsed = state::read_desired_state_json(as_text(read.value()));
            if (parsed) {
                desired = std::move(parsed).value();
            } else {
                log::debug(kAgentTarget, "invalid desired.json from app: " + parsed.error().to_string());
                desired = input.cached_desired;
                wanted_known = false;
            }
        } else if (core::is_app_missing(read.error())) {
            // The phone says the app is not on it: nobody there wants a
            // location any more, and nobody could turn one off in the app.
            log::debug(kAgentTarget, fmt::format("the companion app is not on the device ({}); nothing is wanted",
                                                 read.error().to_string()));
            app_ok = false;
            app_missing = true;
        } else {
            log::debug(kAgentTarget,
                       fmt::format("app desired read failed ({}); using cached desired", read.error().to_string()));
            desired = input.cached_desired;
            app_ok = false;
            wanted_known = false;
        }
    }
    const auto desired_mark = clock->steady_now() - started;

    const state::DeviceControl control = read_device_control(input.data_dir, input.udid);
    state::DesiredState plan = merge_desired_with_control(desired, control);
    // A pause is this computer's own word that nothing is to be shown.
    if (control.paused) wanted_known = true;

    // A route plays only when the device folder holds the very route the plan
    // names; any other route.json is never played in its place.
    bool route_held = false;
    bool route_never_plays = false;
    std::optional<std::string> route_problem;
    if (plan.route_id) {
        auto cached = read_device_route_checked(input.data_dir, input.udid);
        route_held = cached.route && cached.route->id == *plan.route_id;
        route_problem = std::move(cached.problem);
        route_never_plays = !route_held && cached.never_plays;
        if (!route_held && input.app_bundle_id) {
            auto from_app = co_await cache_app_route(input.ops, *input.app_bundle_id, input.data_dir, input.udid,
                                                     *plan.route_id, input.rail_context);
            route_held = from_app.cached;
            // The app's copy is the one that counts while the exchange is on.
            route_never_plays = from_app.never_plays;
            if (route_held)
                route_problem.reset();
            else if (from_app.problem)
                route_problem = std::move(from_app.problem);
        }
    }
    log_route_problem(input.udid, route_problem);

    const std::uint64_t route_now_ms = platform::unix_millis_at(clock->wall_now());
    std::optional<RoutePlayback> playback;
    if (route_held) playback = advance_route_playback(input.data_dir, input.udid, plan, route_now_ms, input.was_spoofing);

    state::DesiredState target = plan;
    if (playback && plan.enabled) {
        target.latitude = playback->position.latitude;
        target.longitude = playback->position.longitude;
    }

    const std::uint64_t steer_now_ms = platform::unix_millis_at(clock->wall_now());
    const auto prior = read_steering_state(input.data_dir, input.udid);
    SteeringOutcome steering = advance_steering(target, prior, steer_now_ms, input.was_spoofing);
    if (steering.active()) write_steering_state(input.data_dir, input.udid, steering.state);
    std::optional<state::SteeringStatus> steering_status;
    if (steering.kind != SteeringOutcome::Kind::None) steering_status = steering.status;

    state::DesiredState effective = target;
    if (!playback && steering.active()) {
        effective.latitude = steering.position.latitude;
        effective.longitude = steering.position.longitude;
    }

    OwnershipVerdict verdict = co_await decide_ownership(plan.owner_id, input.controller_id, input.app_bundle_id,
                                                         input.ops, input.cached_ownership, clock, input.last_ownership);
    const auto ownership_mark = clock->steady_now() - started;

    // Taking over a route another computer drove: this computer's own clock
    // stood still while it yielded, so the run goes on from where the other
    // computer last reported it.
    // On the rail's first decision only a computer that reports right now
    // counts as the one that drove: an old report may be far behind.
    const bool yielded_last = input.last_ownership && !input.last_ownership->this_computer_drives;
    if (playback && (yielded_last || !input.last_ownership) && verdict.decision.this_computer_drives) {
        const std::uint64_t now_secs = platform::unix_seconds_at(clock->wall_now());
        if (const auto* left = handed_over_route(verdict.others, plan, yielded_last ? std::nullopt
                                                                                    : std::optional(now_secs))) {
            if (auto continued = continue_route_from(input.data_dir, input.udid, plan, route_now_ms,
                                                     left->travelled_m, left->start_travelled_m.value_or(0.0))) {
                log::info(kRouteLogTarget, "route taken over from another computer",
                          {reconcile_udid_field(input.udid), {"travelled_m", fmt::format("{:.0f}", left->travelled_m)}});
                playback = std::move(continued);
                if (plan.enabled) {
                    effective.latitude = playback->position.latitude;
                    effective.longitude = playback->position.longitude;
                }
            }
        }
    }

    // What this pass knows for the phone's mark (leftover.hpp).
    MarkKnown known;
    if (!wanted_known)
        known.wanted = Wanted::Unknown;
    else if (plan.enabled && plan.route_id && !playback)
        known.wanted = route_never_plays ? Wanted::Nothing : Wanted::Something;
    else
        known.wanted = wanted_by_target(effective);
    known.others = others_seen(verdict, platform::unix_seconds_at(clock->wall_now()));

    state::StatusReport status;
    awaiting.flag = false;
    if (verdict.decision.this_computer_drives) {
        std::optional<state::RouteStatus> route_status;
        if (playback) route_status = playback->status;
        // Only the companion app's answer proves a Wi-Fi device reachable; a
        // local file says nothing about the device.
        const bool app_answered = input.app_bundle_id.has_value() && app_ok;
        status = co_await drive_device(std::move(effective), app_answered, input.rail_context,
                                       std::move(route_status), std::move(steering_status), steering.active(),
                                       known);
        if (!playback && route_problem) status.route = unplayable_route_status(plan, *route_problem);
    } else {
        std::shared_ptr<core::LocationSession> session(input.rail_context, &input.rail_context->session);
        RailStatusSource source{input.rail_context->agent_version,
                                input.rail_context->not_usb ? state::Transport::Wireless : state::Transport::Usb};
        OwnershipDecision decision = verdict.decision;
        // Another computer drives: a hold of ours ends here, and its clear
        // must land like any other.
        if (session_state_of(*input.rail_context) != state::SessionState::Idle)
            after_clear(*input.rail_context, co_await core::stop_location_session_step(*session));
        // No set goes out, but the mark follows the one rule: the computer
        // that drives clears only what it set itself.
        const MarkFacts mark{*known.wanted, known.others, false, false, true};
        (void)co_await settle_mark(input.rail_context, mark);
        status = co_await yield_to_other_computer(session, source, decision, app_ok);
        say_mark(*input.rail_context, status);
    }
    // The phone is there but its companion app is not: the status says so,
    // rather than leaving the user with a report that cannot be published.
    if (app_missing) {
        status.companion_app_missing = true;
        // More urgent advice (trust, Developer Mode, the image) goes first;
        // the app's turn comes once it is settled.
        const bool only_a_note = status.remediation == state::kRemediationLeftoverCleared ||
                                 status.remediation == state::kRemediationLeftoverNoImage;
        if ((status.remediation.empty() || only_a_note) && !status.cause) {
            status.remediation = std::string(state::kRemediationCompanionAppMissing);
            status.cause = state::StatusCause::AppMissing;
        }
    }
    const auto drive_mark = clock->steady_now() - started;
    awaiting.flag = input.app_bundle_id.has_value();

    PublishOutcome publish = co_await publish_controller_report(input.ops, input.app_bundle_id, input.controller_id,
                                                                input.controller_name, status);
    co_await prune_abandoned_reports(input.ops, input.app_bundle_id, std::move(verdict.prune));

    const auto total = clock->steady_now() - started;
    const std::vector<log::Field> fields = {
        reconcile_udid_field(input.udid),
        {"desired_ms", std::to_string(whole_ms(desired_mark))},
        {"ownership_ms", std::to_string(whole_ms(ownership_mark - desired_mark))},
        {"drive_ms", std::to_string(whole_ms(drive_mark - ownership_mark))},
        {"publish_ms", std::to_string(whole_ms(total - drive_mark))},
        {"total_ms", std::to_string(whole_ms(total))},
        {"round_trips", verdict.fresh ? "2" : "1"},
    };
    if (std::chrono::duration_cast<std::chrono::seconds>(total).count() > 2)
        log::info(kRailManagerLogTarget, "slow reconcile pass (this is the status publish interval)", fields);
    else
        log::debug(kRailManagerLogTarget, "reconcile pass", fields);

    std::optional<OwnershipDecision> to_cache;
    if (verdict.fresh) to_cache = verdict.decision;
    co_return RailPassResult{std::move(desired), std::move(status), std::move(publish), std::move(input.udid),
                             std::move(to_cache)};
}

PassRunner reconcile_pass_runner() {
    return [](RailPassInput input) { return rail_reconcile_pass(std::move(input)); };
}

}  // namespace veltrani::agent
