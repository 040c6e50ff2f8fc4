// The real agent's `run` with the companion-app exchange on, against the
// fake phone and its app container: the app's desired state and route reach
// the phone's location, each computer leaves its report in the app's
// "controllers" folder, and two agents on two data folders agree which of
// them drives the one phone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/testing/fake_phone.hpp"


namespace app_exchange_test {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
namespace json = veltrani::json;
using namespace std::chrono_literals;

constexpr const char* kBundle = "com.veltrani.gps.companion";
constexpr const char* kPhoneUdid = "00008110-000E1F2A3B4C";
const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');
const std::string kIdGone(32, 'c');

// `veltrani-gps-agent run` with the exchange on, its controller id fixed.
class AppAgent : public agent_test::AgentChild {
public:
    AppAgent(const fs::path& data, const std::string& controller_id)
        : AgentChild((write_controller_id(data, controller_id), data),
                     {std::string("VELTRANI_APP_BUNDLE_ID=") + kBundle, "VELTRANI_LOG=debug", "VELTRANI_SUPERVISED=1"}) {}
    ~AppAgent() { stop(); }
    AppAgent(const AppAgent&) = delete;
    AppAgent& operator=(const AppAgent&) = delete;

    std::optional<int> stop() { return AgentChild::stop(30s); }

private:
    static void write_controller_id(const fs::path& data, const std::string& controller_id) {
        fs::create_directories(data);
        vt::write_file(data / "controller-id", controller_id + "\n");
    }
};

const auto within = agent_test::eventually;

// The phone's app tree as fake_afc.py last wrote it: path -> text.
std::optional<std::string> phone_file(const fs::path& dump, const std::string& path) {
    auto text = agent_test::read_file(dump);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    const json::Value* files = v->find("files");
    const json::Value* f = files ? files->find(path) : nullptr;
    if (!f || !f->as_string()) return std::nullopt;
    return *f->as_string();
}

std::size_t phone_events(const vt::FakePhone& phone, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& e : phone.events())
        if (e.find(needle) != std::string::npos) ++n;
    return n;
}

class AppExchange : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
            GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
        fixture_ = vt::make_pairing_fixture(tmp_.path(), kPhoneUdid);
        dump_ = tmp_.path() / "app-documents.json";
    }

    // `documents`: name -> file text below the app's Documents.
    void start_phone(const std::vector<std::pair<std::string, std::string>>& documents) {
        std::string files;
        for (const auto& [name, text] : documents) {
            if (!files.empty()) files += ", ";
            files += json::quote(name) + ": " + json::quote(text);
        }
        vt::TunnelPhoneOptions options;
        options.udid = kPhoneUdid;
        options.device_name = "App Phone";
        options.app_json = "{\"documents\": {" + files + "}, \"dump\": " + json::quote(dump_.string()) + "}";
        phone_.emplace(vt::tunnel_phone_config(fixture_, options));
    }

    std::optional<std::string> report_of(const std::string& id) const {
        return phone_file(dump_, "Documents/controllers/" + id + ".json");
    }

    fs::path device_file(const fs::path& data, const char* name) const {
        return data / "devices" / kPhoneUdid / name;
    }

    vt::TempDir tmp_;
    vt::PairingFixture fixture_;
    fs::path dump_;
    std::optional<vt::FakePhone> phone_;
};

TEST_F(AppExchange, TheAppsRouteIsCachedAndPlayedAndTheReportReachesTheApp) {
    const std::string desired =
        R"({"version":1,"enabled":true,"latitude":null,"longitude":null,"provenance":"from-app","route_id":"r-app","route_paused":false})";
    const std::string route =
        R"({"version":1,"id":"r-app","name":"Quay","points":[{"lat":48.8584,"lon":2.2945},{"lat":48.8600,"lon":2.2960}],"speed":{"kind":"fixed","mps":1.5},"repeat":false})";
    ASSERT_TRUE(veltrani::state::read_desired_state_json(desired));
    ASSERT_TRUE(veltrani::state::read_route_json(route));
    start_phone({{"desired.json", desired}, {"route.json", route}});

    const fs::path data = tmp_.path() / "data-a";
    AppAgent agent(data, kIdA);
    // The route came from the app, byte for byte, into the device folder.
    ASSERT_TRUE(within([&] { return agent_test::read_file(device_file(data, "route.json")) == route; }, 30s))
        << agent_test::read_file(data.string() + ".out").value_or("");
    // The phone is shown a point of that route.
    EXPECT_TRUE(within([&] { return phone_events(*phone_, "\"latitude\": 48.8") > 0; }, 20s));
    // This computer's report reaches the app, naming its state.
    ASSERT_TRUE(within(
        [&] {
            auto report = report_of(kIdA);
            return report && report->find("\"spoofing\"") != std::string::npos;
        },
        20s))
        << report_of(kIdA).value_or("(none)");
    auto parsed = veltrani::state::read_controller_report_json(*report_of(kIdA));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, kIdA);
    EXPECT_TRUE(parsed->report.route.has_value());
    // Atomic writes leave no temporary file behind.
    EXPECT_EQ(phone_file(dump_, "Documents/controllers/." + kIdA + ".json.tmp"), std::nullopt);
    EXPECT_EQ(agent.stop(), 0) << agent_test::read_file(data.string() + ".out").value_or("");
}

TEST_F(AppExchange, TwoComputersAgreeThatTheOneTheAppNamesDrives) {
    using namespace veltrani::state;
    const std::string desired = R"({"version":1,"enabled":true,"latitude":51.5007,"longitude":-0.1246,)"
                                R"("provenance":"from-app","owner_id":")" + kIdA + R"(","route_paused":false})";
    ASSERT_TRUE(read_desired_state_json(desired));
    // A report last written long ago by a computer that is gone.
    StatusReport old;
    old.updated_at = 1000;
    const std::string abandoned = write_controller_report_json(make_controller_report(kIdGone, "Old PC", old));
    start_phone({{"desired.json", desired}, {"controllers/" + kIdGone + ".json", abandoned}});

    const fs::path data_a = tmp_.path() / "data-a";
    const fs::path data_b = tmp_.path() / "data-b";
    AppAgent a(data_a, kIdA);
    ASSERT_TRUE(within([&] { return report_of(kIdA).has_value(); }, 30s))
        << agent_test::read_file(data_a.string() + ".out").value_or("");
    ASSERT_TRUE(within([&] { return phone_events(*phone_, "\"latitude\": 51.5007") > 0; }, 20s));

    AppAgent b(data_b, kIdB);
    // B reads A's fresh report, stands aside and says who drives.
    ASSERT_TRUE(within(
        [&] {
            return agent_test::read_file(device_file(data_b, "status.json")).value_or("").find("Controlled by ") !=
                   std::string::npos;
        },
        30s))
        << agent_test::read_file(device_file(data_b, "status.json")).value_or("(none)");
    ASSERT_TRUE(within([&] { return report_of(kIdB).has_value(); }, 20s));
    // B removed the abandoned report when it listed the folder.
    EXPECT_TRUE(within([&] { return !report_of(kIdGone).has_value(); }, 20s));
    EXPECT_NE(agent_test::read_file(device_file(data_a, "status.json")).value_or("").find("\"spoofing\""),
              std::string::npos);
    // Only A ever opened the phone's tunnel.
    EXPECT_EQ(phone_events(*phone_, "\"event\": \"tunnel_open\""), 1u);
    EXPECT_EQ(b.stop(), 0) << agent_test::read_file(data_b.string() + ".out").value_or("");
    EXPECT_EQ(a.stop(), 0) << agent_test::read_file(data_a.string() + ".out").value_or("");
}

// The end of an agent's log, for a failure message.
std::string log_tail(const fs::path& data) {
    const std::string all = agent_test::log_text(data);
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

// The agent's peak resident memory so far (VmHWM), in kB.
std::optional<long> peak_rss_kb(pid_t pid) {
    auto status = agent_test::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    const auto at = status->find("VmHWM:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// A route in the app far over the size cap is refused from the size the
// phone states: not one byte of it is read, on the first pass or on the
// passes after it, so the agent's memory stays where it was.
TEST_F(AppExchange, TheAppsOversizedRouteIsRefusedWithoutBeingRead) {
    const std::string desired = R"({"version":1,"enabled":true,"latitude":null,"longitude":null,)"
                                R"("provenance":"from-app","route_id":"r-big","route_paused":false})";
    ASSERT_TRUE(veltrani::state::read_desired_state_json(desired));
    constexpr std::uint64_t kRouteBytes = 200000117;
    vt::TunnelPhoneOptions options;
    options.udid = kPhoneUdid;
    options.device_name = "App Phone";
    options.app_json = "{\"documents\": {\"desired.json\": " + json::quote(desired) +
                       "}, \"large_documents\": {\"route.json\": " + std::to_string(kRouteBytes) +
                       "}, \"dump\": " + json::quote(dump_.string()) + "}";
    phone_.emplace(vt::tunnel_phone_config(fixture_, options));

    const fs::path data = tmp_.path() / "data-a";
    AppAgent agent(data, kIdA);
    const auto status = [&] { return agent_test::read_file(device_file(data, "status.json")).value_or(""); };
    ASSERT_TRUE(within([&] { return status().find("too large to play") != std::string::npos; }, 30s))
        << status() << "\n" << log_tail(data);
    EXPECT_NE(status().find(std::to_string(kRouteBytes) + " bytes"), std::string::npos) << status();
    // A few more passes, each of which sees the same stamp.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(phone_events(*phone_, "\"file\": \"Documents/route.json\""), 0u);
    const auto peak = peak_rss_kb(agent.pid());
    ASSERT_TRUE(peak);
    std::cout << "agent peak RSS with a " << kRouteBytes << "-byte route in the app: " << *peak / 1024 << " MiB\n";
    EXPECT_LT(*peak, 96 * 1024) << "the route was held in memory";
    EXPECT_EQ(agent.stop(), 0) << agent_test::read_file(data.string() + ".out").value_or("");
}

TEST_F(AppExchange, WithoutAnOwnerExactlyOneComputerDrives) {
    const std::string desired = R"({"version":1,"enabled":true,"latitude":51.5007,"longitude":-0.1246,)"
                                R"("provenance":"from-app","route_paused":false})";
    ASSERT_TRUE(veltrani::state::read_desired_state_json(desired));
    start_phone({{"desired.json", desired}});
    const fs::path data_a = tmp_.path() / "data-a";
    const fs::path data_b = tmp_.path() / "data-b";
    const auto status_of = [&](const fs::path& data) {
        return agent_test::read_file(device_file(data, "status.json")).value_or("");
    };
    const auto spoofing = [&](const fs::path& data) {
        return status_of(data).find("\"session\": \"spoofing\"") != std::string::npos;
    };
    // A drives alone; B comes, sees A's report and stands aside, while A,
    // with the smaller id, keeps the device although B reports too.
    AppAgent a(data_a, kIdA);
    ASSERT_TRUE(within([&] { return spoofing(data_a); }, 30s)) << status_of(data_a);
    AppAgent b(data_b, kIdB);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(within([&] { return status_of(data_b).find("Controlled by ") != std::string::npos; }, 25s))
        << "A: " << status_of(data_a) << "\nB: " << status_of(data_b) << "\nB's log:\n" << log_tail(data_b);
    std::this_thread::sleep_until(started + 25s);
    // From then on exactly one drives, and always the same one.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(spoofing(data_a)) << i << " " << status_of(data_a);
        EXPECT_FALSE(spoofing(data_b)) << i << " " << status_of(data_b);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(b.stop(), 0) << agent_test::read_file(data_b.string() + ".out").value_or("");
    EXPECT_EQ(a.stop(), 0) << agent_test::read_file(data_a.string() + ".out").value_or("");
}

using agent_test::agent_cli;

// Under an agent started as the tray and the console host start it, the
// console's `set` and `clear` would change nothing on the phone: they say
// where the location comes from, write nothing and fail.
TEST_F(AppExchange, SetAndClearSayTheAppDrivesAndChangeNothing) {
    const std::string desired = R"({"version":1,"enabled":true,"latitude":51.5007,"longitude":-0.1246,)"
                                R"("provenance":"from-app","route_paused":false})";
    ASSERT_TRUE(veltrani::state::read_desired_state_json(desired));
    start_phone({{"desired.json", desired}});
    const fs::path data = tmp_.path() / "data-a";
    AppAgent agent(data, kIdA);
    ASSERT_TRUE(within([&] { return phone_events(*phone_, "\"latitude\": 51.5007") > 0; }, 30s))
        << agent_test::read_file(data.string() + ".out").value_or("");
    // The tick that set the location names its source in the index it writes last.
    ASSERT_TRUE(within(
        [&] {
            return agent_test::read_file(data / "devices.json").value_or("").find(
                       "\"desired_source\": \"companion-app\"") != std::string::npos;
        },
        10s))
        << agent_test::read_file(data / "devices.json").value_or("(none)");

    std::string output;
    EXPECT_EQ(agent_cli(data, "set 10 20", &output), 1);
    EXPECT_EQ(output,
              "not set on 00008110: the running agent takes its location from the Veltrani app on the phone \u2014 "
              "choose the location there\n"
              "  (`set` and `clear` apply when the agent runs without VELTRANI_APP_BUNDLE_ID; the tray and the console "
              "host always start it with the companion app)\n");
    EXPECT_EQ(agent_cli(data, "clear", &output), 1);
    EXPECT_EQ(output.rfind("not cleared on 00008110: the running agent takes its location from the Veltrani app", 0),
              0u)
        << output;
    EXPECT_FALSE(fs::exists(device_file(data, "desired.json")));

    // Two more ticks: the phone is still shown the app's location, and only it.
    for (int i = 0; i < 2; ++i) {
        fs::remove(data / "devices.json");
        ASSERT_TRUE(within([&] { return fs::exists(data / "devices.json"); }, 30s));
    }
    EXPECT_EQ(phone_events(*phone_, "\"latitude\": 10"), 0u);
    EXPECT_EQ(phone_events(*phone_, "\"event\": \"stop_simulation\""), 0u);
    EXPECT_EQ(agent.stop(), 0) << agent_test::read_file(data.string() + ".out").value_or("");
}

}  // namespace app_exchange_test
