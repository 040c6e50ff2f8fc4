// The Wi-Fi road of the real agent, from a fresh data folder, against one
// fake phone in the test's own network namespace: `bootstrap` pairs over the
// cable (the phone's remote-pairing service through usbmux and lockdown), the
// phone is unplugged, and `run` finds it over mDNS, verifies it with the
// identity learnt over the cable, opens the Wi-Fi tunnel (createListener,
// TLS-PSK, CDTunnel, the tunnel's TCP stack) and sets the location on the
// phone's instruments service. Then the phone leaves the network and
// something else announces it, signing pair-verify with another key: it gets
// nothing, and the status says the phone could not be trusted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/mdns_responder.hpp"

namespace wifi_road_program_test {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
namespace json = veltrani::json;
namespace state = veltrani::state;
using namespace std::chrono_literals;
using agent_test::eventually;

constexpr const char* kUdid = "00008110-000E1F2A3B4C";
// The phone's address on the network, and the impostor's; both are local
// addresses of the namespace (on its loopback interface), announced over
// the test link.
constexpr const char* kPhoneAddress = "10.77.0.30";
constexpr const char* kImpostorAddress = "10.77.0.31";

// The road's own network: a namespace with a TUN device, the mDNS test link
// and the phone's address; the test is skipped where it cannot have them.
#define REQUIRE_WIFI_ROAD()                                                                    \
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())                   \
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";    \
    VELTRANI_REQUIRE_MDNS_LINK();                                                              \
    ASSERT_EQ(vt::run_command(std::string("ip addr replace ") + kPhoneAddress + "/32 dev lo"), 0)

// The phone's events of one kind, parsed.
std::vector<json::Value> events_of(const vt::FakePhone& phone, const std::string& kind) {
    std::vector<json::Value> out;
    for (const auto& line : phone.events()) {
        if (line.find("\"event\": \"" + kind + "\"") == std::string::npos) continue;
        if (auto parsed = json::parse(line)) out.push_back(std::move(*parsed));
    }
    return out;
}

std::string text_of(const json::Value& event, const char* name) {
    const json::Value* v = event.find(name);
    return v ? json::to_json(*v) : std::string();
}

// One pairing conversation's report field ("order", "violation", ...).
std::string report_field(const json::Value& event, const char* name) {
    const json::Value* report = event.find("report");
    const json::Value* v = report ? report->find(name) : nullptr;
    return v ? json::to_json(*v) : std::string();
}

using agent_test::log_text;

// The agent's one-shot command on the data folder; its exit status, its
// output appended to `<data>.cmd`.
int agent_command(const fs::path& data, const std::string& words) {
    const std::string line = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >>'" +
                             data.string() + ".cmd' 2>&1 </dev/null";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string presence(const std::string& address, const std::string& extra) {
    return R"({"address": ")" + address + R"(", "pairing_port": 49152,
               "mdns": {"name": "Road-Phone", "interface": ")" +
           std::string(vt::kMdnsLinkAddress) + R"("}, )" + extra + "}";
}

// Paired over the cable, then off it: from then on only Wi-Fi reaches it.
void pair_then_unplug(const vt::FakePhone& phone, const fs::path& data, const fs::path& unplugged) {
    ASSERT_EQ(agent_command(data, "bootstrap"), 0) << agent_test::read_file(data.string() + ".cmd").value_or("");
    vt::write_file(unplugged, "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"unplugged\""));
}

// The road phone: on the cable until `unplugged` exists, keeping the hosts it
// paired with in the folder, on the network as `wifi_json` says.
vt::TunnelPhoneOptions road_phone(const fs::path& folder, const fs::path& unplugged, std::string wifi_json) {
    vt::TunnelPhoneOptions o;
    o.udid = kUdid;
    o.device_name = "Road Phone";
    o.pairing_keys = (folder / "phone-keys.json").string();
    o.unplugged_when = unplugged.string();
    o.wifi_json = std::move(wifi_json);
    return o;
}

TEST(WifiRoadProgram, CablePairingThenALocationOverWifiAndAnImpostorRefused) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    VELTRANI_REQUIRE_MDNS_LINK();
    for (const char* address : {kPhoneAddress, kImpostorAddress})
        ASSERT_EQ(vt::run_command(std::string("ip addr replace ") + address + "/32 dev lo"), 0);

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const fs::path left = tmp.path() / "phone-left-the-network";
    const fs::path impostor = tmp.path() / "impostor-arrived";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    const vt::TunnelPhoneOptions o = road_phone(
        tmp.path(), unplugged,
        "[" + presence(kPhoneAddress, R"("gone_when": ")" + left.string() + "\"") + ", " +
            presence(kImpostorAddress, R"("mode": "impostor-badsig", "present_when": ")" + impostor.string() + "\"") +
            "]");
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));

    // 1. On the cable: a first pairing, with the phone's consent.
    ASSERT_EQ(agent_command(data, "bootstrap"), 0) << agent_test::read_file(data.string() + ".cmd").value_or("");
    EXPECT_NE(agent_test::read_file(data.string() + ".cmd").value_or("").find("remote pairing ready -> "),
              std::string::npos);
    ASSERT_TRUE(fs::exists(data / "devices" / kUdid / "rp-pairing.plist"));
    // The phone logs a conversation once the host has closed it.
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"rppairing\""));
    const auto cable = events_of(phone, "rppairing");
    ASSERT_EQ(cable.size(), 1u);
    EXPECT_EQ(report_field(cable[0], "order"),
              R"(["handshake","verify message 1","verify message 3","pairVerifyFailed",)"
              R"("setup message 1","setup message 3","setup message 5"])");
    EXPECT_EQ(report_field(cable[0], "violation"), "");

    // 2. Off the cable.
    vt::write_file(unplugged, "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"unplugged\""));

    // 3. Over Wi-Fi: found, verified, tunnelled, and the location arrives.
    agent_test::AgentChild agent(data, {});
    const fs::path status = data / "devices" / kUdid / "status.json";
    const auto status_says = [&](const std::string& needle) {
        return agent_test::read_file(status).value_or("").find(needle) != std::string::npos;
    };
    // Reached over Wi-Fi only, so usbmux does not list it: `set` names it.
    ASSERT_TRUE(eventually([&] { return status_says("\"connected\": true"); }, 30s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    // Unnamed, only the phones on the cable are picked from, and there is none.
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual"), 1);
    EXPECT_NE(agent_test::read_file(data.string() + ".cmd").value_or("").find("no device connected"), std::string::npos);
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual 00008110"), 0)
        << agent_test::read_file(data.string() + ".cmd").value_or("");
    const std::string over_wifi = std::string("\"wifi:") + kPhoneAddress + "\"";
    const auto delivered = [&] {
        for (const auto& line : phone.events())
            if (line.find("\"event\": \"simulate\"") != std::string::npos &&
                line.find("\"latitude\": 48.8584, \"longitude\": 2.2945") != std::string::npos &&
                line.find("\"via\": " + over_wifi) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(delivered, 40s)) << log_text(data);
    for (const auto& e : events_of(phone, "simulate")) EXPECT_EQ(text_of(e, "via"), over_wifi) << "no cable any more";
    EXPECT_TRUE(eventually([&] { return status_says("\"session\": \"spoofing\""); }, 10s))
        << agent_test::read_file(status).value_or("");

    // Each Wi-Fi conversation: pair-verify with the identity from the cable,
    // no pair-setup, then the listener request under the channel's keys.
    // The phone reports a conversation once the host has closed it, which
    // may come after the location.
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"wifi_pairing\""));
    const auto wifi = events_of(phone, "wifi_pairing");
    ASSERT_FALSE(wifi.empty());
    for (const auto& e : wifi) {
        EXPECT_EQ(text_of(e, "address"), std::string("\"") + kPhoneAddress + "\"");
        EXPECT_EQ(report_field(e, "order"), R"(["handshake","verify message 1","verify message 3","encrypted request"])");
        EXPECT_EQ(report_field(e, "signature_ok"), "true");
        EXPECT_EQ(report_field(e, "violation"), "");
    }
    // RemoteXPC is tried first on each connection; this phone closes it.
    std::string first_try;
    for (const auto& line : phone.events()) {
        if (line.find("\"event\": \"wifi_remotexpc_closed\"") != std::string::npos) first_try = "remotexpc";
        if (line.find("\"event\": \"wifi_pairing\"") != std::string::npos) first_try = "raw";
        if (!first_try.empty()) break;
    }
    EXPECT_EQ(first_try, "remotexpc");
    EXPECT_GE(events_of(phone, "wifi_remotexpc_closed").size(), wifi.size());
    const auto listeners = events_of(phone, "wifi_listener");
    ASSERT_FALSE(listeners.empty());
    for (const auto& e : listeners) {
        EXPECT_EQ(text_of(e, "key_matches"), "true");
        EXPECT_EQ(text_of(e, "transport"), "\"tcp\"");
    }
    // The probe asked the phone who it is over the Wi-Fi tunnel.
    bool identified = false;
    for (const auto& line : phone.events()) {
        if (line.find("\"event\": \"unplugged\"") != std::string::npos) identified = false;
        if (line.find("\"event\": \"trusted_lockdown\"") != std::string::npos &&
            line.find("\"Key\": \"UniqueDeviceID\"") != std::string::npos)
            identified = true;
    }
    EXPECT_TRUE(identified) << "no UniqueDeviceID asked inside the tunnel after the unplug";
    const auto handshake = phone.find_event("\"event\": \"wifi_cdtunnel\"");
    ASSERT_TRUE(handshake);
    EXPECT_NE(handshake->find(R"(\"type\":\"clientHandshakeRequest\")"), std::string::npos) << *handshake;

    // The agent stops: its last word to the phone, over Wi-Fi, clears it.
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 0);
    const auto cleared = phone.find_event("\"event\": \"stop_simulation\"");
    ASSERT_TRUE(cleared);
    EXPECT_NE(cleared->find("\"via\": " + over_wifi), std::string::npos) << *cleared;

    // 4. Later the phone is not on the network, and something else
    // announces it; the agent starts again with the location still wanted.
    vt::write_file(left, "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"wifi_gone\""));
    const std::size_t simulated = events_of(phone, "simulate").size();
    vt::write_file(impostor, "");
    ASSERT_TRUE(vt::wait_until([&] {
        for (const auto& e : events_of(phone, "wifi_present"))
            if (text_of(e, "address") == std::string("\"") + kImpostorAddress + "\"") return true;
        return false;
    }));
    agent_test::AgentChild again(data, {});
    const auto impostor_refused = [&] {
        for (const auto& e : events_of(phone, "wifi_pairing"))
            if (text_of(e, "address") == std::string("\"") + kImpostorAddress + "\"") return true;
        return false;
    };
    ASSERT_TRUE(eventually(impostor_refused, 40s)) << log_text(data);
    const std::string distrust = "\"remediation\": \"Wireless needs setting up again for this device.";
    ASSERT_TRUE(eventually([&] { return status_says(distrust); }, 20s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    const std::string told = agent_test::read_file(status).value_or("");
    EXPECT_NE(told.find("the phone could not be authenticated: "), std::string::npos) << told;
    EXPECT_NE(told.find(std::string(" at ") + kImpostorAddress), std::string::npos) << told;
    EXPECT_NE(log_text(data).find("identify: a device answered for this phone but failed its check; nothing was sent to it"),
              std::string::npos);
    for (const auto& e : events_of(phone, "wifi_pairing")) {
        if (text_of(e, "address") != std::string("\"") + kImpostorAddress + "\"") continue;
        EXPECT_EQ(report_field(e, "order"), R"(["handshake","verify message 1"])");
        EXPECT_EQ(report_field(e, "m3_received"), "false");
    }
    for (const auto& e : events_of(phone, "wifi_listener"))
        EXPECT_NE(text_of(e, "address"), std::string("\"") + kImpostorAddress + "\"") << "a listener for the impostor";
    EXPECT_EQ(events_of(phone, "simulate").size(), simulated) << "a location after the phone left";

    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(60s), 0);
}

// The phone answers on Wi-Fi and takes pair-verify with the identity from
// the cable, but its TLS-PSK listener holds another key: the status and the
// default log say that it refused this computer's Wi-Fi key and to pair it
// again over the cable, not that it is away.
TEST(WifiRoadProgram, APhoneThatRefusesTheWifiKeyIsToldToPairAgain) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    const vt::TunnelPhoneOptions o =
        road_phone(tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("mode": "other-key")") + "]");
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));

    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    agent_test::AgentChild agent(data, {});
    const fs::path status = data / "devices" / kUdid / "status.json";
    const std::string error =
        "the phone answered on Wi-Fi but refused this computer\u2019s Wi-Fi key (the TLS-PSK handshake failed)";
    const auto told = [&] {
        auto parsed = json::parse(agent_test::read_file(status).value_or(""));
        const json::Value* e = parsed ? parsed->find("error") : nullptr;
        return e && e->as_string() && *e->as_string() == error;
    };
    ASSERT_TRUE(eventually(told, 40s)) << agent_test::read_file(status).value_or("") << log_text(data);
    const auto report = json::parse(agent_test::read_file(status).value_or(""));
    ASSERT_TRUE(report);
    EXPECT_EQ(json::to_json(*report->find("connected")), "false");
    const json::Value* remediation = report->find("remediation");
    ASSERT_TRUE(remediation && remediation->as_string());
    EXPECT_EQ(*remediation->as_string(),
              "Your iPhone no longer takes this computer\u2019s Wi-Fi key. Connect it with a cable and pair it again "
              "in Set Up\u2026 \u2014 or run: veltrani-gps-agent bootstrap");
    EXPECT_EQ(json::to_json(*report).find("internal error"), std::string::npos) << json::to_json(*report);

    // Pair-verify went through and our host sent the pairing's key; the
    // phone's listener took the connection and refused it.
    const auto listeners = events_of(phone, "wifi_listener");
    ASSERT_FALSE(listeners.empty());
    for (const auto& e : listeners) EXPECT_EQ(text_of(e, "key_matches"), "true");
    for (const auto& e : events_of(phone, "wifi_pairing"))
        EXPECT_EQ(report_field(e, "order"), R"(["handshake","verify message 1","verify message 3","encrypted request"])");
    EXPECT_TRUE(events_of(phone, "wifi_cdtunnel").empty()) << "a tunnel over a refused key";

    // At the built-in filter, the agent's own warning names the handshake.
    const std::string logs = log_text(data);
    bool warned = false;
    for (std::size_t at = 0, end = 0; at < logs.size(); at = end + 1) {
        end = logs.find('\n', at);
        if (end == std::string::npos) end = logs.size();
        const std::string line = logs.substr(at, end - at);
        if (line.find(" WARN veltrani_gps_agent::wireless: ") != std::string::npos &&
            line.find("refused this computer's Wi-Fi key (the TLS-PSK handshake failed)") != std::string::npos &&
            line.find("veltrani-gps-agent bootstrap") != std::string::npos)
            warned = true;
    }
    EXPECT_TRUE(warned) << logs;

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(60s), 0);
}

// The phone leaves the network while it shows the location over Wi-Fi, and
// stays away until its rail goes: it is not forgotten. Its status says it
// may still show the location, and the stop names it and ends with status 1.
TEST(WifiRoadProgram, APhoneThatLeftTheNetworkShowingTheLocationIsNeverCalledCleared) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const fs::path left = tmp.path() / "phone-left-the-network";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    const vt::TunnelPhoneOptions o = road_phone(
        tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("gone_when": ")" + left.string() + "\"") + "]");
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    agent_test::AgentChild agent(data, {});
    const fs::path status = data / "devices" / kUdid / "status.json";
    const auto remediation = [&] {
        auto parsed = json::parse(agent_test::read_file(status).value_or(""));
        const json::Value* r = parsed ? parsed->find("remediation") : nullptr;
        return r && r->as_string() ? *r->as_string() : std::string();
    };
    ASSERT_TRUE(eventually(
        [&] { return agent_test::read_file(status).value_or("").find("\"connected\": true") != std::string::npos; },
        30s))
        << log_text(data);
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual 00008110"), 0)
        << agent_test::read_file(data.string() + ".cmd").value_or("");
    ASSERT_TRUE(eventually([&] { return !events_of(phone, "simulate").empty(); }, 40s)) << log_text(data);

    vt::write_file(left, "");
    ASSERT_TRUE(eventually([&] { return remediation() == state::kRemediationLeftNotCleared; }, 90s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 1) << log_text(data);
    EXPECT_TRUE(events_of(phone, "stop_simulation").empty()) << "the phone was cleared after all";
    EXPECT_NE(log_text(data).find("device left showing its simulated location \u2014 its clear did not reach it "
                                  "udid=00008110"),
              std::string::npos)
        << log_text(data);
    EXPECT_EQ(remediation(), state::kRemediationStoppedNotCleared) << agent_test::read_file(status).value_or("");
}

// The phone left the network showing the location, and comes back on it no
// longer taking this computer's Wi-Fi key: waiting cannot clear it, so its
// status says to pair it again over the cable, and keeps the mark that it
// may still show the location.
TEST(WifiRoadProgram, APhoneOwedItsClearThatRefusesTheKeyIsToldToPairAgain) {
    REQUIRE_WIFI_ROAD();
    ASSERT_EQ(vt::run_command(std::string("ip addr replace ") + kImpostorAddress + "/32 dev lo"), 0);

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const fs::path left = tmp.path() / "phone-left-the-network";
    const fs::path back = tmp.path() / "phone-back-with-another-key";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    const vt::TunnelPhoneOptions o =
        road_phone(tmp.path(), unplugged,
                   "[" + presence(kPhoneAddress, R"("gone_when": ")" + left.string() + "\"") + ", " +
                       presence(kImpostorAddress, R"("mode": "other-key", "present_when": ")" + back.string() + "\"") +
                       "]");
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    agent_test::AgentChild agent(data, {});
    const fs::path status = data / "devices" / kUdid / "status.json";
    const auto field = [&](const char* name) {
        auto parsed = json::parse(agent_test::read_file(status).value_or(""));
        const json::Value* r = parsed ? parsed->find(name) : nullptr;
        return r ? (r->as_string() ? *r->as_string() : json::to_json(*r)) : std::string();
    };
    ASSERT_TRUE(eventually([&] { return field("connected") == "true"; }, 30s)) << log_text(data);
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual 00008110"), 0)
        << agent_test::read_file(data.string() + ".cmd").value_or("");
    ASSERT_TRUE(eventually([&] { return !events_of(phone, "simulate").empty(); }, 40s)) << log_text(data);

    vt::write_file(left, "");
    ASSERT_TRUE(eventually([&] { return field("remediation") == state::kRemediationLeftNotCleared; }, 90s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    vt::write_file(back, "");
    ASSERT_TRUE(eventually([&] { return field("remediation") == state::kRemediationWifiKeyRefused; }, 60s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    EXPECT_EQ(field("may_still_show_location"), "true") << agent_test::read_file(status).value_or("");
    EXPECT_NE(field("session"), "idle") << agent_test::read_file(status).value_or("");
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(60s), 1) << log_text(data);
    EXPECT_TRUE(events_of(phone, "stop_simulation").empty()) << "the phone was cleared after all";
    EXPECT_EQ(field("remediation"), state::kRemediationStoppedNotCleared) << agent_test::read_file(status).value_or("");
    EXPECT_EQ(field("may_still_show_location"), "true");
}

// Over Wi-Fi the app's files travel inside the tunnel that holds the
// location. The app is removed from the phone while that tunnel holds its
// app-container connection, which the phone keeps open and answers "Object
// not found" on: the agent vends again inside the same tunnel, hears that
// the app is gone, clears the phone and says the app is needed, and the
// tunnel it holds stays throughout.
TEST(WifiRoadProgram, TheAppRemovedUnderTheTunnelsConnectionIsLetGoOfInThatTunnel) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const fs::path removed = tmp.path() / "app-removed";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    vt::TunnelPhoneOptions o = road_phone(tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("mode": "phone")") + "]");
    const std::string desired =
        R"({"version":1,"enabled":true,"latitude":48.8584,"longitude":2.2945,"provenance":"from-app","route_paused":false})";
    o.app_json = R"({"documents": {"desired.json": )" + json::quote(desired) +
                 R"(}, "vend_error": "ApplicationLookupFailed", "removal_keeps_open": true, "vend_error_when": )" +
                 json::quote(removed.string()) + "}";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    vt::write_file(data / "controller-id", std::string(32, 'a') + "\n");
    agent_test::AgentChild agent(data, {"VELTRANI_APP_BUNDLE_ID=com.veltrani.gps.companion", "VELTRANI_LOG=debug",
                                        "VELTRANI_SUPERVISED=1"});
    const fs::path status = data / "devices" / kUdid / "status.json";
    const auto field = [&](const char* name) {
        auto parsed = json::parse(agent_test::read_file(status).value_or(""));
        const json::Value* v = parsed ? parsed->find(name) : nullptr;
        return v ? (v->as_string() ? *v->as_string() : json::to_json(*v)) : std::string();
    };
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"simulate\"")) << log_text(data);
    ASSERT_TRUE(phone.wait_for_event("\"route\": \"tunnel\""));  // the app's files went inside the tunnel
    const std::size_t tunnels = events_of(phone, "wifi_cdtunnel").size();

    vt::write_file(removed, "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"stop_simulation\""))
        << "the agent went on holding the app's location\n" << log_text(data);
    EXPECT_TRUE(phone.find_event("\"app_removed\": true")) << "the held connection was never asked";
    ASSERT_TRUE(eventually([&] { return field("remediation") == state::kRemediationCompanionAppMissing; }, 15s))
        << agent_test::read_file(status).value_or("");
    EXPECT_EQ(field("session"), "idle");
    EXPECT_EQ(field("cause"), "app-missing");
    EXPECT_EQ(events_of(phone, "wifi_cdtunnel").size(), tunnels) << "the tunnel was opened again";
    EXPECT_EQ(agent.stop(30s), std::optional<int>(0)) << log_text(data);
}

// The location commands the phone received, in order: "s" or "c" and the
// road each came by ("usb", "wifi:…").
std::vector<std::pair<std::string, std::string>> location_commands(const vt::FakePhone& phone) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : phone.events()) {
        const bool set = line.find("\"event\": \"simulate\"") != std::string::npos;
        const bool clear = line.find("\"event\": \"stop_simulation\"") != std::string::npos;
        if (!set && !clear) continue;
        auto parsed = json::parse(line);
        const json::Value* via = parsed ? parsed->find("via") : nullptr;
        out.emplace_back(set ? "s" : "c", via && via->as_string() ? *via->as_string() : std::string());
    }
    return out;
}

std::string commands_text(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string out;
    for (const auto& [kind, via] : commands) out += kind + "(" + via + ") ";
    return out;
}

std::uint64_t platform_now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string field_in(const fs::path& status, const char* name) {
    auto parsed = json::parse(agent_test::read_file(status).value_or(""));
    const json::Value* v = parsed ? parsed->find(name) : nullptr;
    return v ? (v->as_string() ? *v->as_string() : json::to_json(*v)) : std::string();
}

// Held over Wi-Fi alone; the phone goes out of reach (its tunnel stays up,
// nothing is answered) and the location is turned off, so the clear goes
// unanswered. The cable goes in while that clear is still waiting, and the
// phone's rail is built anew on it: the clear that did not land goes with
// the phone to the cable, and counts as done only once the phone answered
// it there.
TEST(WifiRoadProgram, AClearThatDidNotLandOverWifiGoesOverTheCableThatFollows) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const fs::path away = tmp.path() / "out-of-reach";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    vt::TunnelPhoneOptions o = road_phone(tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("mode": "phone")") + "]");
    o.silent_when = away.string();
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    agent_test::AgentChild agent(data, {});
    const fs::path status = data / "devices" / kUdid / "status.json";
    ASSERT_TRUE(eventually([&] { return field_in(status, "connected") == "true"; }, 30s)) << log_text(data);
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual 00008110"), 0)
        << agent_test::read_file(data.string() + ".cmd").value_or("");
    ASSERT_TRUE(eventually([&] { return field_in(status, "session") == "spoofing"; }, 40s)) << log_text(data);

    vt::write_file(away, "");
    ASSERT_EQ(agent_command(data, "clear 00008110"), 0) << agent_test::read_file(data.string() + ".cmd").value_or("");
    ASSERT_TRUE(eventually([&] { return log_text(data).find("clearing device location") != std::string::npos; }, 40s))
        << log_text(data);
    // The phone took what came, and answers none of it.
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"instruments_silenced\""));
    fs::remove(unplugged);
    fs::remove(away);
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"plugged_in\""));
    ASSERT_TRUE(vt::wait_until([&] {
        const auto commands = location_commands(phone);
        return !commands.empty() && commands.back() == std::pair<std::string, std::string>{"c", "usb"};
    })) << "no clear reached the phone over the cable: " << commands_text(location_commands(phone)) << log_text(data);
    EXPECT_TRUE(eventually(
        [&] { return field_in(status, "session") == "idle" && field_in(status, "may_still_show_location").empty(); },
        20s))
        << agent_test::read_file(status).value_or("");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(30s), std::optional<int>(0)) << log_text(data);
    EXPECT_EQ(location_commands(phone).back().first, "c") << commands_text(location_commands(phone));
}

// Held over the cable while the phone is on the Wi-Fi too; the cable is
// pulled. The location goes on over Wi-Fi, and while this computer holds the
// phone there nothing says it may still show a location nobody holds.
TEST(WifiRoadProgram, APhoneHandedFromTheCableToWifiIsNotSaidToBeLeftShowingTheLocation) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    const vt::TunnelPhoneOptions o =
        road_phone(tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("mode": "phone")") + "]");
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_EQ(agent_command(data, "bootstrap"), 0) << agent_test::read_file(data.string() + ".cmd").value_or("");
    ASSERT_EQ(agent_command(data, "set 48.8584 2.2945 manual 00008110"), 0);

    agent_test::AgentChild agent(data, {}, true);
    const fs::path status = data / "devices" / kUdid / "status.json";
    ASSERT_TRUE(vt::wait_until([&] {
        const auto commands = location_commands(phone);
        return !commands.empty() && commands.back().second == "usb";
    })) << log_text(data);
    vt::write_file(unplugged, "");
    ASSERT_TRUE(phone.wait_for_event("\"event\": \"unplugged\""));
    const std::string over_wifi = std::string("wifi:") + kPhoneAddress;
    ASSERT_TRUE(vt::wait_until([&] {
        const auto commands = location_commands(phone);
        return !commands.empty() && commands.back() == std::pair<std::string, std::string>{"s", over_wifi};
    })) << commands_text(location_commands(phone)) << log_text(data);
    ASSERT_TRUE(eventually([&] { return field_in(status, "transport") == "wireless" && field_in(status, "session") == "spoofing"; }, 20s))
        << agent_test::read_file(status).value_or("");
    EXPECT_EQ(field_in(status, "may_still_show_location"), "") << agent_test::read_file(status).value_or("");
    EXPECT_EQ(agent.terminal_text().find("it may still show"), std::string::npos) << agent.terminal_text();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(30s), std::optional<int>(0)) << log_text(data);
    EXPECT_EQ(location_commands(phone).back(), (std::pair<std::string, std::string>{"c", over_wifi}))
        << commands_text(location_commands(phone));
}

// The app names computer B the phone's owner, and B's fresh report says it
// shows a location there (B's clock runs a little ahead). Computer A reaches
// the phone over Wi-Fi alone and yields, its tunnel kept for the app's
// files. A set nothing there, so A's stop sends nothing: B's location stays.
TEST(WifiRoadProgram, AComputerThatYieldsOverWifiLeavesTheOtherComputersLocationAtItsStop) {
    REQUIRE_WIFI_ROAD();

    vt::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path unplugged = tmp.path() / "unplugged";
    const std::string id_a(32, 'a');
    const std::string id_b(32, 'b');
    const vt::PairingFixture fixture = vt::make_pairing_fixture(tmp.path(), kUdid);
    vt::TunnelPhoneOptions o = road_phone(tmp.path(), unplugged, "[" + presence(kPhoneAddress, R"("mode": "phone")") + "]");
    const std::string desired = R"({"version":1,"enabled":true,"latitude":48.8584,"longitude":2.2945,)"
                                R"("provenance":"from-app","owner_id":")" +
                                id_b + R"(","route_paused":false})";
    state::StatusReport shown;
    shown.session = state::SessionState::Spoofing;
    shown.connected = true;
    shown.transport = state::Transport::Usb;
    shown.updated_at = platform_now_secs() + 600;
    const std::string b_report = state::write_controller_report_json(state::make_controller_report(id_b, "computer-b", shown));
    o.app_json = R"({"documents": {"desired.json": )" + json::quote(desired) + R"(, "controllers/)" + id_b +
                 R"(.json": )" + json::quote(b_report) + "}}";
    vt::FakePhone phone(vt::tunnel_phone_config(fixture, o));
    ASSERT_NO_FATAL_FAILURE(pair_then_unplug(phone, data, unplugged));

    vt::write_file(data / "controller-id", id_a + "\n");
    agent_test::AgentChild agent(data, {"VELTRANI_APP_BUNDLE_ID=com.veltrani.gps.companion", "VELTRANI_LOG=debug",
                                        "VELTRANI_SUPERVISED=1"});
    const fs::path status = data / "devices" / kUdid / "status.json";
    ASSERT_TRUE(eventually([&] { return field_in(status, "remediation") == "Controlled by computer-b"; }, 60s))
        << agent_test::read_file(status).value_or("") << log_text(data);
    EXPECT_EQ(field_in(status, "transport"), "wireless") << agent_test::read_file(status).value_or("");
    // A's own report reached the app, inside its tunnel, more than once.
    ASSERT_GE(phone.wait_for_events_with("controllers/." + id_a + ".json.tmp", 3).size(), 3u) << log_text(data);
    EXPECT_EQ(agent.stop(30s), std::optional<int>(0)) << log_text(data);
    EXPECT_TRUE(location_commands(phone).empty()) << "A sent the phone " << commands_text(location_commands(phone));
}

}  // namespace wifi_road_program_test
