/*
 * Plays small routes through advance_route_playback at wall times moved by hand, and checks the
 * position, status and stored progress after each pass. Route and progress are files in a
 * temporary folder, while the plan stays in memory and picks the run by route id and start time.
 * Each pass builds on the progress written by the one before, so the order of passes and plan
 * changes within a test matters. The first pass of a run only sets the time mark that later passes
 * count from. Two tests also call the conversions between time and distance directly.
 */
#include "veltrani/agent/rails/route_playback.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/log_capture.hpp"

namespace veltrani::agent {
namespace {

using state::Route;
using state::RoutePoint;
using state::SpeedPolicy;

constexpr std::string_view kUdid = "00008110-000A1234";
// A whole number of seconds, so the division by 1000 for the plan's start time loses nothing.
constexpr std::uint64_t kStartMs = 1767225600000;  // 2026-01-01

// 111.32 m due north along the prime meridian.
Route meridian_route(SpeedPolicy speed, bool repeat = false) {
    Route r;
    r.name = "Meridian";
    // The third member of a point is its recorded time offset in seconds. Left empty here, so
    // these points carry no timeline and the speed policy alone sets the pace.
    r.points = {{0.0, 0.0, {}}, {0.001, 0.0, {}}};
    r.speed = speed;
    r.repeat = repeat;
    return r;
}

// One device folder with a route and a plan, passes taken at a manual time.
struct Player {
    agent_test::TempDir dir;
    state::DesiredState plan;
    // Wall time in milliseconds, whereas the plan's route_started_at is in seconds. Tests may also
    // set it back directly.
    std::uint64_t now_ms = kStartMs;

    // The route file is on disk before any pass, and no progress file exists yet, so the first
    // pass starts a fresh run.
    explicit Player(const Route& route) {
        set_route(route);
        plan.enabled = true;
        plan.route_id = "r1-test";
        plan.route_started_at = kStartMs / 1000;
    }
    void set_route(const Route& route) const {
        agent_test::write_file(*state::device_route_path(dir.path(), kUdid), state::write_route_json(route));
    }
    // The clock moves before the pass runs, so after_ms is the time since the previous pass. The
    // plan is handed over anew each time, so a test can change it between passes.
    std::optional<RoutePlayback> pass(std::uint64_t after_ms = 0, bool spoofing = true) {
        now_ms += after_ms;
        return advance_route_playback(dir.path(), kUdid, plan, now_ms, spoofing);
    }
    // Gives nullopt both for a missing file and for one that does not parse, so an empty result
    // alone does not tell the two apart.
    std::optional<state::RouteProgress> progress() const {
        const auto text = agent_test::read_file(*state::device_route_progress_path(dir.path(), kUdid));
        if (!text) return std::nullopt;
        auto p = state::read_route_progress_json(*text);
        if (!p) return std::nullopt;
        return std::move(p).value();
    }
};

TEST(RoutePlayback, FixedSpeedAlongAMeridian) {
    Player p(meridian_route(SpeedPolicy::fixed(1.0)));
    auto first = p.pass();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->travelled_m, 0.0) << "the first pass of a run does not move the clock";
    EXPECT_EQ(first->position, (Coordinate{0.0, 0.0}));
    EXPECT_NEAR(first->total_m, 111.32, 1e-9);
    // Remaining time is rounded to whole seconds: 111.32 s becomes 111 here, and 51.32 s becomes
    // 51 after a minute.
    EXPECT_EQ(first->status.remaining_secs, 111u);
    EXPECT_FALSE(first->last_advanced_ms);

    auto at60 = p.pass(60'000);
    ASSERT_TRUE(at60);
    EXPECT_NEAR(at60->travelled_m, 60.0, 1e-9);
    EXPECT_NEAR(at60->position.latitude, 0.001 * 60.0 / 111.32, 1e-12);
    EXPECT_EQ(at60->position.longitude, 0.0);
    EXPECT_EQ(at60->status.remaining_secs, 51u);
    EXPECT_EQ(at60->segment_index, 0u);
    EXPECT_FALSE(at60->finished);
    // This is the time mark read from the previous pass, not the one this pass stores, which is
    // why the first pass had none.
    EXPECT_EQ(at60->last_advanced_ms, kStartMs);
    EXPECT_FALSE(at60->status.speed_defaulted);
    EXPECT_EQ(at60->status.name, "Meridian");
    EXPECT_EQ(at60->status.start_travelled_m, 0.0);

    // 60 + 52 = 112 s at 1 m/s would be 112 m, just past the 111.32 m route, so the distance is
    // held at the end.
    auto at112 = p.pass(52'000);
    ASSERT_TRUE(at112);
    EXPECT_TRUE(at112->finished);
    EXPECT_TRUE(at112->status.finished);
    EXPECT_EQ(at112->position, (Coordinate{0.001, 0.0}));
    EXPECT_NEAR(at112->travelled_m, 111.32, 1e-9);
    EXPECT_EQ(at112->status.remaining_secs, 0u);
    // At the end the index is that of the last point, although the only segment has index 0.
    EXPECT_EQ(at112->segment_index, 1u);

    const auto stored = p.progress();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->route_id, "r1-test");
    EXPECT_EQ(stored->started_at, kStartMs / 1000);
    // Only the distance is capped at the route's end; the stored play time keeps the full 112 s.
    EXPECT_DOUBLE_EQ(stored->elapsed_secs, 112.0);
    EXPECT_EQ(stored->last_advanced_ms, p.now_ms);
}

TEST(RoutePlayback, UnusableFixedSpeedPlaysAtWalkingPace) {
    // Zero and negative speeds both fall back to 1.4 m/s, so 10 s gives 14 m, and the status flags
    // the replacement.
    for (const double mps : {0.0, -3.0}) {
        Player p(meridian_route(SpeedPolicy::fixed(mps)));
        ASSERT_TRUE(p.pass());
        const auto r = p.pass(10'000);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->travelled_m, 14.0, 1e-9);
        EXPECT_TRUE(r->status.speed_defaulted);
        EXPECT_EQ(r->status.remaining_secs, 70u);  // (111.32 - 14) / 1.4 = 69.5 rounds up
    }
}

TEST(RoutePlayback, ClockMovesOnlyWhileSpoofingAndNotPaused) {
    Player p(meridian_route(SpeedPolicy::fixed(1.0)));
    ASSERT_TRUE(p.pass());
    EXPECT_NEAR(p.pass(10'000)->travelled_m, 10.0, 1e-9);
    // Not spoofing: the position stays, but the time is used up.
    EXPECT_NEAR(p.pass(20'000, false)->travelled_m, 10.0, 1e-9);
    // The mark moves even when no time is played. Otherwise the 20 s without spoofing would be
    // added in one jump by the next playing pass.
    EXPECT_EQ(p.progress()->last_advanced_ms, p.now_ms);
    // Paused: same position on every pass, the wall clock still refreshed.
    p.plan.route_paused = true;
    auto paused = p.pass(30'000);
    EXPECT_NEAR(paused->travelled_m, 10.0, 1e-9);
    EXPECT_TRUE(paused->status.paused);
    EXPECT_FALSE(paused->advancing);
    EXPECT_NEAR(p.pass(30'000)->travelled_m, 10.0, 1e-9);
    EXPECT_EQ(p.progress()->last_advanced_ms, p.now_ms);
    // Resumed: the paused time is not played.
    p.plan.route_paused = false;
    // Only the 5 s since the last paused pass count: 10 + 5 = 15 m.
    EXPECT_NEAR(p.pass(5'000)->travelled_m, 15.0, 1e-9);
    // A clock that went backwards adds nothing.
    p.now_ms -= 60'000;
    EXPECT_NEAR(p.pass()->travelled_m, 15.0, 1e-9);
    // The pass at the earlier time stored that time as its mark. Had the later mark been kept,
    // these 2 s would still lie before it and the distance would stay at 15 m.
    EXPECT_NEAR(p.pass(2'000)->travelled_m, 17.0, 1e-9);
}

TEST(RoutePlayback, SeeksStartANewRunAtTheirDistance) {
    Route long_route = meridian_route(SpeedPolicy::fixed(1.0));
    Player p(long_route);
    ASSERT_TRUE(p.pass());
    p.pass(30'000);
    // A changed start time is what makes this a new run; the route id stays the same.
    p.plan.route_started_at = *p.plan.route_started_at + 40;
    p.plan.route_start_travelled_m = 50.0;
    auto seek = p.pass(40'000);
    ASSERT_TRUE(seek);
    // The 40 s since the last pass are not played, because this is the first pass of the new run.
    // It sits exactly at the seek distance.
    EXPECT_NEAR(seek->travelled_m, 50.0, 1e-9);
    // Play time is derived from the seek distance: 50 m at 1 m/s is 50 s.
    EXPECT_DOUBLE_EQ(seek->elapsed_secs, 50.0);
    EXPECT_DOUBLE_EQ(seek->start_travelled_m, 50.0);
    EXPECT_EQ(seek->status.start_travelled_m, 50.0);
    EXPECT_NEAR(p.pass(1'000)->travelled_m, 51.0, 1e-9);
    EXPECT_DOUBLE_EQ(p.progress()->start_travelled_m, 50.0);

    // Beyond the end: a route that does not repeat starts finished at its end.
    p.plan.route_started_at = *p.plan.route_started_at + 100;
    p.plan.route_start_travelled_m = 500.0;
    auto beyond = p.pass(1'000);
    EXPECT_TRUE(beyond->finished);
    EXPECT_EQ(beyond->position, (Coordinate{0.001, 0.0}));
    EXPECT_EQ(beyond->status.remaining_secs, 0u);

    // One that repeats starts just short of the end and wraps on the next pass.
    Player q(meridian_route(SpeedPolicy::fixed(1.0), true));
    // Set before the first pass, so the seek belongs to the run's very start and needs no new
    // start time.
    q.plan.route_start_travelled_m = 500.0;
    auto near_end = q.pass();
    ASSERT_TRUE(near_end);
    EXPECT_FALSE(near_end->finished);
    // The two checks together pin the start strictly below the total yet within a billionth of a
    // metre, so the run is not yet at its end.
    EXPECT_LT(near_end->travelled_m, near_end->total_m);
    EXPECT_NEAR(near_end->travelled_m, near_end->total_m, 1e-9);
    EXPECT_FALSE(near_end->status.remaining_secs) << "a repeating route has no end";
    auto wrapped = q.pass(10'000);
    // Ten metres on from just under 111.32 m passes the end. One whole length is taken off, which
    // leaves 10 m less the tiny gap.
    EXPECT_NEAR(wrapped->travelled_m, 10.0, 1e-6);
    EXPECT_FALSE(wrapped->finished);
}

TEST(RoutePlayback, RecordedTimeline) {
    // Two equal segments of D = 111.32 m, at 0, 10 and 30 s.
    Route r;
    r.points = {{0.0, 0.0, 0.0}, {0.001, 0.0, 10.0}, {0.002, 0.0, 30.0}};
    r.speed = SpeedPolicy::as_recorded();
    const double d = 111.32;
    // An unknown speed kind plays the recorded timeline too; the two differ only in whether a
    // remaining time is given.
    for (const auto kind : {state::SpeedKind::AsRecorded, state::SpeedKind::Unknown}) {
        r.speed.kind = kind;
        Player p(r);
        ASSERT_TRUE(p.pass());
        auto at5 = p.pass(5'000);
        // 5 s is half of the 0 to 10 s segment, so half of its length.
        EXPECT_NEAR(at5->travelled_m, d / 2, 1e-9);
        auto at20 = p.pass(15'000);
        // 20 s is halfway between the offsets 10 and 30, so one full segment plus half of the
        // next.
        EXPECT_NEAR(at20->travelled_m, 1.5 * d, 1e-9);
        EXPECT_EQ(at20->segment_index, 1u);
        EXPECT_FALSE(at20->status.speed_defaulted);
        if (kind == state::SpeedKind::AsRecorded) {
            EXPECT_EQ(at20->status.remaining_secs, 10u);
        } else {
            EXPECT_FALSE(at20->status.remaining_secs) << "an unknown policy gives no remaining time";
        }
        EXPECT_TRUE(p.pass(10'000)->finished);
    }
    // A seek on the timeline starts at the time the timeline reaches it.
    EXPECT_NEAR(route_distance_to_time(r, 1.5 * d), 20.0, 1e-9);
    // The inverse of the first pass above: half a segment is reached at 5 s. The loop left the
    // route with the unknown kind, so these conversions run under it.
    EXPECT_NEAR(route_distance_to_time(r, d / 2), 5.0, 1e-9);
}

TEST(RoutePlayback, BrokenTimelinesFallBack) {
    const double d = 111.32;
    struct Case {
        // One offset for each of the three points, in seconds; an empty one means the point has no
        // recorded time.
        std::vector<std::optional<double>> offsets;
        double elapsed;
        double want_m;
    };
    const std::vector<Case> cases = {
        {{10.0, 5.0, 30.0}, 10.0, 14.0},      // second offset before the first: 1.4 m/s
        {{0.0, {}, 30.0}, 10.0, 14.0},        // second offset missing: 1.4 m/s
        {{0.0, 10.0, 5.0}, 20.0, d},          // the timeline stops where it runs backwards
        {{0.0, 10.0, {}}, 20.0, d},           // or where it ends
        {{0.0, 10.0, 30.0}, 100.0, 2 * d},    // past the last offset: the whole route
    };
    for (const auto& c : cases) {
        Route r;
        r.speed = SpeedPolicy::as_recorded();
        r.points = {{0.0, 0.0, c.offsets[0]}, {0.001, 0.0, c.offsets[1]}, {0.002, 0.0, c.offsets[2]}};
        // The total length is passed in by the caller. Segment lengths are equal, so a wanted
        // distance of d means exactly the first segment was played.
        EXPECT_NEAR(route_time_to_distance(r, route_length_m(r), c.elapsed), c.want_m, 1e-9);
    }
    Route back;
    back.speed = SpeedPolicy::as_recorded();
    back.points = {{0.0, 0.0, 10.0}, {0.001, 0.0, 5.0}};
    Player p(back);
    ASSERT_TRUE(p.pass());
    auto r = p.pass(10'000);
    EXPECT_NEAR(r->travelled_m, 14.0, 1e-9);
    // The walking pace is used here, 10 s giving 14 m, yet the flag stays off: it does not report
    // every use of that pace.
    EXPECT_FALSE(r->status.speed_defaulted) << "the first point has an offset";
}

TEST(RoutePlayback, DegenerateRoutes) {
    Route one;
    one.points = {{48.5, 2.25, {}}};
    one.speed = SpeedPolicy::fixed(1.0);
    // With a length of zero a plain route is finished on its first pass, while a repeating one is
    // never reported as finished.
    for (const bool repeat : {false, true}) {
        one.repeat = repeat;
        Player p(one);
        auto r = p.pass();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->position, (Coordinate{48.5, 2.25}));
        EXPECT_EQ(r->travelled_m, 0.0);
        EXPECT_EQ(r->total_m, 0.0);
        EXPECT_EQ(r->finished, !repeat);
    }
    // Repeated points are skipped; a route whose points all coincide sits at its first one.
    Route stutter;
    stutter.speed = SpeedPolicy::fixed(1.0);
    // The points form two real segments of 111.32 m with a zero-length one in between, index 2. At
    // 120 m playback is 8.68 m into the second real one, which runs from point 3 to point 4.
    stutter.points = {{0.0, 0.0, {}}, {0.0, 0.0, {}}, {0.001, 0.0, {}}, {0.001, 0.0, {}}, {0.002, 0.0, {}}};
    Player p(stutter);
    ASSERT_TRUE(p.pass());
    auto r = p.pass(120'000);
    EXPECT_NEAR(r->travelled_m, 120.0, 1e-9);
    EXPECT_EQ(r->segment_index, 3u) << "the segment from the repeated point on";
    Route still;
    still.speed = SpeedPolicy::fixed(1.0);
    still.points = {{5.0, 6.0, {}}, {5.0, 6.0, {}}};
    Player q(still);
    q.pass();
    // No segment here has a length to move along, so ten seconds of play leave the position
    // unchanged.
    EXPECT_EQ(q.pass(10'000)->position, (Coordinate{5.0, 6.0}));
}

TEST(RoutePlayback, AnotherRunsProgressIsIgnoredAndReplaced) {
    // One round differs only in route id, the other only in start time. Either mismatch is enough
    // to make the stored progress another run's.
    for (const bool other_id : {true, false}) {
        Player p(meridian_route(SpeedPolicy::fixed(1.0)));
        state::RouteProgress old;
        old.route_id = other_id ? "r1-other" : "r1-test";
        old.started_at = other_id ? p.plan.route_started_at : std::optional<std::uint64_t>(1);
        // If this progress were taken up, the pass would add the 5 s since its mark to the 80 s
        // and report 85 m instead of 0.
        old.elapsed_secs = 80.0;
        old.last_advanced_ms = kStartMs - 5'000;
        agent_test::write_file(*state::device_route_progress_path(p.dir.path(), kUdid),
                               state::write_route_progress_json(old));
        auto r = p.pass();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->travelled_m, 0.0);
        EXPECT_EQ(r->last_advanced_ms, kStartMs - 5'000) << "the result still tells what was read";
        EXPECT_EQ(p.progress()->route_id, "r1-test");
        EXPECT_EQ(p.progress()->started_at, p.plan.route_started_at);
        EXPECT_EQ(p.progress()->elapsed_secs, 0.0);
    }
}

TEST(RoutePlayback, NothingToPlay) {
    // Capturing starts before any pass and spans the whole test, so the event count further down
    // covers the quiet cases too.
    testing::LogCapture logs;
    // No route in the plan: nothing is read or written.
    Player p(meridian_route(SpeedPolicy::fixed(1.0)));
    p.plan.route_id.reset();
    EXPECT_FALSE(p.pass());
    EXPECT_FALSE(p.progress());

    // No route.json, one that does not parse, one without points.
    agent_test::TempDir empty;
    state::DesiredState plan;
    plan.route_id = "r1-test";
    EXPECT_FALSE(advance_route_playback(empty.path(), kUdid, plan, kStartMs, true));
    // A missing route file is an ordinary state and logs nothing, unlike one that cannot be
    // parsed.
    EXPECT_TRUE(logs.sink().events().empty());

    Player bad(meridian_route(SpeedPolicy::fixed(1.0)));
    agent_test::write_file(*state::device_route_path(bad.dir.path(), kUdid), "{\"points\": [");
    EXPECT_FALSE(bad.pass());
    const auto events = logs.sink().events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "veltrani_gps_agent::route");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the parser's own wording after it is left open.
    EXPECT_EQ(e.message.rfind("route.json did not parse: ", 0), 0u);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].value, kUdid);

    Route none;
    none.speed = SpeedPolicy::fixed(1.0);
    // A route without points still parses, so it ends in no result and no progress file, with
    // nothing asked of the log.
    Player no_points(none);
    EXPECT_FALSE(no_points.pass());
    EXPECT_FALSE(no_points.progress());
}

TEST(RoutePlayback, PositionsOffTheEarthNeverLeaveThePlayer) {
    // A route file edited by hand: the second point lies beyond the pole.
    Route r;
    r.speed = SpeedPolicy::fixed(1000.0);
    // The first point lies 0.1 degrees short of the pole, about 11 km, so the first pass is valid
    // and a later one can run over it.
    r.points = {{89.9, 0.0, {}}, {95.0, 0.0, {}}};
    Player p(r);
    auto start = p.pass();
    ASSERT_TRUE(start) << "the first point is a valid position";
    EXPECT_EQ(start->position, (Coordinate{89.9, 0.0}));
    // 100 s at 1 km/s is past 90 degrees: no position, and the progress stays as it was.
    EXPECT_FALSE(p.pass(100'000));
    // 100 km is about 0.9 degrees, giving roughly 90.8. The refused pass writes nothing, so the
    // stored mark is still that of the first pass.
    EXPECT_EQ(p.progress()->last_advanced_ms, kStartMs);

    Route bad_first;
    bad_first.speed = SpeedPolicy::fixed(1.0);
    // A longitude of 200 is beyond 180, so even the first pass is refused, and no progress file is
    // created.
    bad_first.points = {{0.0, 200.0, {}}};
    Player q(bad_first);
    EXPECT_FALSE(q.pass());
    EXPECT_FALSE(q.progress());
}

}  // namespace
}  // namespace veltrani::agent
