// The phone's image-mounter service, reached inside the CoreDevice tunnel:
// mounting the personalised Developer Disk Image. The device is asked for a
// personalisation manifest it already holds for the image; without one a
// ticket is obtained from the signing service (personalize.hpp). The image
// is then uploaded and mounted with its trust cache.
//
//     auto client = co_await connect_image_mounter_rsd(handshake, adapter);
//     auto done = co_await mount_personalized_image(*client, adapter, handshake,
//                     std::move(loc.image), std::move(loc.trust_cache),
//                     loc.build_manifest, std::nullopt, unique_chip_id);
//
// Nothing here retries or sets a time limit; the caller bounds the mount.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/device_stream.hpp"

namespace handlet {

class TunnelAdapter;
struct RsdHandshake;

inline constexpr std::string_view kImageMounterRsdService = "com.apple.mobile.mobile_image_mounter.shim.remote";

// Used by one task at a time; owns its connection.
class ImageMounterClient {
public:
    explicit ImageMounterClient(DeviceConnection connection) : connection_(std::move(connection)) {}

    DeviceConnection& connection() { return connection_; }
    // Closes the current connection and takes the new one.
    void replace_connection(DeviceConnection connection) { connection_ = std::move(connection); }

private:
    DeviceConnection connection_;
};

// Looks the service up in the handshake when called (ServiceNotFound before
// anything is opened), connects through the tunnel and checks in. The step
// keeps the port, not the handshake; the tunnel must outlive it.
asio::awaitable<DeviceResult<ImageMounterClient>> connect_image_mounter_rsd(const RsdHandshake& handshake,
                                                                           TunnelAdapter& tunnel);

// The part of connect_image_mounter_rsd after the TCP connection: wraps the
// stream in a connection with an empty label and no udid and checks in. The
// stream is closed on failure.
asio::awaitable<DeviceResult<ImageMounterClient>> image_mounter_from_stream(DeviceStreamPtr stream);

// A fresh, checked-in connection to the service, for the reconnect before
// personalisation.
using ImageMounterConnector = std::function<asio::awaitable<DeviceResult<ImageMounterClient>>()>;

// Mounts the image: SHA-384 of the image, the manifest query, on its failure
// a reconnect and personalisation, then ReceiveBytes with the image and
// MountImage. The buffers are released when the operation ends.
asio::awaitable<DeviceResult<void>> mount_personalized_image(ImageMounterClient& client, TunnelAdapter& tunnel,
                                                             const RsdHandshake& handshake, std::vector<std::uint8_t> image,
                                                             std::vector<std::uint8_t> trust_cache,
                                                             std::vector<std::uint8_t> build_manifest,
                                                             std::optional<PlistValue> image_info,
                                                             std::uint64_t unique_chip_id);

// The same with the reconnect supplied by the caller.
asio::awaitable<DeviceResult<void>> mount_personalized_image(ImageMounterClient& client, ImageMounterConnector reconnect,
                                                             std::vector<std::uint8_t> image,
                                                             std::vector<std::uint8_t> trust_cache,
                                                             std::vector<std::uint8_t> build_manifest,
                                                             std::optional<PlistValue> image_info,
                                                             std::uint64_t unique_chip_id);

// The manifest ("ImageSignature" data) the device holds for the digest;
// NotFound when the reply has none.
asio::awaitable<DeviceResult<PlistData>> query_personalization_manifest(ImageMounterClient& client,
                                                                        std::string image_type,
                                                                        std::vector<std::uint8_t> digest);

// ReceiveBytes, the raw image, and the device's "Complete". The image is the
// caller's buffer, written straight from there: it must outlive the step.
asio::awaitable<DeviceResult<void>> upload_image(ImageMounterClient& client, std::string image_type,
                                                 ByteSpan image, std::vector<std::uint8_t> signature);

// MountImage; "ImageTrustCache" and "ImageInfoPlist" only when given.
asio::awaitable<DeviceResult<void>> mount_image(ImageMounterClient& client, std::string image_type,
                                                std::vector<std::uint8_t> signature,
                                                std::optional<std::vector<std::uint8_t>> trust_cache,
                                                std::optional<PlistValue> image_info);

// SHA-384 of the bytes (48 bytes).
std::vector<std::uint8_t> sha384_digest(ByteSpan bytes);

}  // namespace handlet
