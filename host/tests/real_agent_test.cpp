// The real agent under the supervisor, against the fake phone: it publishes
// the device the front ends read, and closing its pipe makes it clear every
// rail and exit within the grace time.
#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;
namespace vt = veltrani::testing;

constexpr const char* kUdid = "00008110-000C2D3E4F5A";

TEST(RealAgent, ASupervisedAgentPublishesTheDeviceAndLeavesCleanlyWhenItsPipeCloses) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir dir;
    const auto fixture = vt::make_pairing_fixture(dir.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.device_name = "Host Phone";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    const fs::path data = dir.path() / "data";
    auto agent_log = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "logs", ec)) all += read_text(e.path()).value_or("");
        return all;
    };

    EnvGuard usbmux("USBMUXD_SOCKET_ADDRESS");
    usbmux.unset();
    veltrani::host::AgentSupervisor supervisor(VELTRANI_AGENT_BIN, data);
    ASSERT_TRUE(supervisor.start_agent());
    ASSERT_TRUE(eventually(
        [&] {
            const auto devices = veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter);
            return devices.size() == 1 && !devices[0].stale && devices[0].status.report.connected;
        },
        60s))
        << "the agent never published the device; its log:\n" << agent_log();
    EXPECT_EQ(veltrani::host::device_label(veltrani::host::snapshot_devices(data, veltrani::host::kStaleAfter)[0]),
              "Host Phone");
    EXPECT_EQ(supervisor.agent_state(), veltrani::host::AgentState::Running);
    EXPECT_EQ(supervisor.stop_agent(veltrani::host::kStopGrace), veltrani::host::StopOutcome::Exited);
    EXPECT_NE(agent_log().find("supervisor exited (stdin closed) \u2014 clearing all rails before exit"),
              std::string::npos)
        << agent_log();
    EXPECT_EQ(supervisor.agent_state(), veltrani::host::AgentState::Restarting);
}

}  // namespace
