/*
 * Turns the opened items of the device's pair record into a PeerDeviceInfo. The items are first
 * checked for a device error, then their Info parts are joined, decoded from OPACK and handed on
 * as a dictionary, from which the altIRK and four text fields are copied. The first failed step
 * ends the run with an error, so a caller gets a whole result or none.
 */
#include "handlet/rpairing/pair_record.hpp"

#include <algorithm>

#include "handlet/rpairing/opack.hpp"

namespace handlet {

DeviceResult<std::string> read_peer_info_string(const PlistDictionary& dict, std::string_view key) {
    if (const std::string* s = dict.get_string(key)) return *s;
    return veltrani::err(
        DeviceError::unexpected_response("missing string field `" + std::string(key) + "` in peer device info"));
}

DeviceResult<PeerDeviceInfo> parse_peer_device_info(const PlistDictionary& dict) {
    PeerDeviceInfo info;
    const PlistData* irk = dict.get_data("altIRK");
    if (!irk) return veltrani::err(DeviceError::unexpected_response("missing data field `altIRK` in peer device info"));
    // The length must match exactly, since the copy below fills a fixed array and does no bounds
    // check of its own: 15 or 17 bytes are refused.
    if (irk->size() != info.alt_irk.size()) {
        return veltrani::err(DeviceError::unexpected_response(
            "invalid altIRK length in peer device info: expected 16 bytes, got " + std::to_string(irk->size())));
    }
    std::copy(irk->begin(), irk->end(), info.alt_irk.begin());
    struct Text {
        std::string_view key;
        std::string PeerDeviceInfo::*field;
    };
    // Pairs each dictionary key with the member it fills, so a new required text field needs just
    // one more row here.
    static constexpr Text kTexts[] = {{"accountID", &PeerDeviceInfo::account_id},
                                      {"model", &PeerDeviceInfo::model},
                                      {"name", &PeerDeviceInfo::name},
                                      {"remotepairing_udid", &PeerDeviceInfo::remotepairing_udid}};
    for (const auto& t : kTexts) {
        auto s = read_peer_info_string(dict, t.key);
        if (!s) return veltrani::err(std::move(s).error());
        info.*t.field = std::move(s).value();
    }
    return info;
}

DeviceResult<PeerDeviceInfo> read_pair_record_response(std::span<const TLV8Entry> items) {
    // An error item anywhere in the list wins, even when an Info payload came with it.
    const bool refused = std::any_of(items.begin(), items.end(),
                                     [](const TLV8Entry& e) { return e.tlv_type == Tlv8Type::ErrorResponse; });
    if (refused) return veltrani::err(DeviceError::unexpected_response("TLV error response in pair record save"));
    const auto info = join_tlv8_values(items, Tlv8Type::Info);
    if (info.empty())
        return veltrani::err(DeviceError::unexpected_response("missing info payload in pair record response"));
    auto value = decode_opack(info);
    if (!value) {
        return veltrani::err(DeviceError::unexpected_response(
            "failed to parse OPACK info payload from pair record response: " + value.error().message));
    }
    const PlistDictionary* dict = value->as_dict();
    if (!dict) return veltrani::err(DeviceError::unexpected_response("info OPACK payload is not a dictionary"));
    return parse_peer_device_info(*dict);
}

}  // namespace handlet
