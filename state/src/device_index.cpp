/*
 * Stores the list of devices, with the agent's details beside it, as a pretty JSON document and
 * reads it back. Two field tables describe the layout: the index table hands each element of
 * "devices" to the reader and writer of a single device, which work from their own table. The list
 * reader at the end uses that same element reader, so a bare device list follows the same rules as
 * one inside the index.
 */
#include "veltrani/state/device_index.hpp"

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

// Declared ahead because the "devices" row below takes both functions as template arguments before
// they are defined.
json::Status read_device_ref(json::Reader& in, DeviceRef& d);
void write_device_ref(json::Writer& out, const DeviceRef& d);

// An entry must name its udid to be readable.
constexpr FieldRule<DeviceRef> kDeviceRef[] = {
    field<&DeviceRef::udid>("udid", json::Presence::Required),
    field<&DeviceRef::name>("name"),
};
constexpr auto kDeviceRefFields = field_specs(kDeviceRef);
constexpr json::RecordSpec kDeviceRefSpec{"DeviceRef", kDeviceRefFields};

constexpr FieldRule<DeviceIndex> kDeviceIndex[] = {
    field<&DeviceIndex::version>("version"),
    field<&DeviceIndex::agent_version>("agent_version"),
    nested<&DeviceIndex::devices, read_device_ref, write_device_ref>("devices"),
    field<&DeviceIndex::desired_source, Emit::IfPresent>("desired_source"),
    field<&DeviceIndex::device_service, Emit::IfPresent>("device_service"),
};
constexpr auto kDeviceIndexFields = field_specs(kDeviceIndex);
constexpr json::RecordSpec kDeviceIndexSpec{"DeviceIndex", kDeviceIndexFields};

json::Status read_device_ref(json::Reader& in, DeviceRef& d) { return read_fields(in, kDeviceRefSpec, kDeviceRef, d); }

json::Status read_device_index(json::Reader& in, DeviceIndex& idx) {
    return read_fields(in, kDeviceIndexSpec, kDeviceIndex, idx);
}

// Opens and closes its own object, since each device is one element of the list.
void write_device_ref(json::Writer& out, const DeviceRef& d) {
    out.begin_object();
    write_fields(out, kDeviceRef, d);
    out.end_object();
}

}  // namespace

std::string write_device_index_json(const DeviceIndex& idx) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    write_fields(out, kDeviceIndex, idx);
    out.end_object();
    return out.take();
}

veltrani::Result<DeviceIndex, json::Error> read_device_index_json(std::string_view bytes) {
    return json::read_document_as<DeviceIndex>(bytes, read_device_index);
}

// Works on a reader the caller already holds, so a device list can be read from inside another
// document.
json::Status json_read_device_refs(json::Reader& in, std::vector<DeviceRef>& out) {
    return in.read_list(out, read_device_ref);
}

}  // namespace veltrani::state
