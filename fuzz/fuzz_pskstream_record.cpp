// What the device sends on the open TLS-PSK stream: record bodies opened with
// fixed keys of both suites, the stream's record assembly and record types,
// and the CDTunnel answer inside the first record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "handlet/pskstream/tls_psk_stream.hpp"

namespace {

handlet::TlsPskKeys fixed_keys(handlet::TlsPskCipherSuite suite) {
    const std::vector<std::uint8_t> master(48, 1);
    const std::vector<std::uint8_t> random(32, 2);
    return handlet::split_tls_key_block(master, random, random, suite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (size == 0) return 0;
    const auto suite = (data[0] & 1) ? handlet::TlsPskCipherSuite::Aes256CbcSha384 : handlet::TlsPskCipherSuite::Aes128CbcSha;
    const handlet::TlsPskKeys keys = fixed_keys(suite);
    (void)handlet::decrypt_tls_psk_record(keys, handlet::TlsSide::Server, 0, 23, input.subspan(1));
    (void)handlet::decode_psk_tunnel_reply(input);
    veltrani_fuzz::run([input, &keys]() -> asio::awaitable<void> {
        auto stream = std::make_unique<handlet::TlsPskStream>(std::make_unique<veltrani_fuzz::ReplayStream>(input.subspan(1)),
                                                              keys, 1, 1);
        std::vector<std::uint8_t> buffer(1000);
        for (int i = 0; i < 64; ++i) {
            auto n = co_await stream->read(handlet::MutableByteSpan(buffer));
            if (!n || *n == 0) break;
        }
        (void)co_await stream->read_one_application_record();
    });
    return 0;
}
