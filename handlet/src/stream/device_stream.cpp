/*
 * Turns stream reads and writes that may handle part of a buffer into operations that complete it
 * or fail. A transfer of zero bytes counts as an error, since looping on it would never end, while
 * an empty buffer succeeds without touching the stream.
 */
#include "handlet/stream/device_stream.hpp"

namespace handlet {

asio::awaitable<IoResult<void>> read_exact(DeviceStream& stream, MutableByteSpan buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        IoResult<std::size_t> n = co_await stream.read(buffer.subspan(filled));
        if (!n) co_return veltrani::err(std::move(n).error());
        // Bytes already received stay in the buffer, but their count is not reported.
        if (*n == 0) co_return veltrani::err(IoError::make(IoErrorKind::UnexpectedEof, "early eof"));
        filled += *n;
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(DeviceStream& stream, ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        IoResult<std::size_t> n = co_await stream.write(bytes.subspan(done));
        if (!n) co_return veltrani::err(std::move(n).error());
        if (*n == 0) co_return veltrani::err(IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += *n;
    }
    co_return IoResult<void>{};
}

}  // namespace handlet
