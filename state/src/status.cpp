/*
 * Converts device status records to and from JSON through tables of field rules, one entry per
 * member. The report has no object of its own in the two envelope formats: its members sit beside
 * the envelope's keys. The writers therefore open the object, write their own keys and let
 * write_status_report_fields fill in the rest. Both envelope readers go through read_envelope,
 * which picks out the envelope's keys, queues the other members raw, and hands the queue to
 * read_status_report_fields once the object has closed.
 */
#include "veltrani/state/status.hpp"

#include <utility>
#include <vector>

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

constexpr FieldRule<DeviceSummary> kDeviceSummary[] = {
    field<&DeviceSummary::name>("name", json::Presence::Required),
    field<&DeviceSummary::product_type>("product_type", json::Presence::Required),
    field<&DeviceSummary::ios_version>("ios_version", json::Presence::Required),
};
constexpr auto kDeviceSummaryFields = field_specs(kDeviceSummary);
constexpr json::RecordSpec kDeviceSummarySpec{"DeviceSummary", kDeviceSummaryFields};

// The quoted keys are the stored format and need not match the member names: may_still_show is
// stored as may_still_show_location. Renaming a member leaves existing files readable, but
// changing a key does not.
constexpr FieldRule<StatusReport> kStatusReport[] = {
    field<&StatusReport::version>("version", json::Presence::Required),
    field<&StatusReport::agent_version>("agent_version", json::Presence::Required),
    field<&StatusReport::connected>("connected", json::Presence::Required),
    nested<&StatusReport::device, read_device_summary_json, write_device_summary_json, Emit::Always>("device"),
    field<&StatusReport::session>("session", json::Presence::Required),
    field<&StatusReport::provenance>("provenance"),
    field<&StatusReport::remediation>("remediation", json::Presence::Required),
    field<&StatusReport::error>("error"),  // null when none
    field<&StatusReport::transport>("transport"),
    field<&StatusReport::updated_at>("updated_at"),
    field<&StatusReport::pairing_repair_needed, Emit::IfTrue>("pairing_repair_needed"),
    nested<&StatusReport::route, read_route_status, write_route_status_json>("route"),
    field<&StatusReport::motion, Emit::IfPresent>("motion"),
    nested<&StatusReport::steering, read_steering_status, write_steering_status_json>("steering"),
    field<&StatusReport::companion_app_missing, Emit::IfTrue>("companion_app_missing"),
    field<&StatusReport::cause, Emit::IfPresent>("cause"),
    field<&StatusReport::may_still_show, Emit::IfTrue>("may_still_show_location"),
};
// Derived from the rule table, so a new report field needs a single entry there and the two cannot
// drift apart.
constexpr auto kStatusReportFields = field_specs(kStatusReport);
// Inlined into the envelopes, so never read from an array.
constexpr json::RecordSpec kStatusReportSpec{"StatusReport", kStatusReportFields, false};

// The envelope's own leading (and trailing) members; the report's members
// are set aside in their order of arrival and read once the object is closed.
struct EnvelopeKeys {
    std::string_view first;   // "udid" or "id"
    std::string_view second;  // "name" for the controller report, else empty
    std::string_view trailer; // "publish_error" for status.json, else empty
};

// Collects what read_envelope finds. The optionals tell a key that never came from one that came
// with an empty string.
struct EnvelopeParts {
    std::optional<std::string> first;
    std::optional<std::string> second;
    // Kept apart from the value because the trailer may legitimately be null: the optional alone
    // could not tell a null trailer from an absent one.
    bool trailer_seen = false;
    std::optional<std::string> trailer;
    StatusReport report;
};

// Expects a freshly constructed parts, since a slot that is already filled counts as a duplicate.
// On failure parts may be partly filled, and the callers then drop it.
json::Status read_envelope(json::Reader& in, const EnvelopeKeys& keys, EnvelopeParts& parts) {
    // The split between envelope and report works by key, so a document whose top level is an
    // array is refused here before anything is consumed.
    if (in.peek() != json::Peek::Object) {
        return in.fail(json::ErrorKind::InvalidType, "expected an object");
    }
    std::vector<json::RawMember> members;
    auto read_text_once = [](json::Reader& v, std::string_view key, std::optional<std::string>& slot) {
        if (slot) return v.fail(json::ErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`",
                                std::string(key));
        std::string text;
        auto s = v.read(text);
        // The slot is filled only after a successful read, so a filled slot means that the key was
        // seen with a valid text.
        if (s) slot = std::move(text);
        return s;
    };
    auto st = in.read_object([&](std::string_view key, json::Reader& v) -> json::Status {
        if (key == keys.first) return read_text_once(v, key, parts.first);
        // An unused key is the empty string, and JSON allows an empty member name. Without the
        // emptiness test, {"":"x"} in a status file would be taken for the second key instead of
        // being queued like other members.
        if (!keys.second.empty() && key == keys.second) return read_text_once(v, key, parts.second);
        if (!keys.trailer.empty() && key == keys.trailer) {
            if (parts.trailer_seen) {
                return v.fail(json::ErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`",
                              std::string(key));
            }
            // Set before the value is read, so a null first occurrence still makes a second
            // publish_error a duplicate.
            parts.trailer_seen = true;
            return v.read(parts.trailer);
        }
        // Names are not checked at this point. Unknown and repeated keys are queued as they
        // arrive, and the field reader deals with them later.
        json::RawMember member;
        member.key = std::string(key);
        auto s = v.read_raw(member.value);
        if (s) members.push_back(std::move(member));
        return s;
    });
    if (!st) return st;
    // The queued members are read without a reader at hand, so the place where the object closed
    // is saved now for read_fields_from.
    const json::Position end = in.position();
    // The envelope's own keys are checked before the report's. An empty object read as a device
    // status therefore reports a missing udid, not a missing version.
    if (!parts.first) {
        return in.fail(json::ErrorKind::MissingField, "missing field `" + std::string(keys.first) + "`",
                       std::string(keys.first));
    }
    // Applies to the controller report alone. A missing trailer has no such check, because
    // publish_error is optional.
    if (!keys.second.empty() && !parts.second) {
        return in.fail(json::ErrorKind::MissingField, "missing field `" + std::string(keys.second) + "`",
                       std::string(keys.second));
    }
    auto report = read_status_report_fields(members, end);
    if (!report) return veltrani::err(std::move(report).error());
    parts.report = std::move(report).value();
    return {};
}

}  // namespace

void write_device_summary_json(json::Writer& out, const DeviceSummary& d) {
    out.begin_object();
    write_fields(out, kDeviceSummary, d);
    out.end_object();
}

json::Status read_device_summary_json(json::Reader& in, DeviceSummary& d) {
    return read_fields(in, kDeviceSummarySpec, kDeviceSummary, d);
}

// Writes members only, without braces. The caller must have an object open and must close it,
// which lets the envelopes put their own keys before and after.
void write_status_report_fields(json::Writer& out, const StatusReport& r) { write_fields(out, kStatusReport, r); }

// The udid comes first and publish_error last, and the latter is left out when there is none. The
// reader accepts these keys in whatever order they arrive.
std::string write_device_status_json(const DeviceStatusFile& file) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("udid", file.udid);
    write_status_report_fields(out, file.report);
    out.field_if_present("publish_error", file.publish_error);
    out.end_object();
    return out.take();
}

std::string write_controller_report_json(const ControllerReport& report) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("id", report.id);
    out.field("name", report.name);
    // The mark is this computer's own bookkeeping of its clears: the app
    // has no use for it.
    StatusReport shared = report.report;
    // Clearing the flag makes Emit::IfTrue drop the key altogether instead of writing false. The
    // change is made on a copy, so the caller's report keeps its mark.
    shared.may_still_show = false;
    write_status_report_fields(out, shared);
    out.end_object();
    return out.take();
}

ControllerReport make_controller_report(std::string_view controller_id, std::string_view display_name,
                                        StatusReport report) {
    return ControllerReport{std::string(controller_id), std::string(display_name), std::move(report)};
}

// Builds the report in a local and returns it only if the whole read succeeds, so a caller never
// sees a half-filled one.
veltrani::Result<StatusReport, json::Error> read_status_report_fields(std::span<const json::RawMember> members,
                                                                      json::Position end) {
    StatusReport r;
    auto st = read_fields_from(members, end, kStatusReportSpec, kStatusReport, r);
    if (!st) return veltrani::err(std::move(st).error());
    return r;
}

veltrani::Result<DeviceStatusFile, json::Error> read_device_status_json(std::string_view bytes) {
    // With no second key, a "name" member in a status file is queued with the report's members and
    // not taken as part of the envelope.
    static constexpr EnvelopeKeys kKeys{"udid", "", "publish_error"};
    EnvelopeParts parts;
    auto st = json::read_document(bytes, [&](json::Reader& in) { return read_envelope(in, kKeys, parts); });
    if (!st) return veltrani::err(std::move(st).error());
    // Dereferencing first relies on read_envelope, which reports a missing field unless that slot
    // was filled. The trailer has no such guarantee and is passed on as an optional.
    return DeviceStatusFile{std::move(*parts.first), std::move(parts.report), std::move(parts.trailer)};
}

veltrani::Result<ControllerReport, json::Error> read_controller_report_json(std::string_view bytes) {
    static constexpr EnvelopeKeys kKeys{"id", "name", ""};
    EnvelopeParts parts;
    auto st = json::read_document(bytes, [&](json::Reader& in) { return read_envelope(in, kKeys, parts); });
    if (!st) return veltrani::err(std::move(st).error());
    // Both dereferences rely on the missing-field checks in read_envelope; the second one holds
    // because kKeys names a second key here.
    return ControllerReport{std::move(*parts.first), std::move(*parts.second), std::move(parts.report)};
}

// An absent route or steering passes, so a report with neither gives true. A present one is judged
// by the overload for its own type: a steering whose heading_deg is NaN makes the whole report
// fail.
bool has_finite_required_numbers(const StatusReport& r) {
    if (r.route && !has_finite_required_numbers(*r.route)) return false;
    if (r.steering && !has_finite_required_numbers(*r.steering)) return false;
    return true;
}

}  // namespace veltrani::state
