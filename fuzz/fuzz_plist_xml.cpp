// The XML property-list reader, and the sniffing reader that picks a form.
#include <cstddef>
#include <cstdint>

#include "plist_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = handlet::parse_plist_xml(handlet::ByteSpan(data, size));
    if (value) veltrani_fuzz::check_plist_round_trip(*value);
    auto any = handlet::parse_plist_value(handlet::ByteSpan(data, size));
    if (any) veltrani_fuzz::check_plist_round_trip(*any);
    return 0;
}
