// The listing always goes to 127.0.0.1:27015, so this program moves itself
// into a network namespace of its own before the fake service binds there.
#include <gtest/gtest.h>

#include <chrono>

#include "handlet/usbmuxd/client.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace handlet;
namespace vt = veltrani::testing;

namespace {

}  // namespace

TEST(UsbmuxListing, ListsEveryConvertibleDeviceInOrder) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::FakePhone phone(R"({"port": 27015, "binary_replies": true,
        "reply_header": {"version": 0, "type": 1, "tag": 99},
        "devices": [
          {"udid": "usb-1", "device_id": 3},
          {"udid": "net-bad", "device_id": 4, "connection": "Network"},
          {"udid": "net-1", "device_id": 5, "connection": "Network",
           "network_address": "0200f27ec0a80105000000000000000000"},
          {"udid": "odd", "device_id": 6, "connection": "Wireless"}
        ]})");
    // The four entries come back as three: net-bad says Network but carries no address, so it is
    // left out and the later ones move up, which puts device 5 at index 1. An unfamiliar
    // connection type such as Wireless does not cost an entry its place.
    auto devices = veltrani::testing::run(list_usbmux_devices());
    ASSERT_TRUE(devices.ok()) << format_device_error(devices.error());
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ(devices->at(0).udid, "usb-1");
    EXPECT_TRUE(devices->at(0).connection.is_usb());
    // Bytes 4 to 7 of the address data, c0 a8 01 05, give 192.168.1.5.
    EXPECT_EQ(debug_usbmux_connection_type(devices->at(1).connection), "Network(192.168.1.5)");
    EXPECT_EQ(devices->at(1).device_id, 5u);
    EXPECT_EQ(debug_usbmux_connection_type(devices->at(2).connection), "Unknown(\"Wireless\")");

    auto request = phone.find_event("\"ListDevices\"");
    ASSERT_TRUE(request);
    // The key list is matched as one string up to its closing bracket, so this fixes the order and
    // also rules out a fourth key.
    EXPECT_NE(request->find("\"keys\": [\"MessageType\", \"ClientVersionString\", \"kLibUSBMuxVersion\"]"),
              std::string::npos);
    EXPECT_NE(request->find("\"kLibUSBMuxVersion\": 3"), std::string::npos);
    EXPECT_NE(request->find(", 1, 8, 0]"), std::string::npos);  // version 1, type 8, tag 0
}

TEST(UsbmuxListing, NumberOnlyInsidePropertiesKeepsEveryDevice) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::FakePhone phone(R"({"port": 27015, "devices": [
          {"udid": "first", "device_id": 3},
          {"udid": "nested", "device_id": 8, "device_id_in": "properties"},
          {"udid": "numberless", "device_id": 9, "device_id_in": "nowhere"}
        ]})");
    auto devices = veltrani::testing::run(list_usbmux_devices());
    ASSERT_TRUE(devices.ok()) << format_device_error(devices.error());
    // Device 9 has its number in neither place and is dropped; device 8 is found through its
    // Properties, so two remain.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ(devices->at(0).udid, "first");
    EXPECT_EQ(devices->at(1).udid, "nested");
    EXPECT_EQ(devices->at(1).device_id, 8u);
}

TEST(UsbmuxListing, ServiceAbsentOrSilent) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    // No fake phone exists yet in this test, so nothing answers on port 27015, and the result must
    // be a socket error, not an empty list.
    auto none = veltrani::testing::run(list_usbmux_devices());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), DeviceErrorKind::Socket);

    vt::FakePhone silent(R"({"port": 27015, "usbmux_silent": true})");
    // A silent service gives the listing no reply to finish on, so the limit has to end the wait:
    // after 300 ms the error handed in here becomes the result.
    auto limited = veltrani::testing::run(veltrani::async::with_time_limit(
        std::chrono::milliseconds(300), list_usbmux_devices(), DeviceError::timeout()));
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().kind(), DeviceErrorKind::Timeout);
}
