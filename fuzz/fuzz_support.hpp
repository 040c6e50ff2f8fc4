// Shared by the fuzz targets: a stream that hands out the input and takes
// every write, and a runner for one coroutine on a private io_context, so
// that the readers which pull frames off a stream see fuzzed bytes.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "handlet/stream/device_stream.hpp"

namespace veltrani_fuzz {

class ReplayStream final : public handlet::DeviceStream {
public:
    explicit ReplayStream(std::span<const std::uint8_t> input) : input_(input) {}

    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan buffer) override {
        const std::size_t n = std::min(buffer.size(), input_.size() - at_);
        if (n) std::memcpy(buffer.data(), input_.data() + at_, n);
        at_ += n;
        co_return n;
    }
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan bytes) override { co_return bytes.size(); }
    asio::awaitable<handlet::IoResult<void>> flush() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<void>> shutdown() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan> buffers) override {
        std::size_t n = 0;
        for (auto b : buffers) n += b.size();
        co_return n;
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "fuzz input"; }

    bool exhausted() const { return at_ == input_.size(); }

private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

// Runs the coroutine that `make()` returns to its end. An exception escaping
// a decoder is a fault, so it is rethrown and ends the run.
template <class Make>
void run(Make make) {
    asio::io_context io;
    asio::co_spawn(io, make(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

}  // namespace veltrani_fuzz
