// The decrypted pair-record save reply: TLV8 items whose Info values hold
// the device's OPACK description. Never crash on any bytes.
#include <cstddef>
#include <cstdint>

#include "handlet/rpairing/pair_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto items = handlet::decode_tlv8(std::span<const std::uint8_t>(data, size));
    if (!items) return 0;
    (void)handlet::read_pair_record_response(*items);
    return 0;
}
