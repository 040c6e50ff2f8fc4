// A fake app-container service for the AFC tests: it answers vend and
// check-in requests like the phone does and then serves AFC over an
// in-memory file tree, recording every request it sees.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handlet/afc/packet.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"

namespace afc_test {

// Read helpers for the fake peers: exactly n bytes, or none at the end.
asio::awaitable<bool> peer_read_exact(handlet::DeviceStream& s, std::uint8_t* out, std::size_t n);
asio::awaitable<bool> peer_write_all(handlet::DeviceStream& s, const std::vector<std::uint8_t>& bytes);

struct FakeNode {
    bool is_dir = false;
    std::vector<std::uint8_t> data;
};

struct RecordedRequest {
    handlet::AfcPacketHeader header;
    std::vector<std::uint8_t> header_payload;
    std::vector<std::uint8_t> payload;

    handlet::AfcOpcode op() const { return static_cast<handlet::AfcOpcode>(header.operation); }
    std::string header_text() const { return {header_payload.begin(), header_payload.end()}; }
};

std::vector<std::uint8_t> bytes_of(std::string_view text);
// A reply packet as raw wire bytes.
std::vector<std::uint8_t> raw_packet(std::uint64_t operation, std::uint64_t packet_num,
                                     const std::vector<std::uint8_t>& header_payload,
                                     const std::vector<std::uint8_t>& payload = {});
std::vector<std::uint8_t> status_packet(std::uint64_t code, std::uint64_t packet_num);

class FakeAfcService {
public:
    FakeAfcService();

    // Paths as the client sends them ("Documents/desired.json"); the root
    // folder "Documents" exists from the start.
    std::map<std::string, FakeNode> tree;
    std::vector<RecordedRequest> requests;
    // Open files: fd -> (path, position).
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> open_files;
    // Bytes per Read reply at most (the device may send less than asked).
    std::size_t read_reply_limit = 1 << 20;
    // Lets a test answer a request itself with raw bytes (none: normal reply).
    std::function<std::optional<std::vector<std::uint8_t>>(const RecordedRequest&)> override_reply;

    // The vend request as received, and the reply to give it.
    std::optional<handlet::PlistDictionary> vend_request;
    handlet::PlistDictionary vend_reply;
    // The check-in request as received (tunnel route only).
    std::optional<handlet::PlistDictionary> checkin_request;

    void add_file(const std::string& path, std::vector<std::uint8_t> data);
    void add_dir(const std::string& path);
    std::size_t count(handlet::AfcOpcode op) const;

    // AFC until the stream ends.
    asio::awaitable<void> serve_afc(handlet::DeviceStream& stream);
    // One framed VendDocuments exchange; AFC follows when the reply has no "Error".
    asio::awaitable<void> serve_house_arrest(handlet::DeviceStream& stream);
    // The service-discovery check-in first, then as serve_house_arrest.
    asio::awaitable<void> serve_rsd_house_arrest(handlet::DeviceStream& stream);

private:
    std::vector<std::uint8_t> answer(const RecordedRequest& r);
    std::uint64_t next_fd_ = 3;
};

// Framed property lists for the fakes (4-byte big-endian length, then XML).
asio::awaitable<std::optional<handlet::PlistDictionary>> read_frame(handlet::DeviceStream& s);
asio::awaitable<bool> write_frame(handlet::DeviceStream& s, const handlet::PlistDictionary& dict);

}  // namespace afc_test
