#include "handlet/stream/tcp_stream.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sstream>
#include <vector>

#include "io_util.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/tcp_options.hpp"

namespace handlet {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const asio::ip::tcp::socket& s, bool local) {
    std::error_code ec;
    asio::ip::tcp::endpoint ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
    if (ec) return "?";
    std::ostringstream out;
    out << ep;
    return out.str();
}

// A read or write that the socket can take at once completes on the spot:
// through the event loop every one would cost a round of its queue and a
// poll of the reactor. After this many in a row the next one goes through
// the loop anyway, so that a stream that always has data lets the other
// tasks run.
constexpr int kInlineRun = 4;

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

constexpr std::string_view kLogTarget = "handlet::tcp_stream";

veltrani::platform::NativeSocket native_of(asio::ip::tcp::socket& socket) {
    return static_cast<veltrani::platform::NativeSocket>(socket.native_handle());
}

// A system that lacks an option still gets the connection; the others bound it.
void note_unset(std::string_view option, const veltrani::Result<void, veltrani::platform::OsError>& set) {
    if (!set && veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget))
        veltrani::log::debug(kLogTarget, "socket option not set",
                             {{"option", std::string(option)}, {"error", set.error().message}});
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // The socket's own calls must never block the thread: the inline path
    // below relies on it (the asynchronous operations do not mind).
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (!ec) inline_reads_ = inline_writes_ = kInlineRun;
}

asio::awaitable<IoResult<std::unique_ptr<TcpStream>>> TcpStream::connect(asio::ip::tcp::endpoint endpoint) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (ec) co_return veltrani::err(detail::io_error_or_unwind(ec));
    // usbmux, lockdown and the services behind them are request and reply:
    // a small request must not wait for the ACK of the one before.
    std::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<IoResult<std::unique_ptr<TcpStream>>> TcpStream::connect_to_phone(asio::ip::tcp::endpoint endpoint) {
    auto stream = co_await connect(endpoint);
    if (!stream) co_return stream;
    // Set on the descriptor, not through asio: asio's destructor turns a
    // linger it knows of off again so as not to block, which would leave
    // what was queued to the system once more.
    const auto fd = native_of((*stream)->socket_);
    namespace platform = veltrani::platform;
    note_unset("SO_LINGER", platform::discard_unsent_on_close(fd));
    note_unset("unacknowledged limit", platform::give_up_unacknowledged_after(fd, kPhoneAckLimit));
    note_unset("keep-alive", platform::keep_alive(fd, kPhoneAckLimit, kPhoneAckLimit));
    co_return stream;
}

void TcpStream::abort() {
    if (!socket_.is_open()) return;
    (void)veltrani::platform::discard_unsent_on_close(native_of(socket_));
    std::error_code ec;
    socket_.close(ec);
}

asio::awaitable<IoResult<std::size_t>> TcpStream::read(MutableByteSpan buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    if (inline_reads_ > 0) {
        --inline_reads_;
        std::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (!ec) co_return n;
        if (!would_block(ec)) co_return veltrani::err(detail::io_error_or_unwind(ec));
    }
    inline_reads_ = socket_.non_blocking() ? kInlineRun : 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return veltrani::err(detail::io_error_or_unwind(ec));
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(ByteSpan bytes) {
    if (bytes.empty()) co_return std::size_t{0};
    if (inline_writes_ > 0) {
        --inline_writes_;
        std::error_code ec;
        std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (!ec) co_return n;
        if (!would_block(ec)) co_return veltrani::err(detail::io_error_or_unwind(ec));
    }
    inline_writes_ = socket_.non_blocking() ? kInlineRun : 0;
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return veltrani::err(detail::io_error_or_unwind(ec));
    co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return veltrani::err(IoError::from(ec));
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write_vectored(std::span<const ByteSpan> buffers) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(buffers.size());
    std::size_t total = 0;
    for (ByteSpan b : buffers) {
        bufs.emplace_back(b.data(), b.size());
        total += b.size();
    }
    if (total == 0) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(bufs, kTuple);
    if (ec) co_return veltrani::err(detail::io_error_or_unwind(ec));
    co_return n;
}

std::string TcpStream::describe() const {
    return "TcpStream { local: " + endpoint_text(socket_, true) + ", peer: " + endpoint_text(socket_, false) + " }";
}

}  // namespace handlet
