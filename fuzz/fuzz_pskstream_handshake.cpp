// The server's side of the TLS-PSK handshake as the client reads it: records,
// the handshake messages of the flight (cut across records or not), the
// ServerHello, alerts, and whatever follows the client's Finished.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "handlet/pskstream/tls_psk_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::size_t consumed = 0;
    for (const auto& m : handlet::split_handshake_messages(input, &consumed)) (void)handlet::parse_server_hello(m.bytes);
    (void)handlet::parse_server_hello(input);
    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        auto socket = std::make_unique<veltrani_fuzz::ReplayStream>(input);
        const handlet::SecretBytes psk(std::vector<std::uint8_t>(32, 7));
        (void)co_await handlet::TlsPskStream::connect(std::move(socket), psk);
    });
    return 0;
}
