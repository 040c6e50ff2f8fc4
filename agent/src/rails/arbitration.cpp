/*
 * Decides which computer drives a device when several may reach it, and handles the report files
 * through which they learn of one another. decide_ownership weighs the named owner, this
 * computer's id, earlier decisions and the reports found on the device; its verdict says who
 * drives and collects the other reports and the abandoned files. yield_to_other_computer stops the
 * session and builds the status for a computer that must not drive. publish_controller_report
 * writes this computer's own report, and prune_abandoned_reports removes the paths a verdict
 * collected. No decision is stored here, so the caller has to carry the cached and last ones
 * between calls.
 */
#include "veltrani/agent/rails/arbitration.hpp"

#include <fmt/format.h>

#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/rails/controller_identity.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/state/remediation.hpp"

namespace veltrani::agent {

namespace {

std::uint64_t unix_now(const platform::Clock& clock) { return platform::unix_seconds_at(clock.wall_now()); }

state::SessionState session_state_of(core::LocationSession& session) {
    switch (core::session_snapshot(session).state) {
        case core::SessionSnapshot::State::Spoofing: return state::SessionState::Spoofing;
        case core::SessionSnapshot::State::Lost: return state::SessionState::Lost;
        case core::SessionSnapshot::State::Idle: break;
    }
    return state::SessionState::Idle;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::shared_ptr<const platform::Clock> shared_system_clock() {
    // Aliasing an empty owner: the clock is a static that outlives every pass.
    return std::shared_ptr<const platform::Clock>(std::shared_ptr<void>{}, &platform::system_clock());
}

// "a1.json" passes because "a1" is an acceptable id. A bare ".json" fails the size test, as it
// would leave an empty id.
bool is_report_file_name(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".json";
    if (file_name.size() <= kSuffix.size() || !file_name.ends_with(kSuffix)) return false;
    return is_acceptable_controller_id(file_name.substr(0, file_name.size() - kSuffix.size()));
}

// A stamp ahead of this clock gives age 0, since the unsigned subtraction would wrap to a huge
// age. With now at 130, a stamp of 100 gives 30 and one of 135 gives 0.
std::uint64_t report_age_secs(std::uint64_t updated_at, std::uint64_t now) {
    return updated_at >= now ? 0 : now - updated_at;
}

// The window is half open: a decision exactly kOwnershipReuse old has to be made again, and so
// does one dated after now.
bool ownership_reusable(std::chrono::steady_clock::time_point decided_at, std::chrono::steady_clock::time_point now) {
    return now >= decided_at && now - decided_at < kOwnershipReuse;
}

// The parameters are taken by value because the coroutine may suspend during the listing, and its
// frame must own what it still reads afterwards.
asio::awaitable<OwnershipVerdict> decide_ownership(std::optional<std::string> owner_id, std::string controller_id,
                                                   std::optional<std::string> app_bundle_id,
                                                   std::shared_ptr<core::DeviceOps> ops,
                                                   std::optional<OwnershipDecision> cached,
                                                   std::shared_ptr<const platform::Clock> clock,
                                                   std::optional<OwnershipDecision> last) {
    // A cached decision is handed back before the device is read. The false marks it as not fresh,
    // and it brings no reports and nothing to prune.
    if (cached) co_return OwnershipVerdict{std::move(*cached), false, {}, {}};
    const bool owner_is_me = owner_id && *owner_id == controller_id;
    // Taking the device over from another computer: its report tells where
    // it left the route.
    const bool taking_over = last && !last->this_computer_drives;
    // The named owner needs no listing to know that it drives. It reads on only when taking over
    // with an app and a device to ask, and then just to collect the other reports.
    if (owner_is_me && !(taking_over && app_bundle_id && ops))
        co_return OwnershipVerdict{OwnershipDecision{std::nullopt, true}, true, {}, {}};

    std::vector<core::AppFileEntry> listing;
    bool listed = false;
    if (app_bundle_id && ops) {
        auto got = co_await ops->read_app_dir(*app_bundle_id, std::string(kControllersFolder));
        // No folder yet, an unreachable device or a time-out: nobody else is
        // known to have reported.
        if (got) {
            listing = std::move(got).value();
            listed = true;
        }
    }
    // A listing that failed says nothing new: the device stays with whoever
    // had it, rather than both computers driving it by turns.
    if (!listed && !owner_is_me && app_bundle_id && ops && last) co_return OwnershipVerdict{*last, true, {}, {}};

    const std::uint64_t now = unix_now(*clock);
    OwnershipVerdict verdict;
    verdict.fresh = true;
    verdict.listed = listed;
    std::vector<state::ControllerReport> reports;
    reports.reserve(listing.size());
    for (const auto& entry : listing) {
        if (!is_report_file_name(entry.name)) continue;
        const std::string_view text(reinterpret_cast<const char*>(entry.contents.data()), entry.contents.size());
        auto parsed = state::read_controller_report_json(text);
        // A file that does not parse is passed over altogether: it has no say in ownership and is
        // not pruned either.
        if (!parsed) continue;
        auto report = std::move(parsed).value();
        // The id comes from the report's contents, while the path to prune uses the listed file
        // name. This computer's own report is never put up for pruning, however old it is.
        if (report.id != controller_id &&
            report_age_secs(report.report.updated_at, now) >= kReportAbandonedSecs) {
            verdict.prune.push_back(fmt::format("{}/{}", kControllersFolder, entry.name));
        }
        reports.push_back(std::move(report));
    }
    // Old and abandoned reports are passed on here too; freshness is weighed only in the ownership
    // choice below.
    for (const auto& r : reports)
        if (r.id != controller_id) verdict.others.push_back(r);

    // Reached by the owner only on a takeover. The listing has filled in the reports, but even a
    // failed one leaves this computer driving.
    if (owner_is_me) {
        verdict.decision = OwnershipDecision{std::nullopt, true};
        co_return verdict;
    }

    // A report exactly kReportFreshSecs old is no longer fresh.
    const auto fresh = [&clock](const state::ControllerReport& r) {
        return report_age_secs(r.report.updated_at, unix_now(*clock)) < kReportFreshSecs;
    };
    if (owner_id) {
        for (const auto& r : reports) {
            if (r.id == *owner_id && fresh(r)) {
                verdict.decision = OwnershipDecision{r.name, false};
                co_return verdict;
            }
        }
        // The owner has gone quiet: any other computer that still reports
        // keeps the device.
        for (const auto& r : reports) {
            if (r.id != controller_id && fresh(r)) {
                // No name is given, since the computer still reporting is not the named owner;
                // controlled_by_text then falls back to its general wording.
                verdict.decision = OwnershipDecision{std::nullopt, false};
                co_return verdict;
            }
        }
        // Neither the owner nor anyone else has a fresh report, so this computer drives although
        // it is not the named owner.
        verdict.decision = OwnershipDecision{std::nullopt, true};
        co_return verdict;
    }
    // No owner: every computer that reports reaches the same answer, the
    // smallest controller id among them.
    const state::ControllerReport* smallest = nullptr;
    // Ids compare as strings, and only fresh ones below this computer's own can win. For own id
    // "b2" and fresh reports "c3", "a7" and "a1", the first is skipped, "a7" is taken and "a1"
    // replaces it, so "a1" drives. With "c3" alone, smallest stays null and this computer drives.
    for (const auto& r : reports) {
        if (r.id == controller_id || !fresh(r) || r.id >= controller_id) continue;
        if (!smallest || r.id < smallest->id) smallest = &r;
    }
    verdict.decision = smallest ? OwnershipDecision{smallest->name, false} : OwnershipDecision{std::nullopt, true};
    co_return verdict;
}

std::string controlled_by_text(const OwnershipDecision& decision) {
    if (decision.controller_name) return fmt::format("Controlled by {}", *decision.controller_name);
    return "Controlled by another computer";
}

asio::awaitable<state::StatusReport> yield_to_other_computer(std::shared_ptr<core::LocationSession> session,
                                                             RailStatusSource rail, OwnershipDecision decision,
                                                             bool app_ok) {
    // The pass has stopped a hold of its own already and kept the phone's
    // mark should its clear not land; this stop finds nothing more to clear.
    (void)co_await core::stop_location_session_step(*session);
    // The session state is read after the stop, so the status shows what the stop left behind.
    const state::RailStatusInputs inputs{rail.agent_version, rail.transport, session_state_of(*session)};
    co_return state::build_status_report(inputs, app_ok, std::nullopt, state::Provenance::Unknown,
                                         controlled_by_text(decision), std::nullopt);
}

asio::awaitable<PublishOutcome> publish_controller_report(std::shared_ptr<core::DeviceOps> ops,
                                                          std::optional<std::string> app_bundle_id,
                                                          std::string controller_id, std::string controller_name,
                                                          state::StatusReport status) {
    // Without an app there is nowhere to write, and an empty outcome is returned before ops is
    // touched. With an app, ops must not be null.
    if (!app_bundle_id) co_return PublishOutcome{};
    auto report = state::make_controller_report(controller_id, controller_name, std::move(status));
    // A non-finite number would be written as null, and no reader could take
    // the report back.
    if (!state::has_finite_required_numbers(report.report)) {
        const std::string why = "the report holds a number that is not finite";
        log::warn(kAgentLogTarget, fmt::format("cannot serialize controller report for app: {}", why));
        co_return err(state::ControllerError::io(why));
    }
    auto bytes = bytes_of(state::write_controller_report_json(report));
    // The id becomes the file name, the form is_report_file_name looks for when a computer lists
    // the folder.
    auto name = fmt::format("{}/{}.json", kControllersFolder, controller_id);
    co_return co_await ops->write_app_file(std::move(*app_bundle_id), std::move(name), std::move(bytes));
}

asio::awaitable<void> prune_abandoned_reports(std::shared_ptr<core::DeviceOps> ops,
                                              std::optional<std::string> app_bundle_id,
                                              std::vector<std::string> prune) {
    if (!app_bundle_id || !ops) co_return;
    for (auto& path : prune) {
        // A failed removal is only logged and the loop goes on; a file that stays can be collected
        // again by a later listing.
        auto removed = co_await ops->remove_app_file(*app_bundle_id, path);
        if (removed) {
            log::info(kAgentLogTarget, "pruned an abandoned controller self-file", {{"file", path}});
        } else {
            log::debug(kAgentLogTarget, fmt::format("could not prune self-file: {}", removed.error().to_string()),
                       {{"file", path}});
        }
    }
}

}  // namespace veltrani::agent
