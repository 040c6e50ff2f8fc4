// What one device shows now (`StatusReport`) and the two envelopes that carry
// it: status.json (`DeviceStatusFile`) and this computer's report in the
// companion app's "controllers" folder (`ControllerReport`). Both envelopes
// put the report's members directly into their own object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/state/enums.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::state {

struct DeviceSummary {
    std::string name;
    std::string product_type;
    std::string ios_version;

    bool operator==(const DeviceSummary&) const = default;
};

struct StatusReport {
    std::uint32_t version = 1;
    std::string agent_version;
    bool connected = false;
    std::optional<DeviceSummary> device;  // written as null when none
    SessionState session = SessionState::Idle;
    Provenance provenance = Provenance::Unknown;
    std::string remediation;              // "" when nothing is needed
    std::optional<std::string> error;     // written as null when none
    Transport transport = Transport::Unknown;
    std::uint64_t updated_at = 0;         // Unix seconds
    bool pairing_repair_needed = false;   // written only when true
    std::optional<RouteStatus> route;     // the last three are left out when absent
    std::optional<Motion> motion;
    std::optional<SteeringStatus> steering;
    // The phone answered that the companion app is not on it (or has not
    // been opened yet): the app-container service does not know the app or
    // refuses it. Written only when true.
    bool companion_app_missing = false;
    // What keeps the device from being moved, by kind, when the agent knows
    // it; the front ends word it. Left out when absent.
    std::optional<StatusCause> cause = std::nullopt;
    // The phone may still show a simulated location this system left on it
    // and no clear has reached it since, whatever the advice beside it says
    // ("may_still_show_location", written only when true; status.json only,
    // never in the report for the companion app).
    bool may_still_show = false;

    bool operator==(const StatusReport&) const = default;
};

// status.json.
struct DeviceStatusFile {
    std::string udid;
    StatusReport report;
    std::optional<std::string> publish_error;  // left out when absent

    bool operator==(const DeviceStatusFile&) const = default;
};

// One computer's report for the companion app.
struct ControllerReport {
    std::string id;    // this computer's controller id
    std::string name;  // its display name
    StatusReport report;

    bool operator==(const ControllerReport&) const = default;
};

// The fourteen report members into an object the caller has opened.
void write_status_report_fields(json::Writer& out, const StatusReport& report);
// The nested "device" object.
void write_device_summary_json(json::Writer& out, const DeviceSummary& device);

// Whole documents, pretty, without a final line break.
std::string write_device_status_json(const DeviceStatusFile& file);
std::string write_controller_report_json(const ControllerReport& report);

ControllerReport make_controller_report(std::string_view controller_id, std::string_view display_name,
                                        StatusReport report);

// The envelopes are read from an object only (no array form). Unknown keys
// are ignored; a repeated key, an unknown session name or a missing required
// member makes the whole record unreadable.
veltrani::Result<DeviceStatusFile, json::Error> read_device_status_json(std::string_view bytes);
veltrani::Result<ControllerReport, json::Error> read_controller_report_json(std::string_view bytes);

// The report from the members an envelope reader set aside, in their order of
// arrival; keys that are not report members are dropped. `end` is where a
// missing member is reported.
veltrani::Result<StatusReport, json::Error> read_status_report_fields(std::span<const json::RawMember> members,
                                                                      json::Position end);
json::Status read_device_summary_json(json::Reader& in, DeviceSummary& out);

// False when the route or steering part holds a non-finite required number:
// written as null, it would make the whole status file unreadable.
bool has_finite_required_numbers(const StatusReport& report);

}  // namespace veltrani::state
