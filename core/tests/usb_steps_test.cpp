// The usbmux steps, the lockdown questions and the USB session's first step
// against the fake phone, inside a network namespace of the test's own (the
// daemon address 127.0.0.1:27015 is fixed).
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "veltrani/async/runtime.hpp"
#include "veltrani/core/device_checks.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace veltrani;
using namespace veltrani::core;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kStepsUdid = "00008110-000A1B2C3D4E";

std::string quoted_steps(const std::string& s) { return "\"" + s + "\""; }

using veltrani::testing::run;

class UsbSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_->path(), kStepsUdid);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void TearDown() override { unsetenv("USBMUXD_SOCKET_ADDRESS"); }

    // One cabled phone with TLS lockdown; `amfi_replies` is the JSON list the
    // AMFI service answers with; `with_record` gives usbmux its pairing record.
    // `device_keys` adds keys to the phone's device object (", \"key\": ...").
    void start(const std::string& amfi_replies, bool with_record = true, const std::string& values = "",
               const std::string& record = "", const std::string& device_keys = "") {
        std::string config = R"({"port": 27015, "devices": [{"udid": ")" + std::string(kStepsUdid) +
                             R"(", "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1", "DeviceName": "Test Phone", "ProductType": "iPhone14,2",
                            "UniqueDeviceID": ")" + std::string(kStepsUdid) + R"("}, )" + values + R"(
                       "com.apple.mobile.wireless_lockdown": {"EnableWifiDebugging": false}},
            "tls": {"cert": )" + quoted_steps(fixture_.device_cert.string()) +
                             R"(, "key": )" + quoted_steps(fixture_.device_key.string()) + R"(, "client_ca": )" +
                             quoted_steps(fixture_.root_cert.string()) + R"(},
            "services": {"49160": {"name": "com.apple.amfi.lockdown", "kind": "plist_reply", "ssl": true,
                                   "replies": )" + amfi_replies + R"(}})" + device_keys + "}]";
        if (with_record) config += R"(, "pair_records": {")" + std::string(kStepsUdid) + R"(": )" +
                                   quoted_steps(record.empty() ? fixture_.pair_record.string() : record) + "}";
        config += "}";
        phone_.emplace(config);
    }

    std::unique_ptr<DeviceController> controller(std::string udid = kStepsUdid) {
        return std::make_unique<DeviceController>(std::move(udid));
    }

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    std::optional<vt::FakePhone> phone_;
};

}  // namespace

TEST_F(UsbSteps, ListingsFilterAndDeduplicateAndLookupMatchesExactly) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    phone_.emplace(R"({"port": 27015, "devices": [
        {"udid": "dual", "device_id": 1},
        {"udid": "net-only", "device_id": 2, "connection": "Network",
         "network_address": "0200f27ec0a80105000000000000000000"},
        {"udid": "dual", "device_id": 3, "connection": "Network",
         "network_address": "0200f27ec0a80106000000000000000000"},
        {"udid": "odd", "device_id": 4, "connection": "Wireless"}]})");
    auto all = run(list_usb_devices());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"dual", "net-only"}));
    auto cabled = run(timed_list_usb_devices_b());
    ASSERT_TRUE(cabled);
    EXPECT_EQ(*cabled, (std::vector<std::string>{"dual"}));

    struct Case {
        const char* udid;
        bool found;
        std::uint32_t device_id;
    } cases[] = {{"dual", true, 1}, {"odd", true, 4}, {"DUAL", false, 0}, {"missing", false, 0}};
    for (const auto& c : cases) {
        auto provider = run(usbmux_provider_for_udid(c.udid));
        EXPECT_EQ(bool(provider), c.found) << c.udid;
        if (!provider) {
            EXPECT_EQ(provider.error().to_string(), "no device connected") << c.udid;
            continue;
        }
        auto* usbmux = dynamic_cast<handlet::UsbmuxdProvider*>(provider->get());
        ASSERT_NE(usbmux, nullptr);
        EXPECT_EQ(usbmux->device_id(), c.device_id);
        EXPECT_EQ(usbmux->tag(), c.device_id);
        EXPECT_EQ(usbmux->label(), "veltrani-gps");
    }

    // The service's address is one for the listing and the connections: a
    // value that does not parse reaches no device at all.
    setenv("USBMUXD_SOCKET_ADDRESS", "localhost:27015", 1);
    for (const char* udid : {"dual", "missing"}) {
        auto bad = run(usbmux_provider_for_udid(udid));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().to_string(), "device I/O error: invalid socket address syntax") << udid;
    }
    auto listing = run(list_usb_devices());
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().to_string(), "device I/O error: invalid socket address syntax");
}

// A phone service on another address: the listing follows the variable, as
// the device connections do.
TEST_F(UsbSteps, ListingAndLookupHonourTheServiceAddress) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    phone_.emplace(R"({"port": 27016, "devices": [{"udid": "moved", "device_id": 5}]})");
    auto away = run(list_usb_devices());
    EXPECT_FALSE(away) << "nothing listens on the default address";
    setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27016", 1);
    auto all = run(list_usb_devices());
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(*all, std::vector<std::string>{"moved"});
    auto provider = run(usbmux_provider_for_udid("moved"));
    ASSERT_TRUE(provider) << provider.error().to_string();
}

TEST_F(UsbSteps, DaemonAbsentIsAnIoErrorNotNoDevice) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    auto listing = run(list_usb_devices());
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().to_string(), "device I/O error: device socket io failed");
    auto lookup = run(usbmux_provider_for_udid(kStepsUdid));
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().to_string(), "device I/O error: device socket io failed");
}

TEST_F(UsbSteps, DeviceFactsOverUsbCarryTheControllersUdid) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{}])");
    auto ctl = controller();
    auto facts = run(ctl->device_info());
    ASSERT_TRUE(facts) << facts.error().to_string();
    EXPECT_EQ(*facts, (DeviceFacts{kStepsUdid, "Test Phone", "iPhone14,2", "17.2.1"}));
    EXPECT_FALSE(ctl->has_location_worker());
}

// The phone turns to TLS once StartSession asked for it: when our side cannot
// build its TLS context, the facts fail instead of being asked for in clear
// (which the phone's handshake reads as a wrong TLS version) and coming back
// empty.
TEST_F(UsbSteps, DeviceFactsFailWhenTheTlsUpgradeFails) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::TempDir dir;
    const auto broken = dir / "broken-record.plist";
    // The host certificate where the host key belongs: no usable key.
    ASSERT_EQ(vt::run_command(std::string(VELTRANI_PYTHON) +
                              " -c 'import plistlib, sys; r = plistlib.load(open(sys.argv[1], \"rb\")); "
                              "r[\"HostPrivateKey\"] = r[\"HostCertificate\"]; "
                              "plistlib.dump(r, open(sys.argv[2], \"wb\"))' '" +
                              fixture_.pair_record.string() + "' '" + broken.string() + "'"),
              0);
    start(R"([{}])", true, "", broken.string(), R"(, "log_lockdown_ends": true)");
    auto ctl = controller();
    auto facts = run(ctl->device_info());
    ASSERT_FALSE(facts) << "facts: " << facts->name << "/" << facts->product_type << "/" << facts->ios_version;
    EXPECT_EQ(facts.error().kind(), ControllerErrorKind::Io);
    EXPECT_EQ(facts.error().to_string().rfind("device I/O error: ", 0), 0u) << facts.error().to_string();
    ASSERT_TRUE(phone_->find_event("\"StartSession\""));
    // What the phone's TLS handshake saw is logged once the host has gone:
    // wait until it is done with every lockdown connection it was given.
    const auto lockdown_connects = [](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const auto& line : lines)
            n += line.find("\"MessageType\": \"Connect\"") != std::string::npos &&
                 line.find("\"PortNumber\": 32498") != std::string::npos;  // 62078, big-endian
        return n;
    };
    const auto ended = [](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find("\"event\": \"lockdown_ended\"") != std::string::npos;
        return n;
    };
    const auto seen = phone_->wait_for_events(
        [&](const std::vector<std::string>& lines) { return ended(lines) >= lockdown_connects(lines); });
    ASSERT_GE(lockdown_connects(seen), 1u);
    ASSERT_EQ(ended(seen), lockdown_connects(seen)) << "the phone still holds a lockdown connection";
    EXPECT_FALSE(phone_->find_event("WRONG_VERSION_NUMBER")) << "the host wrote in clear after StartSession";
    EXPECT_FALSE(phone_->find_event("\"DeviceName\""));
}

TEST_F(UsbSteps, DeveloperModeStatusFromTheAmfiAnswer) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    struct Case {
        const char* replies;
        bool with_record;
        DeveloperModeStatus expected;
    } cases[] = {
        {R"([{"success": true, "status": false}])", true, {true, false}},
        {R"([{"success": true, "status": true}])", true, {true, true}},
        // Two answers without a usable "success": unknown, so the trust decides.
        {R"([{"success": 1, "status": false}])", true, {true, true}},
        {R"([{"success": true, "status": "true"}, {"success": false}])", true, {true, true}},
        // No pairing record: untrusted, and the attempts fail the same way.
        {R"([{"success": true, "status": true}])", false, {false, false}},
    };
    for (const auto& c : cases) {
        start(c.replies, c.with_record);
        auto status = run(controller()->developer_mode_status());
        ASSERT_TRUE(status) << status.error().to_string();
        EXPECT_EQ(*status, c.expected) << c.replies;
        phone_.reset();
    }
}

// A lockdown that drops the connection is a connection problem, not a
// device that refused to trust this computer.
TEST_F(UsbSteps, DroppedLockdownSessionIsAnIoErrorNotDistrust) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{"success": true, "status": true}])", true, "", "", R"(, "drop_requests": ["StartSession"])");
    auto status = run(controller()->developer_mode_status());
    ASSERT_FALSE(status) << "trusted=" << status->trusted;
    EXPECT_EQ(status.error().kind(), ControllerErrorKind::Io) << status.error().to_string();
    EXPECT_TRUE(phone_->find_event("lockdown_dropped"));
    phone_.reset();

    // A session refused in clear is distrust, as before.
    start(R"([{"success": true, "status": true}])", true, "", "",
          R"(, "errors": {"StartSession": {"Request": "StartSession", "Error": "InvalidHostID"}})");
    auto refused = run(controller()->developer_mode_status());
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_FALSE(refused->trusted);
}

// The run loop's own session: a tunnel that will not open is reported as
// such, not as a device that is not there.
TEST_F(UsbSteps, TunnelThatWillNotOpenIsSaidSo) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{}])");  // no CoreDevice proxy among the phone's services
    auto ctl = controller();
    auto set = run(ctl->set_location(1, 2));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ControllerErrorKind::TunnelFailed) << set.error().to_string();
    EXPECT_FALSE(ctl->has_location_worker());
}

TEST_F(UsbSteps, AmfiReplyFaultsReadAsDeviceIoErrors) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{"success": false}])");
    auto ctl = controller();
    auto attempt = run(query_developer_mode_amfi(*ctl));
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().to_string(),
              "device I/O error: unexpected response from device: missing or false success key in developer mode "
              "status response");
    auto request = phone_->find_event("\"service\"");
    ASSERT_TRUE(request);
    EXPECT_NE(request->find("\"action\": 3"), std::string::npos);
}

TEST_F(UsbSteps, WirelessSettingsReadAndEnable) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{}])");
    auto ctl = controller();
    auto before = run(read_wireless_settings(*ctl));
    ASSERT_TRUE(before) << before.error().to_string();
    EXPECT_EQ(*before, (WirelessSettings{false, std::nullopt}));
    auto after = run(enable_wireless_settings(*ctl));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, (WirelessSettings{true, true}));
    phone_.reset();

    start(R"([{}])", false);
    auto untrusted = run(read_wireless_settings(*ctl));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), ControllerErrorKind::NotTrusted);
    EXPECT_FALSE(phone_->find_event("\"lockdown\""));  // nothing reached lockdown
}

TEST_F(UsbSteps, UnlistedDeviceGivesNoDeviceAtOnceThroughTheRealSession) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(R"([{}])");
    auto ctl = controller("NOT-LISTED");
    const auto started = async::Clock::now();
    auto set = run(ctl->set_location(1, 2));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(), "no device connected");
    EXPECT_LT(async::Clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(ctl->has_location_worker());
    // Nothing was set on a device, so a clear starts no worker.
    EXPECT_TRUE(run(ctl->clear_location()));
}

// Who answers lockdown at a network address: a session with the record usbmux
// keeps for the udid, then the reported udid compared without ASCII case.
TEST_F(UsbSteps, VerifyDeviceAtAddress) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    std::string lower = kStepsUdid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    phone_.emplace(R"({"port": 27015, "devices": [{"udid": ")" + std::string(kStepsUdid) + R"(", "device_id": 7,
        "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": ")" + lower + R"("}},
        "tls": {"cert": )" + quoted_steps(fixture_.device_cert.string()) + R"(, "key": )" + quoted_steps(fixture_.device_key.string()) +
                   R"(, "client_ca": )" + quoted_steps(fixture_.root_cert.string()) + R"(}}],
        "pair_records": {")" + std::string(kStepsUdid) + R"(": )" + quoted_steps(fixture_.pair_record.string()) + R"(,
                         "OTHER-UDID": )" + quoted_steps(fixture_.pair_record.string()) + R"(},
        "network_lockdown": {"host": "127.0.0.2", "device_id": 7}})");
    const auto phone = asio::ip::make_address("127.0.0.2");

    auto same = run(verify_device_at_address(kStepsUdid, phone));
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_TRUE(*same);  // reported in lower case, asked in upper case
    auto session = phone_->find_event("\"StartSession\"");
    ASSERT_TRUE(session);
    EXPECT_NE(session->find(fixture_.host_id), std::string::npos);

    // Another udid whose record opens the session is still not this device.
    auto other = run(verify_device_at_address("OTHER-UDID", phone));
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_FALSE(*other);

    auto unknown = run(verify_device_at_address("NO-RECORD", phone));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ControllerErrorKind::Io);
    EXPECT_NE(unknown.error().to_string().find("no stored trust record: "), std::string::npos)
        << unknown.error().to_string();

    auto silent = run(verify_device_at_address(kStepsUdid, asio::ip::make_address("127.0.0.3")));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), ControllerErrorKind::Io);
    EXPECT_NE(silent.error().to_string().find("lockdown connect 127.0.0.3: "), std::string::npos)
        << silent.error().to_string();
}
