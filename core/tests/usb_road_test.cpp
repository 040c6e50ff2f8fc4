// The whole USB road against the fake phone: usbmux, lockdown with TLS, the
// CoreDevice tunnel bridged to a TUN device in a network namespace of the
// test's own, and the kernel's TCP serving service discovery, instruments
// and the image mounter on the phone's tunnel address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/core/location_session.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace veltrani;
using namespace veltrani::core;
using namespace std::chrono_literals;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kRoadUdid = "00008110-000A1B2C3D4E";

#define REQUIRE_ROAD()                                                             \
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())                  \
    GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device"

std::string quoted_road(const std::string& s) { return "\"" + s + "\""; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct PhoneOptions {
    bool listed = true;
    bool mounted = true;
    int silent_instruments = 0;  // the first N instruments connections never speak
    int silent_mounter = 0;      // the first N image-mounter connections never answer
};

class UsbRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vt::tunnel_road_unavailable().empty()) return;
        certs_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_->path(), kRoadUdid);
        // A developer image in the flat layout; the fake mounter takes any bytes.
        ddi_ = certs_->path() / "ddi";
        std::filesystem::create_directories(ddi_);
        vt::write_file(ddi_ / "Image.dmg", std::string(4096, 'I'));
        vt::write_file(ddi_ / "Image.dmg.trustcache", "trust");
        vt::write_file(ddi_ / "BuildManifest.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    void start(const PhoneOptions& o = {}) {
        const std::string udid = o.listed ? kRoadUdid : "00008110-FFFFFFFFFFFF";
        vt::TunnelPhoneOptions options;
        options.udid = udid;
        options.mounted = o.mounted;
        options.silent_instruments = o.silent_instruments;
        options.silent_mounter = o.silent_mounter;
        const std::string config = vt::tunnel_phone_config(fixture_, options);
        phone_.emplace(config);
    }

    // Logged events of one kind, in order.
    std::vector<std::string> events(const std::string& kind) const {
        std::vector<std::string> out;
        for (auto& line : phone_->events())
            if (line.find("\"event\": " + quoted_road(kind)) != std::string::npos) out.push_back(line);
        return out;
    }

    // The events of one kind once there are `count` of them: for what the
    // phone logs with no answer the host waits for (a connection it never
    // answers, a tunnel the host closed).
    std::vector<std::string> events_once(const std::string& kind, std::size_t count) const {
        return phone_->wait_for_events_with("\"event\": " + quoted_road(kind), count);
    }

    static std::string coords(const char* lat, const char* lon) {
        return std::string("\"latitude\": ") + lat + ", \"longitude\": " + lon;
    }

    std::shared_ptr<DeviceController> controller(DeviceSessionSettings settings = {}) {
        ControllerTasks tasks = ControllerTasks::real();
        tasks.location_session = device_session_task(std::move(settings));
        auto c = std::make_shared<DeviceController>(kRoadUdid, std::move(tasks));
        c->ddi_dir = ddi_;
        return c;
    }

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    static inline std::filesystem::path ddi_;
    std::optional<vt::FakePhone> phone_;
};

TEST_F(UsbRoad, SetReachesInstrumentsExactlyAndReappliesShareOneConnection) {
    REQUIRE_ROAD();
    start();
    auto c = controller();
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto first = co_await c->set_location(48.8584, 2.2945);
        EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().to_string());
        auto second = co_await c->set_location(-33.856784, 151.215297);
        EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().to_string());
        auto cleared = co_await c->clear_location();
        EXPECT_TRUE(cleared.ok()) << (cleared.ok() ? "" : cleared.error().to_string());
    }());
    auto sets = events("simulate");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0].find(coords("48.8584", "2.2945")), std::string::npos) << sets[0];
    EXPECT_NE(sets[1].find(coords("-33.856784", "151.215297")), std::string::npos) << sets[1];
    EXPECT_EQ(events("stop_simulation").size(), 1u);
    // One worker, one tunnel, one instruments connection for all three.
    EXPECT_EQ(events("tunnel_open").size(), 1u);
    EXPECT_EQ(events("instruments_connect").size(), 1u);
    EXPECT_TRUE(c->has_location_worker());
}

TEST_F(UsbRoad, UnlistedDeviceIsNoDeviceAtOnce) {
    REQUIRE_ROAD();
    start({.listed = false});
    auto c = controller();
    const auto began = std::chrono::steady_clock::now();
    auto r = veltrani::testing::run(c->set_location(1.0, 2.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "no device connected");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(c->has_location_worker());
    EXPECT_TRUE(events("tunnel_open").empty());
}

TEST_F(UsbRoad, SilentInstrumentsTimesOutAndTheNextCallStartsAFreshWorker) {
    REQUIRE_ROAD();
    start({.silent_instruments = 1});
    DeviceSessionSettings settings;
    settings.connect_limit = 3000ms;
    auto c = controller(settings);
    c->limits.location = 1500ms;
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto first = co_await c->set_location(10.5, 20.25);
        EXPECT_FALSE(first.ok());
        if (!first.ok()) {
            EXPECT_EQ(first.error().kind(), ControllerErrorKind::Timeout) << first.error().to_string();
        }
        EXPECT_FALSE(c->has_location_worker());
        auto second = co_await c->set_location(10.5, 20.25);
        EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().to_string());
    }());
    // The silent connection's word is logged with no answer to wait for.
    EXPECT_EQ(events_once("instruments_connect", 2).size(), 2u);
    auto sets = events("simulate");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].find(coords("10.5", "20.25")), std::string::npos);
}

TEST_F(UsbRoad, WithoutTheImageTheSessionSaysSoInsteadOfNoDevice) {
    REQUIRE_ROAD();
    start({.mounted = false});
    auto c = controller();
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto set = co_await c->set_location(1.0, 2.0);
        EXPECT_FALSE(set.ok());
        if (!set.ok()) {
            EXPECT_EQ(set.error().to_string(), "Developer Disk Image is not mounted");
        }
        EXPECT_FALSE(c->has_location_worker());
        // The worker check of the verify command learns the same.
        auto check = co_await c->check_location_worker();
        EXPECT_FALSE(check.ok());
        if (!check.ok()) {
            EXPECT_EQ(check.error().kind(), ControllerErrorKind::DeveloperImageNotMounted);
        }
    }());
    EXPECT_EQ(events("rsd_handshake").size(), 2u);
    EXPECT_TRUE(events("instruments_connect").empty());
}

TEST_F(UsbRoad, MissingImageIsMountedOnceAndTheSetRetried) {
    REQUIRE_ROAD();
    start({.mounted = false});
    auto c = controller();
    LocationSession session(c, HoldSettings{60000ms, 50ms, 3});
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto applied = co_await apply_desired_location(session, *c, Coordinate{35.6586, 139.7454});
        EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error().to_string());
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({35.6586, 139.7454}));
        (void)co_await stop_location_session_step(session);
    }());
    // The first session found no instruments service; the mount's own
    // service discovery, then the next session's, came after.
    auto handshakes = events("rsd_handshake");
    ASSERT_GE(handshakes.size(), 3u);
    EXPECT_NE(handshakes[0].find("\"mounted\": false"), std::string::npos) << handshakes[0];
    EXPECT_NE(handshakes[2].find("\"mounted\": true"), std::string::npos) << handshakes[2];
    // The set after the mount, then the hold task's own first application.
    auto sets = events("simulate");
    ASSERT_GE(sets.size(), 1u);
    for (auto& set : sets) {
        EXPECT_NE(set.find("\"mounted\": true"), std::string::npos) << set;
        EXPECT_NE(set.find(coords("35.6586", "139.7454")), std::string::npos) << set;
    }
    int mounts = 0;
    for (auto& line : events("mounter"))
        if (line.find("\"MountImage\"") != std::string::npos) ++mounts;
    EXPECT_EQ(mounts, 1);
    ASSERT_EQ(events("mounter_bytes").size(), 1u);
    EXPECT_NE(events("mounter_bytes")[0].find("\"size\": 4096"), std::string::npos);
    EXPECT_EQ(events("stop_simulation").size(), 1u);
}

TEST_F(UsbRoad, ASilentImageMounterEndsTheMountAtItsLimitAndTheNextMountWorks) {
    REQUIRE_ROAD();
    start({.mounted = false, .silent_mounter = 1});
    const auto began = std::chrono::steady_clock::now();
    auto stuck = veltrani::testing::run(mount_developer_image_task(kRoadUdid, ddi_, MountLimits{.step = 500ms}));
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().kind(), ControllerErrorKind::Timeout) << stuck.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    auto mounted = veltrani::testing::run(mount_developer_image_task(kRoadUdid, ddi_, MountLimits{.step = 5000ms}));
    EXPECT_TRUE(mounted.ok()) << (mounted.ok() ? "" : mounted.error().to_string());
    EXPECT_EQ(events_once("mounter_connect", 2).size(), 2u);
    EXPECT_EQ(events("tunnel_open").size(), 2u);
    // Both mounts let their tunnels go, the one that gave up included; the
    // phone logs each once it has seen the host close it.
    EXPECT_EQ(events_once("tunnel_closed", 2).size(), 2u);
}

TEST_F(UsbRoad, HoldReappliesOnOneConnectionThenBacksOffAndIsLostWhenThePhoneGoes) {
    REQUIRE_ROAD();
    start();
    DeviceSessionSettings settings;
    settings.connect_limit = 2000ms;
    auto c = controller(settings);
    const HoldSettings hold{150ms, 100ms, 3};
    LocationSession session(c, hold);
    std::chrono::steady_clock::duration to_lost{};
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto applied = co_await apply_desired_location(session, *c, Coordinate{51.5007, -0.1246});
        EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error().to_string());
        co_await sleep_for(700ms);
        EXPECT_EQ(session_snapshot(session).state, SessionSnapshot::State::Spoofing);
        const auto reapplied = events("simulate").size();
        EXPECT_GE(reapplied, 3u);
        EXPECT_EQ(events("instruments_connect").size(), 1u);
        EXPECT_EQ(events("tunnel_open").size(), 1u);

        // The phone goes away: every retry fails and the session is lost.
        phone_.reset();
        const auto gone = std::chrono::steady_clock::now();
        for (int i = 0; i < 200 && session_snapshot(session).state != SessionSnapshot::State::Lost; ++i)
            co_await sleep_for(25ms);
        to_lost = std::chrono::steady_clock::now() - gone;
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::lost({51.5007, -0.1246}));
        (void)co_await stop_location_session_step(session);
    }());
    // Three waits of 100, 200 and 400 ms lie between the first failure and
    // the verdict, after up to one re-apply interval.
    EXPECT_GE(to_lost, 700ms);
    EXPECT_LT(to_lost, 5s);
}

}  // namespace

// device_info of a controller with a Wi-Fi endpoint is answered by its
// location worker from lockdown inside the tunnel (the Wi-Fi tunnel is stood
// in for by the cable's). The identity is read once per connection.
TEST_F(UsbRoad, DeviceInfoOverTheTunnelComesFromTheTrustedLockdownService) {
    REQUIRE_ROAD();
    start();
    DeviceSessionSettings settings;
    settings.open_wifi_tunnel = [](WifiEndpoint) -> asio::awaitable<CtlResult<DeviceTunnel>> {
        auto provider = co_await usbmux_provider_for_udid(kRoadUdid);
        if (!provider) co_return err(std::move(provider).error());
        auto tunnel = co_await handlet::start_cdtunnel(**provider);
        if (!tunnel) co_return err(ControllerError::tunnel_failed(handlet::format_device_error(tunnel.error())));
        const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
        auto executor = co_await asio::this_coro::executor;
        auto adapter = handlet::start_tunnel_adapter(tunnel->info, std::move(tunnel->stream), executor);
        if (!adapter) co_return err(ControllerError::tunnel_failed(handlet::format_device_error(adapter.error())));
        co_return DeviceTunnel{std::move(*adapter), rsd_port};
    };
    auto ctl = controller(std::move(settings));
    ctl->wifi_endpoint = WifiEndpoint{"rp-pairing.plist", asio::ip::make_address("fd00:5::1"), 49152};

    auto facts = veltrani::testing::run(ctl->device_info());
    ASSERT_TRUE(facts) << facts.error().to_string();
    EXPECT_EQ(*facts, (DeviceFacts{kRoadUdid, "Tunnel Phone", "iPhone15,3", "17.2.1"}));
    EXPECT_TRUE(ctl->has_location_worker());
    auto again = veltrani::testing::run(ctl->device_info());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *facts);

    const auto lockdown = events("trusted_lockdown");
    ASSERT_EQ(lockdown.size(), 5u);  // the check-in and four values, once
    EXPECT_NE(lockdown[0].find("\"RSDCheckin\""), std::string::npos);
    EXPECT_NE(lockdown[1].find("\"UniqueDeviceID\""), std::string::npos);
}
