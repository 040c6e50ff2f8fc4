// What pair-verify (client.cpp) and pair-setup (pair_setup.cpp) share: their
// log target, the walk into the phone's nested replies and the debug dump
// of a TLV8 message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/value.hpp"
#include "handlet/rpairing/tlv8.hpp"

namespace handlet::pairing_flow {

inline constexpr std::string_view kLogTarget = "handlet::remote_pairing";

// The value at `path` through nested dictionaries; none when a step is
// missing or not a dictionary.
const PlistValue* follow(const PlistValue& root, std::initializer_list<std::string_view> path);

std::string debug_tlv8_list(const std::vector<TLV8Entry>& items);

}  // namespace handlet::pairing_flow
