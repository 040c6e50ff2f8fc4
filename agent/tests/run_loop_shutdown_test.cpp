// The real agent's shutdown against the fake phone, under a supervisor that
// closes the pipe and kills the agent 6 s later: a phone out of reach holds
// back no other phone's clear, a tick stuck on usbmux listings does not hold
// back the shutdown, a rail retired for a newly arrived device leaves its
// phone at its own position, and a phone service that goes away at exit has
// the clears retried until it is back or the grace is spent (then the exit
// status says a phone was left showing its location). Each case prints the time from the signal to
// the last clear and to the exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace shutdown_program {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
namespace state = veltrani::state;
using namespace std::chrono_literals;
using agent_test::eventually;

// What the supervisors allow between closing the pipe and ending the agent.
constexpr auto kGrace = 6s;

using agent_test::wall_now;

// One location command the phone saw: when, on which phone, set or clear.
struct PhoneCommand {
    double at = 0;
    std::string udid;
    bool clear = false;
};

using agent_test::json_text_field;
const auto json_at = agent_test::event_at;

std::vector<PhoneCommand> phone_commands(const vt::FakePhone& phone, const std::string& udid) {
    std::vector<PhoneCommand> out;
    for (const auto& line : phone.events()) {
        const bool set = line.find("\"event\": \"simulate\"") != std::string::npos;
        const bool clear = line.find("\"event\": \"stop_simulation\"") != std::string::npos;
        if (!set && !clear) continue;
        if (json_text_field(line, "udid").value_or("") != udid) continue;
        out.push_back(PhoneCommand{json_at(line), udid, clear});
    }
    return out;
}

bool logged_after(const vt::FakePhone& phone, const std::string& event, double since,
                  const std::string& udid = std::string()) {
    for (const auto& line : phone.events()) {
        if (line.find("\"event\": \"" + event + "\"") == std::string::npos) continue;
        if (!udid.empty() && json_text_field(line, "udid").value_or("") != udid) continue;
        if (json_at(line) >= since) return true;
    }
    return false;
}

std::string status_of(const fs::path& data, const std::string& udid) {
    return agent_test::read_file(data / "devices" / udid / "status.json").value_or("");
}

bool spoofing(const fs::path& data, const std::string& udid) {
    return status_of(data, udid).find("\"session\": \"spoofing\"") != std::string::npos;
}

void set_location(const fs::path& data, const std::string& udid) {
    const std::string set = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN
                            "' set 48.8584 2.2945 manual " + udid + " >>'" + data.string() + ".set' 2>&1";
    ASSERT_EQ(std::system(set.c_str()), 0) << agent_test::read_file(data.string() + ".set").value_or("");
}

using agent_test::log_text;

// The supervised agent and the figures of its end.
struct Stopped {
    std::optional<int> status;  // none: killed at the end of the grace
    double signal_at = 0;
    double exit_after = 0;  // seconds from the signal
};

Stopped stop_as_supervisor(agent_test::AgentChild& agent) {
    Stopped s;
    s.signal_at = wall_now();
    s.status = agent.stop(kGrace);
    s.exit_after = wall_now() - s.signal_at;
    return s;
}

// The phone's last command is the clear, sent at most `within` seconds after
// the signal; that delay.
double cleared_last(const vt::FakePhone& phone, const std::string& udid, double signal_at) {
    const auto commands = phone_commands(phone, udid);
    EXPECT_FALSE(commands.empty()) << udid;
    if (commands.empty()) return -1;
    EXPECT_TRUE(commands.back().clear) << udid << ": its last location command is not the clear";
    return commands.back().at - signal_at;
}

void report(const char* name, double to_last_clear, double to_exit) {
    std::printf("[shutdown figures] %s: signal to last clear %.3f s, signal to exit %.3f s\n", name, to_last_clear,
                to_exit);
    std::fflush(stdout);
}

// Two phones on tunnels of their own, both holding a location through a
// supervised agent.
class TwoHoldingPhones : public ::testing::Test {
protected:
    // The first sorts first: the order the old shutdown stopped them in.
    const std::string slow_ = "00008110-0000000000A1";
    const std::string healthy_ = "00008110-0000000000B2";

    void start(const std::string& extra_top_level = std::string()) {
        const auto fixture = vt::make_pairing_fixture(tmp_.path(), slow_);
        vt::TunnelPhoneOptions a;
        a.udid = slow_;
        a.device_name = "Far Phone";
        a.silent_when = (tmp_.path() / "out-of-reach").string();
        vt::TunnelPhoneOptions b;
        b.udid = healthy_;
        b.device_name = "Near Phone";
        std::string config = vt::tunnel_phones_config(fixture, {a, b});
        if (!extra_top_level.empty()) config.insert(1, extra_top_level + ", ");
        phone_.emplace(config);
        agent_.emplace(data(), std::vector<std::string>{"VELTRANI_SUPERVISED=1"});
        ASSERT_TRUE(eventually([&] { return fs::exists(data() / "devices.json"); }, 30s));
        set_location(data(), slow_);
        set_location(data(), healthy_);
        ASSERT_TRUE(eventually([&] { return spoofing(data(), slow_) && spoofing(data(), healthy_); }, 40s))
            << status_of(data(), slow_) << "\n" << status_of(data(), healthy_);
    }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path out_of_reach() const { return tmp_.path() / "out-of-reach"; }

    vt::TempDir tmp_;
    std::optional<vt::FakePhone> phone_;
    std::optional<agent_test::AgentChild> agent_;
};

TEST_F(TwoHoldingPhones, APhoneOutOfReachHoldsBackNoOtherPhonesClear) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    ASSERT_NO_FATAL_FAILURE(start());
    // The far phone stops answering; its next re-apply is in flight when
    // the supervisor goes.
    const double cut = wall_now();
    vt::write_file(out_of_reach(), "");
    ASSERT_TRUE(eventually([&] { return logged_after(*phone_, "instruments_silenced", cut, slow_); }, vt::kFakeSignalLimit));

    const Stopped stopped = stop_as_supervisor(*agent_);
    // The far phone keeps its location, and the exit says so.
    ASSERT_EQ(stopped.status, std::optional<int>(1)) << "killed at the end of the grace\n" << log_text(data());
    EXPECT_LT(stopped.exit_after, 6.0);
    const double cleared = cleared_last(*phone_, healthy_, stopped.signal_at);
    EXPECT_GE(cleared, 0.0);
    EXPECT_LT(cleared, 2.0) << "the reachable phone waited for the other one";
    report("one of two phones out of reach", cleared, stopped.exit_after);
}

TEST_F(TwoHoldingPhones, ListingsThatHangAsThePipeClosesDoNotHoldBackTheClears) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    const fs::path hang = tmp_.path() / "listings-hang";
    ASSERT_NO_FATAL_FAILURE(start(R"("listing_silent_when": ")" + hang.string() + "\""));
    const double from = wall_now();
    vt::write_file(hang, "");
    ASSERT_TRUE(eventually([&] { return logged_after(*phone_, "usbmux_listing_silenced", from); }, vt::kFakeSignalLimit))
        << "a tick is stuck on its listing";

    const Stopped stopped = stop_as_supervisor(*agent_);
    ASSERT_EQ(stopped.status, std::optional<int>(0)) << "killed at the end of the grace\n" << log_text(data());
    EXPECT_LT(stopped.exit_after, 6.0);
    const double a = cleared_last(*phone_, slow_, stopped.signal_at);
    const double b = cleared_last(*phone_, healthy_, stopped.signal_at);
    EXPECT_GE(std::min(a, b), 0.0);
    EXPECT_LT(std::max(a, b), 2.0);
    EXPECT_NE(log_text(data()).find("supervisor exited (stdin closed)"), std::string::npos);
    report("usbmux listings hanging", std::max(a, b), stopped.exit_after);
}

// Two phones of different families holding a location while the phone
// service goes away (as one that restarts) just before the supervisor
// closes the pipe: its address refuses connections and every connection
// through it, the phones' tunnels among them, is cut.
class UsbmuxGoneAtExit : public ::testing::Test {
protected:
    const std::string first_ = "00008110-0000000000A1";
    const std::string second_ = "00008120-0000000000B2";

    void start() {
        const auto fixture = vt::make_pairing_fixture(tmp_.path(), first_);
        vt::TunnelPhoneOptions a;
        a.udid = first_;
        a.device_name = "First Phone";
        vt::TunnelPhoneOptions b;
        b.udid = second_;
        b.device_name = "Second Phone";
        std::string config = vt::tunnel_phones_config(fixture, {a, b});
        config.insert(1, R"("usbmux_gone_when": ")" + gone().string() + "\", ");
        phone_.emplace(config);
        agent_.emplace(data(), std::vector<std::string>{"VELTRANI_SUPERVISED=1"});
        ASSERT_TRUE(eventually([&] { return fs::exists(data() / "devices.json"); }, 30s));
        set_location(data(), first_);
        set_location(data(), second_);
        ASSERT_TRUE(eventually([&] { return spoofing(data(), first_) && spoofing(data(), second_); }, 40s))
            << status_of(data(), first_) << "\n" << status_of(data(), second_);
        const double from = wall_now();
        vt::write_file(gone(), "");
        ASSERT_TRUE(eventually([&] { return logged_after(*phone_, "usbmux_gone", from); }, vt::kFakeSignalLimit));
    }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path gone() const { return tmp_.path() / "usbmux-gone"; }
    // The warn line that names a phone left showing its location.
    bool left_uncleared_logged(const std::string& udid) const {
        const std::string log = log_text(data());
        const std::string needle = "device left showing its simulated location";
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            const auto line_start = log.rfind('\n', at);
            const auto line_end = log.find('\n', at);
            const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                                line_end == std::string::npos ? std::string::npos
                                                                              : line_end - line_start - 1);
            if (line.find(" WARN ") != std::string::npos && line.find("udid=" + udid.substr(0, 8)) != std::string::npos &&
                line.find("why=") != std::string::npos)
                return true;
        }
        return false;
    }

    vt::TempDir tmp_;
    std::optional<vt::FakePhone> phone_;
    std::optional<agent_test::AgentChild> agent_;
};

TEST_F(UsbmuxGoneAtExit, TheClearsAreRetriedAndReachBothPhonesWhenTheServiceComesBack) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    ASSERT_NO_FATAL_FAILURE(start());
    // The service comes back a second after the pipe closes, well inside
    // the grace: the scenario's own delay.
    std::thread back([&] {
        std::this_thread::sleep_for(1s);
        fs::remove(gone());
    });
    const Stopped stopped = stop_as_supervisor(*agent_);
    back.join();
    // The fake logs the service's return just after it listens again, on
    // its own time.
    EXPECT_TRUE(vt::wait_until([&] { return logged_after(*phone_, "usbmux_back", stopped.signal_at); }));
    ASSERT_EQ(stopped.status, std::optional<int>(0)) << log_text(data());
    EXPECT_LT(stopped.exit_after, 6.0);
    const double a = cleared_last(*phone_, first_, stopped.signal_at);
    const double b = cleared_last(*phone_, second_, stopped.signal_at);
    EXPECT_GE(std::min(a, b), 1.0) << "a clear reached a phone while the service was gone";
    EXPECT_NE(log_text(data()).find("cleared on shutdown after retrying"), std::string::npos);
    EXPECT_FALSE(left_uncleared_logged(first_) || left_uncleared_logged(second_)) << log_text(data());
    report("usbmux back 1 s after the pipe closed", std::max(a, b), stopped.exit_after);
}

TEST_F(UsbmuxGoneAtExit, PhonesLeftShowingTheLocationAreLoggedAndTheExitSaysSo) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    ASSERT_NO_FATAL_FAILURE(start());
    const Stopped stopped = stop_as_supervisor(*agent_);
    ASSERT_TRUE(stopped.status.has_value()) << "killed at the end of the grace\n" << log_text(data());
    EXPECT_EQ(*stopped.status, 1) << "the exit hides that the clears did not happen";
    EXPECT_LT(stopped.exit_after, 6.0);
    EXPECT_GE(stopped.exit_after, 3.0) << "the clears were not retried through the grace";
    for (const auto& udid : {first_, second_}) {
        const auto commands = phone_commands(*phone_, udid);
        ASSERT_FALSE(commands.empty());
        EXPECT_FALSE(commands.back().clear) << udid;
        EXPECT_TRUE(left_uncleared_logged(udid)) << udid << "\n" << log_text(data());
    }
    report("usbmux gone through the grace", -1, stopped.exit_after);
}

TEST(RetiredRails, ARailRetiredForANewDeviceClearsItsPhoneFirst) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    vt::TempDir tmp;
    // Cabled devices are admitted in udid order: the holding phone sorts
    // last, so the ninth device takes its slot.
    const std::string holder = "00008110-0000000000F9";
    const auto fixture = vt::make_pairing_fixture(tmp.path(), holder);
    vt::TunnelPhoneOptions o;
    o.udid = holder;
    o.device_name = "Holding Phone";
    std::string config = vt::tunnel_phones_config(fixture, {o});
    const fs::path plugged = tmp.path() / "ninth-plugged-in";
    std::string others;
    for (int i = 1; i <= 8; ++i) {
        others += R"({"udid": "00008101-00000000000000)" + std::to_string(i) + R"(", "device_id": )" +
                  std::to_string(10 + i);
        if (i == 8) others += R"(, "listed_when": ")" + plugged.string() + "\"";
        others += "}, ";
    }
    const std::string devices_key = R"("devices": [)";
    config.insert(config.find(devices_key) + devices_key.size(), others);
    vt::FakePhone phone(config);

    const fs::path data = tmp.path() / "data";
    agent_test::AgentChild agent(data, {"VELTRANI_SUPERVISED=1"});
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
    set_location(data, holder);
    ASSERT_TRUE(eventually([&] { return spoofing(data, holder); }, 40s)) << status_of(data, holder);

    const double arrived = wall_now();
    vt::write_file(plugged, "");
    ASSERT_TRUE(eventually(
        [&] {
            const auto c = phone_commands(phone, holder);
            return !c.empty() && c.back().clear;
        },
        15s))
        << "the retired rail's phone keeps its location\n"
        << log_text(data);
    const double cleared_after = phone_commands(phone, holder).back().at - arrived;
    EXPECT_TRUE(eventually(
        [&] { return status_of(data, holder).find("Device limit reached (max 8)") != std::string::npos; }, 10s))
        << status_of(data, holder);
    EXPECT_EQ(status_of(data, holder).find("\"session\": \"spoofing\""), std::string::npos);
    std::this_thread::sleep_for(6s);  // a hold task left running would re-apply by now

    const Stopped stopped = stop_as_supervisor(agent);
    ASSERT_EQ(stopped.status, std::optional<int>(0));
    const auto commands = phone_commands(phone, holder);
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(commands.back().clear) << "a location followed the retired rail's clear";
    std::printf("[shutdown figures] retired rail: arrival to its clear %.3f s, signal to exit %.3f s\n",
                cleared_after, stopped.exit_after);
    std::fflush(stdout);
}

// The statuses a stopped agent leaves: each device as the clears left it.
std::string field_text(const std::string& status, const std::string& name) {
    return json_text_field(status, name).value_or("<none>");
}
bool connected_false(const std::string& status) { return status.find("\"connected\": false") != std::string::npos; }

// `status` through the real program, standard output and error together.
std::string status_command(const fs::path& data, const std::string& udid) {
    const std::string out = data.string() + ".status";
    const std::string cmd = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' status " + udid +
                            " >'" + out + "' 2>&1";
    (void)std::system(cmd.c_str());
    return agent_test::read_file(out).value_or("");
}

// Two phones holding a location, one of which is unplugged before the stop.
class UnpluggedAtExit : public ::testing::Test {
protected:
    const std::string unplugged_ = "00008110-0000000000A1";
    const std::string plugged_ = "00008120-0000000000B2";

    void start() {
        const auto fixture = vt::make_pairing_fixture(tmp_.path(), unplugged_);
        vt::TunnelPhoneOptions a;
        a.udid = unplugged_;
        a.device_name = "Pulled Phone";
        a.unplugged_when = (tmp_.path() / "pulled").string();
        vt::TunnelPhoneOptions b;
        b.udid = plugged_;
        b.device_name = "Kept Phone";
        phone_.emplace(vt::tunnel_phones_config(fixture, {a, b}));
        agent_.emplace(data(), std::vector<std::string>{"VELTRANI_SUPERVISED=1"});
        ASSERT_TRUE(eventually([&] { return fs::exists(data() / "devices.json"); }, 30s));
        set_location(data(), unplugged_);
        set_location(data(), plugged_);
        ASSERT_TRUE(eventually([&] { return spoofing(data(), unplugged_) && spoofing(data(), plugged_); }, 40s))
            << status_of(data(), unplugged_) << "\n" << status_of(data(), plugged_);
    }
    fs::path data() const { return tmp_.path() / "data"; }

    vt::TempDir tmp_;
    std::optional<vt::FakePhone> phone_;
    std::optional<agent_test::AgentChild> agent_;
};

TEST_F(UnpluggedAtExit, AnUnpluggedPhoneIsNotWaitedForAndTheStatusesSayWhatTheClearsDid) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phones need their own namespace and TUN devices";
    ASSERT_NO_FATAL_FAILURE(start());
    const double pulled = wall_now();
    vt::write_file(tmp_.path() / "pulled", "");
    ASSERT_TRUE(eventually([&] { return logged_after(*phone_, "unplugged", pulled, unplugged_); }, vt::kFakeSignalLimit));

    const Stopped stopped = stop_as_supervisor(*agent_);
    ASSERT_EQ(stopped.status, std::optional<int>(1)) << "killed at the end of the grace\n" << log_text(data());
    // The old stop tried the unplugged phone every 250 ms to the end of its
    // 3.5 s budget.
    EXPECT_LT(stopped.exit_after, 2.5) << log_text(data());
    const double cleared = cleared_last(*phone_, plugged_, stopped.signal_at);
    EXPECT_GE(cleared, 0.0);
    const auto pulled_commands = phone_commands(*phone_, unplugged_);
    ASSERT_FALSE(pulled_commands.empty());
    EXPECT_FALSE(pulled_commands.back().clear);
    report("one of two phones unplugged", cleared, stopped.exit_after);

    // The unplugged phone may still show the location; the other is cleared.
    const std::string left = status_of(data(), unplugged_);
    EXPECT_TRUE(connected_false(left)) << left;
    EXPECT_EQ(field_text(left, "session"), "spoofing") << left;
    EXPECT_EQ(field_text(left, "remediation"),
              "Veltrani GPS stopped before its clear reached this iPhone, so it may still show the simulated "
              "location. Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone.");
    EXPECT_EQ(field_text(left, "error"), "the device is no longer connected (the phone service does not list it)");
    const std::string kept = status_of(data(), plugged_);
    EXPECT_TRUE(connected_false(kept)) << kept;
    EXPECT_EQ(field_text(kept, "session"), "idle") << kept;
    EXPECT_EQ(field_text(kept, "remediation"), "Veltrani GPS has stopped and cleared the simulated location.");
    EXPECT_EQ(kept.find("\"error\": \""), std::string::npos) << kept;
}

// Ctrl+C and the supervisor's going away (the console host's Enter, the
// tray's pause) each leave the phone's status as the clear left it, and
// `status` says so.
TEST(StoppedStatus, EachWayOfStoppingLeavesTheClearedStatus) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    const std::string udid = "00008110-0000000000C3";
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "Ctrl+C" : "the supervisor's pipe closed");
        vt::TempDir tmp;
        const auto fixture = vt::make_pairing_fixture(tmp.path(), udid);
        vt::TunnelPhoneOptions o;
        o.udid = udid;
        o.device_name = "Held Phone";
        vt::FakePhone phone(vt::tunnel_phones_config(fixture, {o}));
        const fs::path data = tmp.path() / "data";
        agent_test::AgentChild agent(data, by_signal ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"VELTRANI_SUPERVISED=1"});
        ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
        set_location(data, udid);
        ASSERT_TRUE(eventually([&] { return spoofing(data, udid); }, 40s)) << status_of(data, udid);
        if (by_signal) agent.signal(SIGINT);
        const std::optional<int> status = by_signal ? agent.wait_exit(kGrace) : agent.stop(kGrace);
        ASSERT_EQ(status, std::optional<int>(0)) << log_text(data);
        const auto commands = phone_commands(phone, udid);
        ASSERT_FALSE(commands.empty());
        EXPECT_TRUE(commands.back().clear);

        const std::string printed = status_command(data, udid);
        EXPECT_NE(printed.find("\"connected\": false"), std::string::npos) << printed;
        EXPECT_NE(printed.find("\"session\": \"idle\""), std::string::npos) << printed;
        EXPECT_NE(printed.find("\"remediation\": \"Veltrani GPS has stopped and cleared the simulated location.\""),
                  std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("no agent has updated it"), std::string::npos) << "fresh for 20 s\n" << printed;
    }
}

// `clear` (or another command) through the real program; its exit status.
int agent_words(const fs::path& data, const std::string& words) {
    const std::string cmd = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >>'" +
                            data.string() + ".cmd' 2>&1";
    return std::system(cmd.c_str());
}

// A phone left showing the location by an agent that could not clear it:
// unplugged until its rail went, or an agent killed while it held the
// location. The first agent never calls it cleared; plugged in again with
// its location cleared (`clear`), the next run sends it one clear at once,
// says so, and its stop says it cleared it.
TEST(LeftShowing, APhoneNoAgentClearedIsNamedAndTheNextRunClearsIt) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    const std::string udid = "00008110-0000000000D4";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the agent was killed" : "the phone was unplugged until its rail went");
        vt::TempDir tmp;
        const auto fixture = vt::make_pairing_fixture(tmp.path(), udid);
        const fs::path pulled = tmp.path() / "pulled";
        vt::TunnelPhoneOptions o;
        o.udid = udid;
        o.device_name = "Pulled Phone";
        o.unplugged_when = pulled.string();
        vt::FakePhone phone(vt::tunnel_phones_config(fixture, {o}));
        const fs::path data = tmp.path() / "data";
        {
            agent_test::AgentChild agent(data, {});
            ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
            set_location(data, udid);
            ASSERT_TRUE(eventually([&] { return spoofing(data, udid); }, 40s)) << status_of(data, udid);
            if (killed) {
                agent.signal(SIGKILL);
                ASSERT_TRUE(agent.wait_exit(10s).has_value());
            } else {
                vt::write_file(pulled, "");
                // Held for 20 s, then its rail goes: the phone is not forgotten.
                const std::string left(state::kRemediationLeftNotCleared);
                ASSERT_TRUE(eventually([&] { return field_text(status_of(data, udid), "remediation") == left; }, 45s))
                    << status_of(data, udid) << "\n" << log_text(data);
                const std::string listed = status_command(data, "");
                EXPECT_NE(listed.find(udid), std::string::npos) << listed;
                EXPECT_NE(listed.find("may still show it"), std::string::npos) << listed;
                EXPECT_NE(log_text(data).find("WARN veltrani_gps_agent::rail_manager: device out of reach may still "
                                              "show its simulated location"),
                          std::string::npos)
                    << log_text(data);
                agent.signal(SIGINT);
                ASSERT_EQ(agent.wait_exit(10s), std::optional<int>(1)) << log_text(data);
                EXPECT_NE(log_text(data).find("device left showing its simulated location \u2014 its clear did not "
                                              "reach it udid=00008110"),
                          std::string::npos)
                    << log_text(data);
                const std::string stopped = status_of(data, udid);
                EXPECT_EQ(field_text(stopped, "remediation"), state::kRemediationStoppedNotCleared) << stopped;
                EXPECT_NE(field_text(stopped, "session"), "idle") << stopped;
            }
        }
        const auto first = phone_commands(phone, udid);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(first.back().clear) << "the phone was cleared after all";

        // Plugged in again, its location turned off, then a new run.
        fs::remove(pulled);
        ASSERT_TRUE(eventually([&] { return agent_words(data, "clear " + udid) == 0; }, 10s))
            << agent_test::read_file(data.string() + ".cmd").value_or("");
        agent_test::AgentChild again(data, {});
        ASSERT_TRUE(eventually(
            [&] {
                const auto c = phone_commands(phone, udid);
                return c.size() > first.size() && c.back().clear;
            },
            30s))
            << "the new run sent the phone nothing; exited: " << again.wait_exit(0ms).value_or(-1) << "\n"
            << log_text(data) << agent_test::read_file(data.string() + ".cmd").value_or("") << [&] {
                   std::string all;
                   const auto ev = phone.events();
                   for (std::size_t i = ev.size() > 30 ? ev.size() - 30 : 0; i < ev.size(); ++i) all += ev[i] + "\n";
                   return all;
               }();
        EXPECT_EQ(phone_commands(phone, udid).size(), first.size() + 1) << "one clear, nothing else";
        const std::string cleared(state::kRemediationLeftoverCleared);
        EXPECT_TRUE(eventually([&] { return field_text(status_of(data, udid), "remediation") == cleared; }, 10s))
            << status_of(data, udid);
        again.signal(SIGINT);
        ASSERT_EQ(again.wait_exit(10s), std::optional<int>(0)) << log_text(data);
        EXPECT_EQ(field_text(status_of(data, udid), "remediation"), state::kRemediationStoppedCleared)
            << status_of(data, udid);
    }
}

}  // namespace shutdown_program
