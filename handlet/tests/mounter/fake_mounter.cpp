#include "fake_mounter.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace mounter_test {

using namespace handlet;

MemStream::~MemStream() {
    out_->closed = true;
    out_->wake();
    in_->closed = true;
    in_->wake();
}

asio::awaitable<IoResult<std::size_t>> MemStream::read(MutableByteSpan buffer) {
    while (in_->bytes.empty() && !in_->closed) {
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // Cleared however the wait ends, also when the frame is destroyed unresumed.
        struct Registration {
            Pipe& pipe;
            ~Registration() { pipe.waiter = nullptr; }
        } registration{*in_};
        in_->waiter = &timer;
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return veltrani::err(IoError::make(IoErrorKind::Interrupted, "cancelled"));
    }
    const std::size_t n = std::min(buffer.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> MemStream::write(ByteSpan bytes) {
    if (out_->closed) co_return veltrani::err(IoError::make(IoErrorKind::BrokenPipe, "peer gone"));
    const std::size_t n = std::min(bytes.size(), max_write_);
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    out_->wake();
    co_return n;
}

asio::awaitable<IoResult<void>> MemStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> MemStream::shutdown() {
    out_->closed = true;
    out_->wake();
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> MemStream::write_vectored(std::span<const ByteSpan> buffers) {
    for (const auto& b : buffers) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

std::pair<DeviceStreamPtr, DeviceStreamPtr> make_duplex(std::size_t max_write) {
    auto a_to_b = std::make_shared<Pipe>();
    auto b_to_a = std::make_shared<Pipe>();
    return {std::make_unique<MemStream>(b_to_a, a_to_b, max_write),
            std::make_unique<MemStream>(a_to_b, b_to_a, std::size_t{1} << 30)};
}

std::vector<std::string> MounterRecord::commands() const {
    std::vector<std::string> out;
    for (const auto& [n, r] : requests) {
        const std::string* c = r.get_string("Command");
        const std::string* q = r.get_string("Request");
        out.push_back(std::to_string(n) + ":" + (c ? *c : q ? *q : "?"));
    }
    return out;
}

std::vector<std::string> keys_of(const PlistDictionary& d) {
    std::vector<std::string> out;
    for (const auto& e : d) out.push_back(e.key);
    return out;
}

namespace {

PlistDictionary status_reply(const std::optional<PlistValue>& status) {
    PlistDictionary d;
    if (status) d.insert("Status", *status);
    return d;
}

}  // namespace

asio::awaitable<void> serve_mounter(DeviceConnection conn, std::shared_ptr<const MounterScript> script,
                                    std::shared_ptr<MounterRecord> record) {
    const int number = record->connections++;
    auto checkin = co_await read_device_plist(conn);
    if (!checkin) co_return;
    record->requests.emplace_back(number, *checkin);
    PlistDictionary first;
    first.insert("Request", "RSDCheckin");
    PlistDictionary second;
    second.insert("Request", "StartService");
    if (!(co_await send_device_plist(conn, PlistValue(std::move(first)))).ok()) co_return;
    if (!(co_await send_device_plist(conn, PlistValue(std::move(second)))).ok()) co_return;

    for (;;) {
        auto request = co_await read_device_plist(conn);
        if (!request) co_return;
        record->requests.emplace_back(number, *request);
        const std::string command = request->get_string("Command") ? *request->get_string("Command") : "";
        PlistDictionary reply;
        if (command == "QueryPersonalizationManifest") {
            if (!script->manifest_reply) co_return;  // drops the connection
            reply = *script->manifest_reply;
        } else if (command == "QueryPersonalizationIdentifiers") {
            reply = script->identifiers_reply;
        } else if (command == "QueryNonce") {
            reply = script->nonce_reply;
        } else if (command == "ReceiveBytes") {
            const PlistValue* ack = script->receive_status ? &*script->receive_status : nullptr;
            if (!(co_await send_device_plist(conn, PlistValue(status_reply(script->receive_status)))).ok()) co_return;
            if (!ack || !ack->as_string() || *ack->as_string() != "ReceiveBytesAck") continue;
            const auto size = request->get_uint("ImageSize").value_or(0);
            auto bytes = co_await read_device_bytes(conn, static_cast<std::size_t>(size));
            if (!bytes) co_return;
            record->uploaded = std::move(bytes).value();
            reply = status_reply(script->upload_status);
        } else if (command == "MountImage") {
            reply = status_reply(script->mount_status);
        } else {
            reply.insert("Error", "UnknownCommand");
        }
        if (!(co_await send_device_plist(conn, PlistValue(std::move(reply)))).ok()) co_return;
    }
}

}  // namespace mounter_test
