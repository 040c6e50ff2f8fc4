// A scripted image-mounter service on the far end of an in-memory duplex
// byte stream, both on the test's single-threaded io_context.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlet/plist/value.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/device_stream.hpp"

namespace mounter_test {

// Two connected ends; each write of the first end takes at most `max_write`
// bytes, so large sends arrive in several writes.
std::pair<handlet::DeviceStreamPtr, handlet::DeviceStreamPtr> make_duplex(std::size_t max_write = 1 << 20);

// What the fake service answers. A reply value of none leaves "Status" out.
struct MounterScript {
    // Reply to QueryPersonalizationManifest; none closes the connection.
    std::optional<handlet::PlistDictionary> manifest_reply =
        handlet::PlistDictionary{{"ImageSignature", handlet::PlistValue(handlet::PlistData{0x11, 0x22})}};
    handlet::PlistDictionary identifiers_reply{
        {"PersonalizationIdentifiers",
         handlet::PlistValue(handlet::PlistDictionary{{"BoardId", 8}, {"ChipID", 0x8110}, {"Ap,Tag", "t"}})}};
    handlet::PlistDictionary nonce_reply{{"PersonalizationNonce", handlet::PlistValue(handlet::PlistData{7, 7, 7})}};
    std::optional<handlet::PlistValue> receive_status = handlet::PlistValue("ReceiveBytesAck");
    std::optional<handlet::PlistValue> upload_status = handlet::PlistValue("Complete");
    std::optional<handlet::PlistValue> mount_status = handlet::PlistValue("Complete");
};

struct MounterRecord {
    // (connection number from 0, request) in arrival order; check-ins included.
    std::vector<std::pair<int, handlet::PlistDictionary>> requests;
    std::vector<std::uint8_t> uploaded;
    int connections = 0;

    std::vector<std::string> commands() const;
};

// Serves one connection: the check-in first, then requests until the peer
// goes away or the script says to close.
asio::awaitable<void> serve_mounter(handlet::DeviceConnection conn, std::shared_ptr<const MounterScript> script,
                                    std::shared_ptr<MounterRecord> record);

// Keys of a dictionary in order.
std::vector<std::string> keys_of(const handlet::PlistDictionary& d);

}  // namespace mounter_test
