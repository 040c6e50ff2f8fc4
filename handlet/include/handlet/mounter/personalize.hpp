// Personalising the Developer Disk Image for one device: the device's
// identifiers and nonce over the image-mounter connection, the signing
// request built from the image's BuildManifest, and the ticket the signing
// service returns.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_connection.hpp"

namespace handlet {

// The "ApImg4Ticket" bytes for this device and image. `mounter` is the
// checked-in image-mounter connection, used exclusively meanwhile.
asio::awaitable<DeviceResult<PlistData>> personalize_developer_image(DeviceConnection& mounter,
                                                                     PlistDictionary build_manifest,
                                                                     std::uint64_t unique_chip_id);

// {"Command": "QueryPersonalizationIdentifiers"[, "PersonalizedImageType"]}:
// the reply's "PersonalizationIdentifiers" dictionary.
asio::awaitable<DeviceResult<PlistDictionary>> query_personalization_identifiers(
    DeviceConnection& mounter, std::optional<std::string> image_type);

// {"Command": "QueryNonce"[, "PersonalizedImageType"]}: the reply's
// "PersonalizationNonce" bytes.
asio::awaitable<DeviceResult<PlistData>> query_personalization_nonce(DeviceConnection& mounter,
                                                                     std::optional<std::string> image_type);

}  // namespace handlet
