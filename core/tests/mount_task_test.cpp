// The image mount task against the fake phone up to the tunnel: how each
// early failure reaches the user, and that a silent usbmux service cannot
// keep the mount (and the device's turn to mount) for ever. Runs in a
// network namespace of its own, for the fixed usbmux address.
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include "veltrani/json/json.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "veltrani/core/ddi_locator.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace veltrani;
using namespace veltrani::core;
using namespace std::chrono_literals;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kUdid = "00008110-000A1B2C3D4E";

using veltrani::json::quote;

using veltrani::testing::run;

struct PhoneSetup {
    std::string listed_udid = kUdid;
    std::string chip_id = "6618544826382382";  // JSON value, or empty for none
    bool core_device_proxy = false;             // a CoreDeviceProxy that never finishes its handshake
    bool pair_record = true;
    std::string usbmux_silent = "false";
};

class MountSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the blocking pool first runs a mount: OpenSSL's exit handler
        // then runs after the pool's threads have ended, and their error
        // queues are not reported as leaks.
        OPENSSL_init_ssl(0, nullptr);
        dir_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(dir_->path(), kUdid);
        ddi_ = dir_->path() / "ddi";
        std::filesystem::create_directories(ddi_);
        vt::write_file(ddi_ / "Image.dmg", std::string(512, 'I'));
        vt::write_file(ddi_ / "Image.dmg.trustcache", "trust");
        vt::write_file(ddi_ / "BuildManifest.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
        empty_ = dir_->path() / "empty";
        std::filesystem::create_directories(empty_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void start(const PhoneSetup& s) {
        std::string values = R"("ProductVersion": "17.2.1", "UniqueDeviceID": )" + quote(kUdid);
        if (!s.chip_id.empty()) values += R"(, "UniqueChipID": )" + s.chip_id;
        std::string services = "{}";
        if (s.core_device_proxy)
            services = R"({"49200": {"name": "com.apple.internal.devicecompute.CoreDeviceProxy", "kind": "silent"}})";
        std::string config = R"({"port": 27015, "usbmux_silent": )" + s.usbmux_silent + R"(,
            "devices": [{"udid": )" + quote(s.listed_udid) + R"(, "device_id": 7,
            "values": {"": {)" + values + R"(}},
            "tls": {"cert": )" + quote(fixture_.device_cert.string()) + R"(, "key": )" +
                             quote(fixture_.device_key.string()) + R"(, "client_ca": )" + quote(fixture_.root_cert.string()) +
                             R"(},
            "services": )" + services + "}]";
        if (s.pair_record) config += R"(, "pair_records": {)" + quote(kUdid) + ": " + quote(fixture_.pair_record.string()) + "}";
        config += "}";
        phone_.emplace(config);
    }

    static inline vt::TempDir* dir_ = nullptr;
    static inline vt::PairingFixture fixture_;
    static inline std::filesystem::path ddi_;
    static inline std::filesystem::path empty_;
    std::optional<vt::FakePhone> phone_;
};

}  // namespace

TEST_F(MountSteps, EarlyFailuresReachTheUserAsTheirOwnKinds) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    const std::string no_image(kDdiNotFoundText);
    struct Case {
        const char* what;
        PhoneSetup phone;
        bool with_image;
        ControllerErrorKind kind;
        std::string text;  // the whole display text, or its start when it ends in ": "
        bool usbmux_used;
    } cases[] = {
        {"no image anywhere", {}, false, ControllerErrorKind::Other, no_image, false},
        {"udid not listed", {.listed_udid = "00008110-FFFFFFFFFFFF"}, true, ControllerErrorKind::NoDevice,
         "no device connected", true},
        {"chip id as text", {.chip_id = "\"6618544826382382\""}, true, ControllerErrorKind::Io,
         "device I/O error: could not read UniqueChipID", true},
        {"negative chip id", {.chip_id = "-5"}, true, ControllerErrorKind::Io,
         "device I/O error: could not read UniqueChipID", true},
        {"no chip id", {.chip_id = ""}, true, ControllerErrorKind::Io, "device I/O error: could not read UniqueChipID",
         true},
        {"no CoreDeviceProxy", {}, true, ControllerErrorKind::TunnelFailed, "failed to establish the device tunnel: ",
         true},
        // Without a stored record the chip id is asked for on plain lockdown.
        {"no pairing record, no CoreDeviceProxy", {.pair_record = false}, true, ControllerErrorKind::TunnelFailed,
         "failed to establish the device tunnel: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.phone);
        auto r = run(mount_developer_image_task(kUdid, c.with_image ? ddi_ : empty_));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        const std::string shown = r.error().to_string();
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(shown.starts_with(c.text) && shown.size() > c.text.size()) << shown;
        } else {
            EXPECT_EQ(shown, c.text);
        }
        EXPECT_EQ(bool(phone_->find_event("\"usbmux\"")), c.usbmux_used);
        phone_.reset();
    }
}

TEST_F(MountSteps, ASilentStepEndsAtItsOwnLimit) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    struct Case {
        const char* what;
        PhoneSetup phone;
        MountLimits limits;
    } cases[] = {
        {"usbmux never answers the lookup", {.usbmux_silent = "true"}, {.listing = 300ms}},
        {"CoreDeviceProxy never answers the handshake", {.core_device_proxy = true}, {.step = 300ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.phone);
        const auto began = async::Clock::now();
        auto r = run(mount_developer_image_task(kUdid, ddi_, c.limits));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ControllerErrorKind::Timeout) << r.error().to_string();
        EXPECT_LT(async::Clock::now() - began, 3s);
        phone_.reset();
    }
}

TEST_F(MountSteps, AMountStuckOnTheDaemonNoLongerBlocksTheDevicesNextMount) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start({.usbmux_silent = "1"});  // only the first request goes unanswered
    auto ctl = std::make_shared<DeviceController>(kUdid);
    ctl->ddi_dir = ddi_;
    ctl->limits.mount_developer_image = 500ms;
    run([&]() -> asio::awaitable<void> {
        auto stuck = co_await ctl->mount_developer_image();
        EXPECT_FALSE(stuck);
        if (!stuck) {
            EXPECT_EQ(stuck.error().kind(), ControllerErrorKind::Timeout);
        }
        // The next mount gets its turn and goes on to the phone, which has no
        // CoreDeviceProxy here.
        ctl->limits.mount_developer_image = 5000ms;
        auto next = co_await ctl->mount_developer_image();
        EXPECT_FALSE(next);
        if (!next) {
            EXPECT_EQ(next.error().kind(), ControllerErrorKind::TunnelFailed) << next.error().to_string();
        }
    }());
}
