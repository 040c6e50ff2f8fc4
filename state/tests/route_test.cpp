/*
 * Covers routes in their two written forms: the fixed binary encoding behind a route's
 * fingerprint, and the JSON used for routes, points, speeds, progress and status. Fingerprint
 * tests check the encoded bytes first and the resulting id after, so a failure tells which stage
 * moved. JSON tests compare exact text, read it back, then try short, reordered and broken input.
 * The last test links the two number rules: JSON has no infinity or NaN, so
 * has_finite_required_numbers tells beforehand whether a value will survive being stored.
 */
#include "veltrani/state/route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrani::state {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The eight big-endian bytes at `offset`, as a signed number.
std::int64_t i64_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // Built up unsigned, because shifting a negative signed number is a trap in older C++
    // standards. The final cast turns the top bit into the sign, and at() throws if fewer than
    // eight bytes remain.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes.at(offset + i);
    return static_cast<std::int64_t>(v);
}

// Shared starting point for the tests below. Its numbers are exact in binary, so scaling them
// brings no rounding into the expected bytes.
Route one_point_route() {
    Route r;
    r.points = {{1.5, -0.25, std::nullopt}};
    r.speed = SpeedPolicy::fixed(2.5);
    r.repeat = true;
    return r;
}

TEST(RouteFingerprint, WorkedExample) {
    const Route r = one_point_route();
    // Coordinates are scaled by 1,000,000: 1.5 becomes 1500000, hex 16e360, and -0.25 becomes
    // -250000 in two's complement. A flag byte and eight offset bytes finish the point at 25
    // bytes. Then come a speed flag, the speed times 1000 (2.5 gives 2500, hex 9c4) and the repeat
    // byte, ten bytes in all.
    EXPECT_EQ(hex(encode_route_for_fingerprint(r)),
              "000000000016e360"
              "fffffffffffc2f70"
              "00"
              "0000000000000000"
              "00"
              "00000000000009c4"
              "01");
    // The id is derived from those bytes, so a change to the encoding gives the same route a new
    // id and breaks the match with ids already stored.
    EXPECT_EQ(route_fingerprint(r), "r1-e666310f91e4f4ce1d7087750ebf94fb");
}

TEST(RouteFingerprint, EncodingEdges) {
    Route empty;
    const auto empty_bytes = encode_route_for_fingerprint(empty);
    // With no points, just the ten closing bytes remain. The leading 01 marks a speed that can't
    // be used, the reverse of the point's flag, where 1 means an offset is present.
    EXPECT_EQ(hex(empty_bytes), "01000000000000000000");
    const std::string empty_id = route_fingerprint(empty);
    EXPECT_EQ(empty_id.size(), 35u);
    EXPECT_EQ(empty_id.substr(0, 3), "r1-");

    struct Case {
        double lat;
        std::int64_t want;
    };
    // Scaling happens before the range check. 1e303 times a million overflows to infinity and
    // counts as 0, as NaN does, while 1e300 stays finite and is held at the largest value. -1e13
    // scales to -1e19, below the 64-bit range, and is held at the smallest. Halves round away from
    // zero: 10123456.5 gives 10123457 and -0.5 gives -1.
    for (const Case c : {Case{1e303, 0}, Case{1e300, INT64_MAX}, Case{-1e13, INT64_MIN}, Case{NAN, 0},
                         Case{10.1234565, 10123457}, Case{-0.0000005, -1}}) {
        Route r;
        r.points = {{c.lat, 0.0, std::nullopt}};
        const auto bytes = encode_route_for_fingerprint(r);
        ASSERT_EQ(bytes.size(), 35u);
        EXPECT_EQ(i64_at(bytes, 0), c.want) << c.lat;
    }

    Route offsets;
    offsets.points = {{0, 0, 0.0005}, {0, 0, INFINITY}, {0, 0, -2.5}};
    const auto ob = encode_route_for_fingerprint(offsets);
    ASSERT_EQ(ob.size(), 85u);
    // Two eight-byte coordinates put a point's flag at index 16 and its offset at 17. Points take
    // 25 bytes each, so the next two start at 25 and 50, and three points plus the ending make 85.
    EXPECT_EQ(ob[16], 1);
    EXPECT_EQ(i64_at(ob, 17), 1);  // 0.5 rounds away from zero
    EXPECT_EQ(ob[25 + 16], 0);     // a non-finite offset counts as none
    EXPECT_EQ(i64_at(ob, 25 + 17), 0);
    EXPECT_EQ(i64_at(ob, 50 + 17), -2500);

    Route huge_speed;
    // The speed is finite and positive, so its flag stays 00, but 1e308 times 1000 overflows and
    // is stored as 0. The result differs from an unusable speed only in that first byte.
    huge_speed.speed = SpeedPolicy::fixed(1e308);
    EXPECT_EQ(hex(encode_route_for_fingerprint(huge_speed)), "00000000000000000000");
}

TEST(RouteFingerprint, DependsOnContentOnly) {
    const Route base = one_point_route();
    const std::string id = route_fingerprint(base);

    Route renamed = base;
    // Renaming a route or raising its version must not make it a different route, and an id
    // already held must not feed into the new one.
    renamed.name = "Morning walk";
    renamed.version = 9;
    renamed.id = "r1-something-else";
    EXPECT_EQ(route_fingerprint(renamed), id);

    Route no_repeat = base;
    no_repeat.repeat = false;
    EXPECT_NE(route_fingerprint(no_repeat), id);
    Route faster = base;
    // 2.6 encodes as 2600 against 2500. Speeds that agree after rounding to thousandths would
    // share an id.
    faster.speed.mps = 2.6;
    EXPECT_NE(route_fingerprint(faster), id);

    // Every unusable speed encodes alike.
    Route as_recorded = base;
    as_recorded.speed = SpeedPolicy::as_recorded();
    const std::string unusable = route_fingerprint(as_recorded);
    for (const SpeedPolicy s : {SpeedPolicy::unknown(), SpeedPolicy::fixed(0.0), SpeedPolicy::fixed(-1.0),
                                SpeedPolicy::fixed(NAN), SpeedPolicy::fixed(INFINITY)}) {
        Route r = base;
        r.speed = s;
        EXPECT_EQ(route_fingerprint(r), unusable);
    }
}

TEST(Route, FileFormRoundTrips) {
    Route r;
    r.id = "r1-x";
    r.name = "Walk";
    r.points = {{1.5, -0.25, std::nullopt}, {2.0, 3.0, 4.5}};
    r.speed = SpeedPolicy::fixed(2.5);
    r.repeat = true;
    const std::string text = write_route_json(r);
    // Whole numbers keep their ".0", and an offset that isn't set is left out instead of written
    // as null.
    EXPECT_EQ(text, R"({"version":1,"id":"r1-x","name":"Walk","points":[{"lat":1.5,"lon":-0.25},)"
                    R"({"lat":2.0,"lon":3.0,"offset_secs":4.5}],"speed":{"kind":"fixed","mps":2.5},"repeat":true})");
    EXPECT_EQ(read_route_json(text).value(), r);

    Route plain;
    plain.id = "r1-y";
    plain.speed = SpeedPolicy::as_recorded();
    const std::string plain_text = write_route_json(plain);
    // An empty name is dropped from the text, and mps appears for a fixed speed alone.
    EXPECT_EQ(plain_text, R"({"version":1,"id":"r1-y","points":[],"speed":{"kind":"as-recorded"},"repeat":false})");
    EXPECT_EQ(read_route_json(plain_text).value(), plain);
    Route unknown = plain;
    unknown.speed = SpeedPolicy::unknown();
    EXPECT_NE(write_route_json(unknown).find(R"("speed":{"kind":"unknown"})"), std::string::npos);
}

TEST(Route, ReadsDefaultsAndArrayForms) {
    auto r = read_route_json(R"({"id":"r1-x","points":[]})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().version, 1u);
    EXPECT_EQ(r.value().name, "");
    EXPECT_EQ(r.value().speed.kind, SpeedKind::Unknown);
    EXPECT_FALSE(r.value().repeat);

    // The array form goes by position: version, id, name, points. Speed and repeat may be missing
    // at the end, and a point may stop after two numbers.
    auto arr = read_route_json(R"([3,"r1-a","n",[[1,2],[3,4,5]]])");
    ASSERT_TRUE(arr.ok()) << arr.error().to_string();
    EXPECT_EQ(arr.value().version, 3u);
    ASSERT_EQ(arr.value().points.size(), 2u);
    EXPECT_EQ(arr.value().points[1], (RoutePoint{3.0, 4.0, 5.0}));

    struct Bad {
        const char* text;
        const char* message;
    };
    // The message names the full length of 6 even though four elements are enough, so a
    // three-element array is refused for its missing points.
    for (const Bad b : {
             Bad{R"({"id":"r1-x"})", "missing field `points`"},
             Bad{R"({"points":[]})", "missing field `id`"},
             Bad{"[1]", "invalid length 1, expected struct Route with 6 elements"},
             Bad{R"([1,"a","n"])", "invalid length 3, expected struct Route with 6 elements"},
             Bad{R"({"id":"a","points":[{"lon":2}]})", "missing field `lat`"},
             Bad{R"({"id":"a","points":[[1]]})", "invalid length 1, expected struct RoutePoint with 3 elements"},
             Bad{R"({"id":"a","points":[],"speed":{}})", "missing field `kind`"},
         }) {
        auto res = read_route_json(b.text);
        ASSERT_FALSE(res.ok()) << b.text;
        EXPECT_EQ(res.error().message, b.message) << b.text;
    }
    // Speed may be absent but not null. The last row has seven elements, one more than a route has
    // fields.
    for (const char* bad : {R"({"id":"a","points":{}})", R"({"id":"a","points":[],"speed":null})",
                            R"({"id":"a","id":"b","points":[]})", R"({"id":"a","points":[{"lat":null,"lon":1}]})",
                            R"([1,"a","",[],{"kind":"fixed"},false,0])"}) {
        EXPECT_FALSE(read_route_json(bad).ok()) << bad;
    }
}

TEST(RoutePoint, OffsetIsOptional) {
    auto read = [](std::string_view text) { return json::read_document_as<RoutePoint>(text, read_route_point_json); };
    EXPECT_EQ(read(R"({"lat":1,"lon":2})").value(), (RoutePoint{1, 2, std::nullopt}));
    EXPECT_EQ(read(R"({"lat":1,"lon":2,"offset_secs":null})").value(), (RoutePoint{1, 2, std::nullopt}));
    EXPECT_EQ(read("[1,2]").value(), (RoutePoint{1, 2, std::nullopt}));
    EXPECT_FALSE(read("[]").ok());
    EXPECT_FALSE(read("[1,2,3,4]").ok());

    // A non-finite offset is written as null and comes back as none.
    json::Writer w(json::Layout::Compact);
    write_route_point_json(w, RoutePoint{1, 2, NAN});
    EXPECT_EQ(w.str(), R"({"lat":1.0,"lon":2.0,"offset_secs":null})");
}

TEST(SpeedPolicy, ReadingRules) {
    auto read = [](std::string_view text) { return json::read_document_as<SpeedPolicy>(text, read_speed_policy_json); };
    struct Case {
        const char* text;
        SpeedPolicy want;
    };
    // Members may come in any order, so mps has to be kept until kind is known. When kind turns
    // out to be as-recorded, a mistyped or repeated mps is ignored. Kind names are case-sensitive,
    // and an unfamiliar one reads as unknown instead of failing, while a fixed speed without mps
    // gets 0.
    for (const Case c : {
             Case{R"({"mps": 2, "kind": "fixed"})", SpeedPolicy::fixed(2.0)},
             Case{R"({"kind":"fixed"})", SpeedPolicy::fixed(0.0)},
             Case{R"({"kind":"walk"})", SpeedPolicy::unknown()},
             Case{R"({"kind":"Fixed","mps":2})", SpeedPolicy::unknown()},
             Case{R"({"kind":"unknown"})", SpeedPolicy::unknown()},
             Case{R"({"kind":"as-recorded","mps":3})", SpeedPolicy::as_recorded()},
             Case{R"({"mps":"x","kind":"as-recorded","mps":[1]})", SpeedPolicy::as_recorded()},
             Case{R"({"extra":1,"kind":"fixed","mps":-1.5})", SpeedPolicy::fixed(-1.5)},
             Case{R"(["fixed",2.5])", SpeedPolicy::fixed(2.5)},
             Case{R"(["as-recorded"])", SpeedPolicy::as_recorded()},
         }) {
        auto r = read(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(r.value(), c.want) << c.text;
    }
    struct Bad {
        const char* text;
        json::ErrorKind kind;
    };
    // For a fixed speed the same mps faults are errors, wherever kind stands in the object. The
    // array form is stricter than the object form: an extra number after "as-recorded" is a wrong
    // length, not something to ignore.
    for (const Bad b : {
             Bad{"{}", json::ErrorKind::MissingField},
             Bad{R"({"kind":1})", json::ErrorKind::InvalidType},
             Bad{R"({"kind":"fixed","kind":"fixed"})", json::ErrorKind::DuplicateField},
             Bad{R"({"kind":"fixed","mps":1,"mps":2})", json::ErrorKind::DuplicateField},
             Bad{R"({"mps":"x","kind":"fixed"})", json::ErrorKind::InvalidType},
             Bad{R"({"kind":"fixed","mps":null})", json::ErrorKind::InvalidType},
             Bad{"[]", json::ErrorKind::InvalidLength},
             Bad{R"(["as-recorded",1])", json::ErrorKind::InvalidLength},
             Bad{"\"fixed\"", json::ErrorKind::InvalidType},
         }) {
        auto r = read(b.text);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error().kind, b.kind) << b.text << ": " << r.error().to_string();
    }
    EXPECT_EQ(read(R"({"kind":"fixed","mps":1,"mps":2})").error().message, "duplicate field `mps`");
}

TEST(RouteProgress, FileFormAndDefaults) {
    RouteProgress p;
    p.route_id = "r1-x";
    p.elapsed_secs = 12.5;
    p.last_advanced_ms = 1718000000123;
    p.start_travelled_m = 100.0;
    std::string text = write_route_progress_json(p);
    EXPECT_EQ(text, R"({"version":1,"route_id":"r1-x","elapsed_secs":12.5,"last_advanced_ms":1718000000123,)"
                    R"("start_travelled_m":100.0})");
    EXPECT_EQ(read_route_progress_json(text).value(), p);

    // The two empty times are treated differently: started_at vanishes from the text when not set,
    // while last_advanced_ms stays as null. Both forms read back to an equal value.
    p.started_at = 1718000000;
    p.last_advanced_ms.reset();
    text = write_route_progress_json(p);
    EXPECT_EQ(text, R"({"version":1,"route_id":"r1-x","started_at":1718000000,"elapsed_secs":12.5,)"
                    R"("last_advanced_ms":null,"start_travelled_m":100.0})");
    EXPECT_EQ(read_route_progress_json(text).value(), p);

    EXPECT_EQ(read_route_progress_json("{}").value(), RouteProgress{});
    EXPECT_EQ(read_route_progress_json(R"({"last_advanced_ms":null})").value(), RouteProgress{});
    // Two elements set version and route_id, and the rest keep their defaults.
    EXPECT_EQ(read_route_progress_json(R"([2,"r"])").value(), (RouteProgress{2, "r", {}, 0.0, {}, 0.0}));
    for (const char* bad : {R"({"elapsed_secs":null})", R"({"started_at":-1})", R"({"route_id":1})",
                            R"({"version":1,"version":1})", "{}x"}) {
        EXPECT_FALSE(read_route_progress_json(bad).ok()) << bad;
    }
}

TEST(RouteStatus, MinimalAndFullForms) {
    auto write = [](const RouteStatus& s) {
        json::Writer w(json::Layout::Pretty);
        write_route_status_json(w, s);
        return w.take();
    };
    auto read = [](std::string_view text) { return json::read_document_as<RouteStatus>(text, read_route_status); };

    RouteStatus minimal;
    minimal.id = "r1-x";
    minimal.name = "Walk";
    minimal.travelled_m = 10.0;
    minimal.total_m = 20.0;
    // The flags paused and finished are written even when false, but speed_defaulted,
    // remaining_secs and started_at appear only once they hold something.
    EXPECT_EQ(write(minimal),
              "{\n  \"id\": \"r1-x\",\n  \"name\": \"Walk\",\n  \"travelled_m\": 10.0,\n  \"total_m\": 20.0,\n"
              "  \"paused\": false,\n  \"finished\": false\n}");

    RouteStatus full = minimal;
    full.name.clear();
    full.started_at = 1718000000;
    full.paused = true;
    full.remaining_secs = 42;
    full.speed_defaulted = true;
    full.start_travelled_m = 5.5;
    const std::string text = write(full);
    EXPECT_EQ(text,
              "{\n  \"id\": \"r1-x\",\n  \"started_at\": 1718000000,\n  \"travelled_m\": 10.0,\n"
              "  \"total_m\": 20.0,\n  \"paused\": true,\n  \"finished\": false,\n  \"remaining_secs\": 42,\n"
              "  \"speed_defaulted\": true,\n  \"start_travelled_m\": 5.5\n}");
    EXPECT_EQ(read(text).value(), full);
    EXPECT_EQ(read("{}").value(), RouteStatus{});
    // Null stands for "none" in optional members, but a required number refuses it. remaining_secs
    // has to be a whole number.
    EXPECT_TRUE(read(R"({"start_travelled_m":null,"remaining_secs":null})").ok());
    EXPECT_FALSE(read(R"({"total_m":null})").ok());
    EXPECT_FALSE(read(R"({"remaining_secs":1.5})").ok());
}

TEST(Route, NonFiniteRequiredNumbersAreNotStorable) {
    Route r = one_point_route();
    EXPECT_TRUE(has_finite_required_numbers(r));
    r.points.push_back({INFINITY, 0.0, std::nullopt});
    EXPECT_FALSE(has_finite_required_numbers(r));
    // The infinite latitude is written as null, which the reader refuses for a required number.
    // Checking before writing avoids a file that can't be loaded again.
    EXPECT_FALSE(read_route_json(write_route_json(r)).ok());

    Route nan_speed = one_point_route();
    nan_speed.speed.mps = NAN;
    EXPECT_FALSE(has_finite_required_numbers(nan_speed));
    Route offset_only = one_point_route();
    offset_only.points[0].offset_secs = NAN;  // optional: null reads back as none
    EXPECT_TRUE(has_finite_required_numbers(offset_only));

    RouteProgress p;
    p.elapsed_secs = NAN;
    EXPECT_FALSE(has_finite_required_numbers(p));
    RouteStatus s;
    s.start_travelled_m = NAN;
    // start_travelled_m is optional in a status, so NaN there costs just that member on reading
    // back; total_m is required and fails the check.
    EXPECT_TRUE(has_finite_required_numbers(s));
    s.total_m = INFINITY;
    EXPECT_FALSE(has_finite_required_numbers(s));
}

}  // namespace
}  // namespace veltrani::state
