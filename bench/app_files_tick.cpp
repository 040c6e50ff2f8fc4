// The app-file traffic of one reconcile pass with the companion-app exchange
// on, against the fake phone: the app's desired.json read, the "controllers"
// folder listed, this computer's report written. Measured for an app whose
// desired.json is missing, beside the same pass for an app that has one (the
// reference, a pass where nothing fails), in alternating blocks so that
// drift of the machine falls on both alike. Over the cable (the app-files
// worker through lockdown) and inside the device tunnel (the location
// worker, holding a location). Prints the median wall time of a pass, the
// ratio to the reference, the app-container opens (vends) per pass and the
// fake phone's CPU per pass.
//
//   bench_app_files_tick [passes per block]      default: 40
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "process_cpu.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace veltrani;
namespace vt = veltrani::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUdid = "00008110-000A1B2C3D4F";
constexpr const char* kBundle = "com.veltrani.gps.companion";
constexpr int kBlocks = 5;

using bench::median_of;
using bench::own_cpu_ms;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::size_t vends(const vt::FakePhone& phone) {
    std::size_t n = 0;
    for (const auto& line : phone.events()) n += line.find("\"event\": \"house_arrest\"") != std::string::npos;
    return n;
}

// One pass's app files, as the reconcile pass asks for them; false when a
// step that must succeed failed.
asio::awaitable<bool> one_pass(std::shared_ptr<core::DeviceController> ctl, bool desired_expected) {
    auto desired = co_await ctl->read_app_file(kBundle, "desired.json");
    if (desired.ok() != desired_expected) {
        std::fprintf(stderr, "desired.json read: %s\n",
                     desired ? "found" : desired.error().to_string().c_str());
        co_return false;
    }
    auto listed = co_await ctl->read_app_dir(kBundle, "controllers");
    if (!listed) {
        std::fprintf(stderr, "listing failed: %s\n", listed.error().to_string().c_str());
        co_return false;
    }
    auto written = co_await ctl->write_app_file(kBundle, "controllers/0123456789abcdef0123456789abcdef.json",
                                                bytes_of(R"({"version":1,"id":"0123456789abcdef0123456789abcdef"})"));
    if (!written) {
        std::fprintf(stderr, "report write failed: %s\n", written.error().to_string().c_str());
        co_return false;
    }
    co_return true;
}

struct Figures {
    std::vector<double> wall_ms;
    std::size_t vends = 0;
    double phone_cpu_ms = 0;
    double our_cpu_ms = 0;
    int passes = 0;
};

bool run_block(const vt::FakePhone& phone, const std::shared_ptr<core::DeviceController>& ctl, bool with_desired,
               int passes, Figures& into) {
    // The app's desired.json appears or goes between blocks, as the app
    // writes or removes it.
    bool ok = async::block_on([&]() -> asio::awaitable<bool> {
        if (with_desired) co_return (co_await ctl->write_app_file(kBundle, "desired.json", bytes_of("{}"))).ok();
        (void)co_await ctl->remove_app_file(kBundle, "desired.json");
        co_return true;
    }());
    if (!ok) return false;
    // One pass to settle after the change.
    if (!async::block_on(one_pass(ctl, with_desired))) return false;
    const std::size_t vends0 = vends(phone);
    const double cpu0 = bench::process_cpu_ms(phone.pid()), ours0 = own_cpu_ms();
    for (int i = 0; i < passes; ++i) {
        const auto t0 = Clock::now();
        if (!async::block_on(one_pass(ctl, with_desired))) return false;
        into.wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    into.vends += vends(phone) - vends0;
    into.phone_cpu_ms += bench::process_cpu_ms(phone.pid()) - cpu0;
    into.our_cpu_ms += own_cpu_ms() - ours0;
    into.passes += passes;
    return true;
}

bool measure(const char* route, const vt::FakePhone& phone, const std::shared_ptr<core::DeviceController>& ctl,
             int passes) {
    Figures present, missing;
    for (int b = 0; b < kBlocks; ++b) {
        if (!run_block(phone, ctl, true, passes, present)) return false;
        if (!run_block(phone, ctl, false, passes, missing)) return false;
    }
    const double ref = median_of(present.wall_ms), miss = median_of(missing.wall_ms);
    const auto per = [](double total, int n) { return n ? total / n : 0.0; };
    std::printf("%s, %d passes each:\n", route, present.passes);
    const auto row = [&](const char* what, double median, const Figures& f) {
        std::printf("  %s median %.2f ms a pass, %.2f vends a pass, CPU a pass: ours %.2f ms, the phone's %.2f ms\n",
                    what, median, per(static_cast<double>(f.vends), f.passes), per(f.our_cpu_ms, f.passes),
                    per(f.phone_cpu_ms, f.passes));
    };
    row("desired.json present (reference):", ref, present);
    row("desired.json missing:            ", miss, missing);
    std::printf("  missing / present: %.2f\n", ref > 0 ? miss / ref : 0.0);
    return true;
}

// A controller that serves its files inside the tunnel, as over Wi-Fi; the
// tunnel itself is opened over the cable, which is all the session needs.
std::shared_ptr<core::DeviceController> tunnel_controller() {
    core::DeviceSessionSettings settings;
    settings.open_wifi_tunnel = [](core::WifiEndpoint) -> asio::awaitable<core::CtlResult<core::DeviceTunnel>> {
        auto provider = co_await core::usbmux_provider_for_udid(kUdid);
        if (!provider) co_return err(std::move(provider).error());
        auto tunnel = co_await handlet::start_cdtunnel(**provider);
        if (!tunnel)
            co_return err(core::ControllerError::tunnel_failed(handlet::format_device_error(tunnel.error())));
        const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
        auto executor = co_await asio::this_coro::executor;
        auto adapter = handlet::start_tunnel_adapter(tunnel->info, std::move(tunnel->stream), executor);
        if (!adapter)
            co_return err(core::ControllerError::tunnel_failed(handlet::format_device_error(adapter.error())));
        co_return core::DeviceTunnel{std::move(*adapter), rsd_port};
    };
    core::ControllerTasks tasks = core::ControllerTasks::real();
    tasks.location_session = core::device_session_task(std::move(settings));
    auto c = std::make_shared<core::DeviceController>(kUdid, std::move(tasks));
    c->wifi_endpoint = core::WifiEndpoint{"rp-pairing.plist", asio::ip::make_address("fd00:5::1"), 49152};
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = argc > 1 ? std::atoi(argv[1]) : 40;
    if (passes <= 0) passes = 40;
    if (!vt::enter_private_network_namespace()) {
        std::printf("skipped: needs a network namespace of its own (run as root)\n");
        return 0;
    }
    vt::TempDir dir;
    vt::PairingFixture fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.app_json = R"({"documents": {"controllers/fedcba9876543210fedcba9876543210.json": "{}"}})";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    {
        core::ControllerTasks tasks = core::ControllerTasks::real();
        auto usb = std::make_shared<core::DeviceController>(kUdid, std::move(tasks));
        if (!measure("over the cable (app-files worker, lockdown)", phone, usb, passes)) return 1;
    }
    if (int fd = ::open("/dev/net/tun", O_RDWR); fd < 0) {
        std::printf("inside the tunnel: skipped, /dev/net/tun is not available\n");
        return 0;
    } else {
        ::close(fd);
    }
    auto wifi = tunnel_controller();
    if (!async::block_on(wifi->set_location(48.8584, 2.2945))) {
        std::fprintf(stderr, "the tunnel's set failed\n");
        return 1;
    }
    if (!measure("inside the tunnel (location worker, holding a location)", phone, wifi, passes)) return 1;
    (void)async::block_on(wifi->clear_location());
    return 0;
}
