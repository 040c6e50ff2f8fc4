#include "handlet/afc/house_arrest.hpp"

#include "handlet/plist/value.hpp"

namespace handlet {

asio::awaitable<DeviceResult<HouseArrestClient>> house_arrest_from_rsd_stream(DeviceStreamPtr stream) {
    // Streams inside the tunnel carry no client name and no udid.
    DeviceConnection connection(std::move(stream), std::string{});
    VELTRANI_CO_TRY(co_await rsd_checkin(connection));
    co_return HouseArrestClient(std::move(connection));
}

HouseArrestClient house_arrest_from_lockdown_connection(DeviceConnection connection) {
    return HouseArrestClient(std::move(connection));
}

asio::awaitable<DeviceResult<AfcClient>> vend_app_documents(HouseArrestClient client, std::string bundle_id) {
    // Exactly these two keys, in this order; the service wants no "Label".
    PlistDictionary request;
    request.insert("Command", PlistValue("VendDocuments"));
    request.insert("Identifier", PlistValue(std::move(bundle_id)));
    const PlistValue message(std::move(request));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection(), message));
    // Error replies come back as errors; whatever else the reply says is not ours to judge.
    VELTRANI_CO_TRY(co_await read_device_plist(client.connection()));
    co_return AfcClient(std::move(client).take_connection());
}

}  // namespace handlet
