// The image-signing (TSS) request that personalises the Developer Disk Image
// for one device, and the reading of the server's reply.
//
// The request is an insertion-ordered dictionary: the three "@" head keys,
// the device's "Ap," identifiers, the fixed device facts and nonces, then one
// entry per trusted item of the build identity that fits the device. The
// building steps are pure; only send_tss_request touches the network.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"

namespace handlet {

using TssRequest = PlistDictionary;

// Apple's signing service, spoken over plain HTTP. The proxy comes from the
// environment (http_proxy, no_proxy), as the HTTP client reads it.
inline constexpr std::string_view kTssUrl = "http://gs.apple.com/TSS/controller?action=2";

// Largest reply body accepted from the signing service.
inline constexpr std::size_t kMaxTssReplySize = std::size_t{4} << 20;

// A request holding only "@HostPlatformInfo", "@VersionInfo" and a fresh
// upper-case version-4 "@UUID".
TssRequest new_tss_request();

// What the restore-request rules are evaluated against: "ApProductionMode",
// "ApSecurityMode" and "ApSupportsImg4", all true.
PlistDictionary tss_rule_parameters();

// Applies every rule whose conditions hold to `entry` (see the .cpp for the
// condition keys understood). Malformed rules are passed over with a warning.
void apply_restore_request_rules(PlistDictionary& entry, const PlistDictionary& parameters, const PlistArray& rules);

// A board or chip number of a build identity: leading "0x" prefixes removed,
// then hexadecimal with an optional "+". None when it does not read or
// exceeds 64 bits.
std::optional<std::uint64_t> parse_board_number(std::string_view text);

// The first build identity of the manifest whose ApBoardID and ApChipID read
// as the device's numbers (a copy); BadBuildManifest when none fits or the
// manifest has no "BuildIdentities" array.
DeviceResult<PlistDictionary> choose_build_identity(const PlistDictionary& build_manifest, std::uint64_t board_id,
                                                    std::uint64_t chip_id);

// The request under construction between the two device queries.
struct TssDraft {
    TssRequest request;
    std::uint64_t board_id = 0;
    std::uint64_t chip_id = 0;
};

// From the device's PersonalizationIdentifiers: a new request with the "Ap,"
// identifiers copied, the board and chip ids checked, "@ApImg4Ticket",
// "@BBTicket", "ApBoardID", "ApChipID" and "ApECID" added.
DeviceResult<TssDraft> start_tss_request(const PlistDictionary& identifiers, std::uint64_t unique_chip_id);

// Adds the nonce and fixed security keys, chooses the build identity and adds
// one entry per trusted item of its "Manifest". Each item visited is also
// written as one line "<key>, <value>" to standard output.
DeviceResult<void> complete_tss_request(TssDraft& draft, ByteSpan nonce, const PlistDictionary& build_manifest);

// start_tss_request and complete_tss_request in one step.
DeviceResult<TssRequest> build_tss_request(const PlistDictionary& identifiers, ByteSpan nonce,
                                           const PlistDictionary& build_manifest, std::uint64_t unique_chip_id);

// Posts the request to kTssUrl and reads the property list the reply carries.
// The HTTP exchange runs on the blocking-job runner; abandoning the await
// aborts the transfer. No time limit of its own.
asio::awaitable<DeviceResult<PlistValue>> send_tss_request(TssRequest request);

// Reads a reply body: "STATUS=0&" and "MESSAGE=" prefixes, "SUCCESS", then
// the property list after the first "REQUEST_STRING=".
DeviceResult<PlistValue> parse_tss_response(std::string_view body);

// The "ApImg4Ticket" data of the reply's dictionary.
DeviceResult<PlistData> take_tss_ticket(PlistValue reply);

}  // namespace handlet
