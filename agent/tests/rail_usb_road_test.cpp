// A rail against the fake phone over USB: the desired state in the device's
// folder reaches the phone through the reconcile pass, the session re-applies
// it, and a disabled desired state clears it.
#include <gtest/gtest.h>

#include "veltrani/json/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/agent/rails/reconcile.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrani;
using namespace veltrani::agent;
namespace vt = veltrani::testing;

// The fixture, the fake phone, the device folder and the rail given to the manager share this id,
// which is how the pass finds the file that write_desired puts down.
constexpr const char* kRailUdid = "00008110-000B2C3D4E5F";

using veltrani::json::quote;

// The timer waits on the awaiting coroutine's own executor, so the session's hold task keeps
// running meanwhile. A blocking sleep would hold up the context's thread and no re-applied
// location would arrive to be counted.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::string phone_config(const vt::PairingFixture& f) {
    vt::TunnelPhoneOptions options;
    options.udid = kRailUdid;
    options.device_name = "Rail Phone";
    return vt::tunnel_phone_config(f, options);
}

// A disabled state is written without coordinates or provenance, so those keep their defaults. The
// folder is made first because the first call finds none; a later call replaces the file.
void write_desired(const std::filesystem::path& data, bool enabled) {
    state::DesiredState d;
    d.enabled = enabled;
    if (enabled) {
        d.latitude = 45.4642;
        d.longitude = 9.19;
        d.provenance = state::Provenance::Manual;
    }
    std::filesystem::create_directories(data / "devices" / kRailUdid);
    vt::write_file(data / "devices" / kRailUdid / "desired.json", state::write_desired_state_json(d));
}

TEST(RailUsbRoad, ADesiredLocationIsHeldOnThePhoneAndClearedWhenDisabled) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kRailUdid);
    vt::FakePhone phone(phone_config(fixture));
    const std::filesystem::path data = dir.path() / "data";
    write_desired(data, true);

    // Matches the event's text as the fake phone prints it, with one space after the colon. The
    // quotes round the kind keep "simulate" apart from "stop_simulation".
    auto count = [&phone](const std::string& kind) {
        std::size_t n = 0;
        for (auto& line : phone.events())
            if (line.find("\"event\": " + quote(kind)) != std::string::npos) ++n;
        return n;
    };

    asio::io_context ctx;
    RailManagerDeps deps;
    deps.executor = ctx.get_executor();
    deps.make_controller = [](const ControllerSpec& spec) -> std::shared_ptr<core::DeviceOps> {
        core::ControllerTasks tasks = core::ControllerTasks::real();
        core::DeviceSessionSettings settings;
        settings.connect_limit = 3000ms;
        tasks.location_session = core::device_session_task(settings);
        return std::make_shared<core::DeviceController>(spec.udid, std::move(tasks));
    };
    deps.run_pass = reconcile_pass_runner();
    RailManager manager(core::HoldSettings{200ms, 100ms, 3}, std::move(deps));

    // One round of the manager. The rails are synced first, so that there is a rail to drive, and
    // the results are then drained until next() gives none; without applying them, last_status
    // would stay as it was.
    auto tick = [&]() -> asio::awaitable<void> {
        manager.sync_rails({{{kRailUdid, RailLink::UsbCable}}, {}}, {}, SyncContext{std::nullopt, data});
        manager.update_reconnect_backoff({kRailUdid}, true);
        manager.drive_due_rails(std::nullopt, data, "me", "This PC");
        while (auto outcome = co_await manager.passes().next()) manager.apply_pass_result(std::move(*outcome));
    };

    // The coroutine reads its captures from this temporary closure, which lives until the end of
    // the statement, so the work has to finish inside vt::run.
    vt::run(ctx, [&]() -> asio::awaitable<void> {
        co_await tick();
        const Rail& rail = manager.rails().at(kRailUdid);
        EXPECT_TRUE(rail.last_status && rail.last_status->connected);
        EXPECT_EQ(rail.last_status->session, state::SessionState::Spoofing)
            << rail.last_status->remediation << " / " << rail.last_status->error.value_or("no error");
        EXPECT_EQ(rail.last_status->motion, state::Motion::Still);
        EXPECT_EQ(rail.last_status->transport, state::Transport::Usb);
        EXPECT_GE(count("simulate"), 1u);
        for (auto& line : phone.events()) {
            if (line.find("\"event\": \"simulate\"") == std::string::npos) continue;
            EXPECT_NE(line.find("\"latitude\": 45.4642, \"longitude\": 9.19"), std::string::npos) << line;
        }

        // The session keeps it applied on its interval; a steady target costs
        // the pass no location call of its own.
        co_await sleep_for(900ms);
        co_await tick();
        // The 900 ms wait has room for four steps of the 200 ms given to HoldSettings. With the
        // first set that makes five, so asking for four leaves one to spare on a slow machine.
        EXPECT_GE(count("simulate"), 4u);
        EXPECT_EQ(count("stop_simulation"), 0u);

        write_desired(data, false);
        co_await tick();
        EXPECT_EQ(manager.rails().at(kRailUdid).last_status->session, state::SessionState::Idle);
        EXPECT_FALSE(manager.rails().at(kRailUdid).last_status->motion);
        EXPECT_EQ(count("stop_simulation"), 1u);
        // Counted after the clearing pass. The 600 ms that follow span three steps of 200 ms, long
        // enough for a hold task that was still running to add to the count.
        const std::size_t sets = count("simulate");
        co_await sleep_for(600ms);
        EXPECT_EQ(count("simulate"), sets);  // nothing follows the clear
    }());
}

}  // namespace
