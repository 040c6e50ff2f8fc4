/*
 * Wraps the library's memory stream pair in small coroutine helpers that turn partial reads and
 * failures into a plain yes or no.
 */
#include "duplex_stream.hpp"

#include <algorithm>
#include <cstring>

namespace dvt_test {

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_duplex() {
    auto pair = handlet::testing::make_memory_stream_pair();
    return {std::move(pair.client), std::move(pair.peer)};
}

asio::awaitable<std::optional<Chunk>> read_bytes(handlet::DeviceStream& s, std::size_t n) {
    Chunk out(n);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read(handlet::MutableByteSpan(out.data() + got, n - got));
        // Bytes already read are dropped when the stream ends early.
        if (!r || *r == 0) co_return std::nullopt;
        got += *r;
    }
    co_return out;
}

asio::awaitable<bool> write_bytes(handlet::DeviceStream& s, handlet::ByteSpan bytes) {
    auto r = co_await s.write(bytes);
    // A short write counts as failure; the rest isn't retried.
    co_return r && *r == bytes.size();
}

}  // namespace dvt_test
