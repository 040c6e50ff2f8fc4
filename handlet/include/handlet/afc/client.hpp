// The AFC file client: one session on a connection that the app-container
// service handed over, and the open files of that session.
//
// Every request takes the client's next packet number and advances it before
// anything is sent, so a failed request still uses its number. Each request
// is answered by exactly one reply; nothing is read ahead, retried or
// resynchronised, so after any failure (or a cancelled operation) the session
// must not carry further requests. One operation at a time per client.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handlet/afc/file_info.hpp"
#include "handlet/afc/packet.hpp"
#include "handlet/error.hpp"
#include "handlet/stream/device_connection.hpp"

namespace handlet {

// File contents travel in chunks of this size in each direction.
inline constexpr std::size_t kAfcChunkSize = 1048576;
// The whole-file read reserves at most this much ahead of the data arriving;
// the size it works from is the device's word.
inline constexpr std::size_t kAfcReadReserveLimit = 16 * 1024 * 1024;

// The mode word of FileOpen.
enum class AfcOpenMode : std::uint64_t {
    ReadOnly = 1,   // read an existing file
    WriteOnly = 3,  // create the file, or empty an existing one, and write from its start
};

class AfcClient {
public:
    // A session on a connection that now carries AFC only; numbering starts at 0.
    explicit AfcClient(DeviceConnection connection);

    AfcClient(AfcClient&&) noexcept;
    AfcClient& operator=(AfcClient&&) noexcept;
    AfcClient(const AfcClient&) = delete;
    AfcClient& operator=(const AfcClient&) = delete;
    ~AfcClient();

    DeviceConnection& connection() { return connection_; }
    const DeviceConnection& connection() const { return connection_; }

    std::uint64_t next_packet_num() const { return next_packet_num_; }
    // The number for a new request; the next one is one higher.
    std::uint64_t take_packet_num() { return next_packet_num_++; }
    // A request with the next packet number (used up at once).
    AfcPacket build_request(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                            std::vector<std::uint8_t> payload = {});

private:
    DeviceConnection connection_;
    std::uint64_t next_packet_num_ = 0;
};

// One open file of a client. Made only by open_afc_file; closed by
// close_afc_file. Releasing one that is not closed sends nothing and writes
// an error line naming its path to standard error. The client must outlive
// the handle, stay where it is (not be moved) while the handle exists, and
// carry no other request while the handle is in use.
class AfcFileHandle {
public:
    AfcFileHandle(AfcFileHandle&& other) noexcept;
    AfcFileHandle& operator=(AfcFileHandle&& other) noexcept;
    AfcFileHandle(const AfcFileHandle&) = delete;
    AfcFileHandle& operator=(const AfcFileHandle&) = delete;
    ~AfcFileHandle();

    const std::string& path() const { return path_; }
    std::uint64_t handle() const { return handle_; }
    bool closed() const { return closed_; }
    // False once moved from; operations on such a handle fail with
    // NoEstablishedConnection.
    bool valid() const { return client_ != nullptr; }
    AfcClient& client() const { return *client_; }

private:
    friend asio::awaitable<DeviceResult<AfcFileHandle>> open_afc_file(AfcClient&, std::string, AfcOpenMode);
    friend asio::awaitable<DeviceResult<void>> close_afc_file(AfcFileHandle);
    AfcFileHandle(std::string path, AfcClient& client, std::uint64_t handle);
    void release() noexcept;

    std::string path_;
    AfcClient* client_ = nullptr;  // null once moved from
    std::uint64_t handle_ = 0;
    bool closed_ = false;
};

// --- packets on the client's connection ---

// Writes one packet (in pieces of at most 65,536 bytes, then one flush).
asio::awaitable<DeviceResult<void>> send_afc_packet(AfcClient& client, const AfcPacket& packet);
// Reads one packet. The header is checked before anything else is read. A
// Status reply with a nonzero code is an Afc error; a Status reply too short
// to hold a code is UnexpectedResponse. Any other packet is the result.
asio::awaitable<DeviceResult<AfcPacket>> read_afc_packet(AfcClient& client);

// --- client operations (paths go out without a terminating zero byte) ---

// The names of a folder in the device's order, "." and ".." included.
asio::awaitable<DeviceResult<std::vector<std::string>>> afc_list_dir(AfcClient& client, std::string path);
asio::awaitable<DeviceResult<void>> afc_make_dir(AfcClient& client, std::string path);
asio::awaitable<DeviceResult<void>> afc_remove_path(AfcClient& client, std::string path);
asio::awaitable<DeviceResult<void>> afc_rename_path(AfcClient& client, std::string from, std::string to);
asio::awaitable<DeviceResult<AfcFileInfo>> afc_get_file_info(AfcClient& client, std::string path);
asio::awaitable<DeviceResult<AfcFileHandle>> open_afc_file(AfcClient& client, std::string path, AfcOpenMode mode);

// --- operations on an open file ---

// Builds the request on the handle's client, sends it and reads one reply.
asio::awaitable<DeviceResult<AfcPacket>> send_afc_file_request(AfcFileHandle& file, AfcOpcode operation,
                                                               std::vector<std::uint8_t> header_payload,
                                                               std::vector<std::uint8_t> payload = {});
// The bytes from the current position to the end of the file, read in 1 MiB
// requests. A Read reply that is empty before the end, or longer than what
// is still expected, ends the read with UnexpectedResponse.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_afc_file(AfcFileHandle& file);
// The two halves of read_afc_file, for a caller that bounds what it takes:
// the bytes from the current position to the end as the device states them
// (FileTell, GetFileInfo; nothing is read), then exactly `count` of them.
asio::awaitable<DeviceResult<std::uint64_t>> afc_file_remaining(AfcFileHandle& file);
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_afc_file_bytes(AfcFileHandle& file, std::uint64_t count);
// Writes all the bytes at the current position in chunks of at most 1 MiB,
// each answered before the next; the first failed chunk ends it (earlier
// chunks stay written). No bytes send no request. The bytes are borrowed and
// must stay alive until the write completes.
asio::awaitable<DeviceResult<void>> write_afc_file(AfcFileHandle& file, std::span<const std::uint8_t> bytes);
// Closes the file on the device and releases the handle, whether or not the
// close succeeded.
asio::awaitable<DeviceResult<void>> close_afc_file(AfcFileHandle file);

}  // namespace handlet
