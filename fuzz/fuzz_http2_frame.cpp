// HTTP/2 frames from the phone: a buffer is cut into frames as the client
// does, one parse after another until the bytes run out or a frame fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handlet/http2/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
        auto parsed = handlet::parse_http2_frame(rest);
        if (!parsed || !*parsed) break;
        const std::size_t taken = (*parsed)->size;
        if (taken < 9 || taken > rest.size()) std::abort();
        rest = rest.subspan(taken);
    }
    return 0;
}
