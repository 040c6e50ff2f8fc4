// AFC packets: a 40-byte header of five little-endian u64 fields (magic,
// entire length, header length, packet number, operation), then the header
// payload (fixed arguments: handles, lengths, paths), then the payload (bulk
// data). These are pure functions over bytes; the client moves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handlet/error.hpp"

namespace handlet {

// AFC operation codes (the operation field of AFC packets).
enum class AfcOpcode : std::uint64_t {
    Status = 1,
    Data = 2,
    ReadDir = 3,
    ReadFile = 4,
    WriteFile = 5,
    WritePart = 6,
    Truncate = 7,
    RemovePath = 8,
    MakeDir = 9,
    GetFileInfo = 10,
    GetDevInfo = 11,
    WriteFileAtom = 12,
    FileOpen = 13,
    FileOpenRes = 14,
    Read = 15,
    Write = 16,
    FileSeek = 17,
    FileTell = 18,
    FileTellRes = 19,
    FileClose = 20,
    FileSetSize = 21,
    GetConInfo = 22,
    SetConOptions = 23,
    RenamePath = 24,
    SetFsBs = 25,
    SetSocketBs = 26,
    FileLock = 27,
    MakeLink = 28,
    SetFileTime = 30,
    RemovePathAndContents = 34,
};
// The diagnostic name ("RemovePathAndContents"); none for an unlisted code.
std::optional<std::string_view> afc_opcode_name(std::uint64_t code);

// "CFA6LPAA" read as a little-endian integer.
inline constexpr std::uint64_t kAfcMagic = 0x4141504C36414643ULL;
inline constexpr std::size_t kAfcHeaderSize = 40;
// Largest packet we accept from a device. File contents travel in 1 MiB
// chunks, so anything near this is a corrupt or hostile header.
inline constexpr std::uint64_t kAfcMaxPacketSize = 64ULL * 1024 * 1024;

struct AfcPacketHeader {
    std::uint64_t magic = kAfcMagic;
    std::uint64_t entire_len = 0;          // 40 + header payload + payload
    std::uint64_t header_payload_len = 0;  // 40 + header payload
    std::uint64_t packet_num = 0;
    std::uint64_t operation = 0;  // an AfcOpcode

    bool operator==(const AfcPacketHeader&) const = default;
};

struct AfcPacket {
    AfcPacketHeader header;
    std::vector<std::uint8_t> header_payload;
    std::vector<std::uint8_t> payload;

    bool operator==(const AfcPacket&) const = default;
};

// A request with its lengths computed from the two byte runs.
AfcPacket make_afc_request(std::uint64_t packet_num, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload = {});

// The wire bytes: the header fields as the packet holds them (nothing is
// recomputed), the header payload, the payload.
std::vector<std::uint8_t> encode_afc_packet(const AfcPacket& packet);

// Decodes and checks a received 40-byte header before anything more is read:
// an operation outside 1..28 and 30 is Afc code 34, a wrong magic Afc code 35
// (the operation is checked first); lengths that cannot describe a packet or
// exceed kAfcMaxPacketSize are UnexpectedResponse.
DeviceResult<AfcPacketHeader> decode_afc_packet_header(std::span<const std::uint8_t> bytes);

// True for the operation codes a received header may carry (1..28, 30).
bool is_received_afc_opcode(std::uint64_t code);

// The result of a Status reply's code: 0 is no error; 2..23 and 30..36 keep
// their code; every other code is UnknownError.
AfcErrorCode afc_status_code(std::uint64_t code);

// Debug renderings for the log:
//   AfcPacketHeader { magic: 4702127774209492547, entire_len: 48, ..., operation: Status }
//   AfcPacket { header: AfcPacketHeader { ... }, header_payload: [0, 0, ...], payload: [] }
// Byte runs longer than 256 bytes show their first 256 bytes and their length.
std::string debug_afc_packet_header(const AfcPacketHeader& header);
std::string debug_afc_packet(const AfcPacket& packet);

// Splits a reply payload into texts: cut at every zero byte, empty pieces
// dropped, a last unterminated piece kept, invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> split_afc_texts(std::span<const std::uint8_t> payload);

// Little-endian u64 helpers for header payloads.
void append_afc_u64(std::vector<std::uint8_t>& out, std::uint64_t value);
// The first 8 bytes as a little-endian u64; none when fewer are present.
std::optional<std::uint64_t> read_afc_u64(std::span<const std::uint8_t> bytes);

}  // namespace handlet
