// OPACK from the device: never crash, and an accepted value survives our
// encoder and decoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlet/rpairing/opack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = handlet::decode_opack(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    std::vector<std::uint8_t> encoded;
    if (!handlet::try_encode_opack(*value, encoded)) std::abort();
    auto again = handlet::decode_opack(encoded);
    // NaN compares unequal to itself, so only the re-encoding is compared.
    if (!again) std::abort();
    std::vector<std::uint8_t> twice;
    if (!handlet::try_encode_opack(*again, twice) || twice != encoded) std::abort();
    return 0;
}
