// Which of the computers that serve one phone drives it. The computers never
// talk to each other: each leaves its own report in the companion app's
// "controllers" folder on every pass, the app's desired state may name the
// driving computer, and a report under 21 s old counts as a computer that is
// alive. Reports an hour old are abandoned and removed by the others.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/core/device_ops.hpp"
#include "veltrani/core/location_session.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/enums.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kControllersFolder = "controllers";
// A report is fresh while its age in whole seconds is below this.
inline constexpr std::uint64_t kReportFreshSecs = 21;
// Another computer's report this old or older is removed.
inline constexpr std::uint64_t kReportAbandonedSecs = 3601;
// A decision is handed to the rail's next passes while younger than this.
inline constexpr std::chrono::seconds kOwnershipReuse{5};

struct OwnershipDecision {
    std::optional<std::string> controller_name;  // the driving computer's name, when known
    bool this_computer_drives = true;
    bool operator==(const OwnershipDecision&) const = default;
};

struct OwnershipVerdict {
    OwnershipDecision decision;
    bool fresh = false;               // decided in this pass (the rail caches it)
    std::vector<std::string> prune;   // "controllers/<file>" of abandoned reports, in listing order
    // The other computers' reports, fresh or not, when the folder was read.
    std::vector<state::ControllerReport> others;
    bool listed = false;  // the folder was read in this pass
};

// ok: this computer's report reached the app (or there is no app exchange).
using PublishOutcome = veltrani::Result<void, state::ControllerError>;

// The machine's clock, shared without owning it (it lives for the program).
std::shared_ptr<const platform::Clock> shared_system_clock();

// A file of the "controllers" folder that may be a report: "<id>.json" with
// an id of 1 to 64 characters of [0-9A-Za-z_-]. Any other name is neither
// read nor removed.
bool is_report_file_name(std::string_view file_name);

// now - updated_at in whole seconds; 0 for a report stamped in the future.
std::uint64_t report_age_secs(std::uint64_t updated_at, std::uint64_t now);
// Whether a decision taken at `decided_at` may still be reused at `now`.
bool ownership_reusable(std::chrono::steady_clock::time_point decided_at, std::chrono::steady_clock::time_point now);

// The cached decision when there is one (no folder read); this computer when
// it is the named owner (no folder read, unless another computer drove at the
// last decision: then the folder is read for its reports); else from the
// folder: the named owner while its report is fresh; with an owner named but
// quiet, another computer while any other computer's report is fresh; with no
// owner, the computer with the smallest controller id (byte order) among this
// one and those with fresh reports, so that exactly one drives; otherwise this
// one. A failed listing repeats `last` (the rail's last decision, of any age)
// and, with none, counts as an empty folder.
asio::awaitable<OwnershipVerdict> decide_ownership(std::optional<std::string> owner_id, std::string controller_id,
                                                   std::optional<std::string> app_bundle_id,
                                                   std::shared_ptr<core::DeviceOps> ops,
                                                   std::optional<OwnershipDecision> cached,
                                                   std::shared_ptr<const platform::Clock> clock,
                                                   std::optional<OwnershipDecision> last = std::nullopt);

// The rail's side of a status when another computer drives.
struct RailStatusSource {
    std::string agent_version;
    state::Transport transport = state::Transport::Unknown;  // how the rail reaches its device
};

// Another computer drives: stop the session (clearing the device's location
// when it held one) and build the status "Controlled by <name>" (or "by
// another computer"), connected = app_ok, without route, steering or motion.
// Callers build `rail` as a named value before the co_await: GCC 12 destroys
// a braced temporary argument of an awaited call twice.
asio::awaitable<state::StatusReport> yield_to_other_computer(std::shared_ptr<core::LocationSession> session,
                                                             RailStatusSource rail, OwnershipDecision decision,
                                                             bool app_ok);

// The remediation text of a yield.
std::string controlled_by_text(const OwnershipDecision& decision);

// Writes "controllers/<controller_id>.json" with this computer's report;
// nothing without an app bundle id. Only the outcome tells of a failure.
asio::awaitable<PublishOutcome> publish_controller_report(std::shared_ptr<core::DeviceOps> ops,
                                                          std::optional<std::string> app_bundle_id,
                                                          std::string controller_id, std::string controller_name,
                                                          state::StatusReport status);

// Removes each listed report, logging each result; failures are retried by
// a later pass that reads the folder.
asio::awaitable<void> prune_abandoned_reports(std::shared_ptr<core::DeviceOps> ops,
                                              std::optional<std::string> app_bundle_id,
                                              std::vector<std::string> prune);

}  // namespace veltrani::agent
