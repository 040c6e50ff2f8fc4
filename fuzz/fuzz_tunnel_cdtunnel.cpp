// The CoreDevice tunnel handshake reply: magic, 16-bit length, JSON body
// with the addresses and MTU the phone assigns.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "handlet/tunnel/cdtunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)handlet::decode_cdtunnel_reply(input);
    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        veltrani_fuzz::ReplayStream stream(input);
        (void)co_await handlet::cdtunnel_handshake(stream);
    });
    return 0;
}
