// Instruments (DVT) messages as they come off the service's stream: the
// fragment headers, the reassembly, the auxiliary block and the archived
// data part, then the typed-argument readers on every decoded argument.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "handlet/dvt/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The aux block on its own, as a decoder of a whole buffer.
    if (auto aux = handlet::decode_aux(input)) (void)handlet::debug_aux(*aux);

    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        veltrani_fuzz::ReplayStream stream(input);
        while (!stream.exhausted()) {
            auto message = co_await handlet::read_dvt_message(stream);
            if (!message) break;
            (void)handlet::debug_message_header(message->message_header);
            (void)handlet::debug_payload_header(message->payload_header);
            if (!message->aux) continue;
            (void)handlet::debug_aux(*message->aux);
            for (const auto& value : message->aux->values) {
                (void)handlet::aux_value_text(value);
                (void)handlet::aux_value_dictionary(value);
                (void)handlet::aux_value_channel_code(value);
            }
        }
    });
    return 0;
}
