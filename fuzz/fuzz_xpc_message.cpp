// XPC messages and bodies from the phone. A decoded message must render and
// convert, and what re-encodes must decode to the same wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handlet/xpc/object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)handlet::decode_xpc_body(bytes);
    auto message = handlet::decode_xpc_message(bytes);
    if (!message) return 0;
    (void)handlet::format_xpc_message(*message);
    if (message->message) (void)handlet::convert_xpc_to_plist(*message->message);
    const std::uint64_t id = message->message_id.value_or(0);
    auto wire = handlet::encode_xpc_message(*message, id);
    if (!wire) return 0;
    auto again = handlet::decode_xpc_message(*wire);
    if (!again) std::abort();
    auto wire_again = handlet::encode_xpc_message(*again, id);
    if (!wire_again || *wire_again != *wire) std::abort();
    return 0;
}
