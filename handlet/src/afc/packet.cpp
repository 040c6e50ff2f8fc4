/*
 * Builds, serialises and checks AFC packets: a header of five little-endian 64-bit words, then a
 * header payload, then a payload. Requests go through make_afc_request, which derives both length
 * fields, and encode_afc_packet, which writes them as they stand. Incoming header bytes go through
 * decode_afc_packet_header, whose checks let a reader subtract the lengths to size the two parts
 * that follow. Other helpers split NUL-separated texts, narrow status codes and render packets for
 * debug output.
 */
#include "handlet/afc/packet.hpp"

#include <algorithm>
#include <string_view>

#include "utf8_lossy.hpp"
#include "veltrani/bytes.hpp"

namespace handlet {

namespace {

// Long byte runs (file contents) are cut so a debug line stays readable.
constexpr std::size_t kDebugBytesShown = 256;

// Prints the values in decimal and, after a cut, the total size and not the number left out: 300
// bytes show as the first 256 followed by "... 300 bytes".
void append_byte_list(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out += '[';
    std::size_t shown = std::min(bytes.size(), kDebugBytesShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    if (shown < bytes.size()) {
        out += ", ... ";
        out += std::to_string(bytes.size());
        out += " bytes";
    }
    out += ']';
}

}  // namespace

void append_afc_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    veltrani::ByteWriter(out).write_le64(value);
}

std::optional<std::uint64_t> read_afc_u64(std::span<const std::uint8_t> bytes) {
    return veltrani::ByteReader(bytes).read_le64();
}

AfcPacket make_afc_request(std::uint64_t packet_num, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload) {
    AfcPacket packet;
    packet.header.magic = kAfcMagic;
    // The first length counts the header itself and the second counts everything. With a 40-byte
    // header, 8 bytes of header payload and 100 of payload they are 48 and 148.
    packet.header.header_payload_len = kAfcHeaderSize + header_payload.size();
    packet.header.entire_len = packet.header.header_payload_len + payload.size();
    packet.header.packet_num = packet_num;
    packet.header.operation = static_cast<std::uint64_t>(operation);
    packet.header_payload = std::move(header_payload);
    packet.payload = std::move(payload);
    return packet;
}

// Takes the length fields from the header without recomputing them, so a packet whose parts change
// after make_afc_request needs new lengths first. The word order must match the offsets in
// decode_afc_packet_header.
std::vector<std::uint8_t> encode_afc_packet(const AfcPacket& packet) {
    std::vector<std::uint8_t> out;
    out.reserve(kAfcHeaderSize + packet.header_payload.size() + packet.payload.size());
    append_afc_u64(out, packet.header.magic);
    append_afc_u64(out, packet.header.entire_len);
    append_afc_u64(out, packet.header.header_payload_len);
    append_afc_u64(out, packet.header.packet_num);
    append_afc_u64(out, packet.header.operation);
    out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

// Narrower than afc_opcode_name: 34 has a name there but is refused in a received header.
bool is_received_afc_opcode(std::uint64_t code) { return (code >= 1 && code <= 28) || code == 30; }

DeviceResult<AfcPacketHeader> decode_afc_packet_header(std::span<const std::uint8_t> bytes) {
    // Guards the fixed-offset loads below, which reach up to byte 39.
    if (bytes.size() < kAfcHeaderSize) return veltrani::err(DeviceError::not_enough_bytes(bytes.size(), kAfcHeaderSize));
    AfcPacketHeader h;
    using veltrani::load_le64;
    h.magic = load_le64(bytes.data());
    h.entire_len = load_le64(bytes.data() + 8);
    h.header_payload_len = load_le64(bytes.data() + 16);
    h.packet_num = load_le64(bytes.data() + 24);
    h.operation = load_le64(bytes.data() + 32);
    // The operation is tested before the magic, so a header with both wrong reports UnknownOpcode.
    if (!is_received_afc_opcode(h.operation)) return veltrani::err(DeviceError::afc(AfcErrorCode::UnknownOpcode));
    if (h.magic != kAfcMagic) return veltrani::err(DeviceError::afc(AfcErrorCode::InvalidMagic));
    // Without these a reader would compute a wrapped-around length to read.
    if (h.header_payload_len < kAfcHeaderSize)
        return veltrani::err(DeviceError::unexpected_response("AFC header length is below the header size"));
    if (h.entire_len < h.header_payload_len)
        return veltrani::err(DeviceError::unexpected_response("AFC packet length is below its header length"));
    if (h.entire_len > kAfcMaxPacketSize)
        return veltrani::err(DeviceError::unexpected_response("AFC packet exceeds the size limit"));
    // Here kAfcHeaderSize <= header_payload_len <= entire_len <= kAfcMaxPacketSize, so the two
    // differences between neighbouring lengths give the sizes of the header payload and the
    // payload without wrapping.
    return h;
}

AfcErrorCode afc_status_code(std::uint64_t code) {
    if (code == 0) return AfcErrorCode::Success;
    // The ranges have gaps: 1, 24 to 29 and anything above 36 are not cast but reported as
    // UnknownError.
    if ((code >= 2 && code <= 23) || (code >= 30 && code <= 36)) return static_cast<AfcErrorCode>(code);
    return AfcErrorCode::UnknownError;
}

std::string debug_afc_packet_header(const AfcPacketHeader& h) {
    std::string out = "AfcPacketHeader { magic: ";
    out += std::to_string(h.magic);
    out += ", entire_len: ";
    out += std::to_string(h.entire_len);
    out += ", header_payload_len: ";
    out += std::to_string(h.header_payload_len);
    out += ", packet_num: ";
    out += std::to_string(h.packet_num);
    out += ", operation: ";
    if (auto name = afc_opcode_name(h.operation)) out += *name;
    else out += std::to_string(h.operation);
    out += " }";
    return out;
}

std::string debug_afc_packet(const AfcPacket& packet) {
    std::string out = "AfcPacket { header: ";
    out += debug_afc_packet_header(packet.header);
    out += ", header_payload: ";
    append_byte_list(out, packet.header_payload);
    out += ", payload: ";
    append_byte_list(out, packet.payload);
    out += " }";
    return out;
}

std::vector<std::string> split_afc_texts(std::span<const std::uint8_t> payload) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    // Runs one step past the end so that a last text without a closing NUL is still added. Empty
    // runs are dropped: "a", NUL, NUL, "b" gives two texts, so an empty text holds no position in
    // the result.
    for (std::size_t i = 0; i <= payload.size(); ++i) {
        if (i == payload.size() || payload[i] == 0) {
            if (i > start) texts.push_back(afc_detail::utf8_lossy(payload.subspan(start, i - start)));
            start = i + 1;
        }
    }
    return texts;
}

std::optional<std::string_view> afc_opcode_name(std::uint64_t code) {
    static constexpr std::string_view names[] = {
        "",          "Status",      "Data",          "ReadDir",    "ReadFile",    "WriteFile",  "WritePart",
        "Truncate",  "RemovePath",  "MakeDir",       "GetFileInfo", "GetDevInfo", "WriteFileAtom", "FileOpen",
        "FileOpenRes", "Read",      "Write",         "FileSeek",   "FileTell",    "FileTellRes", "FileClose",
        "FileSetSize", "GetConInfo", "SetConOptions", "RenamePath", "SetFsBs",    "SetSocketBs", "FileLock",
        "MakeLink"};
    // The code is the index, so slot 0 is a filler and the order of the names must not change.
    // Codes not covered here, such as 29, give none.
    if (code >= 1 && code <= 28) return names[code];
    if (code == 30) return "SetFileTime";
    if (code == 34) return "RemovePathAndContents";
    return std::nullopt;
}

}  // namespace handlet
