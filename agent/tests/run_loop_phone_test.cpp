// The real agent's `run` against the fake usbmux and the fake phone: the
// rail limit, and a location set by the `set` command that reaches the phone,
// is kept applied, and is cleared last on every way the agent is stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/testing/fake_phone.hpp"


namespace {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
using namespace std::chrono_literals;

// The agent, supervised or not.
class Agent : public agent_test::AgentChild {
public:
    Agent(const fs::path& data, bool supervised)
        : AgentChild(data, supervised ? std::vector<std::string>{"VELTRANI_SUPERVISED=1"} : std::vector<std::string>{}) {}
};

using agent_test::eventually;

using agent_test::log_text;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(RunWithDevices, NineDevicesGiveEightRailsAndTheNinthTheLimitText) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::TempDir tmp;
    std::string devices;
    for (int i = 1; i <= 9; ++i) {
        if (i > 1) devices += ", ";
        devices += R"({"udid": "00008101-00000000000000)" + std::to_string(i) + R"(", "device_id": )" +
                   std::to_string(i) + "}";
    }
    vt::FakePhone usbmux(R"({"port": 27015, "devices": [)" + devices + "]}");
    const fs::path data = tmp.path() / "data";
    Agent agent(data, false);
    const fs::path index = data / "devices.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(index); }, 30s)) << "the first tick writes the index";
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);

    const std::string text = agent_test::read_file(index).value_or("");
    for (int i = 1; i <= 9; ++i)
        EXPECT_NE(text.find("00008101-00000000000000" + std::to_string(i)), std::string::npos) << i << "\n" << text;
    // Cabled devices are admitted in udid order: the largest waits.
    const auto ninth = agent_test::read_file(data / "devices" / "00008101-000000000000009" / "status.json");
    ASSERT_TRUE(ninth);
    EXPECT_NE(ninth->find("\"remediation\": \"Device limit reached (max 8)\""), std::string::npos) << *ninth;
    const std::string log = log_text(data);
    EXPECT_EQ(count_of(log, "rail spawned"), 8u) << log;
}

// The phone's location commands (sets and clears) logged after `from`.
std::vector<std::string> location_commands(const vt::FakePhone& phone, std::size_t from) {
    std::vector<std::string> out;
    const auto events = phone.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].find("\"event\": \"simulate\"") != std::string::npos) out.push_back("set");
        if (events[i].find("\"event\": \"stop_simulation\"") != std::string::npos) out.push_back("clear");
    }
    return out;
}

std::string status_text(const fs::path& data, const char* udid) {
    return agent_test::read_file(data / "devices" / udid / "status.json").value_or("");
}

#define REQUIRE_TUNNEL_ROAD()                                                  \
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty()) \
    GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device"

// One phone on the tunnel road, paired with this computer, in a folder of its
// own that also holds the agent's data folder. `adjust` changes what the test
// needs of the phone (the folder is at hand for the files that steer it).
struct TunnelRig {
    using Adjust = std::function<void(vt::TunnelPhoneOptions&, const fs::path& folder)>;

    explicit TunnelRig(const char* phone_udid, const Adjust& adjust = {})
        : udid(phone_udid),
          fixture(vt::make_pairing_fixture(tmp.path(), udid)),
          options(options_for(udid, tmp.path(), adjust)),
          phone(vt::tunnel_phone_config(fixture, options)) {}

    std::string status() const { return status_text(data, udid); }
    // Whether the phone's status comes to say `needle` within `limit`.
    bool status_comes_to(const std::string& needle, std::chrono::seconds limit) const {
        return eventually([&] { return status().find(needle) != std::string::npos; }, limit);
    }

    vt::TempDir tmp;
    const char* udid;
    vt::PairingFixture fixture;
    vt::TunnelPhoneOptions options;
    vt::FakePhone phone;
    const fs::path data = tmp.path() / "data";
    const fs::path dev = data / "devices" / udid;

private:
    static vt::TunnelPhoneOptions options_for(const char* udid, const fs::path& folder, const Adjust& adjust) {
        vt::TunnelPhoneOptions o;
        o.udid = udid;
        if (adjust) adjust(o, folder);
        return o;
    }
};

TEST(RunWithDevices, ASetLocationIsHeldAndEveryWayOfStoppingClearsItLast) {
    REQUIRE_TUNNEL_ROAD();
    constexpr const char* kUdid = "00008110-000C3D4E5F60";
    TunnelRig rig(kUdid, [](vt::TunnelPhoneOptions& o, const fs::path&) { o.device_name = "Loop Phone"; });

    struct Way {
        const char* name;
        bool supervised;
        std::function<void(Agent&)> stop;
        const char* logged;
    };
    const std::vector<Way> ways = {
        {"SIGINT", false, [](Agent& a) { a.signal(SIGINT); }, "shutdown signal — clearing all rails before exit"},
        {"SIGTERM", false, [](Agent& a) { a.signal(SIGTERM); }, "shutdown signal — clearing all rails before exit"},
        {"stdin closed", true, [](Agent& a) { a.close_stdin(); },
         "supervisor exited (stdin closed) — clearing all rails before exit"},
    };
    bool first = true;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const fs::path data = rig.tmp.path() / (std::string("data-") + (way.supervised ? "sup" : way.name));
        const std::size_t from = rig.phone.events().size();
        Agent agent(data, way.supervised);
        ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
        const std::string set = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN
                                "' set 48.8584 2.2945 manual >'" + data.string() + ".set' 2>&1";
        ASSERT_EQ(std::system(set.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return !location_commands(rig.phone, from).empty(); }, 20s))
            << "the next tick's pass sets the location";
        const auto sets = rig.phone.events();
        bool at_point = false;
        for (std::size_t i = from; i < sets.size(); ++i)
            if (sets[i].find("\"latitude\": 48.8584, \"longitude\": 2.2945") != std::string::npos) at_point = true;
        EXPECT_TRUE(at_point);
        if (first) {
            // Held: the status says so, and the hold re-applies the point
            // on its interval while nothing changes.
            const fs::path status = data / "devices" / kUdid / "status.json";
            EXPECT_TRUE(eventually(
                [&] {
                    return agent_test::read_file(status).value_or("").find("\"session\": \"spoofing\"") !=
                           std::string::npos;
                },
                10s))
                << agent_test::read_file(status).value_or("");
            const std::size_t applied = location_commands(rig.phone, from).size();
            EXPECT_TRUE(eventually([&] { return location_commands(rig.phone, from).size() > applied; }, 8s));
            first = false;
        }

        way.stop(agent);
        ASSERT_EQ(agent.wait_exit(60s), 0) << agent_test::read_file(data.string() + ".out").value_or("");
        std::this_thread::sleep_for(300ms);
        const auto commands = location_commands(rig.phone, from);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "clear");
        EXPECT_EQ(commands.front(), "set");
        EXPECT_NE(log_text(data).find(way.logged), std::string::npos);
    }
}

// The agent's own command line, run against the data folder; its exit status.
int agent_command(const fs::path& data, const std::string& words) {
    const std::string line = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >>'" +
                             data.string() + ".cmd' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A terminal turns each line break into a carriage return and a line break.
std::string without_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The same without the colour codes.
std::string as_read(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            const auto end = text.find('m', i);
            if (end != std::string::npos) i = end;
            continue;
        }
        out.push_back(text[i]);
    }
    return without_returns(out);
}

std::string today_log_name() {
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{day};
    char name[32];
    std::snprintf(name, sizeof name, "agent.%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return name;
}

// `run` in a terminal window, with two phones of one chip family: it says
// that it runs and how it stops, names each phone apart from the other in
// what it prints and logs, and says on the terminal which phone its clear
// did not reach. A second `run` on the folder says why it ends.
TEST(RunWithDevices, OnATerminalRunSaysWhatItDoesAndTellsPhonesOfOneFamilyApart) {
    REQUIRE_TUNNEL_ROAD();
    const std::string far = "00008101-000000000A01";
    const std::string near = "00008101-000000000B02";
    vt::TempDir tmp;
    const auto fixture = vt::make_pairing_fixture(tmp.path(), far);
    vt::TunnelPhoneOptions a;
    a.udid = far;
    a.device_name = "iPhone";
    a.silent_when = (tmp.path() / "out-of-reach").string();
    vt::TunnelPhoneOptions b;
    b.udid = near;
    b.device_name = "iPhone";
    vt::FakePhone phone(vt::tunnel_phones_config(fixture, {a, b}));
    const fs::path data = tmp.path() / "data";

    agent_test::AgentChild agent(data, {}, true);
    const std::string started = "Veltrani GPS agent running on the data folder " + data.string() + "\n  log: " +
                                (data / "logs" / today_log_name()).string() +
                                "\nPress Ctrl+C to stop: it clears every phone's simulated location first.\n";
    ASSERT_TRUE(eventually([&] { return without_returns(agent.terminal_text()).size() >= started.size(); }, 30s))
        << agent.terminal_text();
    EXPECT_EQ(without_returns(agent.terminal_text()).substr(0, started.size()), started);
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));

    {
        agent_test::AgentChild second(data, {}, true);
        ASSERT_EQ(second.wait_exit(15s), std::optional<int>(0));
        EXPECT_EQ(without_returns(second.terminal_text()),
                  "\x1b[33mwarning\x1b[0m: another Veltrani GPS agent is already running for this data dir \u2014 exiting\n");
    }
    {
        // Started by a supervisor, whose own window says what goes on: only
        // why it ends.
        agent_test::AgentChild supervised(data, {"VELTRANI_SUPERVISED=1"}, true);
        ASSERT_EQ(supervised.wait_exit(15s), std::optional<int>(0));
        EXPECT_EQ(without_returns(supervised.terminal_text()),
                  "another Veltrani GPS agent is already running for this data folder (" + data.string() +
                      ") \u2014 exiting\n");
    }

    const fs::path said = data.string() + ".cmd";
    for (const auto& [selector, shown] : {std::pair{std::string("00008101-000000000a"), std::string("00008101-000000000A")},
                                          std::pair{std::string("00008101-000000000B"), std::string("00008101-000000000B")}}) {
        fs::remove(said);
        ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 " + selector), 0);
        EXPECT_EQ(agent_test::read_file(said).value_or(""), "set desired for " + shown + "\n");
    }
    const auto spoofing = [&](const std::string& udid) {
        return status_text(data, udid.c_str()).find("\"session\": \"spoofing\"") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return spoofing(far) && spoofing(near); }, 40s)) << log_text(data);
    const std::string log = log_text(data);
    EXPECT_NE(log.find("rail spawned udid=00008101-000000000A"), std::string::npos) << log;
    EXPECT_NE(log.find("rail spawned udid=00008101-000000000B"), std::string::npos) << log;
    EXPECT_EQ(log.find("udid=00008101 "), std::string::npos) << "no line names a phone by the family's 8 characters";

    // The far phone stops answering; Ctrl+C.
    vt::write_file(tmp.path() / "out-of-reach", "");
    std::this_thread::sleep_for(1s);
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(30s), std::optional<int>(1)) << log_text(data);
    std::this_thread::sleep_for(200ms);
    const std::string shown = as_read(agent.terminal_text());
    EXPECT_NE(shown.find("warning: device left showing its simulated location \u2014 its clear did not reach it "
                         "udid=00008101-000000000A "),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("udid=00008101-000000000B"), std::string::npos) << "the near phone was cleared\n" << shown;
    EXPECT_TRUE(shown.ends_with("stopped \u2014 a phone may still show its simulated location (see the warning above)\n"))
        << shown;
    EXPECT_EQ(agent_test::read_file(data.string() + ".out").value_or(""), "") << "standard output stays empty";
}

// The wizard sets the image folder while the agent runs: the next mount takes
// the image from there, without a restart.
TEST(RunWithDevices, ADeveloperImageFolderSetWhileRunningServesTheNextMount) {
    REQUIRE_TUNNEL_ROAD();
    TunnelRig rig("00008110-000C3D4E5F61", [](vt::TunnelPhoneOptions& o, const fs::path&) { o.mounted = false; });
    Agent agent(rig.data, false);
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.data / "devices.json"); }, 30s));
    ASSERT_EQ(agent_command(rig.data, "set 48.8584 2.2945 manual"), 0);
    ASSERT_TRUE(rig.status_comes_to("No developer image found", 30s)) << rig.status();

    const fs::path ddi = rig.tmp.path() / "imported image";
    fs::create_directories(ddi);
    agent_test::write_file(ddi / "Image.dmg", std::string(4096, 'I'));
    agent_test::write_file(ddi / "Image.dmg.trustcache", "trust");
    agent_test::write_file(ddi / "BuildManifest.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    ASSERT_EQ(agent_command(rig.data, "set-ddi-dir '" + ddi.string() + "'"), 0);
    const auto mounted = [&] {
        for (const auto& e : rig.phone.events())
            if (e.find("\"event\": \"mounter_bytes\"") != std::string::npos && e.find("\"size\": 4096") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(mounted, 30s)) << "the image of the new folder is sent";
    EXPECT_TRUE(rig.status_comes_to("\"session\": \"spoofing\"", 30s)) << rig.status();
    EXPECT_NE(log_text(rig.data).find("developer image folder setting changed"), std::string::npos);
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);
}

// What the phone cannot show is never passed off as shown: an unusable target
// lets go of the old location and says why, and a route the agent cannot
// play is refused by `route play` or named in the status.
// The phone holding a location is unplugged: its status asks for the cable
// (not the developer setup) and keeps saying the same while the agent looks
// for it again, tick after tick.
TEST(RunWithDevices, AnUnpluggedPhoneAsksForItsCableAndTheAdviceHoldsStill) {
    REQUIRE_TUNNEL_ROAD();
    TunnelRig rig("00008110-000C3D4E5F63", [](vt::TunnelPhoneOptions& o, const fs::path& folder) {
        o.device_name = "Cable Phone";
        o.unplugged_when = (folder / "unplugged").string();
    });
    Agent agent(rig.data, false);
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.data / "devices.json"); }, 30s));
    ASSERT_EQ(agent_command(rig.data, "set 48.8584 2.2945 manual"), 0);
    ASSERT_TRUE(rig.status_comes_to("\"session\": \"spoofing\"", 20s)) << rig.status();

    vt::write_file(rig.options.unplugged_when, "");
    const std::string connect = "\"remediation\": \"Connect your iPhone\"";
    ASSERT_TRUE(rig.status_comes_to(connect, 15s)) << rig.status();
    // Several ticks, and the look at the device 2 s on: each status written
    // gives the same advice, none the developer-image one.
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && fs::exists(rig.dev / "status.json")) {
        const std::string text = rig.status();
        if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
        std::this_thread::sleep_for(100ms);
    }
    for (const auto& text : seen) {
        EXPECT_NE(text.find(connect), std::string::npos) << text;
        EXPECT_EQ(text.find("connect it to Xcode once"), std::string::npos) << text;
        EXPECT_EQ(text.find("reconnecting when your device is reachable"), std::string::npos) << text;
    }
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait_exit(30s).has_value());
}

TEST(RunWithDevices, WhatCannotBeShownIsSaidInTheStatus) {
    REQUIRE_TUNNEL_ROAD();
    TunnelRig rig("00008110-000C3D4E5F62");
    Agent agent(rig.data, false);
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.data / "devices.json"); }, 30s));
    ASSERT_EQ(agent_command(rig.data, "set 10 20 manual"), 0);
    ASSERT_TRUE(rig.status_comes_to("\"session\": \"spoofing\"", 30s)) << rig.status();

    // A desired state the `set` command would have refused, written as the
    // companion app or a script could.
    const std::size_t from = rig.phone.events().size();
    agent_test::write_file(rig.dev / "desired.json",
                           R"({"version":1,"enabled":true,"latitude":95,"longitude":20,"provenance":"manual"})");
    ASSERT_TRUE(rig.status_comes_to("the requested location 95, 20 is not usable", 20s)) << rig.status();
    const std::string status = rig.status();
    EXPECT_NE(status.find("\"remediation\": \"The requested location 95, 20 can't be shown"), std::string::npos) << status;
    EXPECT_NE(status.find("\"session\": \"idle\""), std::string::npos) << status;
    const auto commands = location_commands(rig.phone, from);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "clear") << "the old location is not left on the phone";

    // Over the point cap: refused, nothing written.
    std::string crowded = R"({"version":1,"id":"x","points":[)";
    for (int i = 0; i <= 20000; ++i) crowded += std::string(i ? "," : "") + R"({"lat":0,"lon":)" + std::to_string(i * 1e-5) + "}";
    crowded += R"(],"speed":{"kind":"fixed","mps":1}})";
    agent_test::write_file(rig.tmp.path() / "crowded.json", crowded);
    EXPECT_NE(agent_command(rig.data, "route play '" + (rig.tmp.path() / "crowded.json").string() + "'"), 0);
    EXPECT_NE(agent_test::read_file(rig.data.string() + ".cmd").value_or("").find(
                  "crowded.json: too many points (20001); the limit is 20000"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(rig.dev / "route.json"));

    // A route.json larger than the agent reads, put there by hand.
    ASSERT_EQ(agent_command(rig.data, "set 10 20 manual"), 0);
    agent_test::write_file(rig.dev / "route.json",
                           R"({"version":1,"id":"r1-big","name":")" + std::string(5u << 20, 'n') +
                               R"(","points":[{"lat":1,"lon":2}],"speed":{"kind":"fixed","mps":1}})");
    agent_test::write_file(rig.dev / "control.json", R"({"route_id":"r1-big","route_started_at":100})");
    ASSERT_TRUE(rig.status_comes_to("route.json is too large to play", 20s)) << rig.status();
    EXPECT_NE(log_text(rig.data).find("the route cannot be played: route.json is too large to play"),
              std::string::npos);
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);
}

// The output the one-shot commands appended since `from` bytes.
std::string command_output(const fs::path& data, std::size_t from) {
    const std::string all = agent_test::read_file(data.string() + ".cmd").value_or("");
    return from < all.size() ? all.substr(from) : std::string();
}

std::size_t command_output_size(const fs::path& data) {
    return agent_test::read_file(data.string() + ".cmd").value_or("").size();
}

// The commands that report on a route and on steering say what the phone is
// shown: a playing route holds steering back, and a route loaded while
// spoofing is off plays nothing.
TEST(RunWithDevices, RouteAndSteeringTextsSayWhatThePhoneIsShown) {
    REQUIRE_TUNNEL_ROAD();
    TunnelRig rig("00008110-000C3D4E5F63");
    // Far north of the set point, slowly: the route plays all through the test.
    agent_test::write_file(rig.tmp.path() / "Quay.json",
                           R"({"version":1,"id":"x","name":"Quay","points":[{"lat":10,"lon":20},{"lat":10.01,"lon":20}],)"
                           R"("speed":{"kind":"fixed","mps":1}})");
    const std::string play = "route play '" + (rig.tmp.path() / "Quay.json").string() + "'";
    Agent agent(rig.data, false);
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.data / "devices.json"); }, 30s));
    ASSERT_EQ(agent_command(rig.data, "set 10 20 manual"), 0);
    ASSERT_EQ(agent_command(rig.data, play), 0);
    ASSERT_TRUE(rig.status_comes_to("\"motion\": \"route\"", 30s)) << rig.status();

    std::size_t from = command_output_size(rig.data);
    ASSERT_EQ(agent_command(rig.data, "steer 90 10"), 0);
    EXPECT_NE(command_output(rig.data, from).find("  route 'Quay' is playing on 00008110: steering applies when it ends"),
              std::string::npos)
        << command_output(rig.data, from);
    ASSERT_TRUE(rig.status_comes_to("\"steering\": {", 30s)) << rig.status();
    from = command_output_size(rig.data);
    ASSERT_EQ(agent_command(rig.data, "steer status"), 0);
    EXPECT_EQ(command_output(rig.data, from),
              "steering east at 10.0 m/s on 00008110 waits: route 'Quay' is playing\n"
              "  steering applies when the route ends (`route stop` ends it)\n");
    // The steering position was never the phone's: it does not become the
    // desired location.
    const auto desired_before = agent_test::read_file(rig.dev / "desired.json");
    from = command_output_size(rig.data);
    ASSERT_EQ(agent_command(rig.data, "steer stop"), 0);
    EXPECT_EQ(command_output(rig.data, from), "stopped steering on 00008110\n");
    EXPECT_EQ(agent_test::read_file(rig.dev / "desired.json"), desired_before);

    // Spoofing off, then a route: it is loaded, and plays nothing.
    ASSERT_EQ(agent_command(rig.data, "clear"), 0);
    ASSERT_EQ(agent_command(rig.data, play), 0);
    ASSERT_EQ(agent_command(rig.data, "steer 0 1"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = rig.status();
            return text.find("\"session\": \"idle\"") != std::string::npos &&
                   text.find("\"route\": {") != std::string::npos;
        },
        30s))
        << rig.status();
    const std::string off =
        "  spoofing is off \u2014 `set <lat> <lon>` turns it on (it ends a route or steering: start them after it)\n";
    from = command_output_size(rig.data);
    ASSERT_EQ(agent_command(rig.data, "route status"), 0);
    EXPECT_EQ(command_output(rig.data, from),
              "route 'Quay' is loaded on 00008110 (0/1113 m) but does not play\n" + off);
    from = command_output_size(rig.data);
    ASSERT_EQ(agent_command(rig.data, "steer status"), 0);
    EXPECT_EQ(command_output(rig.data, from), "a vector is set on 00008110 but the agent is not driving it\n" + off);
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);
}

// Waits for `n` more ticks of the agent on `data` (each rewrites the index).
bool wait_ticks(const fs::path& data, int n) {
    for (int i = 0; i < n; ++i) {
        fs::remove(data / "devices.json");
        if (!eventually([&] { return fs::exists(data / "devices.json"); }, 30s)) return false;
    }
    return true;
}

// Without the phone service both listings fail on every tick: each failure
// is logged once, and the service's return once, at info.
TEST(RunWithDevices, AMissingPhoneServiceIsLoggedOnceAndItsReturnAtInfo) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    Agent agent(data, false);
    ASSERT_TRUE(wait_ticks(data, 10));
    std::string log = log_text(data);
    EXPECT_EQ(count_of(log, "usbmux enumeration failed"), 2u) << log;
    EXPECT_EQ(count_of(log, " WARN "), 2u) << log;

    vt::FakePhone usbmux(R"({"port": 27015, "devices": []})");
    ASSERT_TRUE(eventually([&] { return count_of(log_text(data), "usbmux enumeration works again") == 2; }, 30s))
        << log_text(data);
    ASSERT_TRUE(wait_ticks(data, 2));
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);
    log = log_text(data);
    EXPECT_EQ(count_of(log, "usbmux enumeration failed"), 2u) << log;
    EXPECT_EQ(count_of(log, "INFO veltrani_gps_agent::rail_manager: usbmux enumeration works again"), 2u) << log;
}

// desired.json in a shape that cannot be read (a FIFO, a folder, a file far
// over the limit): the pass falls back to "disabled", and says so once for
// each change, however many ticks it meets it.
TEST(RunWithDevices, AnUnreadableDesiredFileIsLoggedOncePerChange) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    constexpr const char* kUdid = "00008101-000000000000001";
    vt::TempDir tmp;
    vt::FakePhone usbmux(std::string(R"({"port": 27015, "devices": [{"udid": ")") + kUdid + R"(", "device_id": 1}]})");
    const fs::path data = tmp.path() / "data";
    const fs::path desired = data / "devices" / kUdid / "desired.json";
    fs::create_directories(desired.parent_path());
    ASSERT_EQ(::mkfifo(desired.c_str(), 0600), 0);
    Agent agent(data, false);
    // Two more passes over the same problem once it has been logged.
    const auto passes = [&](int n) { return wait_ticks(data, n); };
    const auto logged = [&](const std::string& what) {
        return eventually([&] { return log_text(data).find(what) != std::string::npos; }, 30s);
    };
    const std::string prefix = "cannot read " + desired.string() + ": ";
    ASSERT_TRUE(logged(prefix + "it is not a regular file")) << log_text(data);
    ASSERT_TRUE(passes(2));

    fs::remove(desired);
    fs::create_directory(desired);
    ASSERT_TRUE(logged(prefix + "it is a folder, not a file")) << log_text(data);
    ASSERT_TRUE(passes(2));

    fs::remove(desired);
    {
        std::ofstream big(desired, std::ios::binary);
        big.seekp(100 * 1024 * 1024);
        big.put('x');  // sparse: 100 MB that take no room
    }
    ASSERT_TRUE(logged(prefix + "it is larger than")) << log_text(data);
    ASSERT_TRUE(passes(2));
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);

    const std::string log = log_text(data);
    EXPECT_EQ(count_of(log, prefix), 3u) << log;
    EXPECT_EQ(count_of(log, prefix + "it is not a regular file"), 1u);
    EXPECT_EQ(count_of(log, prefix + "it is a folder, not a file"), 1u);
}

}  // namespace
