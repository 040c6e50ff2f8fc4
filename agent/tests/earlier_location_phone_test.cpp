// The real agent against the fake phone, on a phone an earlier run may have
// left showing a simulated location (it was killed while the phone showed
// one): the clear owed to that phone goes only where nothing is wanted, never
// over a location another computer now shows, counts as done once the phone
// restarted without its developer image, and is kept from run to run until
// it reaches the phone. And a phone whose companion app was removed while
// its location was held is let go of.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_child.hpp"
#include "test_support.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace earlier_location_program {

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
namespace state = veltrani::state;
namespace json = veltrani::json;
using namespace std::chrono_literals;
using agent_test::eventually;

constexpr const char* kUdid = "00008110-0000000000E5";
constexpr const char* kBundle = "com.veltrani.gps.companion";

using agent_test::wall_now;

const auto text_field = agent_test::json_text_field;
using agent_test::event_at;

// The location commands the phone received from `since` on: 's' for a set,
// 'c' for a clear, in order.
std::string commands_since(const vt::FakePhone& phone, double since) {
    std::string out;
    for (const auto& line : phone.events()) {
        const bool set = line.find("\"event\": \"simulate\"") != std::string::npos;
        const bool clear = line.find("\"event\": \"stop_simulation\"") != std::string::npos;
        if ((!set && !clear) || event_at(line) < since) continue;
        if (text_field(line, "udid").value_or(kUdid) != kUdid) continue;
        out += clear ? 'c' : 's';
    }
    return out;
}

bool phone_logged(const vt::FakePhone& phone, const std::string& event, double since = 0) {
    for (const auto& line : phone.events())
        if (line.find("\"event\": \"" + event + "\"") != std::string::npos && event_at(line) >= since) return true;
    return false;
}

std::string status_of(const fs::path& data) {
    return agent_test::read_file(data / "devices" / kUdid / "status.json").value_or("");
}
std::string field_of(const fs::path& data, const std::string& name) {
    return text_field(status_of(data), name).value_or("<none>");
}
bool marked(const fs::path& data) {
    return status_of(data).find("\"may_still_show_location\": true") != std::string::npos;
}

using agent_test::log_text;
std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A command of the real program (`set …`, `clear`); its exit status.
int agent_words(const fs::path& data, const std::string& words) {
    const std::string cmd = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >>'" +
                            data.string() + ".cmd' 2>&1";
    return std::system(cmd.c_str());
}

// `run` on the local files, or with the companion-app exchange on under
// the controller id given.
std::unique_ptr<agent_test::AgentChild> start_agent(const fs::path& data, const std::string& controller_id = "") {
    if (controller_id.empty()) return std::make_unique<agent_test::AgentChild>(data, std::vector<std::string>{});
    fs::create_directories(data);
    vt::write_file(data / "controller-id", controller_id + "\n");
    return std::make_unique<agent_test::AgentChild>(
        data, std::vector<std::string>{std::string("VELTRANI_APP_BUNDLE_ID=") + kBundle, "VELTRANI_LOG=debug",
                                       "VELTRANI_SUPERVISED=1"});
}

// Killed while the phone shows the location, as a crash or a lost power
// would end it.
void kill_agent(agent_test::AgentChild& agent) {
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_exit(10s).has_value());
}

std::string app_desired(const std::string& owner_id = "") {
    std::string d = R"({"version":1,"enabled":true,"latitude":48.8584,"longitude":2.2945,"provenance":"from-app",)";
    if (!owner_id.empty()) d += R"("owner_id":")" + owner_id + R"(",)";
    return d + R"("route_paused":false})";
}

class EarlierLocationPhone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
            GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
        fixture_ = vt::make_pairing_fixture(tmp_.path(), kUdid);
        options_.udid = kUdid;
        options_.device_name = "Left Phone";
    }
    fs::path at(const char* name) const { return tmp_.path() / name; }
    void start_phone() { phone_.emplace(vt::tunnel_phone_config(fixture_, options_)); }
    // The app's container holding `desired`, with its switches.
    void with_app(const std::string& desired, const std::string& extra = "") {
        options_.app_json = "{\"documents\": {\"desired.json\": " + json::quote(desired) + "}" + extra + "}";
    }
    // The phone is shown the location by a run of its own, which is killed.
    void left_by_a_killed_run(const fs::path& data, const std::string& controller_id = "") {
        auto first = start_agent(data, controller_id);
        if (controller_id.empty()) {
            ASSERT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s));
            ASSERT_EQ(agent_words(data, std::string("set 48.8584 2.2945 manual ") + kUdid), 0);
        }
        ASSERT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing"; }, 40s))
            << status_of(data) << log_text(data);
        kill_agent(*first);
        ASSERT_EQ(commands_since(*phone_, 0).back(), 's');
    }
    std::string phone_tail() const {
        std::string all;
        const auto ev = phone_->events();
        for (std::size_t i = ev.size() > 30 ? ev.size() - 30 : 0; i < ev.size(); ++i) all += ev[i] + "\n";
        return all;
    }

    vt::TempDir tmp_;
    vt::PairingFixture fixture_;
    vt::TunnelPhoneOptions options_;
    std::optional<vt::FakePhone> phone_;
};

// The app still wants the location, but its files do not answer when the
// agent starts again: the rail's cached wish ("off" on a new rail) is no
// reason to clear, so the phone keeps the location until the app answers,
// and is then shown it again.
TEST_F(EarlierLocationPhone, AnAppWhoseFilesDoNotAnswerGetsNoClear) {
    const fs::path silent = at("app-silent");
    with_app(app_desired(), ", \"vend_silent_when\": " + json::quote(silent.string()));
    start_phone();
    const fs::path data = at("data");
    left_by_a_killed_run(data, std::string(32, 'a'));

    vt::write_file(silent, "");
    const double restarted = wall_now();
    auto again = start_agent(data, std::string(32, 'a'));
    // Past a device call's limit, twice over.
    ASSERT_TRUE(eventually([&] { return count_in(log_text(data), "using cached desired") >= 2; }, 90s))
        << log_text(data);
    EXPECT_EQ(commands_since(*phone_, restarted), "") << phone_tail();
    EXPECT_TRUE(marked(data)) << status_of(data);

    fs::remove(silent);
    ASSERT_TRUE(eventually([&] { return !commands_since(*phone_, restarted).empty(); }, 40s)) << log_text(data);
    EXPECT_EQ(commands_since(*phone_, restarted).front(), 's') << "shown the location, never cleared first";
    EXPECT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing" && !marked(data); }, 20s))
        << status_of(data);
    EXPECT_EQ(again->stop(30s), std::optional<int>(0)) << log_text(data);
    EXPECT_EQ(commands_since(*phone_, restarted).back(), 'c');
}

// Computer A showed the phone the location and was killed; the app names
// computer B as the phone's owner, and B drives. A starts again and yields:
// the location the phone shows is B's, and A's stop does not take it away.
TEST_F(EarlierLocationPhone, APhoneAnotherComputerNowDrivesIsNotClearedByTheOne) {
    const std::string id_a(32, 'a');
    const std::string id_b(32, 'b');
    with_app(app_desired(id_b));
    start_phone();
    const fs::path data_a = at("data-a");
    const fs::path data_b = at("data-b");
    // B is not there yet: A drives.
    left_by_a_killed_run(data_a, id_a);

    auto b = start_agent(data_b, id_b);
    ASSERT_TRUE(eventually([&] { return field_of(data_b, "session") == "spoofing"; }, 40s)) << log_text(data_b);
    const double a_again = wall_now();
    auto a = start_agent(data_a, id_a);
    ASSERT_TRUE(eventually([&] { return field_of(data_a, "remediation").rfind("Controlled by ", 0) == 0; }, 40s))
        << status_of(data_a) << log_text(data_a);
    EXPECT_TRUE(eventually([&] { return !marked(data_a); }, 10s)) << status_of(data_a);
    EXPECT_EQ(a->stop(30s), std::optional<int>(0)) << log_text(data_a);
    EXPECT_EQ(commands_since(*phone_, a_again).find('c'), std::string::npos)
        << "A cleared the location B shows\n" << phone_tail();
    EXPECT_EQ(field_of(data_b, "session"), "spoofing");
    EXPECT_EQ(b->stop(30s), std::optional<int>(0)) << log_text(data_b);
    EXPECT_EQ(commands_since(*phone_, a_again).back(), 'c');
}

// The phone comes back restarted, without its developer image: no simulated
// location can be showing there. The run says so and ends with 0, without
// mounting an image to send a clear, and so does every run after it.
TEST_F(EarlierLocationPhone, APhoneThatRestartedWithoutItsImageCountsAsCleared) {
    const fs::path rebooted = at("rebooted");
    options_.rebooted_when = rebooted.string();
    start_phone();
    const fs::path data = at("data");
    left_by_a_killed_run(data);

    vt::write_file(rebooted, "");
    ASSERT_EQ(agent_words(data, "clear"), 0);
    const double restarted = wall_now();
    {
        auto again = start_agent(data);
        const std::string gone(state::kRemediationLeftoverNoImage);
        ASSERT_TRUE(eventually([&] { return field_of(data, "remediation") == gone; }, 40s))
            << status_of(data) << log_text(data);
        EXPECT_FALSE(marked(data)) << status_of(data);
        EXPECT_TRUE(phone_logged(*phone_, "rebooted"));
        again->signal(SIGINT);
        EXPECT_EQ(again->wait_exit(20s), std::optional<int>(0)) << log_text(data);
    }
    EXPECT_FALSE(marked(data)) << status_of(data);
    EXPECT_EQ(field_of(data, "session"), "idle") << status_of(data);
    EXPECT_EQ(log_text(data).find("did not reach the device"), std::string::npos) << log_text(data);
    {
        // The stop left the phone disconnected; this run's first tick
        // finds it again.
        auto later = start_agent(data);
        ASSERT_TRUE(eventually([&] { return status_of(data).find("\"connected\": true") != std::string::npos; }, 30s))
            << status_of(data);
        EXPECT_FALSE(marked(data)) << status_of(data);
        later->signal(SIGINT);
        EXPECT_EQ(later->wait_exit(20s), std::optional<int>(0)) << log_text(data);
    }
    EXPECT_EQ(commands_since(*phone_, restarted), "") << phone_tail();
    EXPECT_FALSE(phone_logged(*phone_, "mount", restarted)) << "an image was mounted just to clear\n" << phone_tail();
}

// Killed while the phone showed the location; the phone comes back no
// longer trusting this computer, and a second run (killed too, or stopped)
// cannot clear it. Its statuses say "Tap Trust" and keep the mark, so once
// the phone trusts the computer again the third run sends it the clear.
TEST_F(EarlierLocationPhone, TheMarkOutlivesAnUntrustedRunUntilTheClearLands) {
    for (const bool second_killed : {true, false}) {
        SCOPED_TRACE(second_killed ? "the second run was killed" : "the second run was stopped with Ctrl+C");
        const fs::path untrusted = at(second_killed ? "untrusted-1" : "untrusted-2");
        options_.untrusted_when = untrusted.string();
        start_phone();
        const fs::path data = at(second_killed ? "data-1" : "data-2");
        left_by_a_killed_run(data);

        vt::write_file(untrusted, "");
        ASSERT_EQ(agent_words(data, "clear"), 0);
        const double second_start = wall_now();
        {
            auto second = start_agent(data);
            const std::string tap(state::kRemediationTapTrust);
            ASSERT_TRUE(eventually([&] { return field_of(data, "remediation") == tap; }, 40s))
                << status_of(data) << log_text(data);
            EXPECT_TRUE(marked(data)) << status_of(data);
            if (second_killed) {
                kill_agent(*second);
            } else {
                second->signal(SIGINT);
                EXPECT_EQ(second->wait_exit(20s), std::optional<int>(1)) << log_text(data);
                EXPECT_EQ(field_of(data, "remediation"), state::kRemediationStoppedNotCleared) << status_of(data);
                EXPECT_TRUE(marked(data)) << status_of(data);
                EXPECT_EQ(field_of(data, "session"), "lost") << status_of(data);
            }
        }
        EXPECT_EQ(commands_since(*phone_, second_start), "") << phone_tail();

        fs::remove(untrusted);
        const double third_start = wall_now();
        auto third = start_agent(data);
        ASSERT_TRUE(eventually([&] { return commands_since(*phone_, third_start) == "c"; }, 40s))
            << "the third run sent the phone nothing\n" << log_text(data) << phone_tail();
        const std::string cleared(state::kRemediationLeftoverCleared);
        EXPECT_TRUE(eventually([&] { return field_of(data, "remediation") == cleared; }, 10s)) << status_of(data);
        EXPECT_FALSE(marked(data)) << status_of(data);
        EXPECT_EQ(commands_since(*phone_, third_start), "c") << "one clear, nothing else\n" << log_text(data) << phone_tail();
        third->signal(SIGINT);
        EXPECT_EQ(third->wait_exit(20s), std::optional<int>(0)) << log_text(data);
        EXPECT_EQ(field_of(data, "remediation"), state::kRemediationStoppedCleared) << status_of(data);
        EXPECT_EQ(commands_since(*phone_, third_start).find('s'), std::string::npos);
        third.reset();
        phone_.reset();
    }
}

// The companion app removed from the phone while its location is held: the
// phone answers that the app is not there, nobody can turn the location off
// in it any more, so the agent clears it and says the app is needed. The
// phone may end the app-container connection the agent holds, or keep it
// open and answer "Object not found" to every request on it, as it does for
// a file that is not there.
TEST_F(EarlierLocationPhone, TheAppRemovedWhileItsLocationIsHeldIsLetGoOf) {
    for (const bool keeps_open : {false, true}) {
        SCOPED_TRACE(keeps_open ? "the held connection stays open" : "the held connection ends");
        const fs::path removed = at(keeps_open ? "app-removed-open" : "app-removed");
        with_app(app_desired(), ", \"vend_error\": \"ApplicationLookupFailed\", \"vend_error_when\": " +
                                    json::quote(removed.string()) +
                                    (keeps_open ? ", \"removal_keeps_open\": true" : ""));
        start_phone();
        const fs::path data = at(keeps_open ? "data-open" : "data");
        auto agent = start_agent(data, std::string(32, 'a'));
        ASSERT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing"; }, 40s)) << log_text(data);

        vt::write_file(removed, "");
        const double gone = wall_now();
        ASSERT_TRUE(vt::wait_until([&] { return commands_since(*phone_, gone).find('c') != std::string::npos; }, 30s))
            << "the agent went on holding the app's location\n" << log_text(data) << phone_tail();
        // The agent did meet the phone's behaviour of this case.
        EXPECT_TRUE(phone_->find_event(keeps_open ? "\"app_removed\": true" : "\"event\": \"house_arrest_ended\""))
            << phone_tail();
        const std::string needed(state::kRemediationCompanionAppMissing);
        ASSERT_TRUE(eventually([&] { return field_of(data, "remediation") == needed; }, 15s)) << status_of(data);
        EXPECT_EQ(field_of(data, "session"), "idle");
        EXPECT_EQ(field_of(data, "cause"), "app-missing") << status_of(data);
        EXPECT_NE(status_of(data).find("\"companion_app_missing\": true"), std::string::npos) << status_of(data);
        const std::size_t after_clear = commands_since(*phone_, gone).size();
        // The agent's next passes leave the phone alone.
        ASSERT_TRUE(
            eventually([&] { return count_in(log_text(data), "the companion app is not on the device") >= 4; }, 30s))
            << log_text(data);
        EXPECT_EQ(commands_since(*phone_, gone).size(), after_clear) << phone_tail();
        EXPECT_EQ(agent->stop(30s), std::optional<int>(0)) << log_text(data);
        agent.reset();
        phone_.reset();
    }
}

// What the app writes when the user changes the choice in it: once the
// switch file `when` exists, its desired.json says `desired`.
std::string app_edit(const fs::path& when, const std::string& desired) {
    return "{\"when\": " + json::quote(when.string()) + ", \"documents\": {\"desired.json\": " + json::quote(desired) +
           "}}";
}

std::string app_off(const std::string& owner_id) {
    return R"({"version":1,"enabled":false,"provenance":"from-app","owner_id":")" + owner_id +
           R"(","route_paused":false})";
}

// A killed A left the app's point on the phone; the app then wants nothing,
// and names B, which runs and shows nothing. A starts again and yields to B:
// nobody holds the location the phone shows, so A sends the owed clear.
TEST_F(EarlierLocationPhone, AYieldingComputerClearsWhatItLeftWhileTheOneThatDrivesShowsNothing) {
    const std::string id_a(32, 'a');
    const std::string id_b(32, 'b');
    const fs::path off = at("app-off");
    with_app(app_desired(), ", \"edits\": [" + app_edit(off, app_off(id_b)) + "]");
    start_phone();
    const fs::path data_a = at("data-a");
    const fs::path data_b = at("data-b");
    left_by_a_killed_run(data_a, id_a);

    vt::write_file(off, "");
    const double b_start = wall_now();
    auto b = start_agent(data_b, id_b);
    // B's own report is in the app's folder: it drives, and shows nothing.
    ASSERT_TRUE(phone_->wait_for_event("controllers/." + id_b + ".json.tmp").has_value()) << log_text(data_b);
    EXPECT_EQ(commands_since(*phone_, b_start), "") << phone_tail();

    const double a_again = wall_now();
    auto a = start_agent(data_a, id_a);
    ASSERT_TRUE(vt::wait_until([&] { return commands_since(*phone_, a_again).find('c') != std::string::npos; }))
        << "A kept its mark and sent no clear\n" << log_text(data_a) << phone_tail();
    EXPECT_EQ(commands_since(*phone_, a_again), "c") << phone_tail();
    EXPECT_TRUE(eventually([&] { return field_of(data_a, "remediation").rfind("Controlled by ", 0) == 0; }, 20s))
        << status_of(data_a);
    EXPECT_TRUE(eventually([&] { return !marked(data_a); }, 10s)) << status_of(data_a);
    EXPECT_EQ(a->stop(30s), std::optional<int>(0)) << log_text(data_a);
    EXPECT_EQ(b->stop(30s), std::optional<int>(0)) << log_text(data_b);
    EXPECT_EQ(commands_since(*phone_, a_again).find('s'), std::string::npos) << phone_tail();
}

// A killed run left the app's point on the phone; the app then asks for a
// route whose file it has not written yet. The route is still wanted: the
// phone keeps its location until the route arrives, and is then shown it.
TEST_F(EarlierLocationPhone, ARouteStillToComeIsNoReasonToClear) {
    const std::string id(32, 'a');
    const fs::path asks = at("route-asked");
    const fs::path written = at("route-written");
    const auto now = static_cast<std::uint64_t>(wall_now());
    const std::string route_desired = R"({"version":1,"enabled":true,"provenance":"from-app","route_id":"r-walk",)"
                                      R"("route_started_at":)" +
                                      std::to_string(now) + R"(,"route_paused":false})";
    const std::string route =
        R"({"version":1,"id":"r-walk","name":"Quay","points":[{"lat":48.8584,"lon":2.2945},{"lat":48.8600,"lon":2.2960}],"speed":{"kind":"fixed","mps":1.5},"repeat":false})";
    with_app(app_desired(), ", \"edits\": [" + app_edit(asks, route_desired) + ", {\"when\": " +
                                json::quote(written.string()) + ", \"documents\": {\"route.json\": " +
                                json::quote(route) + "}}]");
    start_phone();
    const fs::path data = at("data");
    left_by_a_killed_run(data, id);

    vt::write_file(asks, "");
    const double restarted = wall_now();
    auto again = start_agent(data, id);
    // Three passes asked the app for the route it does not have yet.
    const auto asked = [&](const std::vector<std::string>& events) {
        std::size_t n = 0;
        for (const auto& e : events)
            if (event_at(e) >= restarted && e.find("Documents/route.json") != std::string::npos &&
                e.find("\"GetFileInfo\"") != std::string::npos)
                ++n;
        return n >= 3;
    };
    ASSERT_TRUE(asked(phone_->wait_for_events(asked))) << log_text(data) << phone_tail();
    EXPECT_EQ(commands_since(*phone_, restarted), "") << "cleared while the route was on its way\n" << phone_tail();
    EXPECT_TRUE(marked(data)) << status_of(data);

    vt::write_file(written, "");
    ASSERT_TRUE(vt::wait_until([&] { return !commands_since(*phone_, restarted).empty(); })) << phone_tail();
    EXPECT_EQ(commands_since(*phone_, restarted).front(), 's') << phone_tail();
    EXPECT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing" && !marked(data); }, 20s))
        << status_of(data);
    EXPECT_EQ(again->stop(30s), std::optional<int>(0)) << log_text(data);
    EXPECT_EQ(commands_since(*phone_, restarted).back(), 'c');
}

// A run killed just after the phone took the hold's first set, before that
// pass wrote its status: the record that the phone may show the location is
// on disk already, so the next run, with nothing to show, clears it.
TEST_F(EarlierLocationPhone, ARunKilledRightAfterItsFirstSetLeavesTheMark) {
    // The phone answers the set a while after it took it: the run dies in
    // between, as one killed within a millisecond of the set would.
    options_.simulate_reply_delay_ms = 1500;
    start_phone();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path data = at(round == 0 ? "data-0" : "data-1");
        ASSERT_EQ(agent_words(data, std::string("set 48.8584 2.2945 manual ") + kUdid), 0);
        const double first_start = wall_now();
        {
            auto first = start_agent(data);
            ASSERT_TRUE(vt::wait_until([&] { return commands_since(*phone_, first_start) == "s"; }))
                << log_text(data);
            kill_agent(*first);
        }
        EXPECT_TRUE(marked(data)) << status_of(data);
        EXPECT_NE(field_of(data, "session"), "spoofing") << "the pass's own status was written" << status_of(data);

        ASSERT_EQ(agent_words(data, "clear"), 0);
        const double second_start = wall_now();
        auto second = start_agent(data);
        EXPECT_TRUE(vt::wait_until([&] { return commands_since(*phone_, second_start) == "c"; }, 30s))
            << "the next run did not clear the phone\n" << log_text(data) << phone_tail();
        EXPECT_EQ(commands_since(*phone_, second_start), "c") << phone_tail();
        second->signal(SIGINT);
        EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << log_text(data);
    }
}

// The phone's location service ends each connection after one answer: a
// clear goes out on a connection that is gone. It is sent again on a new
// one, and the status says idle only once it landed.
TEST_F(EarlierLocationPhone, AClearOnAConnectionThatWentIsSentAgain) {
    options_.location_answers_per_connection = 1;
    start_phone();
    const fs::path data = at("data");
    ASSERT_EQ(agent_words(data, std::string("set 48.8584 2.2945 manual ") + kUdid), 0);
    auto agent = start_agent(data);
    ASSERT_TRUE(phone_->wait_for_event("\"event\": \"instruments_ended\"").has_value()) << log_text(data);
    ASSERT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing"; }, 30s)) << status_of(data);

    const double cleared_at = wall_now();
    ASSERT_EQ(agent_words(data, "clear"), 0);
    EXPECT_TRUE(vt::wait_until([&] { return commands_since(*phone_, cleared_at).find('c') != std::string::npos; }, 20s))
        << "no clear reached the phone\n" << log_text(data) << phone_tail();
    EXPECT_TRUE(eventually([&] { return field_of(data, "session") == "idle"; }, 10s)) << status_of(data);
    EXPECT_FALSE(marked(data)) << status_of(data);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << log_text(data);
}

// The location turned off in the local files, as `clear` writes it, for a
// phone the command cannot name (it is off the cable).
void turn_off_locally(const fs::path& data) {
    const fs::path desired = data / "devices" / kUdid / "desired.json";
    std::string text = agent_test::read_file(desired).value_or("");
    const auto at = text.find("\"enabled\": true");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string("\"enabled\": true").size(), "\"enabled\": false");
    vt::write_file(desired, text);
}

// Killed while the point was shown; the phone then restarted without its
// developer image, and this computer has none to mount. The phone's answer
// that no image is mounted is what counts: nothing simulated can show
// there, whatever the mount then says, so the mark goes and the stop ends
// with 0.
TEST_F(EarlierLocationPhone, TheAnswerNoImageMountedSettlesTheMarkWhateverTheMountSays) {
    const fs::path rebooted = at("rebooted");
    options_.rebooted_when = rebooted.string();
    start_phone();
    const fs::path data = at("data");
    left_by_a_killed_run(data);

    vt::write_file(rebooted, "");
    const double restarted = wall_now();
    auto again = start_agent(data);
    const std::string no_image(state::kRemediationNoDeveloperImage);
    ASSERT_TRUE(eventually([&] { return field_of(data, "remediation") == no_image; }, 40s))
        << status_of(data) << log_text(data);
    EXPECT_TRUE(eventually([&] { return !marked(data); }, 10s)) << status_of(data);
    EXPECT_EQ(field_of(data, "session"), "idle") << status_of(data);
    again->signal(SIGINT);
    EXPECT_EQ(again->wait_exit(20s), std::optional<int>(0)) << log_text(data);
    EXPECT_FALSE(marked(data)) << status_of(data);
    EXPECT_EQ(commands_since(*phone_, restarted), "") << phone_tail();
}

// A phone without its image, never sent a location: its location service
// cannot be reached, so no set goes to it and no status ever carries the
// mark, however many passes try.
TEST_F(EarlierLocationPhone, APhoneWhoseLocationServiceCannotBeReachedIsNeverMarked) {
    options_.mounted = false;
    start_phone();
    const fs::path data = at("data");
    ASSERT_EQ(agent_words(data, std::string("set 48.8584 2.2945 manual ") + kUdid), 0);
    auto agent = start_agent(data);
    const std::string no_image(state::kRemediationNoDeveloperImage);
    int reads = 0;
    int marks = 0;
    // The phone's own account of each try: a tunnel's service listing
    // without the image's services.
    const auto tries = [&] {
        std::size_t n = 0;
        for (const auto& line : phone_->events()) n += line.find("\"event\": \"rsd_handshake\"") != std::string::npos;
        return n;
    };
    // Every status written over several passes, read as it is written.
    const auto until = std::chrono::steady_clock::now() + vt::kFakeSignalLimit;
    std::size_t seen_tries = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string now = status_of(data);
        if (!now.empty()) ++reads;
        if (now.find("\"may_still_show_location\": true") != std::string::npos) ++marks;
        if (reads % 100 == 0 && (seen_tries = tries()) >= 4) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(seen_tries, 4u) << phone_tail();
    EXPECT_EQ(marks, 0) << "of " << reads << " reads";
    EXPECT_EQ(field_of(data, "remediation"), no_image) << status_of(data);
    EXPECT_EQ(commands_since(*phone_, 0), "") << phone_tail();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << log_text(data);
}

// A held phone unplugged, and the location then turned off: the clear
// cannot reach it. Until one does, every status written for it says the
// hold is lost and carries the mark, tick after tick.
TEST_F(EarlierLocationPhone, APhoneWhoseClearHasNotLandedReadsLostAtEveryRead) {
    const fs::path unplugged = at("unplugged");
    options_.unplugged_when = unplugged.string();
    start_phone();
    const fs::path data = at("data");
    ASSERT_EQ(agent_words(data, std::string("set 48.8584 2.2945 manual ") + kUdid), 0);
    auto agent = start_agent(data);
    ASSERT_TRUE(eventually([&] { return field_of(data, "session") == "spoofing"; }, 40s)) << log_text(data);

    vt::write_file(unplugged, "");
    ASSERT_TRUE(phone_->wait_for_event("\"event\": \"unplugged\"").has_value());
    ASSERT_NO_FATAL_FAILURE(turn_off_locally(data));
    ASSERT_TRUE(eventually([&] { return marked(data); }, 30s)) << status_of(data) << log_text(data);
    // Several ticks' statuses, every one of them read.
    std::map<std::string, int> sessions;
    int unmarked = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string now = status_of(data);
        if (!now.empty()) {
            ++sessions[text_field(now, "session").value_or("<none>")];
            if (now.find("\"may_still_show_location\": true") == std::string::npos) ++unmarked;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_GT(sessions["lost"], 0);
    EXPECT_EQ(unmarked, 0);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(1)) << log_text(data);
    EXPECT_TRUE(marked(data)) << status_of(data);
    EXPECT_EQ(commands_since(*phone_, 0).find('c'), std::string::npos) << phone_tail();
}

// The phone's status cannot be written (its place in the data folder is
// taken by a folder): without the record that the phone may show a
// location, nothing is sent to it, and the run says why, naming the folder.
// Once the folder is mended, the README's recovery finds nothing to clear.
TEST_F(EarlierLocationPhone, NoSetGoesOutBeforeTheMarkIsOnDisk) {
    start_phone();
    const fs::path data = at("data");
    ASSERT_EQ(agent_words(data, std::string("set 11 11 manual ") + kUdid), 0);
    const fs::path blocked = data / "devices" / kUdid / "status.json";
    fs::create_directories(blocked / "in-the-way");
    {
        // In a terminal, as someone running it sees it.
        agent_test::AgentChild agent(data, {}, true);
        ASSERT_TRUE(eventually([&] { return count_in(log_text(data), "cannot record in the data folder") >= 1; }, 40s))
            << log_text(data);
        // The ticks after it try again, and send nothing either.
        const auto ticked = [&] {
            std::error_code ec;
            return fs::last_write_time(data / "devices.json", ec);
        };
        int ticks = 0;
        for (auto last = ticked(); ticks < 3 && vt::wait_until([&] { return ticked() != last; });) {
            last = ticked();
            ++ticks;
        }
        ASSERT_EQ(ticks, 3) << log_text(data);
        EXPECT_EQ(commands_since(*phone_, 0), "") << phone_tail();
        const std::string said = agent.terminal_text();
        EXPECT_NE(said.find("cannot record in the data folder"), std::string::npos) << said;
        EXPECT_NE(said.find(data.string()), std::string::npos) << "the folder is not named\n" << said;
        kill_agent(agent);
    }
    fs::remove_all(blocked);
    ASSERT_EQ(agent_words(data, "clear"), 0);
    const double recovered = wall_now();
    auto again = start_agent(data);
    ASSERT_TRUE(eventually([&] { return status_of(data).find("\"connected\": true") != std::string::npos; }, 30s))
        << status_of(data);
    EXPECT_FALSE(marked(data)) << status_of(data);
    again->signal(SIGINT);
    EXPECT_EQ(again->wait_exit(20s), std::optional<int>(0)) << log_text(data);
    EXPECT_EQ(commands_since(*phone_, 0), "") << "the phone was sent a location\n" << phone_tail();
    EXPECT_EQ(commands_since(*phone_, recovered), "");
}

// A phone an earlier stop could not clear that never comes back (sold,
// broken): every run names it and ends with 1, until the user lets go of
// it, by Forget in the tray's panel (its control file says forgotten) or by
// deleting its folder while no agent runs.
TEST(EarlierLocationGone, APhoneThatNeverComesBackIsLetGoOfByForgetOrByItsFolder) {
    for (const bool forget : {true, false}) {
        SCOPED_TRACE(forget ? "Forget in the panel" : "its folder deleted");
        agent_test::TempDir tmp;
        const fs::path data = tmp.path() / "data";
        const fs::path folder = data / "devices" / kUdid;
        fs::create_directories(folder);
        state::StatusReport left;
        left.agent_version = "0.1.0";
        left.session = state::SessionState::Lost;
        left.remediation = std::string(state::kRemediationStoppedNotCleared);
        left.error = "the shutdown grace ended before the device answered the clear";
        left.may_still_show = true;
        left.device = state::DeviceSummary{"Sold Phone", "iPhone14,2", "17.2.1"};
        vt::write_file(folder / "status.json", state::write_device_status_json({kUdid, left, std::nullopt}));
        // No phone service answers here: the phone is never seen again.
        const std::vector<std::string> no_service = {"USBMUXD_SOCKET_ADDRESS=127.0.0.1:9"};
        const auto run_once = [&](bool let_go_while_running) {
            // This run's first tick writes the index anew.
            fs::remove(data / "devices.json");
            agent_test::AgentChild agent(data, no_service);
            EXPECT_TRUE(eventually([&] { return fs::exists(data / "devices.json"); }, 30s)) << log_text(data);
            if (let_go_while_running) {
                // What the panel's Forget writes.
                state::DeviceControl control;
                control.forgotten = true;
                vt::write_file(folder / "control.json", state::write_device_control_json(control));
                EXPECT_TRUE(eventually([&] { return !fs::exists(folder / "status.json"); }, 20s)) << log_text(data);
            }
            agent.signal(SIGINT);
            return agent.wait_exit(20s);
        };
        EXPECT_EQ(run_once(false), std::optional<int>(1)) << log_text(data);
        EXPECT_NE(log_text(data).find("device left showing its simulated location \u2014 its clear did not reach it"),
                  std::string::npos);
        EXPECT_TRUE(marked(data)) << status_of(data);
        if (forget) {
            EXPECT_EQ(run_once(true), std::optional<int>(0)) << log_text(data);
        } else {
            fs::remove_all(folder);
        }
        EXPECT_EQ(run_once(false), std::optional<int>(0)) << log_text(data);
        EXPECT_FALSE(fs::exists(folder / "status.json")) << status_of(data);
    }
}

}  // namespace earlier_location_program
