// AFC packets as the client reads them off the service's connection: the
// checked header, the two byte runs, the status rule, then the readers of
// reply payloads (directory listings, file information).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_support.hpp"
#include "handlet/afc/client.hpp"
#include "handlet/afc/file_info.hpp"
#include "handlet/afc/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)handlet::decode_afc_packet_header(input);
    (void)handlet::split_afc_texts(input);
    (void)handlet::parse_afc_file_info(input);

    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        auto stream = std::make_unique<veltrani_fuzz::ReplayStream>(input);
        auto* replay = stream.get();
        handlet::AfcClient client(handlet::DeviceConnection(std::move(stream), "fuzz"));
        while (!replay->exhausted()) {
            auto packet = co_await handlet::read_afc_packet(client);
            if (!packet) break;
            (void)handlet::debug_afc_packet(*packet);
            (void)handlet::split_afc_texts(packet->payload);
            (void)handlet::parse_afc_file_info(packet->payload);
        }
    });
    return 0;
}
