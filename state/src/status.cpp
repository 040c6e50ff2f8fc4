#include "veltrani/state/status.hpp"

#include <utility>
#include <vector>

namespace veltrani::state {

namespace {

constexpr json::Field kStatusReportFields[] = {
    {"version", json::Presence::Required},
    {"agent_version", json::Presence::Required},
    {"connected", json::Presence::Required},
    {"device", json::Presence::Defaulted},
    {"session", json::Presence::Required},
    {"provenance", json::Presence::Defaulted},
    {"remediation", json::Presence::Required},
    {"error", json::Presence::Defaulted},
    {"transport", json::Presence::Defaulted},
    {"updated_at", json::Presence::Defaulted},
    {"pairing_repair_needed", json::Presence::Defaulted},
    {"route", json::Presence::Defaulted},
    {"motion", json::Presence::Defaulted},
    {"steering", json::Presence::Defaulted},
};
// Inlined into the envelopes, so never read from an array.
constexpr json::RecordSpec kStatusReportSpec{"StatusReport", kStatusReportFields, false};

constexpr json::Field kDeviceSummaryFields[] = {
    {"name", json::Presence::Required},
    {"product_type", json::Presence::Required},
    {"ios_version", json::Presence::Required},
};
constexpr json::RecordSpec kDeviceSummarySpec{"DeviceSummary", kDeviceSummaryFields};

// The envelope's own leading (and trailing) members; the report's members
// are set aside in their order of arrival and read once the object is closed.
struct EnvelopeKeys {
    std::string_view first;   // "udid" or "id"
    std::string_view second;  // "name" for the controller report, else empty
    std::string_view trailer; // "publish_error" for status.json, else empty
};

struct EnvelopeParts {
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool trailer_seen = false;
    std::optional<std::string> trailer;
    StatusReport report;
};

json::Status read_envelope(json::Reader& in, const EnvelopeKeys& keys, EnvelopeParts& parts) {
    if (in.peek() != json::Peek::Object) {
        return in.fail(json::ErrorKind::InvalidType, "expected an object");
    }
    std::vector<json::RawMember> members;
    auto read_text_once = [](json::Reader& v, std::string_view key, std::optional<std::string>& slot) {
        if (slot) return v.fail(json::ErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`",
                                std::string(key));
        std::string text;
        auto s = v.read(text);
        if (s) slot = std::move(text);
        return s;
    };
    auto st = in.read_object([&](std::string_view key, json::Reader& v) -> json::Status {
        if (key == keys.first) return read_text_once(v, key, parts.first);
        if (!keys.second.empty() && key == keys.second) return read_text_once(v, key, parts.second);
        if (!keys.trailer.empty() && key == keys.trailer) {
            if (parts.trailer_seen) {
                return v.fail(json::ErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`",
                              std::string(key));
            }
            parts.trailer_seen = true;
            return v.read(parts.trailer);
        }
        json::RawMember member;
        member.key = std::string(key);
        auto s = v.read_raw(member.value);
        if (s) members.push_back(std::move(member));
        return s;
    });
    if (!st) return st;
    const json::Position end = in.position();
    if (!parts.first) {
        return in.fail(json::ErrorKind::MissingField, "missing field `" + std::string(keys.first) + "`",
                       std::string(keys.first));
    }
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
    out.field("name", d.name);
    out.field("product_type", d.product_type);
    out.field("ios_version", d.ios_version);
    out.end_object();
}

json::Status read_device_summary_json(json::Reader& in, DeviceSummary& d) {
    return in.read_record(kDeviceSummarySpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(d.name);
            case 1: return v.read(d.product_type);
            default: return v.read(d.ios_version);
        }
    });
}

void write_status_report_fields(json::Writer& out, const StatusReport& r) {
    out.field("version", r.version);
    out.field("agent_version", r.agent_version);
    out.field("connected", r.connected);
    out.key("device");
    if (r.device) {
        write_device_summary_json(out, *r.device);
    } else {
        out.null();
    }
    out.field("session", r.session);
    out.field("provenance", r.provenance);
    out.field("remediation", r.remediation);
    out.field("error", r.error);  // null when none
    out.field("transport", r.transport);
    out.field("updated_at", r.updated_at);
    if (r.pairing_repair_needed) out.field("pairing_repair_needed", true);
    if (r.route) out.field_with("route", [&](json::Writer& w) { write_route_status_json(w, *r.route); });
    out.field_if_present("motion", r.motion);
    if (r.steering) out.field_with("steering", [&](json::Writer& w) { write_steering_status_json(w, *r.steering); });
}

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
    write_status_report_fields(out, report.report);
    out.end_object();
    return out.take();
}

ControllerReport make_controller_report(std::string_view controller_id, std::string_view display_name,
                                        StatusReport report) {
    return ControllerReport{std::string(controller_id), std::string(display_name), std::move(report)};
}

veltrani::Result<StatusReport, json::Error> read_status_report_fields(std::span<const json::RawMember> members,
                                                                      json::Position end) {
    StatusReport r;
    auto st = json::read_record_members(
        kStatusReportSpec, members, end, [&](json::Reader& v, std::size_t field) -> json::Status {
            switch (field) {
                case 0: return v.read(r.version);
                case 1: return v.read(r.agent_version);
                case 2: return v.read(r.connected);
                case 3: return v.read_nullable(r.device, read_device_summary_json);
                case 4: return v.read(r.session);
                case 5: return v.read(r.provenance);
                case 6: return v.read(r.remediation);
                case 7: return v.read(r.error);
                case 8: return v.read(r.transport);
                case 9: return v.read(r.updated_at);
                case 10: return v.read(r.pairing_repair_needed);
                case 11: return v.read_nullable(r.route, read_route_status);
                case 12: return v.read(r.motion);
                default: return v.read_nullable(r.steering, read_steering_status);
            }
        });
    if (!st) return veltrani::err(std::move(st).error());
    return r;
}

veltrani::Result<DeviceStatusFile, json::Error> read_device_status_json(std::string_view bytes) {
    static constexpr EnvelopeKeys kKeys{"udid", "", "publish_error"};
    EnvelopeParts parts;
    auto st = json::read_document(bytes, [&](json::Reader& in) { return read_envelope(in, kKeys, parts); });
    if (!st) return veltrani::err(std::move(st).error());
    return DeviceStatusFile{std::move(*parts.first), std::move(parts.report), std::move(parts.trailer)};
}

veltrani::Result<ControllerReport, json::Error> read_controller_report_json(std::string_view bytes) {
    static constexpr EnvelopeKeys kKeys{"id", "name", ""};
    EnvelopeParts parts;
    auto st = json::read_document(bytes, [&](json::Reader& in) { return read_envelope(in, kKeys, parts); });
    if (!st) return veltrani::err(std::move(st).error());
    return ControllerReport{std::move(*parts.first), std::move(*parts.second), std::move(parts.report)};
}

bool has_finite_required_numbers(const StatusReport& r) {
    if (r.route && !has_finite_required_numbers(*r.route)) return false;
    if (r.steering && !has_finite_required_numbers(*r.steering)) return false;
    return true;
}

}  // namespace veltrani::state
