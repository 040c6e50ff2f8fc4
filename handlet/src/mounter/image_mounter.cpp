/*
 * Gets a personalised disk image mounted on a device: it asks the device for a signature it
 * already holds for that image, obtains a new one from the signing service when that query fails,
 * then uploads the image and mounts it. The client carries one device connection, and the calls on
 * it are request and reply exchanges that must run one after another. Upload comes before mount,
 * and both send the same signature. After a failed query the connection inside the client is
 * replaced through a reconnect callback, so the caller's client object ends up on the new
 * connection.
 */
#include "handlet/mounter/image_mounter.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "handlet/mounter/personalize.hpp"
#include "handlet/plist/codec.hpp"
#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/fatal.hpp"

namespace handlet {

using veltrani::err;

namespace {

constexpr std::string_view kTarget = "handlet::services::mobile_image_mounter";
constexpr std::string_view kRsdTarget = "handlet::services::rsd";

// Failures that say the connection or the device is unusable rather than
// that the device simply has no manifest: worth a warning, since the
// personalisation that follows will likely meet them again.
bool is_noteworthy_query_failure(const DeviceError& e) {
    // The answer only picks the log level: mount_personalized_image goes on to fetch a new
    // signature after every kind of failure.
    switch (e.kind()) {
        case DeviceErrorKind::Socket:
        case DeviceErrorKind::NoEstablishedConnection:
        case DeviceErrorKind::Tls:
        case DeviceErrorKind::Timeout:
        case DeviceErrorKind::DeviceLocked:
            return true;
        default:
            return false;
    }
}

// The "Status" text of a reply: none when absent or not text.
const std::string* status_of(const PlistDictionary& reply) { return reply.get_string("Status"); }

}  // namespace

// The result is the raw 48-byte digest, not hex text. A failure goes to fatal instead of the
// caller, which is why the return type has no error case; the length is checked as well, so a
// digest of another size cannot pass for a SHA-384 one.
std::vector<std::uint8_t> sha384_digest(ByteSpan bytes) {
    std::vector<std::uint8_t> out(48);
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr) != 1 || len != 48) {
        veltrani::platform::fatal("SHA-384 unavailable");
    }
    return out;
}

// Takes over the stream. The check-in has to succeed on the connection before a client is built
// around it, so a caller that receives a client can send image mounter commands at once.
asio::awaitable<DeviceResult<ImageMounterClient>> image_mounter_from_stream(DeviceStreamPtr stream) {
    DeviceConnection connection(std::move(stream), std::string());
    VELTRANI_CO_TRY(co_await rsd_checkin(connection));
    co_return ImageMounterClient(std::move(connection));
}

namespace {

asio::awaitable<DeviceResult<ImageMounterClient>> connect_image_mounter_port(std::optional<std::uint16_t> port,
                                                                            TunnelAdapter& tunnel) {
    // The port was looked up earlier by the caller; a service that the handshake did not list
    // therefore shows up here, as service_not_found, once the operation is awaited.
    if (!port) co_return err(DeviceError::service_not_found());
    veltrani::log::debug(kRsdTarget, "Connecting to RSD service " + std::string(kImageMounterRsdService) +
                                         " on port " + std::to_string(*port));
    VELTRANI_CO_TRY_ASSIGN(auto stream, co_await connect_tunnel_tcp(tunnel, *port));
    co_return co_await image_mounter_from_stream(std::move(stream));
}

std::optional<std::uint16_t> image_mounter_port(const RsdHandshake& handshake) {
    auto service = find_rsd_service(handshake, kImageMounterRsdService);
    if (!service) return std::nullopt;
    return service->port;
}

}  // namespace

// This is a plain function, not a coroutine: the port is read from the handshake before it
// returns, so the handshake may be gone by the time the result is awaited. The tunnel is held by
// reference and must outlive the operation.
asio::awaitable<DeviceResult<ImageMounterClient>> connect_image_mounter_rsd(const RsdHandshake& handshake,
                                                                           TunnelAdapter& tunnel) {
    return connect_image_mounter_port(image_mounter_port(handshake), tunnel);
}

// Looks up a stored signature by the image's digest. The digest travels under the key
// ImageSignature, and the reply uses that same key for the signature itself, so the two must not
// be confused. The image type is sent under two keys with the same value.
asio::awaitable<DeviceResult<PlistData>> query_personalization_manifest(ImageMounterClient& client,
                                                                        std::string image_type,
                                                                        std::vector<std::uint8_t> digest) {
    PlistDictionary request;
    request.insert("Command", "QueryPersonalizationManifest");
    request.insert("PersonalizedImageType", image_type);
    request.insert("ImageType", image_type);
    request.insert("ImageSignature", PlistValue::data(digest));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection(), PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection()));
    auto signature = reply.remove("ImageSignature");
    PlistData* data = signature ? signature->as_data() : nullptr;
    // A reply without the key and one whose value is not binary data are treated alike, as
    // not_found.
    if (!data) co_return err(DeviceError::not_found());
    co_return std::move(*data);
}

// The upload takes two replies: an acknowledgement of the announced size and signature, then a
// final status once the bytes are over. The image is only viewed, not copied, so its storage must
// stay valid until the operation ends.
asio::awaitable<DeviceResult<void>> upload_image(ImageMounterClient& client, std::string image_type,
                                                 ByteSpan image, std::vector<std::uint8_t> signature) {
    PlistDictionary request;
    request.insert("Command", "ReceiveBytes");
    request.insert("ImageType", image_type);
    request.insert("ImageSize", static_cast<std::uint64_t>(image.size()));
    request.insert("ImageSignature", PlistValue::data(signature));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection(), PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection()));
    // The pointer refers to text held by the reply, so the reply has to stay alive and unchanged
    // while the status is compared and quoted.
    const std::string* ack = status_of(reply);
    if (!ack) co_return err(DeviceError::unexpected_response("missing Status in ReceiveBytes response"));
    if (*ack != "ReceiveBytesAck") {
        veltrani::log::error(kTarget, "Received bad response to SendBytes: " + debug_quote(*ack));
        co_return err(DeviceError::unexpected_response("expected ReceiveBytesAck Status in upload response"));
    }

    veltrani::log::debug(kTarget, "Sending image bytes");
    // The bytes go out raw, without a plist around them. They may follow only after
    // ReceiveBytesAck, and their number has to match the ImageSize announced in the request.
    VELTRANI_CO_TRY(co_await send_raw_bytes(client.connection(), image));

    // This second reply must be read even though the first was positive: it carries the outcome of
    // the transfer, and left unread it would be taken for the answer to the next command.
    VELTRANI_CO_TRY_ASSIGN(auto done, co_await read_device_plist(client.connection()));
    const std::string* status = status_of(done);
    if (!status) co_return err(DeviceError::unexpected_response("missing Status after image upload"));
    if (*status != "Complete") {
        veltrani::log::error(kTarget, "Image send failure: " + debug_quote(*status));
        co_return err(DeviceError::unexpected_response("expected Complete Status after image upload"));
    }
    co_return DeviceResult<void>{};
}

// Mounts an image that upload_image has already sent. The signature and image type should be those
// given at upload, as mount_personalized_image does with both.
asio::awaitable<DeviceResult<void>> mount_image(ImageMounterClient& client, std::string image_type,
                                                std::vector<std::uint8_t> signature,
                                                std::optional<std::vector<std::uint8_t>> trust_cache,
                                                std::optional<PlistValue> image_info) {
    PlistDictionary request;
    request.insert("Command", "MountImage");
    request.insert("ImageType", image_type);
    request.insert("ImageSignature", PlistValue::data(signature));
    // The optional parts are left out of the request when absent, not sent as empty values. An
    // empty but present trust cache is still sent.
    if (trust_cache) request.insert("ImageTrustCache", PlistValue::data(*trust_cache));
    if (image_info) request.insert("ImageInfoPlist", std::move(*image_info));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection(), PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection()));
    const std::string* status = status_of(reply);
    if (!status) co_return err(DeviceError::unexpected_response("missing Status in MountImage response"));
    if (*status != "Complete") {
        veltrani::log::error(kTarget, "Image send failure: " + debug_quote(*status));
        co_return err(DeviceError::unexpected_response("expected Complete Status in MountImage response"));
    }
    co_return DeviceResult<void>{};
}

// The vectors are taken by value so that they live in the coroutine's frame across each
// suspension; upload_image relies on this for its view of the image. The client is a reference and
// must outlive the whole operation.
asio::awaitable<DeviceResult<void>> mount_personalized_image(ImageMounterClient& client, ImageMounterConnector reconnect,
                                                             std::vector<std::uint8_t> image,
                                                             std::vector<std::uint8_t> trust_cache,
                                                             std::vector<std::uint8_t> build_manifest,
                                                             std::optional<PlistValue> image_info,
                                                             std::uint64_t unique_chip_id) {
    std::vector<std::uint8_t> digest = sha384_digest(image);

    PlistData signature;
    // The query names the type DeveloperDiskImage, while upload and mount below use Personalized.
    auto held = co_await query_personalization_manifest(client, "DeveloperDiskImage", std::move(digest));
    if (held) {
        signature = std::move(held).value();
    } else {
        const DeviceError& failure = held.error();
        std::string message = "Device didn't contain a manifest: " + failure.debug_string() + ", fetching from TSS";
        if (is_noteworthy_query_failure(failure)) {
            veltrani::log::warn(kTarget, std::move(message), {{"error", failure.to_string()}});
        } else {
            veltrani::log::debug(kTarget, std::move(message));
        }

        // A failed query may leave the old connection unusable, for instance after a socket error
        // or a timeout, so personalisation starts on a new one. If reconnecting fails, the client
        // keeps its old connection.
        VELTRANI_CO_TRY_ASSIGN(auto fresh, co_await reconnect());
        // Only the connection is moved out of the temporary client; later calls through the
        // caller's client then use it without further changes.
        client.replace_connection(std::move(fresh.connection()));

        // The build manifest is parsed only on this path, so malformed manifest bytes go unnoticed
        // when the device already holds a signature.
        auto manifest = deserialize_plist_value(build_manifest);
        if (!manifest) co_return err(DeviceError::plist(std::move(manifest).error()));
        VELTRANI_CO_TRY_ASSIGN(auto ticket, co_await personalize_developer_image(client.connection(),
                                                                             std::move(*manifest), unique_chip_id));
        signature = std::move(ticket);
    }

    veltrani::log::debug(kTarget, "Uploading image");
    // The signature is copied here because the mount request needs it again; only that last use
    // moves it.
    VELTRANI_CO_TRY(co_await upload_image(client, "Personalized", image, signature));

    veltrani::log::debug(kTarget, "Mounting image");
    co_return co_await mount_image(client, "Personalized", std::move(signature), std::move(trust_cache),
                                   std::move(image_info));
}

asio::awaitable<DeviceResult<void>> mount_personalized_image(ImageMounterClient& client, TunnelAdapter& tunnel,
                                                             const RsdHandshake& handshake, std::vector<std::uint8_t> image,
                                                             std::vector<std::uint8_t> trust_cache,
                                                             std::vector<std::uint8_t> build_manifest,
                                                             std::optional<PlistValue> image_info,
                                                             std::uint64_t unique_chip_id) {
    // The reconnect keeps the service's port, not the handshake.
    ImageMounterConnector reconnect = [port = image_mounter_port(handshake), &tunnel]() {
        return connect_image_mounter_port(port, tunnel);
    };
    return mount_personalized_image(client, std::move(reconnect), std::move(image), std::move(trust_cache),
                                    std::move(build_manifest), std::move(image_info), unique_chip_id);
}

}  // namespace handlet
