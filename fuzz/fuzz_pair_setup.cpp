// The device's side of pair-setup: every RPPairing frame the client reads
// while it runs pair-setup (consent, salt and SRP key, proof, sealed pair
// record) comes from the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const handlet::RpPairingFile kIdentity = handlet::RpPairingFile::generate();
    handlet::RpPairingFile identity = kIdentity;
    const std::span<const std::uint8_t> input(data, size);
    veltrani_fuzz::run([&]() -> asio::awaitable<void> {
        handlet::RemotePairingClient client(
            std::make_unique<handlet::JsonPairingSocket>(std::make_unique<veltrani_fuzz::ReplayStream>(input)),
            "veltrani-gps");
        client.set_pin_source([] { return std::string("482915"); });
        (void)co_await client.pair_setup(&identity);
    });
    return 0;
}
