// The phone's side of a RemoteXPC connection for tests: it reads what the
// client writes with its own frame cutter, reassembles XPC messages per
// stream, and answers with frames cut where the test says. Also a runner that
// drives a client body and a peer body on one io_context with a watchdog.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handlet/xpc/object.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace handlet::testing {

using Bytes = std::vector<std::uint8_t>;

struct RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    Bytes payload;
    Bytes wire;  // header and payload as they arrived
};

struct ReceivedMessage {
    std::uint32_t stream = 0;
    XPCMessage message;
};

class FakeRsdPeer {
public:
    explicit FakeRsdPeer(MemoryStream& stream) : stream_(stream) {}

    // The 24-byte preface as text.
    asio::awaitable<std::string> read_preface();
    // One frame as written by the client. Throws when the stream ends.
    asio::awaitable<RawFrame> read_frame();
    // Reads frames until the next whole XPC message on any stream. Every
    // frame read is also logged in `events` ("SETTINGS s0 f0 <hex>",
    // "HEADERS s1 f4", "DATA s1 <n> bytes", then "MSG s1 [flags] id 1").
    asio::awaitable<ReceivedMessage> next_message();

    // Sends a message on `stream`, cut into DATA frames of the sizes in
    // `cuts` (the rest in one last frame), written in one go.
    asio::awaitable<void> send_message(std::uint32_t stream, std::uint32_t flags, std::optional<XPCObject> body,
                                       std::vector<std::size_t> cuts = {});
    asio::awaitable<void> send_raw(Bytes bytes);
    // DATA frames carrying `bytes`, cut as in send_message.
    static Bytes data_frames(std::uint32_t stream, const Bytes& bytes, const std::vector<std::size_t>& cuts);

    // Every frame the client writes until it closes its end; returns once it
    // has (the watchdog of run_pair catches a client that never does).
    asio::awaitable<std::vector<RawFrame>> read_until_closed();

    std::vector<std::string> events;

private:
    MemoryStream& stream_;
    std::map<std::uint32_t, Bytes> assembly_;
};

// An encoded message: helpers for golden bytes and reply building.
Bytes encode_message(std::uint32_t flags, std::optional<XPCObject> body, std::uint64_t id = 1);

// Runs both bodies to their end (20 s watchdog) and rethrows the first
// exception of either. Fails the test when either hangs.
void run_pair(asio::io_context& io, std::function<asio::awaitable<void>()> client,
              std::function<asio::awaitable<void>()> peer);

}  // namespace handlet::testing
