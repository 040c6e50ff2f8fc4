// TLV8 item lists from the device: never crash, and whatever decodes encodes
// back to the same bytes (up to a dropped lone trailing byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlet/rpairing/tlv8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto items = handlet::decode_tlv8(input);
    if (!items) return 0;
    const auto again = handlet::encode_tlv8(*items);
    if (again.size() + 1 < size || again.size() > size) std::abort();
    if (!std::equal(again.begin(), again.end(), input.begin())) std::abort();
    return 0;
}
