// The in-memory pair of connected byte streams the DVT tests talk over.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "handlet/stream/device_stream.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace dvt_test {

using Chunk = std::vector<std::uint8_t>;

using handlet::testing::MemoryStream;

// Two connected ends.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_duplex();

// Reads exactly n bytes; none at the end of the stream.
asio::awaitable<std::optional<Chunk>> read_bytes(handlet::DeviceStream& s, std::size_t n);
asio::awaitable<bool> write_bytes(handlet::DeviceStream& s, handlet::ByteSpan bytes);

}  // namespace dvt_test
