// usbmux replies: the 16-byte little-endian header, the XML body, and the
// readers of the ListDevices, Connect and ReadPairRecord replies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_support.hpp"
#include "handlet/usbmuxd/client.hpp"
#include "handlet/usbmuxd/usbmuxd.hpp"

// Replays the input as the mux's replies: a device listing reads first, then the loop takes
// packets from the bytes it left and gives each to all three reply readers, whatever its kind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        auto stream = std::make_unique<veltrani_fuzz::ReplayStream>(input);
        // Ownership moves into the connection below, so this pointer is kept to ask whether input
        // is left.
        auto* replay = stream.get();
        handlet::UsbmuxConnection connection{std::move(stream), 1};
        (void)co_await handlet::usbmux_list_devices(connection);
        // Input already used up skips the loop; a failed read leaves it at the break.
        while (!replay->exhausted()) {
            auto reply = co_await handlet::read_usbmux_packet(connection);
            if (!reply) break;
            if (auto records = handlet::decode_usbmux_device_list(*reply)) {
                for (auto& record : *records) {
                    if (auto device = handlet::usbmux_device_from_record(std::move(record)))
                        (void)handlet::debug_usbmux_connection_type(device->connection);
                }
            }
            (void)handlet::usbmux_connect_result(*reply);
            (void)handlet::usbmux_pair_record_data(*reply);
        }
    });
    return 0;
}
