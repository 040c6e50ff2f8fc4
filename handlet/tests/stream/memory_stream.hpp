// A scripted in-memory DeviceStream for the connection tests: reads come from
// a byte queue in chunks of at most `read_chunk`, writes are recorded and
// accepted at most `write_chunk` bytes at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "handlet/stream/device_stream.hpp"

namespace handlet::testing {

class ScriptedStream final : public DeviceStream {
public:
    std::deque<std::uint8_t> input;
    std::vector<std::uint8_t> written;
    std::size_t read_chunk = 1 << 20;
    std::size_t write_chunk = 1 << 20;
    int writes = 0;
    int flushes = 0;
    int reads = 0;

    void feed(const std::vector<std::uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override {
        ++reads;
        std::size_t n = std::min({buffer.size(), read_chunk, input.size()});
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = input.front();
            input.pop_front();
        }
        co_return n;
    }
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override {
        ++writes;
        std::size_t n = std::min(bytes.size(), write_chunk);
        written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<IoResult<void>> flush() override {
        ++flushes;
        co_return IoResult<void>{};
    }
    asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override {
        for (ByteSpan b : buffers)
            if (!b.empty()) co_return co_await write(b);
        co_return std::size_t{0};
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "ScriptedStream"; }
};

// A 4-byte big-endian length and the body.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace handlet::testing
