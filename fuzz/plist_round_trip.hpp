// What the property-list targets check on every value a reader accepts: the
// diagnostic form renders; the binary writer's document reads back to the
// same value (compared by binary form, so NaN reals compare); the XML
// writer's document reads back, and writing that again gives the same
// document (XML cannot carry some control characters, which it writes as
// U+FFFD, so equality with the original does not hold for those).
#pragma once

#include <cstdlib>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"

namespace veltrani_fuzz {

inline void check_plist_round_trip(const handlet::PlistValue& value) {
    (void)handlet::format_plist_value(value);
    const auto binary = handlet::encode_plist_binary(value);
    auto back = handlet::parse_plist_value(binary);
    if (!back || handlet::encode_plist_binary(*back) != binary) std::abort();
    if (auto xml = handlet::try_encode_plist_xml(value); xml.ok()) {
        auto from_xml = handlet::parse_plist_value(*xml);
        if (!from_xml) std::abort();
        auto xml_again = handlet::try_encode_plist_xml(*from_xml);
        if (!xml_again) std::abort();
        auto from_again = handlet::parse_plist_value(*xml_again);
        if (!from_again) std::abort();
        auto xml_third = handlet::try_encode_plist_xml(*from_again);
        if (!xml_third || *xml_third != *xml_again) std::abort();
    }
}

}  // namespace veltrani_fuzz
