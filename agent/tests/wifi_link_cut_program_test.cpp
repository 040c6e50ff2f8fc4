// The phone's Wi-Fi cut at the packet level while the real agent holds its
// location over it. The agent runs in a network namespace of its own that
// reaches the fake phone over two veth pairs: the cable's (the usbmux
// service) and the Wi-Fi's, whose phone side goes down, so that what the
// agent's system sent there is neither delivered nor acknowledged. The
// agent then stops, is killed, or loses the phone and turns the location
// off; the phone comes back on the cable and is cleared there; then its
// Wi-Fi comes back. Nothing the agent had queued for the Wi-Fi tunnel may
// reach the phone after that clear, and no connection of the agent's is left
// closing with bytes still to send. A short dip in the Wi-Fi keeps the tunnel.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/mdns_responder.hpp"

namespace wifi_link_cut_program_test {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
using namespace std::chrono_literals;
using agent_test::eventually;

constexpr const char* kUdid = "00008110-000E1F2A3B7D";
// The phone's side of the Wi-Fi link and of the cable's, in the test's
// namespace; the agent's sides are .2 of the same networks.
constexpr const char* kPhoneAddress = "10.79.0.30";
constexpr const char* kCableAddress = "10.79.1.1";
constexpr const char* kWifiLink = "vtwifi0";
constexpr const char* kCableLink = "vtcable0";

using agent_test::wall_now;

// A network namespace held open by a child of ours that only waits.
class PcNamespace {
public:
    PcNamespace() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1') path_ = "/proc/" + std::to_string(pid_) + "/ns/net";
        ::close(ready[0]);
    }
    ~PcNamespace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PcNamespace(const PcNamespace&) = delete;
    PcNamespace& operator=(const PcNamespace&) = delete;

    bool ok() const { return !path_.empty(); }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    // `command` run inside it.
    std::string in(const std::string& command) const { return "nsenter --net=" + path_ + " " + command; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// One TCP socket of the agent's namespace towards the phone, as ss lists it.
struct Socket {
    std::string state;
    long send_queue = 0;
    std::string line;
};

std::vector<Socket> sockets_to_phone(const PcNamespace& pc) {
    const std::string out = vt::capture_command(pc.in(std::string("ss -tanoH dst ") + kPhoneAddress));
    std::vector<Socket> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Socket s;
        long recv_queue = 0;
        if (!(words >> s.state >> recv_queue >> s.send_queue)) continue;
        s.line = line;
        all.push_back(std::move(s));
    }
    return all;
}

// A connection still owing the phone something: bytes it has not had
// acknowledged, or a close that is still on its way.
bool owes_the_phone(const Socket& s) {
    return s.send_queue > 0 || s.state == "FIN-WAIT-1" || s.state == "CLOSING" || s.state == "LAST-ACK";
}

// The sockets that hold anything for the phone: any at all but TIME-WAIT
// once the agent has ended, those owing it something while it runs.
std::string left_for_the_phone(const PcNamespace& pc, bool agent_ended) {
    std::string out;
    for (const auto& s : sockets_to_phone(pc))
        if (agent_ended ? s.state != "TIME-WAIT" : owes_the_phone(s)) out += s.line + "\n";
    return out;
}

enum class Ending { Stopped, Killed, LostInTheRun };

std::string ending_name(const ::testing::TestParamInfo<Ending>& info) {
    switch (info.param) {
        case Ending::Stopped: return "Stopped";
        case Ending::Killed: return "Killed";
        case Ending::LostInTheRun: return "LostInTheRun";
    }
    return "Unknown";
}

class WifiLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
            GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
        if (const auto why = vt::mdns_link_unavailable(); !why.empty())
            GTEST_SKIP() << "needs python3-zeroconf and a namespace of its own: " << why;
        pc_ = std::make_unique<PcNamespace>();
        if (!pc_->ok()) GTEST_SKIP() << "no second network namespace for the agent (needs root)";
        const std::string pid = std::to_string(pc_->pid());
        for (const std::string& cmd : {
                 std::string("ip link add ") + kWifiLink + " type veth peer name " + kWifiLink + "p",
                 std::string("ip link add ") + kCableLink + " type veth peer name " + kCableLink + "p",
                 std::string("ip link set ") + kWifiLink + "p netns " + pid,
                 std::string("ip link set ") + kCableLink + "p netns " + pid,
                 std::string("ip addr add ") + kPhoneAddress + "/24 dev " + kWifiLink,
                 std::string("ip addr add ") + kCableAddress + "/24 dev " + kCableLink,
                 std::string("ip link set ") + kWifiLink + " up",
                 std::string("ip link set ") + kCableLink + " up",
                 pc_->in("ip link set lo up"),
                 pc_->in(std::string("ip addr add 10.79.0.2/24 dev ") + kWifiLink + "p"),
                 pc_->in(std::string("ip addr add 10.79.1.2/24 dev ") + kCableLink + "p"),
                 pc_->in(std::string("ip link set ") + kWifiLink + "p up"),
                 pc_->in(std::string("ip link set ") + kCableLink + "p up"),
             }) {
            ASSERT_EQ(vt::run_command(cmd + " >/dev/null 2>&1"), 0) << cmd;
        }

        fixture_ = vt::make_pairing_fixture(tmp_.path(), kUdid);
        vt::TunnelPhoneOptions o;
        o.udid = kUdid;
        o.device_name = "Cut Phone";
        o.pairing_keys = (tmp_.path() / "phone-keys.json").string();
        o.unplugged_when = unplugged().string();
        o.wifi_json = std::string(R"({"address": ")") + kPhoneAddress + R"(", "pairing_port": 49152,
               "mdns": {"name": "Cut-Phone", "interface": ")" + kPhoneAddress + R"("}})";
        // Its usbmux service answers on the cable's link too.
        std::string config = vt::tunnel_phone_config(fixture_, o);
        ASSERT_EQ(config.rfind("{", 0), 0u);
        config.insert(1, R"("host": "0.0.0.0", )");
        phone_ = std::make_unique<vt::FakePhone>(config);
    }

    fs::path unplugged() const { return tmp_.path() / "unplugged"; }
    fs::path data() const { return tmp_.path() / "data"; }
    std::string status() const {
        return agent_test::read_file(data() / "devices" / kUdid / "status.json").value_or("");
    }
    std::string log_text() const { return agent_test::log_text(data()); }
    std::string phone_tail() const {
        std::string all;
        const auto ev = phone_->events();
        for (std::size_t i = ev.size() > 40 ? ev.size() - 40 : 0; i < ev.size(); ++i) all += ev[i] + "\n";
        return all;
    }

    // A one-shot command of the agent, in its namespace; its exit status.
    int agent_command(const std::string& words) const {
        const std::string line = pc_->in(std::string("env USBMUXD_SOCKET_ADDRESS=") + kCableAddress +
                                         ":27015 VELTRANI_GPS_DIR='" + data().string() + "' '" VELTRANI_AGENT_BIN
                                         "' " + words + " >>'" + data().string() + ".cmd' 2>&1 </dev/null");
        const int st = std::system(line.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::unique_ptr<agent_test::AgentChild> start_agent() const {
        return std::make_unique<agent_test::AgentChild>(
            data(), std::vector<std::string>{std::string("USBMUXD_SOCKET_ADDRESS=") + kCableAddress + ":27015"}, false,
            pc_->path());
    }

    // The phone's location commands from `since` on: 's' for a set, 'c' for
    // a clear, each with the road it came by ("s@wifi:…", "c@usb").
    std::string commands_since(double since) const {
        std::string out;
        for (const auto& line : phone_->events()) {
            const bool set = line.find("\"event\": \"simulate\"") != std::string::npos;
            const bool clear = line.find("\"event\": \"stop_simulation\"") != std::string::npos;
            if ((!set && !clear) || agent_test::event_at(line) < since) continue;
            out += std::string(clear ? "c" : "s") + "@" + agent_test::json_text_field(line, "via").value_or("?") + " ";
        }
        return out;
    }
    bool cleared_over_the_cable_since(double since) const {
        return commands_since(since).find("c@usb") != std::string::npos;
    }

    // Paired over the cable, then on the Wi-Fi only, where the agent holds
    // the location: the phone was set over Wi-Fi.
    void hold_over_wifi(std::unique_ptr<agent_test::AgentChild>& agent) {
        ASSERT_EQ(agent_command("bootstrap"), 0) << agent_test::read_file(data().string() + ".cmd").value_or("");
        vt::write_file(unplugged(), "");
        ASSERT_TRUE(phone_->wait_for_event("\"event\": \"unplugged\""));
        agent = start_agent();
        ASSERT_TRUE(eventually([&] { return status().find("\"connected\": true") != std::string::npos; }, 60s))
            << status() << log_text();
        ASSERT_EQ(agent_command(std::string("set 33.3 44.4 manual ") + kUdid), 0)
            << agent_test::read_file(data().string() + ".cmd").value_or("");
        const std::string over_wifi = std::string("s@wifi:") + kPhoneAddress;
        ASSERT_TRUE(eventually([&] { return commands_since(0).find(over_wifi) != std::string::npos; }, 60s))
            << log_text() << phone_tail();
    }
    // The most any open connection of the agent's to the phone holds unacknowledged.
    long queued() const {
        long most = 0;
        for (const auto& s : sockets_to_phone(*pc_))
            if (s.state == "ESTAB") most = std::max(most, s.send_queue);
        return most;
    }

    void set_wifi(bool up) const {
        ASSERT_EQ(vt::run_command(std::string("ip link set ") + kWifiLink + (up ? " up" : " down")), 0);
    }

    vt::TempDir tmp_;
    std::unique_ptr<PcNamespace> pc_;
    vt::PairingFixture fixture_;
    std::unique_ptr<vt::FakePhone> phone_;
};

class WifiLinkCut : public WifiLink, public ::testing::WithParamInterface<Ending> {};

TEST_P(WifiLinkCut, NothingQueuedForTheWifiTunnelReachesThePhoneAfterItsClearOnTheCable) {
    const Ending ending = GetParam();
    const std::string over_wifi = std::string("wifi:") + kPhoneAddress;
    std::unique_ptr<agent_test::AgentChild> agent;

    ASSERT_NO_FATAL_FAILURE(hold_over_wifi(agent));
    // The phone's Wi-Fi goes: what the agent sends next stays queued in its
    // system, unacknowledged. The queue grows once more, so that the hold's
    // next set is among it.
    ASSERT_NO_FATAL_FAILURE(set_wifi(false));
    ASSERT_TRUE(eventually([&] { return queued() > 0; }, 30s))
        << "nothing queued for the phone: " << vt::capture_command(pc_->in("ss -tanoi"));
    const long first_queued = queued();
    ASSERT_TRUE(eventually([&] { return queued() > first_queued; }, 30s))
        << vt::capture_command(pc_->in("ss -tanoi"));

    std::string left;
    if (ending == Ending::LostInTheRun) {
        // The rail loses the phone while the location is on, then the
        // location is turned off.
        ASSERT_TRUE(eventually([&] { return status().find("\"connected\": false") != std::string::npos; }, 60s))
            << status() << log_text();
        // `clear` picks among the phones within reach; a front end turns the
        // location off in the desired file all the same.
        vt::write_file(data() / "devices" / kUdid / "desired.json",
                       veltrani::state::write_desired_state_json(veltrani::state::DesiredState{}));
    } else {
        agent->signal(ending == Ending::Stopped ? SIGINT : SIGKILL);
        ASSERT_TRUE(agent->wait_exit(60s).has_value()) << log_text();
        left = left_for_the_phone(*pc_, true);
        EXPECT_EQ(left, "") << "the ended agent's connections still hold something for the phone";
        agent.reset();
    }

    // Back on the cable, and cleared there.
    const double plugged = wall_now();
    std::filesystem::remove(unplugged());
    ASSERT_TRUE(phone_->wait_for_event("\"event\": \"plugged_in\""));
    if (ending != Ending::LostInTheRun) {
        ASSERT_EQ(agent_command("clear"), 0) << agent_test::read_file(data().string() + ".cmd").value_or("");
        agent = start_agent();
    }
    const bool cleared = eventually([&] { return cleared_over_the_cable_since(plugged); }, 60s);
    if (ending == Ending::LostInTheRun) {
        // The cable rail must carry the clear the Wi-Fi rail could not land.
        EXPECT_TRUE(cleared) << "no clear carried to the cable: " << commands_since(plugged) << "\n" << log_text();
        left = left_for_the_phone(*pc_, false);
        EXPECT_EQ(left, "") << "the given-up tunnel's connection still holds something for the phone";
    } else {
        ASSERT_TRUE(cleared) << commands_since(plugged) << "\n" << log_text() << phone_tail();
        EXPECT_TRUE(eventually(
            [&] {
                return status().find("cleared the simulated location an earlier run left") != std::string::npos;
            },
            30s))
            << status();
    }
    const double after_clear = wall_now();

    // The Wi-Fi comes back. Whatever the agent's system still held for the
    // phone now goes out (or is refused); what reaches the phone's services
    // is logged by the fake as it arrives.
    ASSERT_NO_FATAL_FAILURE(set_wifi(true));
    EXPECT_TRUE(eventually([&] { return left_for_the_phone(*pc_, false).empty(); }, 90s))
        << vt::capture_command(pc_->in("ss -tanoi"));
    if (!left.empty()) {
        // Something was left: give it the time to land at the phone's services.
        (void)eventually([&] { return commands_since(after_clear).find("s@" + over_wifi) != std::string::npos; },
                         10s);
    }
    const std::string since_clear = commands_since(after_clear);
    EXPECT_EQ(since_clear.find("s@" + over_wifi), std::string::npos)
        << "the phone was set again over Wi-Fi after its clear on the cable: " << since_clear << "\n"
        << phone_tail();
    if (agent) {
        agent->signal(SIGINT);
        EXPECT_TRUE(agent->wait_exit(60s).has_value()) << log_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, WifiLinkCut,
                         ::testing::Values(Ending::Stopped, Ending::Killed, Ending::LostInTheRun), ending_name);

// A dip in the Wi-Fi well inside the system's limit keeps the tunnel: what
// was queued during it is delivered once it is back, the hold goes on in
// the same tunnel and no new one is opened.
TEST_F(WifiLink, AShortDipKeepsTheTunnelAndTheHold) {
    std::unique_ptr<agent_test::AgentChild> agent;
    ASSERT_NO_FATAL_FAILURE(hold_over_wifi(agent));
    const auto tunnels = [&] { return phone_->wait_for_events_with("\"event\": \"wifi_listener\"", 1).size(); };
    const std::size_t before = tunnels();
    // The open connections to the phone, by their addresses: the tunnel's.
    const auto established = [&] {
        std::string out;
        for (const auto& s : sockets_to_phone(*pc_)) {
            if (s.state != "ESTAB") continue;
            std::istringstream words(s.line);
            std::string state, recv_q, send_q, local, peer;
            words >> state >> recv_q >> send_q >> local >> peer;
            out += local + " " + peer + "\n";
        }
        return out;
    };
    const std::string tunnel = established();
    ASSERT_NE(tunnel, "");
    ASSERT_NO_FATAL_FAILURE(set_wifi(false));
    ASSERT_TRUE(eventually([&] { return queued() > 0; }, 10s))
        << "nothing queued for the phone: " << vt::capture_command(pc_->in("ss -tanoi"));
    ASSERT_NO_FATAL_FAILURE(set_wifi(true));
    const double back = wall_now();
    ASSERT_TRUE(eventually([&] { return commands_since(back).find("s@wifi:") != std::string::npos; }, 30s))
        << "the hold did not go on: " << commands_since(0) << "\n" << log_text() << phone_tail();
    EXPECT_EQ(tunnels(), before) << "a new tunnel after the dip\n" << phone_tail();
    EXPECT_EQ(established(), tunnel) << "the tunnel's connection did not carry on";
    agent->signal(SIGINT);
    EXPECT_TRUE(agent->wait_exit(60s).has_value()) << log_text();
}

}  // namespace wifi_link_cut_program_test
