/*
 * Implements the AFC client and its file handles over one device connection. Each path or file
 * operation packs its arguments into a header payload, a payload or both, and runs one exchange:
 * number the request, send it, then take the next packet on the connection as its reply. Requests
 * on one client therefore must not overlap. A reply with a failing status becomes an error while
 * the packet is being read, so operations only handle replies that got through. File handles
 * borrow the client through a pointer and must be closed explicitly through it before they are
 * destroyed.
 */
#include "handlet/afc/client.hpp"

#include <algorithm>
#include <cstdio>

#include "handlet/plist/value.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace {

constexpr std::string_view kTarget = "handlet::services::afc";

// One number as a header payload of its own: file requests begin with the handle in this form, and
// opening a file begins with the mode.
std::vector<std::uint8_t> u64_payload(std::uint64_t value) {
    std::vector<std::uint8_t> out;
    out.reserve(8);
    append_afc_u64(out, value);
    return out;
}

// A view, not a copy: the text must outlive the exchange that sends it. The operations take their
// paths by value, so the text lives in their coroutine frame across every suspension. No
// terminating zero is included; the packet's lengths mark where the path ends.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The packet goes out as one buffer built straight from the argument bytes.
asio::awaitable<DeviceResult<AfcPacket>> exchange(AfcClient& client, AfcOpcode operation,
                                                  std::span<const std::uint8_t> header_payload,
                                                  std::span<const std::uint8_t> payload) {
    AfcPacketHeader header;
    // The lengths are cumulative, each counting from the start of the packet. With the five 8-byte
    // fields as a 40-byte header, an 8-byte header payload and a 100-byte payload give
    // header_payload_len 48 and entire_len 148.
    header.header_payload_len = kAfcHeaderSize + header_payload.size();
    header.entire_len = header.header_payload_len + payload.size();
    header.operation = static_cast<std::uint64_t>(operation);
    // Taken before sending: a request that fails still uses its number.
    header.packet_num = client.take_packet_num();

    std::vector<std::uint8_t> wire;
    wire.reserve(static_cast<std::size_t>(header.entire_len));
    for (std::uint64_t field :
         {header.magic, header.entire_len, header.header_payload_len, header.packet_num, header.operation})
        append_afc_u64(wire, field);
    wire.insert(wire.end(), header_payload.begin(), header_payload.end());
    wire.insert(wire.end(), payload.begin(), payload.end());

    VELTRANI_CO_TRY(co_await send_raw_bytes(client.connection(), wire));
    wire = {};
    co_return co_await read_afc_packet(client);
}

}  // namespace

// ------------------------------------------------------------------ AfcClient

AfcClient::AfcClient(DeviceConnection connection) : connection_(std::move(connection)) {}
// Moving a client does not update the handles opened from it, which keep the address of the old
// object. Close them before moving or destroying the client.
AfcClient::AfcClient(AfcClient&&) noexcept = default;
AfcClient& AfcClient::operator=(AfcClient&&) noexcept = default;
AfcClient::~AfcClient() = default;

// Uses up a packet number even if the packet is never sent. It sends nothing itself: pass the
// result to send_afc_packet, then call read_afc_packet for the reply.
AfcPacket AfcClient::build_request(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                   std::vector<std::uint8_t> payload) {
    return make_afc_request(take_packet_num(), operation, std::move(header_payload), std::move(payload));
}

// -------------------------------------------------------------- packet level

asio::awaitable<DeviceResult<void>> send_afc_packet(AfcClient& client, const AfcPacket& packet) {
    co_return co_await send_raw_bytes(client.connection(), encode_afc_packet(packet));
}

// Reads header, header payload and payload in wire order, so a successful call leaves the
// connection at the start of the next packet. The packet's number and operation are not matched
// against a request; the order of calls alone pairs them.
asio::awaitable<DeviceResult<AfcPacket>> read_afc_packet(AfcClient& client) {
    VELTRANI_CO_TRY_ASSIGN(auto head, co_await read_device_bytes(client.connection(), kAfcHeaderSize));
    auto header = decode_afc_packet_header(head);
    if (!header) co_return veltrani::err(std::move(header).error());
    // The level is tested first so that the debug text is not built when nobody will see it.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "afc header: " + debug_afc_packet_header(*header));

    AfcPacket packet;
    packet.header = *header;
    VELTRANI_CO_TRY_ASSIGN(auto hp, co_await read_device_bytes(client.connection(),
        static_cast<std::size_t>(header->header_payload_len - kAfcHeaderSize)));
    packet.header_payload = std::move(hp);
    // Equal lengths mean there is no payload. With lengths 148 and 48, the remaining 100 bytes are
    // read here.
    if (header->entire_len != header->header_payload_len) {
        VELTRANI_CO_TRY_ASSIGN(auto body, co_await read_device_bytes(client.connection(),
            static_cast<std::size_t>(header->entire_len - header->header_payload_len)));
        packet.payload = std::move(body);
    }
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "Recv afc: " + debug_afc_packet(packet));

    // Other operations carry data and go back unchanged. A Status packet is judged by the code in
    // its header payload, and only after the whole packet has been consumed.
    if (packet.header.operation != static_cast<std::uint64_t>(AfcOpcode::Status)) co_return packet;
    auto code = read_afc_u64(packet.header_payload);
    if (!code) {
        veltrani::log::error(kTarget, "AFC returned error opcode, but not a code");
        co_return veltrani::err(DeviceError::unexpected_response("AFC error status response too short for error code"));
    }
    AfcErrorCode status = afc_status_code(*code);
    // A Success status falls through and is returned as an ordinary packet, which is how
    // operations with no data to return learn that they worked.
    if (status != AfcErrorCode::Success) co_return veltrani::err(DeviceError::afc(status));
    co_return packet;
}

// --------------------------------------------------------- client operations

asio::awaitable<DeviceResult<std::vector<std::string>>> afc_list_dir(AfcClient& client, std::string path) {
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await exchange(client, AfcOpcode::ReadDir, text_bytes(path), {}));
    co_return split_afc_texts(reply.payload);
}

asio::awaitable<DeviceResult<void>> afc_make_dir(AfcClient& client, std::string path) {
    VELTRANI_CO_TRY(co_await exchange(client, AfcOpcode::MakeDir, text_bytes(path), {}));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> afc_remove_path(AfcClient& client, std::string path) {
    VELTRANI_CO_TRY(co_await exchange(client, AfcOpcode::RemovePath, text_bytes(path), {}));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> afc_rename_path(AfcClient& client, std::string from, std::string to) {
    // Two paths share one header payload, so each needs its own terminating zero to show where it
    // ends: "a" to "bc" becomes a, 0, b, c, 0, which is 1 + 2 + 2 = 5 bytes.
    std::vector<std::uint8_t> hp;
    hp.reserve(from.size() + to.size() + 2);
    hp.insert(hp.end(), from.begin(), from.end());
    hp.push_back(0);
    hp.insert(hp.end(), to.begin(), to.end());
    hp.push_back(0);
    VELTRANI_CO_TRY(co_await exchange(client, AfcOpcode::RenamePath, hp, {}));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<AfcFileInfo>> afc_get_file_info(AfcClient& client, std::string path) {
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await exchange(client, AfcOpcode::GetFileInfo, text_bytes(path), {}));
    co_return parse_afc_file_info(reply.payload);
}

asio::awaitable<DeviceResult<AfcFileHandle>> open_afc_file(AfcClient& client, std::string path, AfcOpenMode mode) {
    std::vector<std::uint8_t> hp = u64_payload(static_cast<std::uint64_t>(mode));
    hp.insert(hp.end(), path.begin(), path.end());
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await exchange(client, AfcOpcode::FileOpen, hp, {}));
    auto fd = read_afc_u64(reply.header_payload);
    if (!fd) {
        veltrani::log::warn(kTarget, "Header payload fd is less than 8 bytes");
        co_return veltrani::err(
            DeviceError::unexpected_response("AFC FileOpen response header payload too short for fd"));
    }
    // The handle keeps the client's address and the path: the path is needed later to ask for the
    // file's size and to name the file if it is dropped unclosed.
    co_return AfcFileHandle(std::move(path), client, *fd);
}

// -------------------------------------------------------------- file handles

AfcFileHandle::AfcFileHandle(std::string path, AfcClient& client, std::uint64_t handle)
    : path_(std::move(path)), client_(&client), handle_(handle) {}

AfcFileHandle::AfcFileHandle(AfcFileHandle&& other) noexcept
    : path_(std::move(other.path_)), client_(other.client_), handle_(other.handle_), closed_(other.closed_) {
    // Clearing the source's client leaves one owner, so the moved-from handle's destructor stays
    // silent.
    other.client_ = nullptr;
}

AfcFileHandle& AfcFileHandle::operator=(AfcFileHandle&& other) noexcept {
    // Without this test, self-assignment would run release() and lose the client pointer.
    if (this != &other) {
        // Must run before path_ is overwritten, because the message names the file being given up.
        release();
        path_ = std::move(other.path_);
        client_ = other.client_;
        handle_ = other.handle_;
        closed_ = other.closed_;
        other.client_ = nullptr;
    }
    return *this;
}

AfcFileHandle::~AfcFileHandle() { release(); }

// Repeated calls print at most once, since the client pointer is cleared at the end.
void AfcFileHandle::release() noexcept {
    // The device keeps the file open; all we can do is say so.
    if (client_ && !closed_)
        std::fprintf(stderr, "AFC file descriptor was dropped without being closed (%s)\n", path_.c_str());
    client_ = nullptr;
}

// The payloads are taken by value because exchange only views them; they must stay alive in this
// frame until the reply is in.
asio::awaitable<DeviceResult<AfcPacket>> send_afc_file_request(AfcFileHandle& file, AfcOpcode operation,
                                                               std::vector<std::uint8_t> header_payload,
                                                               std::vector<std::uint8_t> payload) {
    if (!file.valid()) co_return veltrani::err(DeviceError::no_established_connection());
    co_return co_await exchange(file.client(), operation, header_payload, payload);
}

// Costs two exchanges: the position comes from the handle, the size from a lookup by path.
asio::awaitable<DeviceResult<std::uint64_t>> afc_file_remaining(AfcFileHandle& file) {
    if (!file.valid()) co_return veltrani::err(DeviceError::no_established_connection());
    AfcClient& client = file.client();
    VELTRANI_CO_TRY_ASSIGN(auto told, co_await exchange(client, AfcOpcode::FileTell, u64_payload(file.handle()), {}));
    auto position = read_afc_u64(told.header_payload);
    if (!position)
        co_return veltrani::err(DeviceError::unexpected_response("AFC FileTell response missing position bytes"));

    VELTRANI_CO_TRY_ASSIGN(auto info, co_await afc_get_file_info(client, file.path()));
    // The sizes are unsigned, so a position past the end must not be subtracted. Size 100 at
    // position 30 gives 70; at position 120 it gives 0.
    co_return info.size > *position ? info.size - *position : 0;
}

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_afc_file_bytes(AfcFileHandle& file,
                                                                            std::uint64_t expected) {
    if (!file.valid()) co_return veltrani::err(DeviceError::no_established_connection());
    AfcClient& client = file.client();
    std::vector<std::uint8_t> result;
    // Caps only the memory taken up front; a longer file still grows the buffer as data arrives.
    result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kAfcReadReserveLimit)));

    // The request names the handle and a chunk size but no offset, so the same bytes serve every
    // round and each read continues where the last one stopped.
    std::vector<std::uint8_t> request = u64_payload(file.handle());
    append_afc_u64(request, kAfcChunkSize);
    while (expected > 0) {
        VELTRANI_CO_TRY_ASSIGN(auto chunk, co_await exchange(client, AfcOpcode::Read, request, {}));
        // Either would leave the loop without an end: a device that stops
        // sending, or one that sends more than the file holds.
        if (chunk.payload.empty())
            co_return veltrani::err(DeviceError::unexpected_response("AFC Read returned no data before the end of the file"));
        // Also keeps the unsigned count below from wrapping: 12 bytes received with 10 expected
        // would leave a huge remainder.
        if (chunk.payload.size() > expected)
            co_return veltrani::err(DeviceError::unexpected_response("AFC Read returned more data than the file holds"));
        result.insert(result.end(), chunk.payload.begin(), chunk.payload.end());
        // Counts what arrived, not what was asked for, so short replies merely add rounds.
        expected -= chunk.payload.size();
    }
    co_return result;
}

// Reads from the handle's current position, not from the start: after a partial read it gives only
// the rest.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_afc_file(AfcFileHandle& file) {
    VELTRANI_CO_TRY_ASSIGN(auto expected, co_await afc_file_remaining(file));
    co_return co_await read_afc_file_bytes(file, expected);
}

// The caller's bytes must stay alive until this finishes. Empty input sends nothing and succeeds.
// After a failure, the chunks already acknowledged are not undone.
asio::awaitable<DeviceResult<void>> write_afc_file(AfcFileHandle& file, std::span<const std::uint8_t> bytes) {
    if (!file.valid()) co_return veltrani::err(DeviceError::no_established_connection());
    const std::vector<std::uint8_t> hp = u64_payload(file.handle());
    for (std::size_t offset = 0; offset < bytes.size(); offset += kAfcChunkSize) {
        // The last chunk may be shorter: two full chunks plus 5 bytes make three requests, the
        // last carrying 5.
        auto chunk = bytes.subspan(offset, std::min(kAfcChunkSize, bytes.size() - offset));
        VELTRANI_CO_TRY(co_await exchange(file.client(), AfcOpcode::Write, hp, chunk));
    }
    co_return DeviceResult<void>{};
}

// Takes the handle by value, so it is spent whatever the outcome.
asio::awaitable<DeviceResult<void>> close_afc_file(AfcFileHandle file) {
    if (!file.valid()) co_return veltrani::err(DeviceError::no_established_connection());
    VELTRANI_CO_TRY(co_await exchange(file.client(), AfcOpcode::FileClose, u64_payload(file.handle()), {}));
    // Set only after the device has accepted the close. If the exchange fails, the handle still
    // counts as open and its destructor reports it.
    file.closed_ = true;
    co_return DeviceResult<void>{};
}

}  // namespace handlet
