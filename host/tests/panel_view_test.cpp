/*
 * Checks how device snapshots and the agent's state become the panel's headline, rows, JSON
 * document and render call. Most tests describe a phone briefly, expand it into a snapshot, and
 * run it through the view composer or straight through the row builder; the rest call the text
 * helpers on their own. The agent's state is weighed before the rows, and within a row the pause
 * comes before advice, errors and session. The last tests cover the two functions that remember
 * something between calls, so their steps must stay in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/host/panel_view.hpp"
#include "veltrani/state/remediation.hpp"

namespace {

using veltrani::host::AgentState;
using veltrani::host::DeviceFamily;
using veltrani::host::DeviceSnapshot;
using veltrani::host::PanelState;
using veltrani::host::PanelView;
namespace host = veltrani::host;
namespace state = veltrani::state;

// A short description of one phone; the defaults give a connected, fresh, unpaused phone on USB
// with no session. The tests fill it by position, so a field added or moved in the middle changes
// what the later values in their braces mean.
struct Dev {
    std::string udid;
    std::optional<std::string> name;  // none: no device summary
    state::SessionState session = state::SessionState::Idle;
    bool connected = true;
    state::Transport transport = state::Transport::Usb;
    bool stale = false;
    bool paused = false;
};

// Expands the short form into the snapshot the panel code takes. What the short form can't say is
// fixed here: a manual location, which rows show as "Manual location", and one phone model.
DeviceSnapshot snap(const Dev& d) {
    DeviceSnapshot s;
    s.status.udid = d.udid;
    s.status.report.agent_version = "0.2.1";
    s.status.report.connected = d.connected;
    s.status.report.session = d.session;
    s.status.report.transport = d.transport;
    s.status.report.provenance = state::Provenance::Manual;
    // The same time for fresh and stale phones alike, so the difference between them in these
    // tests comes from the stale flag.
    s.status.report.updated_at = 1767225600;
    // The blanks around the version are there to be trimmed: the documents expect "17.4". Without
    // a name the whole summary is left out, and model and version are missing with it.
    if (d.name) s.status.report.device = state::DeviceSummary{*d.name, "iPhone15,2", " 17.4 "};
    s.stale = d.stale;
    s.paused = d.paused;
    return s;
}

// index_present makes a difference when a running agent has no rows: with the index the panel is
// looking for devices, without it the engine is still starting. The closing true comes out as
// "autostart":true in the documents.
PanelView compose(AgentState agent, const std::vector<DeviceSnapshot>& devices, bool index_present = true) {
    return host::compose_panel_view(agent, devices, index_present, host::kTrayVersion, true);
}

// The update part of a document when no update is under way. It is a plain pointer, so the callers
// start from a std::string; two character pointers can't be added.
constexpr const char* kInactiveUpdate = R"("update":{"label":"","note":null,"command":null,"busy":false})";

// The document is compared as text, so the order of members and the absence of white space count
// as well as the values. A single spoofing phone needs no count, hence the null detail under the
// title.
TEST(PanelView, OneSpoofingDeviceDocument) {
    const auto view = compose(AgentState::Running,
                              {snap({"00008110-AAAA", "Ann\u2019s iPhone", state::SessionState::Spoofing})});
    EXPECT_EQ(host::build_panel_view(view),
              std::string(R"({"title":"GPS active","detail":null,"state":"spoofing","pulse":false,"devices":[)"
                          R"({"udid":"00008110-AAAA","name":"Ann’s iPhone","ios_version":"17.4",)"
                          R"("detail":"Manual location · USB","state":"spoofing","family":"iphone","paused":false}],)"
                          R"("can_restart":false,"autostart":true,"version":"0.2.1",)") +
                  kInactiveUpdate + "}");
}

// The phones go in as C, B, A. Comparing bytes would put "Bravo" ahead of "alpha", as capitals
// sort first; the expected order is alpha, Bravo, charlie. The paused phone is part of the total
// in "1 of 3", and a phone with an unknown transport reads "Connected" with nothing after it.
TEST(PanelView, MixedDevicesDocumentIsSortedAndCounted) {
    // One spoofing, one connected, one paused; the labels sort without regard to case.
    const auto view = compose(AgentState::Running,
                              {snap({"C", "charlie", state::SessionState::Spoofing, true, state::Transport::Wireless}),
                               snap({"B", "Bravo", state::SessionState::Idle, true, state::Transport::Unknown}),
                               snap({"A", "alpha", state::SessionState::Idle, true, state::Transport::Usb, false,
                                     true})});
    EXPECT_EQ(host::build_panel_view(view),
              std::string(R"({"title":"GPS active","detail":"1 of 3 devices spoofing","state":"spoofing",)"
                          R"("pulse":false,"devices":[)"
                          R"({"udid":"A","name":"alpha","ios_version":"17.4","detail":"Paused","state":"paused",)"
                          R"("family":"iphone","paused":true},)"
                          R"({"udid":"B","name":"Bravo","ios_version":"17.4","detail":"Connected","state":"connected",)"
                          R"("family":"iphone","paused":false},)"
                          R"({"udid":"C","name":"charlie","ios_version":"17.4","detail":"Manual location · Wi-Fi",)"
                          R"("state":"spoofing","family":"iphone","paused":false}],)"
                          R"("can_restart":false,"autostart":true,"version":"0.2.1",)") +
                  kInactiveUpdate + "}");
}

// A phone that is idle and not connected is being searched for, so both the row and the headline
// say so and the panel pulses. The label keeps the first eight characters of the udid:
// 0123456789abcdef becomes "Device 01234567…".
TEST(PanelView, NamelessDeviceDocument) {
    // No device summary: the label from the udid, "your device" in sentences, no version.
    auto s = snap({"0123456789abcdef", std::nullopt, state::SessionState::Idle, false});
    const auto view = compose(AgentState::Running, {s});
    EXPECT_EQ(host::build_panel_view(view),
              std::string(R"({"title":"Looking for your devices…","detail":null,"state":"searching","pulse":true,)"
                          R"("devices":[{"udid":"0123456789abcdef","name":"Device 01234567…","ios_version":null,)"
                          R"("detail":"Looking for your device","state":"searching","family":"unknown",)"
                          R"("paused":false}],"can_restart":false,"autostart":true,"version":"0.2.1",)") +
                  kInactiveUpdate + "}");
}

// One headline and the situation that leads to it. An empty detail means that the title stands
// alone.
struct HeadlineCase {
    const char* what;
    AgentState agent;
    std::vector<Dev> devices;
    bool index_present;
    std::string title;
    std::optional<std::string> detail;
    PanelState state;
    bool pulse;
};

// An agent that is stopped, restarting or has given up sets the headline whatever the rows say.
// With a running agent the best row decides, in the order spoofing, connected, lost, searching,
// paused, so one working phone outranks another's trouble.
TEST(PanelView, Headlines) {
    using S = state::SessionState;
    const Dev spoofing{"S", "Spoof", S::Spoofing};
    const Dev connected{"C", "Conn", S::Idle};
    const Dev lost{"L", "Lost", S::Lost};
    const Dev searching{"Q", "Query", S::Idle, false};
    // The session underneath is still spoofing, to show that a paused phone adds nothing to the
    // spoofing count or the headline.
    Dev paused{"P", "Paused", S::Spoofing};
    paused.paused = true;
    // Differs from the spoofing phone in the flag alone: a status too old to rely on turns "GPS
    // active" into "Lost connection".
    Dev stale_spoofing = spoofing;
    stale_spoofing.stale = true;

    // The counts take in rows other than the leading kind: "2 of 3 devices spoofing" has the lost
    // phone in its total, and the connected and lost pair reads "2 devices connected". In the last
    // case the session still says spoofing, but the phone is unplugged, so it ranks as lost.
    const HeadlineCase cases[] = {
        {"stopped by the user", AgentState::Stopped, {spoofing}, true, "Paused", "GPS syncing is off",
         PanelState::Paused, false},
        {"restarting", AgentState::Restarting, {}, true, "Restarting\u2026", "GPS syncing is restarting",
         PanelState::Starting, true},
        {"gave up", AgentState::GaveUp, {connected}, true, "Stopped", "GPS syncing isn't running",
         PanelState::Stopped, false},
        {"no rows, index present", AgentState::Running, {}, true, "Looking for your devices\u2026",
         "Connect an iPhone or iPad", PanelState::Searching, true},
        {"no rows, no index", AgentState::Running, {}, false, "Starting\u2026", "Starting the background engine",
         PanelState::Starting, true},
        {"one spoofing", AgentState::Running, {spoofing}, true, "GPS active", std::nullopt, PanelState::Spoofing,
         false},
        {"two spoofing of three", AgentState::Running, {spoofing, {"T", "Two", S::Spoofing}, lost}, true,
         "GPS active", "2 of 3 devices spoofing", PanelState::Spoofing, false},
        {"one connected", AgentState::Running, {connected}, true, "Connected", std::nullopt,
         PanelState::Connected, false},
        {"connected and lost", AgentState::Running, {connected, lost}, true, "Connected", "2 devices connected",
         PanelState::Connected, false},
        {"lost only", AgentState::Running, {lost, searching}, true, "Lost connection", "Reconnecting\u2026",
         PanelState::Lost, true},
        {"stale spoofing is lost", AgentState::Running, {stale_spoofing}, true, "Lost connection",
         "Reconnecting\u2026", PanelState::Lost, true},
        {"searching and paused", AgentState::Running, {searching, paused}, true, "Looking for your devices\u2026",
         std::nullopt, PanelState::Searching, true},
        {"every row paused", AgentState::Running, {paused, paused}, true, "Paused", "GPS syncing is off",
         PanelState::Paused, false},
        {"both phones unplugged, one session still held", AgentState::Running,
         {{"S", "Spoof", S::Spoofing, false, state::Transport::Unknown}, {"L", "Lost", S::Lost, false}}, true,
         "Lost connection", "Reconnecting\u2026", PanelState::Lost, true},
    };
    for (const auto& c : cases) {
        std::vector<DeviceSnapshot> list;
        for (const auto& d : c.devices) list.push_back(snap(d));
        const auto view = compose(c.agent, list, c.index_present);
        EXPECT_EQ(view.title, c.title) << c.what;
        EXPECT_EQ(view.detail, c.detail) << c.what;
        EXPECT_EQ(view.state, c.state) << c.what;
        EXPECT_EQ(view.pulse, c.pulse) << c.what;
        // The restart button is offered just when the supervisor has given up; while it is still
        // restarting the agent there is nothing for the user to do.
        EXPECT_EQ(view.can_restart, c.agent == AgentState::GaveUp) << c.what;
        // The rows are listed whatever the supervisor's state.
        EXPECT_EQ(view.devices.size(), c.devices.size()) << c.what;
    }
}

// Paused by the user, the agent has cleared and stopped: every row says
// paused, before and after its status goes stale, whatever it said last.
TEST(PanelView, WhileGpsSyncingIsPausedEveryRowReadsPaused) {
    using S = state::SessionState;
    for (const bool stale : {false, true}) {
        std::vector<DeviceSnapshot> list;
        for (const auto session : {S::Spoofing, S::Lost, S::Idle}) {
            // The letter comes from the session's number, so each row has its own udid. All three
            // are named "Phone", which leaves the udid to tell them apart in a failure message.
            Dev d{std::string(1, static_cast<char>('A' + static_cast<int>(session))), "Phone", session};
            d.stale = stale;
            list.push_back(snap(d));
        }
        const auto view = compose(AgentState::Stopped, list);
        EXPECT_EQ(view.title, "Paused");
        // Without this check an empty list would pass, as the loop below would have nothing to
        // compare.
        ASSERT_EQ(view.devices.size(), 3u);
        for (const auto& row : view.devices) {
            EXPECT_EQ(row.state, PanelState::Paused) << row.udid << (stale ? " stale" : "");
            EXPECT_EQ(row.detail, "Paused") << row.udid << (stale ? " stale" : "");
        }
    }
}

// Rows are built here without an agent state, so the result depends on the snapshot alone. For the
// detail, a pause hides everything else, then advice comes before an error, and the plain sentence
// for the state is used when neither has any text; blanks count as no text.
TEST(PanelView, RowStatesAndDetails) {
    using S = state::SessionState;
    // Holds a full snapshot, since many cases need fields that the short form lacks.
    struct RowCase {
        const char* what;
        DeviceSnapshot device;
        PanelState state;
        std::string detail;
    };
    // Builds the snapshot and then lets the case alter it. Each case passes a lambda of its own
    // type, so the parameter is auto, and those lambdas must take the snapshot by reference or
    // their change would be lost.
    auto with = [](Dev d, auto change) {
        auto s = snap(d);
        change(s);
        return s;
    };
    // Blank text is treated as missing: the name "   " becomes "your device", and an error of two
    // blanks gives way to "Looking for Ann". A missing transport or source is left out or replaced
    // by a general word, so an unknown source on USB reads "Spoofing · USB".
    const RowCase cases[] = {
        {"paused wins over a publish error",
         with({"A", "Ann", S::Spoofing, true, state::Transport::Usb, false, true},
              [](auto& s) { s.status.publish_error = "unreachable"; }),
         PanelState::Paused, "Paused"},
        {"publish error", with({"A", "Ann", S::Spoofing}, [](auto& s) { s.status.publish_error = "x"; }),
         PanelState::Spoofing, "Ann isn't receiving updates from this PC"},
        // The app's absence is why the app's copy goes stale: it is said instead.
        {"companion app missing, with its publish error",
         with({"A", "Ann", S::Idle},
              [](auto& s) {
                  // A publish error on its own would give the "isn't receiving updates" sentence,
                  // as in the case before. With the missing app reported as well, that sentence
                  // must not appear.
                  s.status.publish_error = "location service unavailable: companion app documents: unknown error "
                                           "`InvalidService` returned from device";
                  s.status.report.companion_app_missing = true;
                  s.status.report.cause = state::StatusCause::AppMissing;
                  // This is the advice that belongs to the missing app, so it doesn't count as
                  // something more urgent. The next case has the flag without any advice and
                  // expects the same sentence.
                  s.status.report.remediation = std::string(state::kRemediationCompanionAppMissing);
              }),
         PanelState::Connected, "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet."},
        {"companion app missing while spoofing, no advice written",
         with({"A", "Ann", S::Spoofing}, [](auto& s) { s.status.report.companion_app_missing = true; }),
         PanelState::Spoofing, "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet."},
        {"companion app missing behind more urgent advice",
         with({"A", "Ann", S::Idle},
              [](auto& s) {
                  s.status.report.companion_app_missing = true;
                  // Advice about something else wins over the missing app, since the flag is set
                  // here too and the row doesn't mention it.
                  s.status.report.remediation = "Tap Trust on your iPhone";
              }),
         PanelState::Connected, "Tap Trust on your iPhone"},
        {"paused wins over a missing app",
         with({"A", "Ann", S::Idle, true, state::Transport::Usb, false, true},
              [](auto& s) { s.status.report.companion_app_missing = true; }),
         PanelState::Paused, "Paused"},
        {"vpn sync over wi-fi",
         with({"A", "Ann", S::Spoofing, true, state::Transport::Wireless},
              [](auto& s) { s.status.report.provenance = state::Provenance::VpnSync; }),
         PanelState::Spoofing, "Synced to VPN \u00b7 Wi-Fi"},
        {"from the app, transport unknown",
         with({"A", "Ann", S::Spoofing, true, state::Transport::Unknown},
              [](auto& s) { s.status.report.provenance = state::Provenance::FromApp; }),
         PanelState::Spoofing, "From the app"},
        {"unknown source",
         with({"A", "Ann", S::Spoofing}, [](auto& s) { s.status.report.provenance = state::Provenance::Unknown; }),
         PanelState::Spoofing, "Spoofing \u00b7 USB"},
        {"steering motion without a steering status",
         with({"A", "Ann", S::Spoofing}, [](auto& s) { s.status.report.motion = state::Motion::Steering; }),
         PanelState::Spoofing, "Steering \u00b7 USB"},
        {"connected with remediation trimmed",
         with({"A", "Ann", S::Idle}, [](auto& s) { s.status.report.remediation = "  Unlock your iPhone  "; }),
         PanelState::Connected, "Unlock your iPhone"},
        {"connected over wi-fi", snap({"A", "Ann", S::Idle, true, state::Transport::Wireless}), PanelState::Connected,
         "Connected \u00b7 Wi-Fi"},
        {"lost", snap({"A", "Ann", S::Lost}), PanelState::Lost, "Reconnecting to Ann\u2026"},
        {"a held session whose phone is unplugged is lost, with its advice",
         with({"A", "Ann", S::Spoofing, false, state::Transport::Unknown},
              [](auto& s) {
                  // Advice and error are both present, and the row shows the advice. It also takes
                  // the place of the usual "Reconnecting to Ann…" of a lost phone.
                  s.status.report.remediation = "Connect your iPhone";
                  s.status.report.error = "no device connected";
              }),
         PanelState::Lost, "Connect your iPhone"},
        {"lost, blank name", snap({"A", "   ", S::Lost}), PanelState::Lost, "Reconnecting to your device\u2026"},
        {"stale idle searches", snap({"A", "Ann", S::Idle, true, state::Transport::Usb, true}),
         PanelState::Searching, "Looking for Ann"},
        {"searching with an error",
         with({"A", "Ann", S::Idle, false}, [](auto& s) { s.status.report.error = " device is locked\n"; }),
         PanelState::Searching, "device is locked"},
        {"searching with a blank error",
         with({"A", "Ann", S::Idle, false}, [](auto& s) { s.status.report.error = "  "; }),
         PanelState::Searching, "Looking for Ann"},
        {"remediation before error",
         with({"A", "Ann", S::Idle, false},
              [](auto& s) {
                  s.status.report.error = "e";
                  s.status.report.remediation = "Trust this computer";
              }),
         PanelState::Searching, "Trust this computer"},
    };
    for (const auto& c : cases) {
        const auto row = host::panel_row(c.device);
        EXPECT_EQ(row.state, c.state) << c.what;
        EXPECT_EQ(row.detail, c.detail) << c.what;
    }
}

// A route's text is a chain of parts joined by a middle dot: the label, a pause, the distance
// covered, the transport and a note on a default speed. Parts without a value are dropped along
// with their dot.
TEST(PanelView, RouteTexts) {
    struct RouteCase {
        state::RouteStatus route;
        std::optional<std::string_view> transport;
        std::string text;
    };
    state::RouteStatus by_id;
    by_id.id = "r1-abc";
    // Below 1000, so it is written in metres, and then rounds up: the text says "1000 m", not "1.0
    // km".
    by_id.travelled_m = 999.96;
    by_id.total_m = 5000;
    state::RouteStatus finished;
    finished.finished = true;
    finished.total_m = 5000;
    // An arrived route shows its total and not this figure: the expected text has 5.0 km, with no
    // 4.0 km anywhere.
    finished.travelled_m = 4000;
    state::RouteStatus morning;
    // The name is trimmed and takes precedence over the id, which doesn't appear in the text.
    morning.name = " Morning loop ";
    morning.id = "r1-ignored";
    morning.paused = true;
    morning.travelled_m = 1200;
    morning.total_m = 5000;
    morning.speed_defaulted = true;
    state::RouteStatus broken;
    // Neither a negative distance nor an infinite one may reach the user as it is; both come out
    // as "0 m".
    broken.travelled_m = -5;
    broken.total_m = std::numeric_limits<double>::infinity();
    state::RouteStatus unplayable;
    unplayable.id = "r1-big";
    // An error replaces everything after the label. The case passes "USB" as the transport and
    // expects it to be absent.
    unplayable.error = "route.json is too large to play (5000000 bytes; the limit is 4194304)";
    const RouteCase cases[] = {
        {by_id, "Wi-Fi", "r1-abc \u00b7 1000 m of 5.0 km \u00b7 Wi-Fi"},
        {unplayable, "USB", "r1-big \u00b7 route.json is too large to play (5000000 bytes; the limit is 4194304)"},
        {finished, std::nullopt, "arrived \u00b7 5.0 km"},
        {morning, "Wi-Fi", "Morning loop \u00b7 paused \u00b7 1.2 km of 5.0 km \u00b7 Wi-Fi \u00b7 default speed"},
        {broken, "USB", "0 m of 0 m \u00b7 USB"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::route_row_text(c.route, c.transport), c.text);

    // A spoofing row with a route uses the route's text.
    auto s = snap({"A", "Ann", state::SessionState::Spoofing, true, state::Transport::Wireless});
    s.status.report.route = by_id;
    // Steering is set beside the route to show which one wins: the row keeps the route's text.
    s.status.report.steering = state::SteeringStatus{};
    EXPECT_EQ(host::panel_row(s).detail, "r1-abc \u00b7 1000 m of 5.0 km \u00b7 Wi-Fi");
}

// Heading, speed and distance appear while the phone is moving. Holding drops all three, an
// expired input is named even when the position is also held, and a rejection stands alone,
// without the transport.
TEST(PanelView, SteeringTextsAndCompass) {
    state::SteeringStatus moving;
    moving.heading_deg = 45;
    moving.speed_mps = 1.44;
    moving.travelled_m = 230;
    EXPECT_EQ(host::steering_row_text(moving, "USB"), "Steering NE \u00b7 1.4 m/s \u00b7 230 m \u00b7 USB");
    state::SteeringStatus held;
    held.held = true;
    EXPECT_EQ(host::steering_row_text(held, std::nullopt), "Steering \u00b7 holding");
    state::SteeringStatus expired;
    expired.expired = true;
    expired.held = true;
    EXPECT_EQ(host::steering_row_text(expired, "Wi-Fi"), "Steering paused \u00b7 no input \u00b7 Wi-Fi");
    state::SteeringStatus rejected;
    rejected.rejected = "Steering speed wasn't a usable value";
    EXPECT_EQ(host::steering_row_text(rejected, "USB"), "Steering speed wasn't a usable value");

    // Each word covers 45 degrees centred on its direction, so north runs from 337.5 round to
    // 22.5, and 22.5 itself already belongs to NE. Headings are first brought into one turn: 720 +
    // 225 is 945, which is 225 and so SW, and -90 is 270, west. A heading that is no finite number
    // falls back to north.
    const std::pair<double, std::string_view> headings[] = {
        {-10, "north"}, {337.4, "NW"}, {337.6, "north"}, {std::nan(""), "north"}, {350, "north"},
        {22.5, "NE"},   {90, "east"},  {-90, "west"},    {180, "south"},         {720 + 225, "SW"},
        {std::numeric_limits<double>::infinity(), "north"},
    };
    for (const auto& [heading, word] : headings) EXPECT_EQ(host::compass_word(heading), word) << heading;
}

TEST(PanelView, DistancesAndFamilies) {
    // The unit is chosen before rounding, so 999.6 stays in metres as "1000 m" while 1000 becomes
    // "1.0 km". Negative values and NaN read as zero.
    const std::pair<double, std::string_view> distances[] = {
        {0, "0 m"},         {512, "512 m"},      {999.4, "999 m"},  {999.6, "1000 m"},
        {1000, "1.0 km"},   {12400, "12.4 km"},  {-3, "0 m"},       {std::nan(""), "0 m"},
    };
    for (const auto& [m, text] : distances) EXPECT_EQ(host::format_distance(m), text) << m;

    // The family goes by the start of the model text, without regard to letter case, and needs no
    // number after it. A start that is cut short, such as "iPho", matches nothing.
    const std::pair<std::optional<std::string_view>, DeviceFamily> families[] = {
        {"iPhone15,2", DeviceFamily::Iphone}, {"IPAD7,5", DeviceFamily::Ipad},   {"iPhone", DeviceFamily::Iphone},
        {"iPho", DeviceFamily::Unknown},      {"iPod9,1", DeviceFamily::Ipod},   {"Watch6,1", DeviceFamily::Watch},
        {"AppleTV11,1", DeviceFamily::AppleTv}, {"", DeviceFamily::Unknown}, {std::nullopt, DeviceFamily::Unknown},
    };
    for (const auto& [type, family] : families) EXPECT_EQ(host::device_family(type), family);
}

// The flag is passed by reference and carries the memory from call to call, so the three calls
// build on each other. Until a fresh status has been seen, stale phones are held back; the first
// fresh one brings them in along with it, and from then on they stay.
TEST(PanelView, DeviceListRuleWaitsForTheFirstFreshStatus) {
    bool seen = false;
    const auto stale = snap({"A", "Ann", state::SessionState::Spoofing, true, state::Transport::Usb, true});
    const auto fresh = snap({"B", "Bob", state::SessionState::Spoofing});
    EXPECT_TRUE(host::apply_device_list_rule({stale}, seen).empty());
    EXPECT_FALSE(seen);
    EXPECT_EQ(host::apply_device_list_rule({stale, fresh}, seen).size(), 2u);
    EXPECT_TRUE(seen);
    // Once seen, stale devices stay listed.
    EXPECT_EQ(host::apply_device_list_rule({stale}, seen).size(), 1u);
    EXPECT_TRUE(seen);
}

// The first argument is both read and updated: it holds the view sent last, and an empty one means
// nothing has been sent. Each call below relies on what the call before it stored.
TEST(PanelView, RenderSendsOnlyChanges) {
    std::optional<PanelView> last;
    const auto view = compose(AgentState::Running, {snap({"A", "Ann", state::SessionState::Spoofing})});
    auto first = host::next_panel_render(last, view);
    ASSERT_TRUE(first.has_value());
    // The page receives a script call with the document as its argument, written in as an object
    // and not as a quoted string.
    EXPECT_EQ(*first, "window.render(" + host::build_panel_view(view) + ")");
    EXPECT_FALSE(host::next_panel_render(last, view).has_value());
    auto changed = view;
    // No row has changed yet, so this shows that the comparison covers the rest of the view as
    // well.
    changed.update.busy = true;
    EXPECT_TRUE(host::next_panel_render(last, changed).has_value());
    changed.devices[0].paused = true;
    // Between these lists the first row's paused flag is the one difference, and it must be enough
    // to make them unequal.
    EXPECT_FALSE(host::panel_rows_equal(view.devices, changed.devices));
    EXPECT_TRUE(host::next_panel_render(last, changed).has_value());
    EXPECT_FALSE(host::next_panel_render(last, changed).has_value());
}

}  // namespace
