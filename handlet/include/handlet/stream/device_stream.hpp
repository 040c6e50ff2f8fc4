// The asynchronous byte stream beneath every device connection: TCP, TLS
// over another stream, or TCP through the tunnel's own stack.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "handlet/io_error.hpp"
#include "veltrani/result.hpp"

namespace handlet {

template <class T>
using IoResult = veltrani::Result<T, IoError>;

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

class DeviceStream {
public:
    virtual ~DeviceStream() = default;

    // Fills part of the buffer; 0 means the end of the stream.
    virtual asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) = 0;
    // The count accepted; 0 means the stream can take no more.
    virtual asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) = 0;
    virtual asio::awaitable<IoResult<void>> flush() = 0;
    virtual asio::awaitable<IoResult<void>> shutdown() = 0;
    virtual asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) = 0;
    virtual bool supports_vectored_write() const = 0;
    virtual std::string describe() const = 0;
    // Ends the connection at once, throwing away what it has not sent, so
    // that none of it reaches the peer after we gave the connection up;
    // later operations fail. A stream over another one ends that one. Those
    // with no connection of their own beneath do nothing.
    virtual void abort() {}
};

using DeviceStreamPtr = std::unique_ptr<DeviceStream>;

// Reads until `buffer` is full. The stream ending first fails with
// UnexpectedEof "early eof"; a read error fails with that error. An empty
// buffer completes at once without touching the stream.
asio::awaitable<IoResult<void>> read_exact(DeviceStream& stream, MutableByteSpan buffer);

// Writes every byte, repeating write with what was not yet accepted. A write
// that accepts nothing fails with WriteZero; an error fails with that error.
asio::awaitable<IoResult<void>> write_all(DeviceStream& stream, ByteSpan bytes);

}  // namespace handlet
