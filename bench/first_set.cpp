// The latency of one location request end to end against the fake phone:
// a fresh controller connects (usbmux, lockdown with TLS, the CoreDevice
// tunnel with our TCP stack over a TUN device, service discovery,
// instruments), sets a location and clears it. Printed beside the bare round
// trip of the same kind of socket (one usbmux ListDevices exchange), so the
// protocol's own waits stand out from the machine's. Beside the wall time it
// prints our own CPU time (this process, where the controller runs) and the
// fake phone's: wall time less the phone's CPU is what a phone that answers
// at once would leave, our compute and the loopback round trips. Last, what
// the agent adds before a hold's first set: the device's status read, and
// written again with the mark that the phone may show a location.
//
//   bench_first_set [runs]      default: 20
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handlet/usbmuxd/client.hpp"
#include "process_cpu.hpp"
#include "veltrani/agent/rails/drive.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace veltrani;
namespace vt = veltrani::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUdid = "00008110-000A1B2C3D4E";


std::string phone_config(const vt::PairingFixture& f) {
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    return vt::tunnel_phone_config(f, options);
}

double median_ms(std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    auto m = v[v.size() / 2];
    return std::chrono::duration<double, std::milli>(m).count();
}

using bench::median_of;
using bench::own_cpu_ms;

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs <= 0) runs = 20;
    if (!vt::enter_private_network_namespace()) {
        std::printf("skipped: needs a network namespace of its own (run as root)\n");
        return 0;
    }
    if (int fd = ::open("/dev/net/tun", O_RDWR); fd < 0) {
        std::printf("skipped: /dev/net/tun is not available\n");
        return 0;
    } else {
        ::close(fd);
    }
    vt::TempDir dir;
    vt::PairingFixture fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::FakePhone phone(phone_config(fixture));

    std::vector<Clock::duration> bare, full;
    std::vector<double> ours, phones;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto listed = async::block_on(handlet::list_usbmux_devices());
        if (!listed) {
            std::fprintf(stderr, "usbmux listing failed: %s\n", listed.error().to_string().c_str());
            return 1;
        }
        bare.push_back(Clock::now() - t0);
    }
    for (int i = 0; i < runs; ++i) {
        core::ControllerTasks tasks = core::ControllerTasks::real();
        tasks.location_session = core::device_session_task({});
        auto controller = std::make_shared<core::DeviceController>(kUdid, std::move(tasks));
        const double our0 = own_cpu_ms(), phone0 = bench::process_cpu_ms(phone.pid());
        auto t0 = Clock::now();
        bool ok = async::block_on([&]() -> asio::awaitable<bool> {
            auto set = co_await controller->set_location(48.8584, 2.2945);
            if (!set) {
                std::fprintf(stderr, "set failed: %s\n", set.error().to_string().c_str());
                co_return false;
            }
            auto cleared = co_await controller->clear_location();
            if (!cleared) {
                std::fprintf(stderr, "clear failed: %s\n", cleared.error().to_string().c_str());
                co_return false;
            }
            co_return true;
        }());
        if (!ok) return 1;
        full.push_back(Clock::now() - t0);
        controller.reset();  // its worker ends, and the CPU it spent is counted
        ours.push_back(own_cpu_ms() - our0);
        phones.push_back(bench::process_cpu_ms(phone.pid()) - phone0);
    }
    // The mark before the first set, on a status as the run loop leaves it
    // between ticks (connected, idle, no mark).
    std::vector<Clock::duration> marks;
    {
        const auto data = dir.path() / "data";
        state::StatusReport idle;
        idle.connected = true;
        idle.device = state::DeviceSummary{"Bench Phone", "iPhone15,2", "17.4"};
        for (int i = 0; i < runs; ++i) {
            agent::write_device_status(data, kUdid, idle, std::nullopt);
            // A phone this computer has set nothing on yet.
            agent::PhoneRecord record(kUdid);
            record.keep_files_in(data);
            auto t0 = Clock::now();
            (void)record.before_set();
            marks.push_back(Clock::now() - t0);
        }
    }
    double b = median_ms(bare), f = median_ms(full);
    std::printf("usbmux round trip (connect + ListDevices): median %.2f ms of %d\n", b, runs);
    std::printf("connect + set + clear on a fresh controller: median %.2f ms of %d (%.0f round trips' worth)\n", f,
                runs, f / b);
    // The phone's CPU is counted in clock ticks: a median over many runs.
    const double our = median_of(ours), theirs = median_of(phones);
    std::printf("  CPU per run: ours %.2f ms, the fake phone's %.2f ms; wall less the phone's CPU %.2f ms\n", our,
                theirs, f - theirs);
    const double m = median_ms(marks);
    std::printf("the mark written before a hold's first set: median %.3f ms of %d (%.1f%% of connect + set + clear)\n",
                m, runs, 100.0 * m / f);
    return 0;
}
