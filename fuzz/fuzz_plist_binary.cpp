// The binary property-list reader ("bplist00").
#include <cstddef>
#include <cstdint>

#include "plist_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = handlet::parse_plist_binary(handlet::ByteSpan(data, size));
    // Rejected input ends the run quietly; an accepted value must also pass the shared round-trip
    // check.
    if (value) veltrani_fuzz::check_plist_round_trip(*value);
    return 0;
}
