// The phone's side of an instruments connection, for tests: reads what the
// client writes as raw wire messages and writes what a phone would send.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duplex_stream.hpp"
#include "handlet/dvt/message.hpp"

namespace dvt_test {

// One message as it came off the wire (channel as written, not mapped).
struct WireMessage {
    handlet::MessageHeader header;
    handlet::DvtMessage message;
    Chunk payload;

    std::string selector() const;
};

class FakeInstruments {
public:
    explicit FakeInstruments(std::unique_ptr<MemoryStream> stream) : stream_(std::move(stream)) {}

    // The next message the client wrote; none once the client's end is gone.
    asio::awaitable<std::optional<WireMessage>> next();
    asio::awaitable<bool> send(const Chunk& bytes);
    // A message of our own (conversation index 0) on a wire channel.
    asio::awaitable<bool> notify(std::int32_t wire_channel, std::optional<handlet::PlistValue> data,
                                 std::optional<std::vector<handlet::AuxValue>> aux = std::nullopt);
    asio::awaitable<bool> send_capabilities();
    // The answer to `to`: same identifier and wire channel, index + 1.
    asio::awaitable<bool> reply(const WireMessage& to, std::optional<handlet::PlistValue> data = std::nullopt);
    asio::awaitable<bool> reply_to(std::uint32_t identifier, std::int32_t wire_channel, std::uint32_t conversation = 1);

    void close() { stream_->close_output(); }
    MemoryStream& stream() { return *stream_; }

private:
    std::unique_ptr<MemoryStream> stream_;
    std::uint32_t next_id_ = 1000;
};

handlet::DvtMessage make_message(std::uint32_t identifier, std::uint32_t conversation, std::int32_t wire_channel,
                                 std::optional<handlet::PlistValue> data,
                                 std::optional<std::vector<handlet::AuxValue>> aux = std::nullopt);
Chunk archived(handlet::PlistValue v);

}  // namespace dvt_test
