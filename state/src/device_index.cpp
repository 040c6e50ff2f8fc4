#include "veltrani/state/device_index.hpp"

namespace veltrani::state {

namespace {

constexpr json::Field kDeviceRefFields[] = {
    {"udid", json::Presence::Required},
    {"name", json::Presence::Defaulted},
};
constexpr json::RecordSpec kDeviceRefSpec{"DeviceRef", kDeviceRefFields};

constexpr json::Field kDeviceIndexFields[] = {
    {"version", json::Presence::Defaulted},
    {"agent_version", json::Presence::Defaulted},
    {"devices", json::Presence::Defaulted},
};
constexpr json::RecordSpec kDeviceIndexSpec{"DeviceIndex", kDeviceIndexFields};

json::Status read_device_ref(json::Reader& in, DeviceRef& d) {
    return in.read_record(kDeviceRefSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        return field == 0 ? v.read(d.udid) : v.read(d.name);
    });
}

json::Status read_device_index(json::Reader& in, DeviceIndex& idx) {
    return in.read_record(kDeviceIndexSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(idx.version);
            case 1: return v.read(idx.agent_version);
            default: return json_read_device_refs(v, idx.devices);
        }
    });
}

void write_device_ref(json::Writer& out, const DeviceRef& d) {
    out.begin_object();
    out.field("udid", d.udid);
    out.field("name", d.name);
    out.end_object();
}

}  // namespace

std::string write_device_index_json(const DeviceIndex& idx) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("version", idx.version);
    out.field("agent_version", idx.agent_version);
    out.list_field("devices", idx.devices, write_device_ref);
    out.end_object();
    return out.take();
}

veltrani::Result<DeviceIndex, json::Error> read_device_index_json(std::string_view bytes) {
    return json::read_document_as<DeviceIndex>(bytes, read_device_index);
}

json::Status json_read_device_refs(json::Reader& in, std::vector<DeviceRef>& out) {
    return in.read_list(out, read_device_ref);
}

}  // namespace veltrani::state
