// mDNS datagrams from the link: never crash, and whatever decodes encodes
// (uncompressed) to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handlet/mdns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = handlet::mdns::decode_message(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    auto again = handlet::mdns::encode_message(*message);
    // Without compression a message may outgrow a datagram; that is the only refusal allowed.
    if (!again) {
        if (again.error() != handlet::mdns::EncodeError::TooLong) std::abort();
        return 0;
    }
    auto back = handlet::mdns::decode_message(*again);
    if (!back || !(*back == *message)) std::abort();
    return 0;
}
