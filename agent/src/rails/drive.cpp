#include "veltrani/agent/rails/drive.hpp"

#include <fmt/format.h>

#include "veltrani/agent/rails/route_geometry.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

using state::SessionState;

// The target's coordinate when it may be shown: both values present, finite
// and in range. Anything else never reaches the device.
std::optional<core::Coordinate> usable_coordinate(const state::DesiredState& target) {
    if (!target.latitude || !target.longitude) return std::nullopt;
    return make_coordinate(*target.latitude, *target.longitude);
}

// An enabled target whose coordinate is there but cannot be shown (out of
// range, not finite). The phone must not go on showing the previous target as
// if it were this one, and the status must say why nothing is shown.
struct UnusableTarget {
    std::string error;
    std::string remediation;
};

std::optional<UnusableTarget> unusable_target(const state::DesiredState& target) {
    if (!target.enabled || !target.latitude || !target.longitude) return std::nullopt;
    if (make_coordinate(*target.latitude, *target.longitude)) return std::nullopt;
    const std::string where = fmt::format("{}, {}", *target.latitude, *target.longitude);
    return UnusableTarget{
        fmt::format("the requested location {} is not usable: latitude must be within \u00b190 and longitude "
                    "within \u00b1180",
                    where),
        fmt::format("The requested location {} can't be shown \u2014 choose a latitude from -90 to 90 and a "
                    "longitude from -180 to 180.",
                    where)};
}

std::optional<state::DeviceSummary> summary_of(const core::CtlResult<core::DeviceFacts>& facts) {
    if (!facts) return std::nullopt;
    return state::DeviceSummary{facts->name, facts->product_type, facts->ios_version};
}

}  // namespace

void warn_clear_not_landed(const RailContext& ctx, const std::string& why) {
    log::warn(kReconcileLogTarget,
              "the clear did not reach the device \u2014 it may still show the simulated location",
              {{"udid", std::string(state::short_udid(ctx.udid))}, {"error", why}});
}

void after_clear(RailContext& ctx, const core::CtlResult<void>& cleared, ClearSource source) {
    if (core::clear_left_nothing(cleared)) {
        if (ctx.phone->marked()) ctx.phone->settle({});
        return;
    }
    const std::string why = cleared.error().to_string();
    if (source == ClearSource::ThisRail) warn_clear_not_landed(ctx, why);
    ctx.ops->expect_earlier_location();
    ctx.phone->mark_ours(why);
    // The clear was just sent again on a fresh connection: the owed clear
    // takes over after its own wait. One sent on a road this rail replaced
    // says nothing of this rail's own.
    if (source == ClearSource::ThisRail) ctx.leftover_tried_at = ctx.clock->steady_now();
}

namespace {

// A disabled target lets go of whatever the session holds.
asio::awaitable<void> stop_if_active(std::shared_ptr<RailContext> context) {
    if (core::session_snapshot(context->session).state == core::SessionSnapshot::State::Idle) co_return;
    log::info(kReconcileLogTarget, "GPS sync disabled \u2014 stopping spoof and clearing device location");
    after_clear(*context, co_await core::stop_location_session_step(context->session));
}

// So does an unusable one, said once as the session lets go.
asio::awaitable<void> stop_for_unusable(std::shared_ptr<RailContext> context, std::string error) {
    if (core::session_snapshot(context->session).state == core::SessionSnapshot::State::Idle) co_return;
    log::warn(kReconcileLogTarget, "requested location is not usable \u2014 stopping spoof and clearing device location",
              {{"message", std::move(error)}});
    after_clear(*context, co_await core::stop_location_session_step(context->session));
}

}  // namespace

namespace {

// The one way a pass shows a coordinate. The mark goes to disk before the
// set leaves for the phone: the phone's record sees to it (before_set).
asio::awaitable<core::CtlResult<void>> show(std::shared_ptr<RailContext> context, core::Coordinate coordinate) {
    RailContext& ctx = *context;
    co_return co_await core::apply_desired_location(ctx.session, *ctx.ops, coordinate);
}

// A clear of what an earlier run left that did not reach the device is sent
// again no sooner than this.
constexpr std::chrono::seconds kLeftoverRetry{30};

void settle_no_image(RailContext& ctx) {
    ctx.phone->settle_no_image();
    ctx.ops->forget_earlier_location();
}

}  // namespace

Wanted wanted_by_target(const state::DesiredState& effective) {
    return !effective.enabled || unusable_target(effective) ? Wanted::Nothing : Wanted::Something;
}

asio::awaitable<bool> settle_mark(std::shared_ptr<RailContext> context, MarkFacts facts,
                                  std::optional<state::ControllerError> apply_error) {
    RailContext& ctx = *context;
    PhoneRecord& phone = *ctx.phone;
    if (session_state_of(ctx) == SessionState::Spoofing) {
        // A location of ours is shown: whatever the mark or its note said
        // is over.
        phone.settle({});
        co_return false;
    }
    if (!phone.marked()) co_return false;
    const log::Field udid{"udid", std::string(state::short_udid(ctx.udid))};
    if (apply_error && apply_error->kind() == state::ControllerErrorKind::DeveloperImageNotMounted) {
        settle_no_image(ctx);
        co_return false;
    }
    switch (decide_mark(facts)) {
        case MarkStep::Keep: co_return false;
        case MarkStep::Settle:
            // Not even the retire's or the stop's clear may take away what
            // the other computer shows now.
            phone.replaced_by_other();
            ctx.ops->forget_earlier_location();
            log::info(kReconcileLogTarget,
                      "another computer shows a location on the device now \u2014 it is that computer's to clear, so "
                      "the clear owed here is dropped",
                      {udid});
            co_return false;
        case MarkStep::SendClear: break;
    }
    const auto now = ctx.clock->steady_now();
    if (ctx.leftover_tried_at && now - *ctx.leftover_tried_at < kLeftoverRetry) co_return false;
    ctx.leftover_tried_at = now;
    const bool ours = phone.view().ours;
    auto cleared = co_await core::clear_with_retries(ctx.ops, ctx.session.settings(), &ctx.session.clock());
    if (cleared) {
        phone.settle(ours ? std::string_view{} : state::kRemediationLeftoverCleared);
        log::info(kReconcileLogTarget,
                  ours ? "the clear reached the device at last" : "cleared the simulated location an earlier run left "
                                                                  "on the device",
                  {udid});
        co_return true;
    }
    if (core::clear_left_nothing(cleared)) {
        settle_no_image(ctx);
        co_return true;
    }
    const std::string why = cleared.error().to_string();
    phone.set_error(why);
    log::warn(kReconcileLogTarget,
              ours ? "the clear still did not reach the device \u2014 it may still show the simulated location"
                   : "the clear of a simulated location an earlier run left did not reach the device \u2014 it may "
                     "still show it",
              {udid, {"error", why}});
    co_return false;
}

void say_mark(const RailContext& ctx, state::StatusReport& status) {
    const PhoneRecord::View phone = ctx.phone->view();
    if (phone.mark && phone.ours) {
        // The hold has not ended on the phone until a clear lands.
        if (status.session == SessionState::Idle) status.session = SessionState::Lost;
        if (status.remediation.empty()) status.remediation = std::string(state::kRemediationClearNotLanded);
        if (!status.error && phone.error) status.error = *phone.error;
        return;
    }
    if (status.session != SessionState::Idle || !status.remediation.empty()) return;
    if (!phone.note.empty()) {
        status.remediation = std::string(phone.note);
    } else if (phone.mark && phone.error) {
        status.remediation = std::string(state::kRemediationLeftoverNotCleared);
        if (!status.error) status.error = *phone.error;
    }
}


asio::awaitable<state::StatusReport> wireless_drive(state::DesiredState effective, bool app_answered,
                                                    std::shared_ptr<RailContext> rail_context, MarkKnown known) {
    RailContext& ctx = *rail_context;
    std::optional<state::ControllerError> apply_error;
    bool applied = false;
    const auto unusable = unusable_target(effective);
    // A location already held is applied again without a word to the device.
    const bool held_before = session_state_of(ctx) == SessionState::Spoofing;
    if (!effective.enabled) {
        co_await stop_if_active(rail_context);
    } else if (unusable) {
        co_await stop_for_unusable(rail_context, unusable->error);
    } else if (auto coordinate = usable_coordinate(effective)) {
        auto result = co_await show(rail_context, *coordinate);
        if (result)
            applied = true;
        else
            apply_error = result.error();
    }
    const MarkFacts mark{known.wanted ? *known.wanted : wanted_by_target(effective), known.others, true,
                         session_state_of(ctx) == SessionState::Spoofing, true};
    const bool leftover_cleared = co_await settle_mark(rail_context, mark, apply_error);
    const SessionState session = session_state_of(ctx);

    // Connected only on evidence from the device in this pass: the held
    // location accepted within its re-apply interval, a location first
    // applied now, an earlier run's location cleared now, the companion
    // app's answer, or else the device's own facts. A target that was never
    // sent, or a hold whose phone has gone quiet, proves nothing.
    std::optional<state::DeviceSummary> device;
    bool connected = core::session_heard_from_device(ctx.session) || (applied && !held_before) || app_answered ||
                     leftover_cleared;
    // A hold whose re-apply went unanswered says the phone left; asking for
    // its facts would only wait behind that re-apply on the same worker.
    const bool gone = !connected && core::session_overdue(ctx.session);
    if (connected) {
        device = summary_of(co_await ctx.ops->device_info());
    } else if (gone) {
        device = std::nullopt;
    } else {
        auto facts = co_await ctx.ops->device_info();
        connected = facts.ok();
        device = summary_of(facts);
    }

    std::string remediation;
    if (unusable)
        remediation = unusable->remediation;
    else if (apply_error)
        remediation = state::remediation_for_error(*apply_error);
    else if (session == SessionState::Lost || gone)
        remediation = std::string(state::kRemediationReconnecting);
    const state::Provenance provenance = effective.enabled ? effective.provenance : state::Provenance::Unknown;
    std::optional<std::string> error;
    if (unusable)
        error = unusable->error;
    else if (apply_error)
        error = apply_error->to_string();
    state::RailStatusInputs inputs = status_inputs(ctx);
    // The hold goes on trying, but the phone is not showing the location
    // for us now: the status must not say spoofing.
    if (gone && inputs.session == SessionState::Spoofing) inputs.session = SessionState::Lost;
    state::StatusReport status = state::build_status_report(inputs, connected, std::move(device), provenance,
                                                            std::move(remediation), std::move(error));
    if (!unusable && apply_error) status.cause = state::cause_for_error(*apply_error);
    say_mark(ctx, status);
    co_return status;
}

asio::awaitable<state::StatusReport> usbmux_drive(state::DesiredState effective,
                                                  std::shared_ptr<RailContext> rail_context, MarkKnown known) {
    RailContext& ctx = *rail_context;
    auto dev = co_await ctx.ops->developer_mode_status();
    std::optional<state::ControllerError> apply_error;
    const auto unusable = unusable_target(effective);
    if (!effective.enabled) {
        co_await stop_if_active(rail_context);
    } else if (unusable) {
        co_await stop_for_unusable(rail_context, unusable->error);
    } else if (dev && dev->trusted && dev->developer_mode) {
        if (auto coordinate = usable_coordinate(effective)) {
            auto applied = co_await show(rail_context, *coordinate);
            if (!applied) apply_error = applied.error();
        }
    }
    // Work out the arguments first: GCC 12 mishandles short-circuit
    // operators inside a co_await expression.
    const bool drivable = dev && dev->trusted && dev->developer_mode;
    const MarkFacts mark{known.wanted ? *known.wanted : wanted_by_target(effective), known.others, true,
                         session_state_of(ctx) == SessionState::Spoofing, drivable};
    (void)co_await settle_mark(rail_context, mark, apply_error);
    std::optional<state::DeviceSummary> device;
    if (dev) device = summary_of(co_await ctx.ops->device_info());

    const state::TrustState trust =
        !dev ? state::TrustState::Unknown : (dev->trusted ? state::TrustState::Trusted : state::TrustState::Untrusted);
    const bool developer_mode = dev && dev->developer_mode;
    const SessionState session = session_state_of(ctx);
    // An idle device that could not be asked: the query's own failure says
    // what to do (a connection that dropped is not a missing device). One
    // that is not there at all needs its cable, whatever the session holds.
    std::optional<state::ControllerError> shown_error = apply_error;
    if (!shown_error && !dev &&
        (session == SessionState::Idle || dev.error().kind() == state::ControllerErrorKind::NoDevice))
        shown_error = dev.error();
    std::string remediation =
        unusable ? unusable->remediation : state::pick_remediation(trust, developer_mode, session, shown_error);

    std::optional<std::string> error;
    if (unusable)
        error = unusable->error;
    else if (apply_error)
        error = apply_error->to_string();
    else if (!dev)
        error = dev.error().to_string();
    const state::Provenance provenance = effective.enabled ? effective.provenance : state::Provenance::Unknown;
    const bool connected = dev.ok();
    state::StatusReport status = state::build_status_report(status_inputs(ctx), connected, std::move(device),
                                                            provenance, std::move(remediation), std::move(error));
    if (!unusable) status.cause = state::pick_cause(trust, developer_mode, session, shown_error);
    say_mark(ctx, status);
    co_return status;
}

asio::awaitable<state::StatusReport> drive_device(state::DesiredState effective, bool app_answered,
                                                  std::shared_ptr<RailContext> rail_context,
                                                  std::optional<state::RouteStatus> route_status,
                                                  std::optional<state::SteeringStatus> steering_status,
                                                  bool steering_active, MarkKnown known) {
    state::StatusReport status;
    if (rail_context->wireless)
        status = co_await wireless_drive(std::move(effective), app_answered, rail_context, known);
    else
        status = co_await usbmux_drive(std::move(effective), rail_context, known);
    if (status.session == SessionState::Spoofing) {
        if (route_status)
            status.motion = state::Motion::Route;
        else if (steering_active)
            status.motion = state::Motion::Steering;
        else
            status.motion = state::Motion::Still;
    }
    status.route = std::move(route_status);
    status.steering = std::move(steering_status);
    co_return status;
}

}  // namespace veltrani::agent
