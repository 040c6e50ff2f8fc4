// The steer and route commands against a data folder with fixture files:
// what they print, what they write and what they leave alone.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "test_support.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/playback_commands.hpp"
#include "veltrani/agent/rails/reconcile.hpp"
#include "veltrani/agent/rails/route_playback.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/status.hpp"

using namespace veltrani::agent;
namespace state = veltrani::state;
namespace fs = std::filesystem;
using agent_test::read_file;
using agent_test::write_file;

namespace {

// The files lie under the full udid, while the printed lines show only its first eight characters,
// 00008110.
const std::string kPlaybackUdid = "00008110-000A11112222801E";

// The status starts at -1, which no command here is expected to return, so an unfilled value
// cannot pass for success.
struct Printed {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the commands in the test's own process against a temporary data folder. The tests play the
// agent's part by writing status.json themselves through publish.
class Playback : public ::testing::Test {
protected:
    // The steer command does not create the device folder, so it has to be there first; one test
    // removes it again on purpose.
    void SetUp() override { fs::create_directories(dev()); }

    fs::path data() const { return dir_.path(); }
    fs::path dev() const { return dir_.path() / "devices" / kPlaybackUdid; }
    std::optional<std::string> file(const char* name) const { return read_file(dev() / name); }

    Printed steer(const std::string& action, SteerInput input = {}) {
        // A new console for each call, so the returned texts belong to this command alone.
        MemoryConsole console;
        const int status = run_steer_command(data(), kPlaybackUdid, action, input, console);
        return {status, console.out_text(), console.err_text()};
    }
    // Without an argument the command sees none at all, which play and seek answer with their
    // usage line and status 2.
    Printed route(const std::string& action, std::optional<std::string> argument = std::nullopt) {
        MemoryConsole console;
        const int status = run_route_command(data(), kPlaybackUdid, action, argument, console);
        return {status, console.out_text(), console.err_text()};
    }

    // status.json `age` seconds old.
    // The motion is what the agent writes: a spoofing session follows the
    // route, else a steering input, else holds still.
    void publish(std::uint64_t age, std::optional<state::SteeringStatus> steering,
                 std::optional<state::RouteStatus> route_status = std::nullopt,
                 state::SessionState session = state::SessionState::Spoofing,
                 std::string remediation = "Connect the phone.") {
        state::StatusReport report;
        report.agent_version = "0.2.1";
        report.connected = true;
        report.session = session;
        report.remediation = std::move(remediation);
        // Dated back from the real clock, because the commands compare it with the present time.
        // The tests below take an age of 20 seconds as fresh and 21 as stale.
        report.updated_at = state::unix_time_now() - age;
        // Outside a spoofing session the motion keeps its default, whatever steering or route is
        // passed. A route with an error does not count as playing, and neither does a rejected
        // steering input.
        if (session == state::SessionState::Spoofing) {
            report.motion = route_status && !route_status->error ? state::Motion::Route
                            : steering && !steering->rejected    ? state::Motion::Steering
                                                                 : state::Motion::Still;
        }
        // Moved only now, because the choice of the motion above still reads both.
        report.steering = std::move(steering);
        report.route = std::move(route_status);
        write_file(dev() / "status.json", state::write_device_status_json({kPlaybackUdid, report, std::nullopt}));
    }

    // Puts the file in the data folder's root, beside devices/, so that it cannot be mistaken for
    // a file the command stored for the device.
    std::string write_route_file(const std::string& name, const std::string& text) {
        const fs::path p = dir_.path() / name;
        write_file(p, text);
        return p.string();
    }

private:
    agent_test::TempDir dir_;
};

// A route JSON text of `points` points spread along the equator.
std::string route_json_of(std::size_t points, const std::string& name) {
    // Built as text, so it can hold more points than a play accepts. Neighbouring points are about
    // 1.1 m apart: three of them make the 2 m that the tests expect to be printed.
    std::string text = R"({"version":1,"id":"x","name":")" + name + R"(","points":[)";
    for (std::size_t i = 0; i < points; ++i) {
        // A comma goes before each point but the first, so none trails at the end, which JSON does
        // not allow.
        if (i) text += ',';
        // std::to_string writes six decimals, enough for the step of 1e-5: the second point
        // becomes 0.000010, not 0.
        text += R"({"lat":0,"lon":)" + std::to_string(static_cast<double>(i) * 1e-5) + "}";
    }
    return text + R"(],"speed":{"kind":"fixed","mps":1.5}})";
}

// Expected when the desired location is set by command. kOffApp below takes its place when
// devices.json names the companion app as the source, where this command would not help.
const std::string kOffLocal =
    "  spoofing is off \u2014 `set <lat> <lon>` turns it on (it ends a route or steering: start them after it)\n";
const std::string kOffApp = "  spoofing is off \u2014 turn the location on in the Veltrani app on the phone\n";

state::RouteStatus walk_status() {
    state::RouteStatus r;
    r.id = "r1-abc";
    r.name = "Walk";
    // Printed as 120, and the total as 1000: the expected lines show that the half is not rounded
    // up.
    r.travelled_m = 120.5;
    r.total_m = 1000.4;
    return r;
}

state::SteeringStatus steering_at(double lat, double lon) {
    state::SteeringStatus s;
    s.seq = 1;
    // Chosen to be printed in another form: 350 degrees reads "north", the speed of 3.26 reads
    // 3.3, and the 120.4 m below reads 120 m.
    s.heading_deg = 350;
    s.speed_mps = 3.26;
    s.latitude = lat;
    s.longitude = lon;
    s.travelled_m = 120.4;
    return s;
}

}  // namespace

// No status is published here: nothing says spoofing is off, so no
// reminder follows. A heading outside 0-360 is wrapped, not clamped.
TEST_F(Playback, SteerStartPrintsTheEffectiveInputAndStoresTheGivenOne) {
    const std::string tail;
    // The expected lines show the input as it takes effect. A heading is brought into one turn, so
    // 725 becomes 5 and -90 becomes 270, while a speed above 100 is cut to 100. The second line
    // appears only if one of the two changed, and says which.
    struct Case {
        // The compass name covers 45 degrees around its direction and is taken after wrapping:
        // 22.5 is already NE, 202.6 is SW, and 350 is north. A speed of -0.0 is accepted and
        // printed without its sign.
        double heading, speed;
        // None and 0 both give the default of one minute, and 5000 is cut to 15 minutes. From a
        // minute on, only whole minutes are printed: 90 seconds reads "1m", 59 reads "59s".
        std::optional<std::uint64_t> ttl;
        std::string out;
    } cases[] = {
        {370, 5, std::nullopt,
         "steering north at 5.0 m/s (expires in 1m) on 00008110\n  (wrapped to heading 10.0\u00b0, 5.0 m/s)\n"},
        {400, 5, std::nullopt,
         "steering NE at 5.0 m/s (expires in 1m) on 00008110\n  (wrapped to heading 40.0\u00b0, 5.0 m/s)\n"},
        {-90, 2, 30, "steering west at 2.0 m/s (expires in 30s) on 00008110\n  (wrapped to heading 270.0\u00b0, 2.0 m/s)\n"},
        {45, 150, 30,
         "steering NE at 100.0 m/s (expires in 30s) on 00008110\n  (clamped to heading 45.0\u00b0, 100.0 m/s)\n"},
        {725, 150, 30,
         "steering north at 100.0 m/s (expires in 30s) on 00008110\n"
         "  (wrapped to heading 5.0\u00b0, clamped to 100.0 m/s)\n"},
        {90, 100, 0, "steering east at 100.0 m/s (expires in 1m) on 00008110\n"},
        {22.5, -0.0, 5000, "steering NE at 0.0 m/s (expires in 15m) on 00008110\n"},
        {350, 1, 90, "steering north at 1.0 m/s (expires in 1m) on 00008110\n"},
        {202.6, 1, 59, "steering SW at 1.0 m/s (expires in 59s) on 00008110\n"},
    };
    for (const auto& c : cases) {
        const auto p = steer("start", {c.heading, c.speed, c.ttl});
        EXPECT_EQ(p.status, 0) << c.heading;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.out, c.out + tail) << c.heading;
        // The file keeps what was typed, for example 725 and 150, not the 5 and 100 that were
        // printed. Whoever reads the control has to wrap and clamp for itself.
        const auto control = read_device_control(data(), kPlaybackUdid);
        ASSERT_TRUE(control.steering);
        EXPECT_EQ(control.steering->heading_deg, c.heading);
        EXPECT_EQ(control.steering->speed_mps, c.speed);
        EXPECT_EQ(control.steering->ttl_secs, c.ttl);
        // The sequence number follows the unix time, so it is compared with a margin of two
        // seconds for the time the command takes.
        EXPECT_NEAR(double(control.steering->seq), double(state::unix_time_now()), 2.0);
    }
    EXPECT_EQ(file("control.json")->find('\n'), std::string::npos) << "compact";
}

TEST_F(Playback, SteerRefusesUnusableInputAndLeavesTheControlAlone) {
    // Fields that have nothing to do with steering, so that the test can see them survive both the
    // refusals and the accepted start at the end.
    state::DeviceControl before;
    before.paused = true;
    before.route_id = "r1-kept";
    write_file(dev() / "control.json", state::write_device_control_json(before));
    // Kept as raw text: comparing it shows that a refused command did not even rewrite the file
    // with equal values.
    const std::string stored = *file("control.json");
    // NaN and the infinities are refused for either number. A negative speed gets its own message;
    // the limit is 0, as the -0.0 accepted in the test above shows.
    struct Case {
        double heading, speed;
        const char* err;
    } cases[] = {
        {std::nan(""), 1, "Steering direction wasn't a usable value\n"},
        {HUGE_VAL, 1, "Steering direction wasn't a usable value\n"},
        {0, std::nan(""), "Steering speed wasn't a usable value\n"},
        {0, -HUGE_VAL, "Steering speed wasn't a usable value\n"},
        {0, -0.5, "Steering speed can't be negative \u2014 turn around instead\n"},
    };
    for (const auto& c : cases) {
        const auto p = steer("start", {c.heading, c.speed, std::nullopt});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(file("control.json"), stored);
    }
    // A start keeps the other fields.
    ASSERT_EQ(steer("start", {90, 1, std::nullopt}).status, 0);
    const auto after = read_device_control(data(), kPlaybackUdid);
    EXPECT_TRUE(after.paused);
    EXPECT_EQ(after.route_id, "r1-kept");
}

TEST_F(Playback, SteerWithoutADeviceFolderFailsWithoutConfirmation) {
    // Takes away what SetUp made, so that the write of control.json must fail.
    fs::remove_all(dev());
    const auto p = steer("start", {90, 1, std::nullopt});
    EXPECT_EQ(p.status, 1);
    // The confirmation depends on the write: when that fails, nothing may claim that the device is
    // being steered.
    EXPECT_EQ(p.out, "");
    // Only the start is compared, since the reason after it comes from the failed file operation.
    EXPECT_EQ(p.err.rfind("could not write control.json: ", 0), 0u) << p.err;
    EXPECT_FALSE(fs::exists(dev()));
}

TEST_F(Playback, SteerStopHoldsWhereAFreshStatusSaysTheDeviceIs) {
    // The location wanted before the steering. A hold may replace its latitude and longitude and
    // nothing else; without a hold it must stay exactly as it is.
    state::DesiredState desired;
    desired.enabled = true;
    desired.latitude = 1;
    desired.longitude = 2;
    desired.provenance = state::Provenance::Manual;
    struct Case {
        const char* what;
        // An age of 20 seconds still counts as fresh; at 25 the position is too old to hold.
        std::uint64_t age;
        std::optional<state::SteeringStatus> steering;
        // None means that the stop must not touch desired.json, though it still ends the steering.
        std::optional<std::pair<double, double>> held;
        std::optional<state::RouteStatus> route_status = std::nullopt;
        state::SessionState session = state::SessionState::Spoofing;
    } cases[] = {
        {"fresh", 20, steering_at(48.8566123, 2.3522987), std::pair{48.8566123, 2.3522987}},
        {"stale", 25, steering_at(48.8566, 2.3522), std::nullopt},
        // Positions the phone never had: a playing route wins, and with
        // spoofing off nothing is shown.
        {"under a route", 0, steering_at(48.8566, 2.3522), std::nullopt, walk_status()},
        {"spoofing off", 0, steering_at(48.8566, 2.3522), std::nullopt, std::nullopt, state::SessionState::Idle},
        {"no steering part", 0, std::nullopt, std::nullopt},
        // A refused input carries no position: 0,0 must not become the hold.
        {"refused", 0, [] {
             state::SteeringStatus s;
             s.rejected = "Steering speed wasn't a usable value";
             return s;
         }(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Started anew for each case, because the stop of the case before removed the vector.
        // steering-state.json is put there to show that the stop deletes it.
        ASSERT_EQ(steer("start", {90, 1, std::nullopt}).status, 0);
        write_file(dev() / "steering-state.json", "{}");
        write_file(dev() / "desired.json", state::write_desired_state_json(desired));
        publish(c.age, c.steering, c.route_status, c.session);
        const auto p = steer("stop");
        EXPECT_EQ(p.status, 0) << c.what;
        EXPECT_EQ(p.err, "") << c.what;
        const auto now_desired = state::read_desired_state_json(*file("desired.json"));
        ASSERT_TRUE(now_desired);
        if (c.held) {
            // The line shows five decimals, so 2.3522987 reads 2.35230, while the checks below
            // require the unrounded position in desired.json.
            EXPECT_EQ(p.out, "holding 48.85661,2.35230 on 00008110\nstopped steering on 00008110\n");
            EXPECT_EQ(now_desired->latitude, c.held->first);
            EXPECT_EQ(now_desired->longitude, c.held->second);
            EXPECT_TRUE(now_desired->enabled);
            EXPECT_EQ(now_desired->provenance, state::Provenance::Manual);
        } else {
            EXPECT_EQ(p.out, "stopped steering on 00008110\n") << c.what;
            EXPECT_EQ(*now_desired, desired) << c.what;
        }
        // Holds for each case: even when there is no position to hold, the vector and its saved
        // state are gone after a stop.
        EXPECT_FALSE(read_device_control(data(), kPlaybackUdid).steering) << c.what;
        EXPECT_FALSE(fs::exists(dev() / "steering-state.json")) << c.what;
    }
}

TEST_F(Playback, SteerStatusLines) {
    // Both flags are set at once, and the expected line names only the expiry: it goes before the
    // holding note.
    auto expired_and_held = steering_at(48.5, 2.25);
    expired_and_held.expired = true;
    expired_and_held.held = true;
    auto held = steering_at(48.5, 2.25);
    held.held = true;
    // Has a reason but no position, so the status line must consist of the refusal and print no
    // coordinates.
    state::SteeringStatus refused;
    refused.rejected = "Steering direction wasn't a usable value";

    // The values of steering_at as the command prints them; the cases add their own ending.
    const std::string line = "steering north at 3.3 m/s \u00b7 120 m \u00b7 48.50000,2.25000";
    // Crosses what control.json asks for with what the agent reports. A vector without a fresh
    // steering report is one the agent is not driving, and the second line then gives the likely
    // cause.
    struct Case {
        const char* what;
        bool control_steering;
        std::optional<std::uint64_t> age;  // none: no status.json
        std::optional<state::SteeringStatus> steering;
        std::string out;
    } cases[] = {
        {"driving", true, 0, steering_at(48.5, 2.25), line + " on 00008110\n"},
        {"expired and held", true, 0, expired_and_held, line + " (expired \u2014 no input) on 00008110\n"},
        {"held", true, 0, held, line + " (holding) on 00008110\n"},
        {"refused", true, 0, refused, "steering refused on 00008110: Steering direction wasn't a usable value\n"},
        {"nothing", false, std::nullopt, std::nullopt, "not steering on 00008110\n"},
        {"no status", true, std::nullopt, std::nullopt,
         "a vector is set on 00008110 but the agent is not driving it\n"
         "  (no status published \u2014 is the agent running?)\n"},
        {"stale status", true, 21, steering_at(1, 1),
         "a vector is set on 00008110 but the agent is not driving it\n"
         "  (no status published \u2014 is the agent running?)\n"},
        {"status without steering", true, 0, std::nullopt,
         "a vector is set on 00008110 but the agent is not driving it\n  session=Spoofing Connect the phone.\n"},
    };
    for (const auto& c : cases) {
        // Clears away the files of the case before, since some cases need them absent. fs::remove
        // does not mind a file that is not there.
        fs::remove(dev() / "status.json");
        fs::remove(dev() / "control.json");
        if (c.control_steering) {
            // The control holds heading 0 and speed 1, yet the expected line reads 3.3 m/s: the
            // numbers come from the published status, not from the control.
            ASSERT_EQ(steer("start", {0, 1, std::nullopt}).status, 0);
        }
        if (c.age) publish(*c.age, c.steering);
        const auto p = steer("status");
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, c.out) << c.what;
        EXPECT_EQ(p.err, "");
    }
}

TEST_F(Playback, RoutePlayStoresTheNormalisedRouteUnderItsFingerprint) {
    // The first latitude has more digits than are kept, and the id is the file's own; neither may
    // reach route.json in this form.
    const std::string json_route = write_route_file(
        "walk.json",
        R"({"version":1,"id":"mine","name":"Walk","points":[{"lat":48.85660049,"lon":2.3522},{"lat":48.8570,"lon":2.3530}],)"
        R"("speed":{"kind":"fixed","mps":1.5},"repeat":false})");
    // Left over from an earlier route. If a play did not delete it, the new route could take up
    // the old position.
    write_file(dev() / "route-progress.json", "{}");
    state::DeviceControl control;
    // This is the device's pause, which a play leaves alone, unlike route_paused. The start
    // position on the next line belongs to the old run and must go.
    control.paused = true;
    control.route_start_travelled_m = 12.5;
    write_file(dev() / "control.json", state::write_device_control_json(control));

    const auto p = route("play", json_route);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto stored = state::read_route_json(*file("route.json"));
    ASSERT_TRUE(stored);
    // The id is "r1-" and 32 more characters, 35 in all, and takes the place of "mine". It depends
    // on the content alone, so the second play below prints the same line.
    EXPECT_EQ(stored->id.rfind("r1-", 0), 0u);
    EXPECT_EQ(stored->id.size(), 35u);
    EXPECT_EQ(stored->name, "Walk");
    // Compared exactly: normalising has cut 48.85660049 to 48.8566.
    EXPECT_EQ(stored->points[0].lat, 48.8566);
    EXPECT_EQ(file("route.json")->find('\n'), std::string::npos) << "compact";
    // About 44 m north and 59 m east between the two points, which makes 74 m in a straight line.
    EXPECT_EQ(p.out, "playing 'Walk' (2 points, 74 m) on 00008110\n");
    EXPECT_FALSE(fs::exists(dev() / "route-progress.json"));
    const auto after = read_device_control(data(), kPlaybackUdid);
    EXPECT_EQ(after.route_id, stored->id);
    EXPECT_FALSE(after.route_paused);
    EXPECT_TRUE(after.paused);
    EXPECT_FALSE(after.route_start_travelled_m) << "a play starts at the beginning, not where a seek left it";
    ASSERT_TRUE(after.route_started_at);

    // The same content twice: the same id.
    EXPECT_EQ(route("play", json_route).out, p.out);

    // A GPX file, named in any letter case: the stem is the name, never the id.
    const auto gpx = write_route_file(
        "Track.GPX", "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>2024-05-01T10:00:00Z</time></trkpt>"
                     "<trkpt lat=\"1.001\" lon=\"2\"><time>2024-05-01T10:01:00Z</time></trkpt></trkseg></trk></gpx>");
    const auto g = route("play", gpx);
    ASSERT_EQ(g.status, 0) << g.err;
    const auto from_gpx = state::read_route_json(*file("route.json"));
    ASSERT_TRUE(from_gpx);
    EXPECT_EQ(from_gpx->name, "Track");
    EXPECT_NE(from_gpx->id, "Track");
    // The track has times, so it is played as recorded. The offsets count from the first point:
    // 10:01:00 is 60 seconds after 10:00:00.
    EXPECT_EQ(from_gpx->speed, state::SpeedPolicy::as_recorded());
    EXPECT_EQ(from_gpx->points[1].offset_secs, 60.0);
    // A thousandth of a degree of latitude is about 111 m.
    EXPECT_EQ(g.out, "playing 'Track' (2 points, 111 m) on 00008110\n");
}

TEST_F(Playback, RoutePlayRefusalsWriteNothing) {
    // One file for each way a route can be unusable, so that the messages can be told apart. They
    // must name the file as it was given.
    const auto no_points = write_route_file("empty.json", R"({"version":1,"id":"x","points":[],"speed":{"kind":"as-recorded"}})");
    const auto zero_speed = write_route_file(
        "zero.json", R"({"version":1,"id":"x","points":[{"lat":1,"lon":2}],"speed":{"kind":"fixed","mps":0}})");
    const auto far = write_route_file(
        "far.json", R"({"version":1,"id":"x","points":[{"lat":1,"lon":2},{"lat":95,"lon":2}],"speed":{"kind":"as-recorded"}})");
    const auto bad_json = write_route_file("bad.json", "{\"version\":");
    // The extension makes the command read this as GPX, and the content then proves to be
    // something else.
    const auto kml = write_route_file("map.gpx", "<kml/>");
    const auto bad_gpx = write_route_file("lost.gpx", "<gpx><wpt lat=\"100\" lon=\"0\"/></gpx>");
    const std::string missing = (data() / "missing.json").string();
    // One point above the limit of 20000; the test after this one plays exactly 20000.
    const auto crowded = write_route_file("crowded.json", route_json_of(20001, "Crowded"));
    // Few points, but a name that makes the stored file larger than the
    // running agent reads.
    const auto bulky = write_route_file("bulky.json", route_json_of(2, std::string(5u << 20, 'n')));
    // Only the start of a message is compared, because some end with details such as a parser's
    // reason or a size.
    struct Case {
        std::optional<std::string> argument;
        std::string err_start;
    } cases[] = {
        {std::nullopt, "usage: veltrani-gps-agent route play <route.json> [udid]\n"},
        {missing, "could not read " + missing + ": No such file or directory"},
        {no_points, no_points + ": it has no points\n"},
        {zero_speed, zero_speed + ": speed 0 m/s is not usable \u2014 needs a positive, finite value\n"},
        {far, far + ": point 2 has no usable position"},
        {bad_json, bad_json + " is not a valid route: "},
        {kml, kml + ": this is not a GPX file \u2014 its root element is <kml>, not <gpx>\n"},
        {bad_gpx, bad_gpx + ": found 1 point(s), but none had a usable position"},
        {crowded, crowded + ": too many points (20001); the limit is 20000\n"},
        {bulky, bulky + ": the route is too large to play ("},
    };
    state::DeviceControl control;
    control.route_id = "r1-previous";
    write_file(dev() / "control.json", state::write_device_control_json(control));
    // Not a route at all, only a text to recognise. A refused play has to leave it, the progress
    // and the route id as they are, so a route that was playing goes on.
    write_file(dev() / "route.json", "previous route");
    write_file(dev() / "route-progress.json", "previous progress");
    for (const auto& c : cases) {
        const auto p = route("play", c.argument);
        EXPECT_EQ(p.status, c.argument ? 1 : 2) << c.err_start << " (2: the usage)";
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind(c.err_start, 0), 0u) << p.err;
        // These checks hold only if the new route is judged in full, its stored size included,
        // before the first file is touched.
        EXPECT_EQ(file("route.json"), "previous route");
        EXPECT_EQ(file("route-progress.json"), "previous progress");
        EXPECT_EQ(read_device_control(data(), kPlaybackUdid).route_id, "r1-previous");
    }
}

TEST_F(Playback, RoutePlayTakesRoutesUpToTheCap) {
    // Exactly at the limit, which is included.
    const auto full = write_route_file("full.json", route_json_of(20000, "Full"));
    const auto p = route("play", full);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("(20000 points, "), std::string::npos) << p.out;
    const auto stored = file("route.json");
    ASSERT_TRUE(stored);
    // A route within the limit on points must also fit the limit on bytes; otherwise play would
    // store a route that the agent then refuses to read.
    EXPECT_LE(stored->size(), kMaxStoredRouteBytes);
    // What the running agent reads back is the route that was stored.
    const auto read = read_device_route_checked(data(), kPlaybackUdid);
    // The checked read reports a problem apart from the route, so both are looked at: no problem,
    // and a route with its 20000 points.
    EXPECT_FALSE(read.problem);
    ASSERT_TRUE(read.route);
    EXPECT_EQ(read.route->points.size(), 20000u);
}

TEST_F(Playback, RouteOversizedGpxIsRefusedBeforeItIsRead) {
    const fs::path big = data() / "huge.gpx";
    {
        std::ofstream out(big, std::ios::binary);
        // Writing one byte at this offset makes the file one byte larger than the limit without
        // filling the disk.
        out.seekp(67108864);
        out.put('x');  // a sparse file of 67108865 bytes
    }
    const auto p = route("play", big.string());
    EXPECT_EQ(p.status, 1);
    // The size in the message is 67108864 + 1, so the file at the limit plus one byte is already
    // refused.
    EXPECT_EQ(p.err, big.string() + ": file is too large (67108865 bytes); the limit is 67108864\n");
    EXPECT_FALSE(fs::exists(dev() / "route.json"));
}

TEST_F(Playback, RouteSeekPauseResumeStop) {
    // Nothing loaded: refused, nothing written.
    for (const char* action : {"seek", "pause", "resume"}) {
        // The distance 5 is usable, so it is the missing route that makes the seek fail, not its
        // argument.
        const auto p = route(action, "5");
        EXPECT_EQ(p.status, 1) << action;
        EXPECT_EQ(p.err, "no route is loaded for 00008110\n") << action;
        EXPECT_FALSE(fs::exists(dev() / "control.json")) << action;
    }
    // No route.json is written here: for these commands a route counts as loaded when the control
    // has a route_id. The pause and the start of 5 are there for the seek to change.
    state::DeviceControl loaded;
    loaded.route_id = "r1-abc";
    loaded.route_paused = true;
    loaded.route_started_at = 5;
    write_file(dev() / "control.json", state::write_device_control_json(loaded));
    const std::string stored = *file("control.json");

    // Text that is no number gets the usage line. A number that cannot be a distance gets a
    // message of its own, in which "nan" is printed as "NaN".
    struct Refused {
        std::optional<std::string> argument;
        std::string err;
    } refused[] = {
        {std::nullopt, "usage: veltrani-gps-agent route seek <metres> [udid]\n"},
        {"ten", "usage: veltrani-gps-agent route seek <metres> [udid]\n"},
        {"-5", "-5 is not a usable distance \u2014 needs a finite, non-negative value\n"},
        {"inf", "inf is not a usable distance \u2014 needs a finite, non-negative value\n"},
        {"nan", "NaN is not a usable distance \u2014 needs a finite, non-negative value\n"},
    };
    for (const auto& r : refused) {
        const auto p = route("seek", r.argument);
        // Status 2 goes with the usage line and 1 with a refused value, so the expected status is
        // taken from the expected text.
        EXPECT_EQ(p.status, r.err.rfind("usage: ", 0) == 0 ? 2 : 1) << r.err;
        EXPECT_EQ(p.err, r.err);
        EXPECT_EQ(file("control.json"), stored);
    }
    // The printed distance is rounded to whole metres, 250.6 to 251, and -0 loses its sign.
    for (const auto& [text, out] : {std::pair{"-0", "seeking to 0 m on 00008110 \u2014 read it back with `route status`\n"},
                                    std::pair{"250.6", "seeking to 251 m on 00008110 \u2014 read it back with `route status`\n"}}) {
        const auto p = route("seek", text);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, out);
    }
    auto control = read_device_control(data(), kPlaybackUdid);
    // The last seek counts, and with its fraction: the rounding is only in the printed line.
    EXPECT_EQ(control.route_start_travelled_m, 250.6);
    // A seek also ends the pause and gives the run a new start, so the route moves on from the new
    // place.
    EXPECT_FALSE(control.route_paused);
    EXPECT_NE(control.route_started_at, std::optional<std::uint64_t>(5));

    EXPECT_EQ(route("pause").out, "paused route on 00008110\n");
    EXPECT_TRUE(read_device_control(data(), kPlaybackUdid).route_paused);
    EXPECT_EQ(route("resume").out, "resumed route on 00008110\n");
    EXPECT_FALSE(read_device_control(data(), kPlaybackUdid).route_paused);

    // Any text will do, since stop must leave the route file alone. The progress, in contrast, has
    // to go.
    write_file(dev() / "route.json", "kept");
    write_file(dev() / "route-progress.json", "{}");
    // The second stop finds no route loaded and succeeds all the same, unlike seek, pause and
    // resume.
    for (int i = 0; i < 2; ++i) {
        const auto p = route("stop");
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, "stopped route on 00008110\n");
    }
    control = read_device_control(data(), kPlaybackUdid);
    // Compared as a whole: no start position, start time or pause is left behind for the next
    // route.
    EXPECT_EQ(control, state::DeviceControl{});
    EXPECT_FALSE(fs::exists(dev() / "route-progress.json"));
    EXPECT_EQ(file("route.json"), "kept");
}

// What the running agent makes of the commands: every play starts at the
// beginning, and every seek starts where it asks, however quickly the
// commands follow one another.
TEST_F(Playback, EveryPlayAndSeekStartsARunWhereItAsks) {
    // 1113.2 m due north at 1 m/s.
    const auto walk = write_route_file(
        "north.json", R"({"version":1,"id":"x","name":"North","points":[{"lat":0,"lon":0},{"lat":0.01,"lon":0}],)"
                      R"("speed":{"kind":"fixed","mps":1}})");
    // Spoofing is wanted from the start, so the plan made of it and the control lets the route
    // play.
    state::DesiredState wanted;
    wanted.enabled = true;
    // The time of the simulated passes begins at the real time and then moves only in travelled,
    // so the distances do not depend on how fast the test runs.
    std::uint64_t now_ms = state::unix_time_now() * 1000;
    // One pass of the running agent, 100 ms after the previous one.
    const auto travelled = [&]() -> double {
        now_ms += 100;
        const auto plan = merge_desired_with_control(wanted, read_device_control(data(), kPlaybackUdid));
        const auto played = advance_route_playback(data(), kPlaybackUdid, plan, now_ms, true);
        return played ? played->travelled_m : -1.0;
    };
    // Goes forwards, backwards and twice to the same place. The second seek to 800 must start a
    // run of its own, though only the start time tells it from the first, and a play after a seek
    // must go back to 0.
    struct Step {
        std::string action;
        std::string argument;
        double expected_m;
    } steps[] = {
        {"play", walk, 0.0},  {"seek", "500", 500.0}, {"seek", "50", 50.0}, {"seek", "800", 800.0},
        {"seek", "800", 800.0}, {"play", walk, 0.0},  {"seek", "20", 20.0}, {"play", walk, 0.0},
    };
    std::optional<std::uint64_t> previous_start;
    for (const auto& step : steps) {
        const auto p = route(step.action, step.argument);
        ASSERT_EQ(p.status, 0) << p.err;
        travelled();  // the run's first pass, and one that moves it on by 0.1 s
        // The first pass of a run stands at its starting place; the second comes 100 ms later at 1
        // m/s and adds 0.1 m. After the seek to 500 this gives 500.1, where a run carried on from
        // before would give another figure.
        EXPECT_NEAR(travelled(), step.expected_m + 0.1, 1e-6) << step.action << " " << step.argument;
        const auto control = read_device_control(data(), kPlaybackUdid);
        ASSERT_TRUE(control.route_started_at);
        if (previous_start) {
            // Has to grow strictly, although the commands follow one another almost at once. An
            // equal value would leave nothing to tell a repeated command from the run already
            // under way.
            EXPECT_GT(*control.route_started_at, *previous_start) << "each command starts a new run";
        }
        previous_start = control.route_started_at;
        if (step.action == "play") {
            // Once a seek has stored its place, the next play must remove it, or the route would
            // begin there.
            EXPECT_FALSE(control.route_start_travelled_m) << "a play starts at the beginning";
        }
    }
}

TEST_F(Playback, RouteStatusLines) {
    state::RouteStatus playing;
    playing.id = "r1-abc";
    playing.name = "Walk";
    playing.travelled_m = 120.5;
    playing.total_m = 1000.4;
    // A copy with the name taken away, so the line falls back on the id. The pause, the end and
    // the assumed speed can all show in one line.
    state::RouteStatus done = playing;
    done.name = "";
    done.paused = true;
    done.finished = true;
    done.speed_defaulted = true;
    // Has an error and no name, so the refusal too is printed with the id.
    state::RouteStatus refused;
    refused.id = "r1-abc";
    refused.error = "route.json is too large to play (5000000 bytes; the limit is 4194304)";
    // The field loaded says whether control.json names a route, and status what the agent reports
    // of it. Only both together, with a fresh status, give a line with the distance travelled.
    struct Case {
        const char* what;
        bool loaded;
        std::optional<std::uint64_t> age;
        std::optional<state::RouteStatus> status;
        std::string out;
    } cases[] = {
        {"playing", true, 0, playing, "playing 'Walk' 120/1000 m on 00008110\n"},
        {"paused and finished", true, 0, done, "paused 'r1-abc' 120/1000 m (finished) [speed defaulted] on 00008110\n"},
        {"refused by the agent", true, 0, refused,
         "route 'r1-abc' cannot be played on 00008110: route.json is too large to play (5000000 bytes; the limit is "
         "4194304)\n"},
        {"nothing loaded", false, std::nullopt, std::nullopt, "no route loaded on 00008110\n"},
        {"stale", true, 25, playing,
         "route 'r1-abc' is loaded on 00008110 but the agent is not driving it\n"
         "  (no status published \u2014 is the agent running?)\n"},
        {"idle", true, 3, std::nullopt,
         "route 'r1-abc' is loaded on 00008110 but the agent is not driving it\n  session=Spoofing Connect the phone.\n"},
    };
    for (const auto& c : cases) {
        // Without this, the case that has no status would read the one published just before. The
        // control needs no removal, as it is written again below.
        fs::remove(dev() / "status.json");
        state::DeviceControl control;
        if (c.loaded) control.route_id = "r1-abc";
        write_file(dev() / "control.json", state::write_device_control_json(control));
        // The session and the advice keep publish's defaults, which is where "session=Spoofing
        // Connect the phone." in the expected text comes from.
        if (c.age) publish(*c.age, std::nullopt, c.status);
        const auto p = route("status");
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, c.out) << c.what;
    }
}

// Under an agent that takes the location from the companion app, the hold
// would go to a desired.json nobody reads.
TEST_F(Playback, SteerStopUnderTheAppHoldsNothing) {
    // Writes the device index with the companion app as the source of the location. This is the
    // only difference from the fresh case of the earlier stop test, which does hold.
    write_device_index(data(), {{kPlaybackUdid, "A"}}, DesiredSource::CompanionApp);
    ASSERT_EQ(steer("start", {90, 1, std::nullopt}).status, 0);
    // Fresh and with a position, so that it is not for want of one that nothing is held.
    publish(0, steering_at(48.8566, 2.3522));
    const auto p = steer("stop");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "stopped steering on 00008110\n");
    // The stop must not create the file either. The steering itself ends as usual.
    EXPECT_FALSE(fs::exists(dev() / "desired.json"));
    EXPECT_FALSE(read_device_control(data(), kPlaybackUdid).steering);
}

TEST_F(Playback, SteerStartSaysAPlayingRouteWins) {
    // The reminder is expected whenever a status says that the session is not spoofing. With
    // spoofing on, or with no status at all, it is left out.
    const std::string tail = "(spoofing must be enabled \u2014 steering never turns it on by itself)\n";
    // While spoofing is on, no reminder that it must be.
    const std::string waits = "  route 'Walk' is playing on 00008110: steering applies when it ends (`route stop` ends "
                              "it), and its time runs from now\n";
    const std::string first = "steering east at 10.0 m/s (expires in 1m) on 00008110\n";
    // The route a fresh status shows.
    publish(0, std::nullopt, walk_status());
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first + waits);
    // A route the agent cannot play does not hold the steering back.
    auto refused = walk_status();
    // The error turns the route into one that is not playing, so the line about waiting must go.
    refused.error = "route.json is too large to play";
    publish(0, std::nullopt, refused);
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first);
    // A route just started, before the agent's next status.
    fs::remove(dev() / "status.json");
    // With the status gone, the name 'Walk' can only come from the files that play has just
    // stored.
    ASSERT_EQ(route("play", write_route_file("walk.json", route_json_of(3, "Walk"))).status, 0);
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first + waits);
    ASSERT_EQ(route("stop").status, 0);
    // The stop leaves route.json in place, so the missing line shows that the control decides
    // whether a route is loaded, not the route file.
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first);

    // Spoofing that is on but cannot reach the phone is the status's to say.
    publish(0, std::nullopt, std::nullopt, state::SessionState::Idle, "Turn on Developer Mode.");
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first + tail);
    // With spoofing off nothing moves: both commands say so.
    publish(0, std::nullopt, std::nullopt, state::SessionState::Idle, "");
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first + tail + kOffLocal);
    const auto played = route("play", write_route_file("walk.json", route_json_of(3, "Walk")));
    // Three points lie two steps of about 1.1 m apart, printed as 2 m.
    EXPECT_EQ(played.out, "playing 'Walk' (3 points, 2 m) on 00008110\n"
                          "(spoofing must be enabled \u2014 a route never turns it on by itself)\n" + kOffLocal);
    // Spoofing on: the route plays, nothing to remind of.
    publish(0, std::nullopt, std::nullopt, state::SessionState::Spoofing, "");
    EXPECT_EQ(route("play", write_route_file("walk.json", route_json_of(3, "Walk"))).out,
              "playing 'Walk' (3 points, 2 m) on 00008110\n");
    // The status was published before the play and shows no route, yet the steering is told to
    // wait: a fresh status without a route does not hide the one just loaded.
    EXPECT_EQ(steer("start", {90, 10, std::nullopt}).out, first + waits);
}

// `route play` names the route as `route status` does: by its own name, or
// by its file's when it has none; never by its fingerprint.
TEST_F(Playback, RoutePlayAndRouteStatusNameTheRouteAlike) {
    // Has an id but no name. The name must come from the file, without its extension and with the
    // space kept.
    const auto unnamed = write_route_file(
        "harbour loop.json",
        R"({"version":1,"id":"x","points":[{"lat":0,"lon":0},{"lat":0,"lon":0.001}],"speed":{"kind":"fixed","mps":1.5}})");
    const auto played = route("play", unnamed);
    ASSERT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.out, "playing 'harbour loop' (2 points, 111 m) on 00008110\n");
    const auto stored = state::read_route_json(*file("route.json"));
    ASSERT_TRUE(stored);
    // The file's name is stored with the route, so that the agent and later commands can use it
    // without knowing the file.
    EXPECT_EQ(stored->name, "harbour loop");
    EXPECT_EQ(stored->id.rfind("r1-", 0), 0u);

    // Before the agent drives it, and once its status shows it.
    EXPECT_EQ(route("status").out, "route 'harbour loop' is loaded on 00008110 but the agent is not driving it\n"
                                   "  (no status published \u2014 is the agent running?)\n");
    state::RouteStatus shown;
    shown.id = stored->id;
    shown.name = stored->name;
    // Printed as 111, and the distance travelled as 0, because that field was left at its default.
    shown.total_m = 111.3;
    publish(0, std::nullopt, shown, state::SessionState::Spoofing, "");
    EXPECT_EQ(route("status").out, "playing 'harbour loop' 0/111 m on 00008110\n");
    // The name stays in the line when the agent refuses the route; only a route without one is
    // called by its id.
    shown.error = "route.json is too large to play";
    publish(0, std::nullopt, shown, state::SessionState::Spoofing, "");
    EXPECT_EQ(route("status").out,
              "route 'harbour loop' cannot be played on 00008110: route.json is too large to play\n");
}

// What the phone is shown, or why it is shown nothing, and what turns
// spoofing on.
TEST_F(Playback, SteerAndRouteStatusSayWhatThePhoneIsShown) {
    const auto idle = state::SessionState::Idle;
    state::RouteStatus walk = walk_status();
    // The first word of the command picks which status is asked for; the rest sets up what the
    // agent reports. An idle session with an empty remediation means that spoofing is off, and
    // with a text it means that something stands in the way, which is then printed after the
    // session.
    struct Case {
        const char* what;
        const char* command;
        std::optional<state::SteeringStatus> steering;
        std::optional<state::RouteStatus> route_status;
        state::SessionState session;
        std::string remediation;
        // Decides between the two lines on turning spoofing on: the command, or the app on the
        // phone.
        bool under_the_app;
        std::string out;
    } cases[] = {
        {"steering under a route", "steer", steering_at(48.5, 2.25), walk, state::SessionState::Spoofing, "", false,
         "steering north at 3.3 m/s on 00008110 waits: route 'Walk' is playing\n"
         "  steering applies when the route ends (`route stop` ends it)\n"},
        {"steering with spoofing off", "steer", steering_at(48.5, 2.25), std::nullopt, idle, "", false,
         "steering north at 3.3 m/s on 00008110 does not move the phone\n" + kOffLocal},
        {"steering that cannot be applied", "steer", steering_at(48.5, 2.25), std::nullopt, idle,
         "Turn on Developer Mode.", false,
         "steering north at 3.3 m/s on 00008110 does not move the phone\n  session=Idle Turn on Developer Mode.\n"},
        {"a vector with spoofing off", "steer", std::nullopt, std::nullopt, idle, "", false,
         "a vector is set on 00008110 but the agent is not driving it\n" + kOffLocal},
        {"a vector with spoofing off in the app", "steer", std::nullopt, std::nullopt, idle, "", true,
         "a vector is set on 00008110 but the agent is not driving it\n" + kOffApp},
        {"a route with spoofing off", "route", std::nullopt, walk, idle, "", false,
         "route 'Walk' is loaded on 00008110 (120/1000 m) but does not play\n" + kOffLocal},
        {"a route with spoofing off in the app", "route", std::nullopt, walk, idle, "", true,
         "route 'Walk' is loaded on 00008110 (120/1000 m) but does not play\n" + kOffApp},
        {"a route while reconnecting", "route", std::nullopt, walk, state::SessionState::Lost, "Reconnecting\u2026",
         false, "route 'Walk' is loaded on 00008110 (120/1000 m) but does not play\n  session=Lost Reconnecting\u2026\n"},
        {"a route the agent does not play", "route", std::nullopt, std::nullopt, idle, "", false,
         "route 'r1-abc' is loaded on 00008110 but the agent is not driving it\n" + kOffLocal},
    };
    for (const auto& c : cases) {
        // The index of a case under the app would otherwise stay for the next one and give it the
        // wrong line.
        fs::remove(data() / "devices.json");
        if (c.under_the_app) write_device_index(data(), {{kPlaybackUdid, "A"}}, DesiredSource::CompanionApp);
        state::DeviceControl control;
        // Both a route and a vector are set in each case, so the differences in the answers come
        // from the status and the index alone.
        control.route_id = "r1-abc";
        control.steering = state::Steering{1, 0, 1, std::nullopt};
        write_file(dev() / "control.json", state::write_device_control_json(control));
        publish(0, c.steering, c.route_status, c.session, c.remediation);
        const auto p = std::string(c.command) == "steer" ? steer("status") : route("status");
        EXPECT_EQ(p.status, 0) << c.what;
        EXPECT_EQ(p.out, c.out) << c.what;
        // The session line ends with the remediation, so an empty one printed there would leave a
        // blank at the end.
        EXPECT_EQ(p.out.find(" \n"), std::string::npos) << c.what << ": no trailing blank";
    }
}
