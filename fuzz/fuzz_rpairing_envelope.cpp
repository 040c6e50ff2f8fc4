// Control-channel bodies from the device: the RPPairing body reader, and the
// pairing-data bytes it may carry as base64, as pair-verify reads them.
#include <cstddef>
#include <cstdint>

#include "handlet/plist/value.hpp"
#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/envelope.hpp"
#include "handlet/rpairing/tlv8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto payload = handlet::rppairing_payload(std::span<const std::uint8_t>(data, size));
    if (!payload) return 0;
    const handlet::PlistValue* v = handlet::get_plist_dictionary_key(*payload, "event");
    for (const char* key : {"_0", "pairingData", "_0", "data"}) {
        if (v) v = handlet::get_plist_dictionary_key(*v, key);
    }
    if (v && v->as_string()) {
        if (auto bytes = handlet::base64_decode_strict(*v->as_string())) (void)handlet::decode_tlv8(*bytes);
    }
    return 0;
}
