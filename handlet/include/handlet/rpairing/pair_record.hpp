// The device's answer to the last pair-setup step (the pair-record save): a
// TLV8 list whose `Info` items carry the device's OPACK description.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/rpairing/tlv8.hpp"

namespace handlet {

struct PeerDeviceInfo {
    std::array<std::uint8_t, 16> alt_irk{};
    std::string account_id;
    std::string model;
    std::string name;
    std::string remotepairing_udid;

    bool operator==(const PeerDeviceInfo&) const = default;
};

// Every failure is UnexpectedResponse: an ErrorResponse item anywhere, no
// non-empty Info data, OPACK that does not decode as one dictionary, or a
// field of parse_peer_device_info.
DeviceResult<PeerDeviceInfo> read_pair_record_response(std::span<const TLV8Entry> items);

// altIRK (data, exactly 16 bytes), then accountID, model, name and
// remotepairing_udid (strings), checked in that order; other keys ignored.
DeviceResult<PeerDeviceInfo> parse_peer_device_info(const PlistDictionary& dict);

DeviceResult<std::string> read_peer_info_string(const PlistDictionary& dict, std::string_view key);

}  // namespace handlet
