/*
 * Checks the dead reckoning that moves a steered position: advance_steering takes the wanted
 * state, the state left by the previous pass, a time in milliseconds and whether the phone is
 * spoofing, and returns an outcome that is active, rejected or none. Single passes call it
 * directly; longer runs go through Driver, which hands each new state to the next pass. Time is an
 * argument, so expiry and clock jumps are tested without waiting. The last test covers the file
 * that stores the state between passes.
 */
#include "veltrani/agent/rails/steering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/log_capture.hpp"

namespace veltrani::agent {
namespace {

using Kind = SteeringOutcome::Kind;

constexpr std::uint64_t kT0 = 1767225600000;  // 2026-01-01, in ms
constexpr double kSteerNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSteerInf = std::numeric_limits<double>::infinity();

// The default seq of 7 matters: a pass whose prior state has the same seq continues that input,
// while another seq starts a new one. Position and time to live are optional so that a test can
// leave them out.
state::DesiredState target(double heading, double speed, std::optional<std::uint64_t> ttl = std::nullopt,
                           std::optional<double> lat = 0.0, std::optional<double> lon = 0.0, std::uint64_t seq = 7) {
    state::DesiredState t;
    t.enabled = true;
    t.latitude = lat;
    t.longitude = lon;
    t.steering = state::Steering{seq, heading, speed, ttl};
    return t;
}

// Steers `t` pass after pass, feeding each new state into the next pass.
struct Driver {
    explicit Driver(state::DesiredState target) : t(std::move(target)) {}
    state::DesiredState t;
    std::optional<state::SteeringState> state;
    std::uint64_t now = kT0;

    // The clock moves before the call, so pass(0) on a new Driver runs exactly at kT0 and only
    // sets the anchor. The movement tests start with it for that reason.
    SteeringOutcome pass(std::uint64_t after_ms, bool spoofing = true) {
        now += after_ms;
        auto out = advance_steering(t, state, now, spoofing);
        // An outcome that is not active leaves the earlier state in place.
        if (out.active()) state = out.state;
        return out;
    }
};

TEST(Steering, InputIsNormalised) {
    struct Case {
        double heading, speed;
        std::optional<std::uint64_t> ttl;
        double want_heading, want_speed;
        std::uint64_t want_ttl;
    };
    // Headings wrap into 0 up to 360: 370 becomes 10, and -720.5 + 1080 gives 359.5. Speed is
    // capped at 100. A time to live that is missing or 0 becomes 60 s, and 5000 is cut to 900.
    for (const Case c : {Case{370, 5, std::nullopt, 10, 5, 60}, Case{-90, 5, 0, 270, 5, 60},
                         Case{720, 250, 5000, 0, 100, 900}, Case{0, 0, 30, 0, 0, 30}, Case{-720.5, 1, 1, 359.5, 1, 1},
                         Case{45, -0.0, 900, 45, 0, 900}}) {
        const auto out = advance_steering(target(c.heading, c.speed, c.ttl), std::nullopt, kT0, true);
        ASSERT_EQ(out.kind, Kind::Active) << c.heading;
        EXPECT_DOUBLE_EQ(out.status.heading_deg, c.want_heading) << c.heading;
        // Negative zero compares equal to zero, so it is accepted as a hold and not refused as a
        // negative speed.
        EXPECT_EQ(out.status.speed_mps, c.want_speed) << c.speed;
        EXPECT_EQ(out.status.ttl_secs, c.want_ttl);
        EXPECT_EQ(out.status.expires_in_secs, c.want_ttl);
        EXPECT_EQ(out.state.deadline_ms, kT0 + c.want_ttl * 1000);
        EXPECT_EQ(out.status.held, c.want_speed == 0.0);
        EXPECT_FALSE(out.status.expired);
        EXPECT_FALSE(out.status.rejected);
    }
}

TEST(Steering, UnusableInputIsRejected) {
    struct Case {
        double heading, speed;
        SteeringOutcome::Rejection why;
        std::string_view text;
    };
    using R = SteeringOutcome::Rejection;
    // In the second case both values are unusable and the direction is the one named, so the
    // heading is judged before the speed.
    for (const Case c : {Case{kSteerNaN, 5, R::DirectionUnusable, "Steering direction wasn't a usable value"},
                         Case{kSteerInf, kSteerNaN, R::DirectionUnusable, "Steering direction wasn't a usable value"},
                         Case{0, kSteerInf, R::SpeedUnusable, "Steering speed wasn't a usable value"},
                         Case{0, -1, R::SpeedNegative, "Steering speed can't be negative \u2014 turn around instead"}}) {
        const auto out = advance_steering(target(c.heading, c.speed), std::nullopt, kT0, true);
        ASSERT_EQ(out.kind, Kind::Rejected);
        EXPECT_EQ(out.rejection, c.why);
        // Comparing with a default status that has only the text set covers the remaining fields
        // at once.
        state::SteeringStatus want;
        want.rejected = std::string(c.text);
        EXPECT_EQ(out.status, want) << "every number 0 and every flag false";
    }
}

TEST(Steering, NothingToSteer) {
    state::DesiredState no_input;
    no_input.latitude = 1.0;
    no_input.longitude = 2.0;
    EXPECT_EQ(advance_steering(no_input, std::nullopt, kT0, true).kind, Kind::None);
    // A new input with no prior state and no usable target position.
    EXPECT_EQ(advance_steering(target(0, 5, {}, std::nullopt, 2.0), std::nullopt, kT0, true).kind, Kind::None);
    // 91 is beyond the largest latitude, so it counts as no position at all.
    EXPECT_EQ(advance_steering(target(0, 5, {}, 91.0, 2.0), std::nullopt, kT0, true).kind, Kind::None);
    // The same input with a stored anchor that is not a coordinate.
    state::SteeringState broken;
    // The seq equals the target's, so the stored anchor is the one used, and the target's own
    // valid 0, 0 does not stand in for it. The deadline lies ahead, so expiry is not what stops
    // the pass.
    broken.seq = 7;
    broken.anchor_lat = 100.0;
    broken.deadline_ms = kT0 + 60'000;
    EXPECT_EQ(advance_steering(target(0, 5), broken, kT0, true).kind, Kind::None);
}

TEST(Steering, DeadReckoning) {
    // North at 10 m/s on the equator: 100 / 111320 degrees every 10 s.
    Driver north(target(0, 10, 60));
    auto first = north.pass(0);
    EXPECT_EQ(first.position, (Coordinate{0.0, 0.0})) << "a new input does not move on its first pass";
    for (int i = 1; i <= 3; ++i) {
        const auto out = north.pass(10'000);
        ASSERT_TRUE(out.active());
        EXPECT_NEAR(out.position.latitude, i * 100.0 / 111320.0, 1e-12);
        EXPECT_NEAR(out.position.longitude, 0.0, 1e-15);
        EXPECT_DOUBLE_EQ(out.status.travelled_m, i * 100.0);
        // With 10 s per pass, the 60 s run down to 50, 40 and 30, while since_ms stays at the
        // first pass and last_advanced_ms follows the clock.
        EXPECT_EQ(out.status.expires_in_secs, static_cast<std::uint64_t>(60 - 10 * i));
        EXPECT_EQ(out.state.since_ms, kT0);
        EXPECT_EQ(out.state.last_advanced_ms, north.now);
    }
    // East at latitude 60: the longitude moves twice as fast as on the equator.
    Driver east60(target(90, 10, 60, 60.0, 0.0));
    Driver east0(target(90, 10, 60, 0.0, 0.0));
    east60.pass(0);
    east0.pass(0);
    const double at60 = east60.pass(10'000).position.longitude;
    const double at0 = east0.pass(10'000).position.longitude;
    EXPECT_NEAR(at60 / at0, 2.0, 1e-9);
}

TEST(Steering, PoleAntimeridianAndCosineFloor) {
    // North near the pole stops at 90 while the distance keeps counting.
    Driver pole(target(0, 100, 900, 89.999, 10.0));
    pole.pass(0);
    auto out = pole.pass(60'000);
    EXPECT_EQ(out.position.latitude, 90.0);
    EXPECT_DOUBLE_EQ(out.status.travelled_m, 6000.0);
    out = pole.pass(60'000);
    EXPECT_EQ(out.position.latitude, 90.0);
    EXPECT_DOUBLE_EQ(out.status.travelled_m, 12000.0);
    // At the pole the cosine floor keeps the longitude step finite.
    Driver at_pole(target(90, 1, 900, 90.0, 0.0));
    at_pole.pass(0);
    out = at_pole.pass(1'000);
    ASSERT_TRUE(out.active());
    EXPECT_TRUE(std::isfinite(out.position.longitude));
    EXPECT_LE(std::fabs(out.position.longitude), 180.0);
    EXPECT_NEAR(out.position.longitude, wrap_longitude(1.0 / (1e-6 * 111320.0)), 1e-9);

    // East across the 180th meridian lands on the negative side.
    Driver wrap(target(90, 10, 60, 0.0, 179.9999));
    wrap.pass(0);
    out = wrap.pass(10'000);
    EXPECT_NEAR(out.position.longitude, 179.9999 + 100.0 / 111320.0 - 360.0, 1e-9);
    EXPECT_LT(out.position.longitude, 0.0);

    // The result lies above -180 and up to 180, so both spellings of the antimeridian give 180. A
    // value that is not finite gives 0.
    for (const auto& [in, want] : std::vector<std::pair<double, double>>{
             {180.0, 180.0}, {-180.0, 180.0}, {540.0, 180.0}, {181.0, -179.0}, {-181.0, 179.0}, {0.5, 0.5},
             {kSteerNaN, 0.0}, {-kSteerInf, 0.0}}) {
        EXPECT_DOUBLE_EQ(wrap_longitude(in), want) << in;
    }
}

TEST(Steering, OnlySpoofingTimeMoves) {
    Driver d(target(0, 10, 60));
    d.pass(0);
    // These 10 s must not be saved up: the next pass then counts 1 s and reaches 10 m. Had
    // last_advanced_ms stayed behind, it would jump 110 m.
    auto out = d.pass(10'000, false);
    EXPECT_EQ(out.position, (Coordinate{0.0, 0.0}));
    EXPECT_EQ(out.status.travelled_m, 0.0);
    EXPECT_EQ(out.state.last_advanced_ms, d.now) << "the time not spoofing is used up";
    out = d.pass(1'000);
    EXPECT_DOUBLE_EQ(out.status.travelled_m, 10.0);
    // A clock that went backwards moves nothing.
    d.now -= 5'000;
    out = d.pass(0);
    EXPECT_DOUBLE_EQ(out.status.travelled_m, 10.0);
    // Speed 0 holds the position.
    Driver held(target(0, 0, 60));
    held.pass(0);
    out = held.pass(10'000);
    EXPECT_TRUE(out.status.held);
    EXPECT_EQ(out.position, (Coordinate{0.0, 0.0}));
}

TEST(Steering, ExpiryAndTheNextInput) {
    Driver d(target(0, 10, 30));
    d.pass(0);
    // The deadline is inclusive, so the full 30 s at 10 m/s count and give the 300 m checked
    // below.
    auto out = d.pass(30'000);  // exactly at the deadline: still moving
    EXPECT_FALSE(out.status.expired);
    EXPECT_EQ(out.status.expires_in_secs, 0u);
    const Coordinate last = out.position;
    // One millisecond later the input has expired: the position and the 300 m freeze, while
    // last_advanced_ms still follows the clock.
    out = d.pass(1);
    EXPECT_TRUE(out.status.expired);
    EXPECT_TRUE(out.status.held);
    EXPECT_EQ(out.status.expires_in_secs, 0u);
    EXPECT_EQ(out.position, last);
    EXPECT_DOUBLE_EQ(out.status.travelled_m, 300.0);
    EXPECT_EQ(out.state.last_advanced_ms, d.now);
    out = d.pass(60'000);
    EXPECT_TRUE(out.status.expired);
    EXPECT_EQ(out.position, last);

    // A new seq starts from the expired position with a fresh deadline.
    d.t.steering->seq = 8;
    d.t.latitude = 45.0;  // not used: the prior anchor wins
    // The second before this pass is not travelled, since a new input only takes over the anchor
    // and restarts the distance, the start time and the deadline.
    out = d.pass(1'000);
    ASSERT_TRUE(out.active());
    EXPECT_EQ(out.position, last);
    EXPECT_EQ(out.status.travelled_m, 0.0);
    EXPECT_EQ(out.state.since_ms, d.now);
    EXPECT_EQ(out.state.deadline_ms, d.now + 30'000);
    EXPECT_FALSE(out.status.expired);

    // A changed heading under the same seq keeps the deadline.
    d.t.steering->heading_deg = 90;
    // pass() has already moved d.now on by 10 s, so taking them off again below gives the moment
    // the input began, from which its 30 s are counted.
    out = d.pass(10'000);
    EXPECT_EQ(out.state.deadline_ms, d.now - 10'000 + 30'000);
    EXPECT_GT(out.position.longitude, last.longitude);

    // A time to live near the end of time saturates.
    const auto far = advance_steering(target(0, 1, 900), std::nullopt, std::numeric_limits<std::uint64_t>::max() - 5, true);
    EXPECT_EQ(far.state.deadline_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(far.status.expires_in_secs, 0u);
}

TEST(Steering, StateFileRoundTrip) {
    agent_test::TempDir dir;
    const std::string udid = "00008110-000A1234";
    EXPECT_FALSE(read_steering_state(dir.path(), udid));
    const auto out = advance_steering(target(0, 1, 60, 10.0, 20.0), std::nullopt, kT0, true);
    write_steering_state(dir.path(), udid, out.state);  // creates the device folder
    const auto back = read_steering_state(dir.path(), udid);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, out.state);
    const auto text = agent_test::read_file(*state::device_steering_state_path(dir.path(), udid));
    EXPECT_EQ(text, state::write_steering_state_json(out.state));

    // Unparsable: as if there were none.
    agent_test::write_file(*state::device_steering_state_path(dir.path(), udid), "{\"seq\":");
    EXPECT_FALSE(read_steering_state(dir.path(), udid));

    // A state that could not be read back is not written.
    state::SteeringState bad = out.state;
    bad.travelled_m = kSteerInf;
    // The infinite distance has no JSON form. The broken text from the previous step is still in
    // the file afterwards, so the refused write did not touch it.
    write_steering_state(dir.path(), udid, bad);
    EXPECT_EQ(agent_test::read_file(*state::device_steering_state_path(dir.path(), udid)), "{\"seq\":");

    // A write that fails is logged at DEBUG.
    testing::LogCapture logs;
    const auto path = *state::device_steering_state_path(dir.path(), udid);
    // The file has to go first, because a folder cannot be created under a name that is taken.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a folder where the file should go
    write_steering_state(dir.path(), udid, out.state);
    const auto events = logs.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "veltrani_gps_agent::steering");
    EXPECT_EQ(events[0].message.rfind("could not persist steering state: ", 0), 0u);
    ASSERT_EQ(events[0].fields.size(), 1u);
    // The device is given as a field in its short form, not inside the message.
    EXPECT_EQ(events[0].fields[0].value, "00008110");
}

}  // namespace
}  // namespace veltrani::agent
