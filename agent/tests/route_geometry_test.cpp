/*
 * Checks the route geometry helpers with small hand-built routes whose results can be worked out
 * on paper. Coordinates, lengths and decimal text are tested as plain functions, while
 * normalisation edits a route in place and the tests read the result back. One test chains
 * normalisation with the fingerprint, because the identifier depends on the canonical points. The
 * validation tests compare structured rejections as well as their exact wording, so a change to a
 * message shows up here too.
 */
#include "veltrani/agent/rails/route_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace veltrani::agent {
namespace {

using state::Route;
using state::RoutePoint;
using state::SpeedPolicy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default speed of 1.0 is one that validation accepts, so a case that leaves it out can be
// refused only because of its points. The id and name keep their default values.
Route route_of(std::vector<RoutePoint> points, SpeedPolicy speed = SpeedPolicy::fixed(1.0)) {
    Route r;
    r.points = std::move(points);
    r.speed = speed;
    return r;
}

TEST(MakeCoordinate, RangeBoundsAndNonFinite) {
    struct Case {
        double lat, lon;
        bool valid;
    };
    // Both limits are inclusive: 90 and 180 pass, while 90.000001 and 180.5 are refused. NaN needs
    // its own cases because every ordered comparison with it is false, so a check written as
    // "below minimum or above maximum" would let it through.
    for (const Case c : {Case{90, 180, true}, Case{-90, -180, true}, Case{0, 0, true}, Case{-0.0, 12.5, true},
                         Case{90.000001, 0, false}, Case{0, 180.5, false}, Case{-90.5, 0, false},
                         Case{0, -180.000001, false}, Case{kNaN, 0, false}, Case{0, kNaN, false},
                         Case{kInf, 0, false}, Case{0, -kInf, false}}) {
        const auto got = make_coordinate(c.lat, c.lon);
        EXPECT_EQ(got.has_value(), c.valid) << c.lat << "," << c.lon;
        if (got) {
            EXPECT_EQ(got->latitude, c.lat);
            EXPECT_EQ(got->longitude, c.lon);
        }
    }
}

TEST(RouteLength, FlatEarthSegments) {
    EXPECT_EQ(route_length_m(route_of({})), 0.0);
    EXPECT_EQ(route_length_m(route_of({{10, 10, {}}})), 0.0);
    EXPECT_DOUBLE_EQ(route_length_m(route_of({{0, 0, {}}, {0, 1, {}}})), 111320.0);
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is 111320 *
    // 0.5 = 55660 m. The tolerance absorbs the rounding in the cosine.
    EXPECT_NEAR(route_length_m(route_of({{60, 0, {}}, {60, 1, {}}})), 55660.0, 1e-6);
    // Length is the distance travelled, not the displacement: one degree north, a repeated point
    // worth nothing, then one degree back gives two degrees although the route ends where it
    // began.
    EXPECT_DOUBLE_EQ(route_length_m(route_of({{0, 0, {}}, {1, 0, {}}, {1, 0, {}}, {0, 0, {}}})), 2 * 111320.0);
    // A segment touching a non-finite coordinate adds nothing; the rest count.
    EXPECT_DOUBLE_EQ(route_length_m(route_of({{0, 0, {}}, {0.001, 0, {}}, {kNaN, 0, {}}, {0.002, 0, {}},
                                             {0.003, 0, {}}})),
                     0.001 * 111320.0 + (0.003 - 0.002) * 111320.0);
    EXPECT_EQ(route_length_m(route_of({{0, 0, {}}, {0, kInf, {}}})), 0.0);
}

TEST(NormaliseRoutePoints, PositionsRoundHalfAwayFromZero) {
    // Positions keep six decimals. 10.12345649 goes down to 10.123456, the half in -10.1234565
    // moves away from zero to -10.123457, and 179.9999995 reaches 180, which is still a valid
    // longitude.
    Route r = route_of({{10.12345649, -10.1234565, {}}, {-10.1234565, 179.9999995, {}}, {kNaN, kInf, {}}});
    normalise_route_points(r);
    EXPECT_DOUBLE_EQ(r.points[0].lat, 10.123456);
    EXPECT_DOUBLE_EQ(r.points[0].lon, -10.123457);
    EXPECT_DOUBLE_EQ(r.points[1].lat, -10.123457);
    EXPECT_DOUBLE_EQ(r.points[1].lon, 180.0);
    EXPECT_TRUE(std::isnan(r.points[2].lat));  // left for the validation to refuse
    EXPECT_TRUE(std::isinf(r.points[2].lon));
}

TEST(NormaliseRoutePoints, OffsetsAreAllOrNothing) {
    // An empty optional means the point has no offset, in the input as well as in the expected
    // result.
    struct Case {
        std::vector<std::optional<double>> in;
        std::vector<std::optional<double>> want;
    };
    const std::vector<Case> cases = {
        {{0.0, 5.0, 5.0, 9.0}, {0.0, 5.0, 5.0, 9.0}},           // equal neighbours stay
        {{0.0, 5.0, 3.0}, {{}, {}, {}}},                        // a step back drops all
        {{0.0, 5.0, {}}, {{}, {}, {}}},                         // a gap drops all
        {{0.0, kNaN, 9.0}, {{}, {}, {}}},                       // a non-finite one drops all
        {{1.23456, 2.0005}, {1.235, 2.001}},                    // milliseconds, halves away from zero
        {{4.9996, 5.0001}, {5.0, 5.0}},                         // rounding makes them equal: kept
        {{7.5}, {7.5}},                                         // one point keeps its offset
        {{kInf}, {{}}},                                         // unless it is not finite
        {{{}, {}}, {{}, {}}},
    };
    for (const auto& c : cases) {
        Route r;
        for (const auto& o : c.in) r.points.push_back({1, 2, o});
        normalise_route_points(r);
        ASSERT_EQ(r.points.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            // This has to be an ASSERT: it guarantees that the actual offset exists before it is
            // dereferenced below.
            ASSERT_EQ(r.points[i].offset_secs.has_value(), c.want[i].has_value()) << "point " << i;
            if (c.want[i]) {
                EXPECT_DOUBLE_EQ(*r.points[i].offset_secs, *c.want[i]) << "point " << i;
            }
        }
    }
    Route empty;
    normalise_route_points(empty);
    EXPECT_TRUE(empty.points.empty());
}

TEST(NormaliseRoutePoints, CanonicalFormDecidesTheFingerprint) {
    // The route command normalises before it names the route: a timeline that
    // steps back is dropped, so the route gets the id of its offset-free twin.
    Route timed = route_of({{48.85661387, 2.35222194, 0.0}, {48.857, 2.353, 10.0}, {48.858, 2.354, 4.0}});
    // These are the timed positions already rounded to six decimals, for example 48.85661387 to
    // 48.856614, so this route needs no normalisation of its own.
    Route plain = route_of({{48.856614, 2.352222, {}}, {48.857, 2.353, {}}, {48.858, 2.354, {}}});
    // The fingerprints match below despite these values, which shows that neither name nor id
    // feeds into them.
    plain.name = "other name";
    plain.id = "other id";
    EXPECT_NE(route_fingerprint(timed), route_fingerprint(plain));
    normalise_route_points(timed);
    const auto id = route_fingerprint(timed);
    EXPECT_EQ(id, route_fingerprint(plain));
    // Three characters of prefix plus 32 more.
    EXPECT_EQ(id.size(), 35u);
    EXPECT_EQ(id.rfind("r1-", 0), 0u);
    // A second normalisation changes nothing.
    Route again = timed;
    normalise_route_points(again);
    EXPECT_EQ(again, timed);
}

TEST(ValidateRoute, Rejections) {
    using Kind = RouteRejection::Kind;
    struct Case {
        Route route;
        std::optional<RouteRejection> want;
        std::string text;
    };
    // The first case has two faults, no points and a zero speed, and the missing points win.
    // Backward offsets pass, so validation does not judge the timeline. The point index in a
    // rejection counts from zero but its text counts from one, so index 1 reads "point 2".
    const std::vector<Case> cases = {
        {route_of({}, SpeedPolicy::fixed(0)), RouteRejection{Kind::NoPoints}, "it has no points"},
        {route_of({}, SpeedPolicy::as_recorded()), RouteRejection{Kind::NoPoints}, "it has no points"},
        {route_of({{0, 0, {}}}, SpeedPolicy::fixed(0)), RouteRejection{Kind::UnusableSpeed, 0.0},
         "speed 0 m/s is not usable \u2014 needs a positive, finite value"},
        {route_of({{0, 0, {}}}, SpeedPolicy::fixed(-2)), RouteRejection{Kind::UnusableSpeed, -2.0},
         "speed -2 m/s is not usable \u2014 needs a positive, finite value"},
        {route_of({{0, 0, {}}}, SpeedPolicy::fixed(-2.5)), RouteRejection{Kind::UnusableSpeed, -2.5},
         "speed -2.5 m/s is not usable \u2014 needs a positive, finite value"},
        {route_of({{0, 0, {}}}, SpeedPolicy::fixed(1e-7)), std::nullopt, ""},
        {route_of({{0, 0, {}}}, SpeedPolicy::as_recorded()), std::nullopt, ""},
        {route_of({{0, 0, 3.0}, {1, 1, 1.0}}, SpeedPolicy::unknown()), std::nullopt, ""},
        {route_of({{0, 0, {}}, {91, 0, {}}}), RouteRejection{Kind::BadPosition, 0.0, 1},
         "point 2 has no usable position \u2014 latitude must be within \u00b190 and longitude within \u00b1180"},
        {route_of({{0, kNaN, {}}}), RouteRejection{Kind::BadPosition, 0.0, 0}, ""},
    };
    for (const auto& c : cases) {
        const auto got = validate_route(c.route);
        ASSERT_EQ(got.ok(), !c.want.has_value()) << c.text;
        if (!c.want) continue;
        EXPECT_EQ(got.error(), *c.want);
        // An empty text on a rejected case means the wording is not checked.
        if (!c.text.empty()) {
            EXPECT_EQ(got.error().text(), c.text);
        }
    }
    // A NaN speed keeps its value in the rejection.
    const auto nan_speed = validate_route(route_of({{0, 0, {}}}, SpeedPolicy::fixed(kNaN)));
    // NaN never equals itself, so this case is checked through its text instead of against an
    // expected rejection in the table.
    ASSERT_FALSE(nan_speed.ok());
    EXPECT_EQ(nan_speed.error().text(), "speed NaN m/s is not usable \u2014 needs a positive, finite value");
}

TEST(ValidateRoute, ReceivedRoutesAreCappedInPoints) {
    // Exactly the limit is accepted; the one point added below tips it over.
    Route r = route_of(std::vector<RoutePoint>(kMaxRoutePoints, RoutePoint{1, 1, {}}));
    EXPECT_TRUE(validate_received_route(r).ok());
    r.points.push_back({1, 1, {}});
    const auto got = validate_received_route(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, RouteRejection::Kind::TooManyPoints);
    // The numbers are written out here, so changing kMaxRoutePoints means changing this string as
    // well.
    EXPECT_EQ(got.error().text(), "too many points (20001); the limit is 20000");
    // Otherwise the same rules as a local route.
    EXPECT_EQ(validate_received_route(route_of({})).error().kind, RouteRejection::Kind::NoPoints);
}

// Values print with the fewest digits that identify them, so 0.1 does not expand into its binary
// approximation, and very small or large values are written out in full.
TEST(PlainDecimal, NoExponentNoTrailingZeros) {
    EXPECT_EQ(plain_decimal(0.0), "0");
    EXPECT_EQ(plain_decimal(-2.5), "-2.5");
    EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
    EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(plain_decimal(0.1), "0.1");
    EXPECT_EQ(plain_decimal(-kInf), "-inf");
}

}  // namespace
}  // namespace veltrani::agent
