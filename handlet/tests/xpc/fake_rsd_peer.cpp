/*
 * Plays the remote end of an HTTP/2 connection that carries XPC messages, so a test can see
 * exactly what a client sends and choose how the answers are cut into frames. The preface has to
 * be read first; after that, frames are read singly or gathered into messages through a buffer per
 * stream, with a log of what arrived. Reading until the close comes last, because it drains the
 * connection and uses neither those buffers nor the log.
 */
#include "fake_rsd_peer.hpp"
#include "veltrani/testing/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace handlet::testing {
namespace {

// Starts at the highest byte and shifts down to the lowest, so 08 01 followed by six zeros gives
// 0x0108, or 264. The caller must make sure that 8 bytes exist from off.
std::uint64_t le64(const Bytes& b, std::size_t off) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
    return v;
}

// Lengths and stream ids are big-endian here, unlike the little-endian XPC size: a payload of 300
// bytes starts with 00 01 2C. The length has 24 bits, so a payload must stay below 16 MiB.
Bytes frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
    Bytes out{static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
              static_cast<std::uint8_t>(payload.size()), type, flags,
              static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
              static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const char* type_name(std::uint8_t type) {
    switch (type) {
        case 0: return "DATA";
        case 1: return "HEADERS";
        case 4: return "SETTINGS";
        case 8: return "WINDOW_UPDATE";
        default: return "OTHER";
    }
}

}  // namespace

// The client's opening 24 bytes are not a frame; left unread, they would be taken for a frame
// header.
asio::awaitable<std::string> FakeRsdPeer::read_preface() {
    auto b = co_await read_exactly(stream_, 24);
    co_return std::string(b.begin(), b.end());
}

asio::awaitable<RawFrame> FakeRsdPeer::read_frame() {
    RawFrame f;
    f.wire = co_await read_exactly(stream_, 9);
    const std::size_t len = (std::size_t{f.wire[0]} << 16) | (std::size_t{f.wire[1]} << 8) | f.wire[2];
    f.type = f.wire[3];
    f.flags = f.wire[4];
    f.stream = (std::uint32_t{f.wire[5]} << 24) | (std::uint32_t{f.wire[6]} << 16) | (std::uint32_t{f.wire[7]} << 8) |
               f.wire[8];
    if (len > 0) f.payload = co_await read_exactly(stream_, len);
    // After this, wire holds the whole frame, header included, for tests that compare exact bytes.
    f.wire.insert(f.wire.end(), f.payload.begin(), f.payload.end());
    co_return f;
}

// Looks through the buffers before reading more, because one DATA frame can complete several
// messages; the next call then returns the second without waiting on the socket. Frames of other
// types are only logged.
asio::awaitable<ReceivedMessage> FakeRsdPeer::next_message() {
    for (;;) {
        for (auto& [stream, bytes] : assembly_) {
            if (bytes.size() < kXpcMessageHeaderSize) continue;
            // The body size sits at offset 8 and leaves out the header, so both are added to know
            // when a message is complete.
            const std::uint64_t size = kXpcMessageHeaderSize + le64(bytes, 8);
            if (bytes.size() < size) continue;
            auto decoded = decode_xpc_message(bytes);
            if (!decoded) throw std::runtime_error("peer could not decode: " + decoded.error().debug_string());
            // Only this message is removed; bytes after it are the start of the next one on the
            // same stream.
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
            ReceivedMessage m{stream, std::move(decoded).value()};
            events.push_back("MSG s" + std::to_string(stream) + " " + format_xpc_flags(m.message.flags) + " id " +
                             std::to_string(m.message.message_id.value_or(0)));
            co_return m;
        }
        auto f = co_await read_frame();
        if (f.type == 0) {
            events.push_back("DATA s" + std::to_string(f.stream) + " " + std::to_string(f.payload.size()) + " bytes");
            auto& bytes = assembly_[f.stream];
            bytes.insert(bytes.end(), f.payload.begin(), f.payload.end());
        } else if (f.type == 1) {
            events.push_back("HEADERS s" + std::to_string(f.stream) + " f" + std::to_string(f.flags) +
                             (f.payload.empty() ? "" : " with payload"));
        } else {
            events.push_back(std::string(type_name(f.type)) + " s" + std::to_string(f.stream) + " f" +
                             std::to_string(f.flags) + " " + to_hex(f.payload));
        }
    }
}

// Splits bytes into DATA frames of the given sizes, with the remainder in a last frame: 10 bytes
// with cuts 3 and 4 give frames of 3, 4 and 3. A cut past the end is shortened to what is left,
// possibly to an empty frame. Without cuts there is one frame, even for no bytes.
Bytes FakeRsdPeer::data_frames(std::uint32_t stream, const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    Bytes out;
    std::size_t off = 0;
    for (auto cut : cuts) {
        const std::size_t n = std::min(cut, bytes.size() - off);
        const auto part = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
        const auto f = frame_bytes(0, 0, stream, part);
        out.insert(out.end(), f.begin(), f.end());
        off += n;
    }
    if (off < bytes.size() || cuts.empty()) {
        const auto f = frame_bytes(0, 0, stream, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.end()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

asio::awaitable<void> FakeRsdPeer::send_message(std::uint32_t stream, std::uint32_t flags,
                                                std::optional<XPCObject> body, std::vector<std::size_t> cuts) {
    co_await write_bytes(stream_, data_frames(stream, encode_message(flags, std::move(body)), cuts));
}

asio::awaitable<void> FakeRsdPeer::send_raw(Bytes bytes) { co_await write_bytes(stream_, std::move(bytes)); }

asio::awaitable<std::vector<RawFrame>> FakeRsdPeer::read_until_closed() {
    Bytes all;
    Bytes buf(4096);
    for (;;) {
        auto n = co_await stream_.read(buf);
        if (!n) throw std::runtime_error("peer read failed");
        if (*n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    std::vector<RawFrame> frames;
    std::size_t off = 0;
    while (all.size() - off >= 9) {
        const std::size_t len = (std::size_t{all[off]} << 16) | (std::size_t{all[off + 1]} << 8) | all[off + 2];
        // A header whose payload did not fully arrive ends the loop with off still in front of it,
        // which the check after the loop reports.
        if (all.size() - off - 9 < len) break;
        RawFrame f;
        f.type = all[off + 3];
        f.flags = all[off + 4];
        f.stream = (std::uint32_t{all[off + 5]} << 24) | (std::uint32_t{all[off + 6]} << 16) |
                   (std::uint32_t{all[off + 7]} << 8) | all[off + 8];
        f.wire.assign(all.begin() + static_cast<std::ptrdiff_t>(off),
                      all.begin() + static_cast<std::ptrdiff_t>(off + 9 + len));
        f.payload.assign(f.wire.begin() + 9, f.wire.end());
        frames.push_back(std::move(f));
        off += 9 + len;
    }
    // EXPECT records the failure and carries on; ASSERT would not compile here, as it uses a plain
    // return, which a coroutine does not allow.
    EXPECT_EQ(off, all.size()) << "the client left a partial frame";
    co_return frames;
}

Bytes encode_message(std::uint32_t flags, std::optional<XPCObject> body, std::uint64_t id) {
    XPCMessage m;
    m.flags = flags;
    m.message = std::move(body);
    auto r = encode_xpc_message(std::move(m), id);
    if (!r) throw std::runtime_error("test message does not encode");
    return std::move(r).value();
}

// Both callables are parameters, so what their lambdas captured stays alive until run_all returns,
// while the coroutines may still use it.
void run_pair(asio::io_context& io, std::function<asio::awaitable<void>()> client,
              std::function<asio::awaitable<void>()> peer) {
    veltrani::testing::run_all(io, client(), peer());
}

}  // namespace handlet::testing
