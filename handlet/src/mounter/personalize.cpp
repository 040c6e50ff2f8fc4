/*
 * Runs the exchange that turns a device's identifiers and nonce into a signing ticket for a
 * developer image. Both device queries use the same mounter connection, one after the other, and
 * their results feed the two stages of the signing request, which is then sent and stripped down
 * to its ticket. Any failing step ends the chain with its error.
 */
#include "handlet/mounter/personalize.hpp"

#include "handlet/mounter/tss.hpp"

namespace handlet {

using veltrani::err;

// Without an image type the PersonalizedImageType key is left out altogether. The identifiers must
// arrive as a dictionary; an absent key and a value of another type give the same error.
asio::awaitable<DeviceResult<PlistDictionary>> query_personalization_identifiers(
    DeviceConnection& mounter, std::optional<std::string> image_type) {
    PlistDictionary request{{"Command", "QueryPersonalizationIdentifiers"}};
    if (image_type) request.insert("PersonalizedImageType", std::move(*image_type));
    VELTRANI_CO_TRY(co_await send_device_plist(mounter, PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(mounter));
    auto ids = reply.remove("PersonalizationIdentifiers");
    PlistDictionary* dict = ids ? ids->as_dict() : nullptr;
    if (!dict)
        co_return err(DeviceError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
    co_return std::move(*dict);
}

// Follows the same pattern as the identifier query, but expects binary data in return.
asio::awaitable<DeviceResult<PlistData>> query_personalization_nonce(DeviceConnection& mounter,
                                                                     std::optional<std::string> image_type) {
    PlistDictionary request{{"Command", "QueryNonce"}};
    if (image_type) request.insert("PersonalizedImageType", std::move(*image_type));
    VELTRANI_CO_TRY(co_await send_device_plist(mounter, PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(mounter));
    auto nonce = reply.remove("PersonalizationNonce");
    PlistData* data = nonce ? nonce->as_data() : nullptr;
    if (!data) co_return err(DeviceError::unexpected_response("missing PersonalizationNonce data in response"));
    co_return std::move(*data);
}

asio::awaitable<DeviceResult<PlistData>> personalize_developer_image(DeviceConnection& mounter,
                                                                     PlistDictionary build_manifest,
                                                                     std::uint64_t unique_chip_id) {
    VELTRANI_CO_TRY_ASSIGN(auto ids, co_await query_personalization_identifiers(mounter, std::nullopt));
    // The draft is started before the nonce is requested, so identifiers lacking BoardId or ChipID
    // end the operation without that second query.
    VELTRANI_CO_TRY_ASSIGN(auto draft, start_tss_request(ids, unique_chip_id));
    VELTRANI_CO_TRY_ASSIGN(auto nonce,
                           co_await query_personalization_nonce(mounter, std::string("DeveloperDiskImage")));
    // The draft is completed in place, with the nonce as a view, so both have to outlive this
    // call; the request is moved out only afterwards.
    VELTRANI_CO_TRY(complete_tss_request(draft, nonce, build_manifest));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await send_tss_request(std::move(draft.request)));
    co_return take_tss_ticket(std::move(reply));
}

}  // namespace handlet
