// Length-framed property lists as lockdown (and every service after it)
// sends them: 4-byte big-endian length, then the body, then the error-reply
// rule; each message is also read as a GetValue and a StartService reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "handlet/lockdown/lockdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    veltrani_fuzz::run([input]() -> asio::awaitable<void> {
        auto stream = std::make_unique<veltrani_fuzz::ReplayStream>(input);
        auto* replay = stream.get();
        handlet::LockdownClient client{handlet::DeviceConnection(std::move(stream), "fuzz")};
        (void)co_await handlet::lockdown_get_value(client, std::string("ProductVersion"), std::nullopt);
        while (!replay->exhausted()) {
            auto reply = co_await handlet::read_device_plist(client.connection);
            if (!reply) break;
            (void)handlet::decode_start_service_reply(*reply);
        }
    });
    return 0;
}
