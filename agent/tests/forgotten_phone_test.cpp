// A phone Forget let go of, plugged in while the real agent runs against the
// fake phone: the running agent ignores it until Set Up brings it back, so
// the location commands write nothing for it and say so, and `status` names
// it as forgotten rather than saying there is no device.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace forgotten_phone_program {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
namespace state = veltrani::state;
using namespace std::chrono_literals;

constexpr const char* kUdid = "00008110-000F0E0D0C0B";
constexpr const char* kForgotten =
    "it is forgotten on this computer \u2014 Set Up in the tray, or `veltrani-gps-agent bootstrap` with it on the "
    "cable, brings it back";

struct Said {
    int status = -1;
    std::string out;  // standard output and error together
};

Said agent_says(const fs::path& data, const std::string& words) {
    Said said;
    said.status = agent_test::agent_cli(data, words, &said.out);
    return said;
}

TEST(ForgottenPhone, TheLocationCommandsRefuseItAndStatusNamesIt) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    agent_test::TempDir tmp;
    const auto fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    vt::TunnelPhoneOptions options;
    options.udid = kUdid;
    options.device_name = "Forgotten Phone";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, options));

    const fs::path data = tmp.path() / "data";
    const fs::path folder = data / "devices" / kUdid;
    // What the tray's Forget writes.
    state::DeviceControl control;
    control.forgotten = true;
    const std::string forgotten_control = state::write_device_control_json_pretty(control);
    fs::create_directories(folder);
    vt::write_file(folder / "control.json", forgotten_control);
    agent_test::AgentChild agent(data, {});
    ASSERT_TRUE(agent_test::eventually([&] { return fs::exists(data / "devices.json"); }, 30s));

    const std::string refused = std::string("nothing done for 00008110: ") + kForgotten;
    const std::vector<std::string> commands = {
        "set 48.85 2.35",       std::string("set 48.85 2.35 manual ") + kUdid,
        "clear",                "clear 00008110-000f",
        "steer 90 1.5",         std::string("steer stop ") + kUdid,
        "route play route.json", std::string("route status ") + kUdid,
    };
    for (const auto& words : commands) {
        SCOPED_TRACE(words);
        const Said said = agent_says(data, words);
        EXPECT_EQ(said.status, 1) << said.out;
        EXPECT_NE(said.out.find(refused), std::string::npos) << said.out;
    }
    for (const char* name : {"desired.json", "route.json", "steering-state.json"})
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_EQ(agent_test::read_file(folder / "control.json").value_or(""), forgotten_control);

    for (const std::string words : {"status", "status 00008110"}) {
        SCOPED_TRACE(words);
        const Said said = agent_says(data, words);
        EXPECT_EQ(said.status, 0) << said.out;
        EXPECT_NE(said.out.find("00008110: forgotten on this computer \u2014 Set Up in the tray"), std::string::npos)
            << said.out;
        EXPECT_EQ(said.out.find("no devices yet"), std::string::npos) << said.out;
    }
    EXPECT_FALSE(phone.find_event("\"event\": \"simulate\"")) << "the forgotten phone was shown a location";
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(30s), std::optional<int>(0));
}

}  // namespace forgotten_phone_program

namespace forgotten_phone_program {

// Two phones held; one goes out of reach (its tunnel stays up, nothing is
// answered) and is then forgotten. Its clear waits for an answer that does
// not come, beside the ticks: the other phone's status goes on being written
// meanwhile, tick after tick.
TEST(ForgottenPhone, TheClearOfAForgottenPhoneHoldsUpNoOtherPhonesTick) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    const std::string away_udid = "00008101-000000000A01";
    const std::string kept_udid = "00008101-000000000B02";
    agent_test::TempDir tmp;
    const auto fixture = vt::make_pairing_fixture(tmp.path(), away_udid);
    const fs::path away = tmp.path() / "out-of-reach";
    vt::TunnelPhoneOptions a;
    a.udid = away_udid;
    a.device_name = "Far Phone";
    a.silent_when = away.string();
    vt::TunnelPhoneOptions b;
    b.udid = kept_udid;
    b.device_name = "Near Phone";
    vt::FakePhone phone(vt::tunnel_phones_config(fixture, {a, b}));
    const fs::path data = tmp.path() / "data";
    for (const auto& udid : {away_udid, kept_udid})
        ASSERT_EQ(agent_says(data, "set 48.8584 2.2945 manual " + udid).status, 0);

    agent_test::AgentChild agent(data, {});
    const auto status_of = [&](const std::string& udid) {
        return agent_test::read_file(data / "devices" / udid / "status.json").value_or("");
    };
    for (const auto& udid : {away_udid, kept_udid})
        ASSERT_TRUE(agent_test::eventually(
            [&] { return status_of(udid).find("\"session\": \"spoofing\"") != std::string::npos; }, 40s))
            << status_of(udid);

    vt::write_file(away, "");
    state::DeviceControl control;
    control.forgotten = true;
    vt::write_file(data / "devices" / away_udid / "control.json", state::write_device_control_json_pretty(control));
    // The phone took the clear and answers nothing: it waits out its limit.
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"instruments_silenced\"").has_value());
    const fs::path kept_status = data / "devices" / kept_udid / "status.json";
    const auto written = [&] {
        std::error_code ec;
        return fs::last_write_time(kept_status, ec);
    };
    // Three ticks' statuses, well inside the forgotten phone's clear (it
    // waits 30 s for its answer).
    int ticks = 0;
    for (auto last = written(); ticks < 3 && vt::wait_until([&] { return written() != last; }, 20s);) {
        last = written();
        ++ticks;
    }
    EXPECT_EQ(ticks, 3) << "the other phone's ticks waited for the forgotten phone's clear";
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(30s), std::optional<int>(0));
}

}  // namespace forgotten_phone_program
