#include "handlet/mounter/personalize.hpp"

#include "handlet/mounter/tss.hpp"

namespace handlet {

using veltrani::err;

asio::awaitable<DeviceResult<PlistDictionary>> query_personalization_identifiers(
    DeviceConnection& mounter, std::optional<std::string> image_type) {
    PlistDictionary request{{"Command", "QueryPersonalizationIdentifiers"}};
    if (image_type) request.insert("PersonalizedImageType", std::move(*image_type));
    auto sent = co_await send_device_plist(mounter, PlistValue(std::move(request)));
    if (!sent) co_return err(std::move(sent).error());
    auto reply = co_await read_device_plist(mounter);
    if (!reply) co_return err(std::move(reply).error());
    auto ids = reply->remove("PersonalizationIdentifiers");
    PlistDictionary* dict = ids ? ids->as_dict() : nullptr;
    if (!dict)
        co_return err(DeviceError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
    co_return std::move(*dict);
}

asio::awaitable<DeviceResult<PlistData>> query_personalization_nonce(DeviceConnection& mounter,
                                                                     std::optional<std::string> image_type) {
    PlistDictionary request{{"Command", "QueryNonce"}};
    if (image_type) request.insert("PersonalizedImageType", std::move(*image_type));
    auto sent = co_await send_device_plist(mounter, PlistValue(std::move(request)));
    if (!sent) co_return err(std::move(sent).error());
    auto reply = co_await read_device_plist(mounter);
    if (!reply) co_return err(std::move(reply).error());
    auto nonce = reply->remove("PersonalizationNonce");
    PlistData* data = nonce ? nonce->as_data() : nullptr;
    if (!data) co_return err(DeviceError::unexpected_response("missing PersonalizationNonce data in response"));
    co_return std::move(*data);
}

asio::awaitable<DeviceResult<PlistData>> personalize_developer_image(DeviceConnection& mounter,
                                                                     PlistDictionary build_manifest,
                                                                     std::uint64_t unique_chip_id) {
    auto ids = co_await query_personalization_identifiers(mounter, std::nullopt);
    if (!ids) co_return err(std::move(ids).error());
    auto draft = start_tss_request(*ids, unique_chip_id);
    if (!draft) co_return err(std::move(draft).error());
    auto nonce = co_await query_personalization_nonce(mounter, std::string("DeveloperDiskImage"));
    if (!nonce) co_return err(std::move(nonce).error());
    auto built = complete_tss_request(*draft, *nonce, build_manifest);
    if (!built) co_return err(std::move(built).error());
    auto reply = co_await send_tss_request(std::move(draft->request));
    if (!reply) co_return err(std::move(reply).error());
    co_return take_tss_ticket(std::move(reply).value());
}

}  // namespace handlet
