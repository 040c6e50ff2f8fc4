/*
 * Pins the stored form of DesiredState and the rules for reading it back. The first tests fix the
 * exact text, key order and null handling of the writer; the later ones feed the reader tables of
 * accepted and refused inputs. Unknown words and unknown keys are tolerated, while wrong types,
 * repeated keys and a missing enabled reject the whole record. The closing test shows why
 * has_finite_required_numbers has to be asked before a record is written.
 */
#include "veltrani/state/desired.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace veltrani::state {
namespace {

// Records a failure but still returns a default record, so a table test goes on to its next case
// and value() is never called on an error.
DesiredState read_ok(std::string_view text) {
    auto r = read_desired_state_json(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r.value() : DesiredState{};
}

TEST(DesiredState, DefaultIsWrittenAsSixMembers) {
    // The coordinates are written as null when unset, whereas the other optional members, such as
    // owner_id and route_id, leave out their keys.
    EXPECT_EQ(write_desired_state_json(DesiredState{}),
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": false,\n"
              "  \"latitude\": null,\n"
              "  \"longitude\": null,\n"
              "  \"provenance\": \"unknown\",\n"
              "  \"route_paused\": false\n"
              "}");
}

TEST(DesiredState, SetRecordRoundTrips) {
    DesiredState d;
    d.enabled = true;
    d.latitude = 10.5;
    d.longitude = -20.25;
    d.provenance = Provenance::Manual;
    const std::string text = write_desired_state_json(d);
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": true,\n"
              "  \"latitude\": 10.5,\n"
              "  \"longitude\": -20.25,\n"
              "  \"provenance\": \"manual\",\n"
              "  \"route_paused\": false\n"
              "}");
    EXPECT_EQ(read_ok(text), d);
    // The second reader must give the same record from the same bytes.
    EXPECT_EQ(read_desired_state_json_cli(text).value(), d);
}

TEST(DesiredState, FullRecordKeepsOrderAndNestsSteeringOneLevelDeeper) {
    DesiredState d;
    d.enabled = true;
    d.latitude = 48.0;
    d.longitude = 2.5;
    d.provenance = Provenance::FromApp;
    d.owner_id = "c\xc3\xa9-1";  // non-ASCII stays UTF-8
    d.motion = Motion::Steering;
    // Steering sits between motion and route_id in the expected text. Its members are indented by
    // four spaces, one level deeper than when the layout starts at the top.
    d.steering = Steering{7, 90.0, 1.5, 120};
    d.route_id = "r1-abc";
    d.route_paused = true;
    d.route_started_at = 1718000000;
    d.route_start_travelled_m = 12.25;
    const std::string text = write_desired_state_json(d);
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": true,\n"
              "  \"latitude\": 48.0,\n"
              "  \"longitude\": 2.5,\n"
              "  \"provenance\": \"from-app\",\n"
              "  \"owner_id\": \"c\xc3\xa9-1\",\n"
              "  \"motion\": \"steering\",\n"
              "  \"steering\": {\n"
              "    \"seq\": 7,\n"
              "    \"heading_deg\": 90.0,\n"
              "    \"speed_mps\": 1.5,\n"
              "    \"ttl_secs\": 120\n"
              "  },\n"
              "  \"route_id\": \"r1-abc\",\n"
              "  \"route_paused\": true,\n"
              "  \"route_started_at\": 1718000000,\n"
              "  \"route_start_travelled_m\": 12.25\n"
              "}");
    EXPECT_EQ(read_ok(text), d);
}

// A lost coordinate costs only itself: longitude 3.0 survives next to a NaN latitude, and the
// record still reads.
TEST(DesiredState, NonFiniteCoordinatesAreWrittenAsNullAndReadBackAsNone) {
    DesiredState d;
    d.enabled = true;
    d.latitude = std::nan("");
    d.longitude = 3.0;
    d.route_start_travelled_m = std::numeric_limits<double>::infinity();
    const std::string text = write_desired_state_json(d);
    // The comma and the line break are part of the searched texts. Latitude is followed by more
    // members, while route_start_travelled_m is the last one and so ends without a comma.
    EXPECT_NE(text.find("\"latitude\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"route_start_travelled_m\": null\n"), std::string::npos);
    const DesiredState back = read_ok(text);
    EXPECT_FALSE(back.latitude.has_value());
    EXPECT_EQ(back.longitude, 3.0);
    EXPECT_FALSE(back.route_start_travelled_m.has_value());
}

TEST(DesiredState, MissingKeysTakeTheirDefaults) {
    const DesiredState d = read_ok(R"({"enabled": true})");
    // Built from the default record with one change, so the comparison covers each member that the
    // input leaves out.
    DesiredState want;
    want.enabled = true;
    EXPECT_EQ(d, want);
}

TEST(DesiredState, ReadsLenientInputs) {
    struct Case {
        const char* text;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*check)(const DesiredState&);
    };
    // Words for provenance are matched with their exact case, so "Manual" reads as Unknown. An
    // unknown motion also becomes Unknown, which differs from null, where motion stays unset. The
    // key "Enabled" is a stranger to the reader, so its wrong type does no harm beside the real
    // "enabled". Arrays give members by position: four entries are enough, and the longest form
    // here has twelve.
    const Case cases[] = {
        {R"({"enabled":true,"provenance":"satellite"})",
         [](const DesiredState& d) { EXPECT_EQ(d.provenance, Provenance::Unknown); }},
        {R"({"enabled":true,"provenance":"Manual"})",
         [](const DesiredState& d) { EXPECT_EQ(d.provenance, Provenance::Unknown); }},
        {R"({"enabled":true,"provenance":{"vpn-sync":null}})",
         [](const DesiredState& d) { EXPECT_EQ(d.provenance, Provenance::VpnSync); }},
        {R"({"enabled":true,"motion":"warp"})",
         [](const DesiredState& d) { EXPECT_EQ(d.motion, Motion::Unknown); }},
        {R"({"enabled":true,"motion":null,"steering":null,"owner_id":null,"route_id":null})",
         [](const DesiredState& d) {
             EXPECT_FALSE(d.motion || d.steering || d.owner_id || d.route_id);
         }},
        {R"({"enabled":true,"latitude":48,"longitude":null})",
         [](const DesiredState& d) {
             EXPECT_EQ(d.latitude, 48.0);
             EXPECT_FALSE(d.longitude.has_value());
         }},
        {R"({"version":7,"enabled":false})", [](const DesiredState& d) { EXPECT_EQ(d.version, 7u); }},
        {R"({"route_started_at":0,"extra":{"a":[1,2]},"Enabled":3,"enabled":true})",
         [](const DesiredState& d) {
             EXPECT_TRUE(d.enabled);
             EXPECT_EQ(d.route_started_at, 0u);
         }},
        {"{\"enabled\":true}\n  \r\n\t", [](const DesiredState& d) { EXPECT_TRUE(d.enabled); }},
        {"[7,true,1.5,null]",
         [](const DesiredState& d) {
             EXPECT_EQ(d.version, 7u);
             EXPECT_EQ(d.latitude, 1.5);
             EXPECT_EQ(d.provenance, Provenance::Unknown);
         }},
        {R"([1,true,null,null,"manual",null,"route",null,"r1-x",true,5,2.5])",
         [](const DesiredState& d) {
             EXPECT_EQ(d.provenance, Provenance::Manual);
             EXPECT_EQ(d.motion, Motion::Route);
             EXPECT_EQ(d.route_id, "r1-x");
             EXPECT_TRUE(d.route_paused);
             EXPECT_EQ(d.route_started_at, 5u);
             EXPECT_EQ(d.route_start_travelled_m, 2.5);
         }},
    };
    for (const auto& c : cases) {
        // Names the input in failure messages, since the checks inside the lambdas do not mention
        // it.
        SCOPED_TRACE(c.text);
        c.check(read_ok(c.text));
    }
}

TEST(DesiredState, RejectsBrokenRecordsWhole) {
    struct Case {
        const char* text;
        json::ErrorKind kind;
    };
    // Null is refused for members that have a plain value, unlike the optional ones. 4294967296 is
    // 2 to the power of 32, one more than an unsigned 32-bit version can hold. A duplicate inside
    // steering rejects the outer record too. The arrays of three and thirteen entries lie just
    // outside the accepted lengths of four to twelve.
    const Case cases[] = {
        {"", json::ErrorKind::Eof},
        {"{}", json::ErrorKind::MissingField},
        {R"({"Enabled":true})", json::ErrorKind::MissingField},
        {R"({"enabled":true,"enabled":false})", json::ErrorKind::DuplicateField},
        {R"({"enabled":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"provenance":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"route_paused":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"version":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"version":4294967296})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"route_started_at":1.5})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"latitude":"1"})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"steering":{"seq":1,"seq":2}})", json::ErrorKind::DuplicateField},
        {R"({"enabled":true} x)", json::ErrorKind::TrailingCharacters},
        {R"({"enabled":true}{"enabled":true})", json::ErrorKind::TrailingCharacters},
        {"\xef\xbb\xbf{\"enabled\":true}", json::ErrorKind::Syntax},
        {"[1,true,null]", json::ErrorKind::InvalidLength},
        {"[1,true,null,null,\"manual\",null,null,null,null,false,null,null,0]", json::ErrorKind::InvalidLength},
        {"\"enabled\"", json::ErrorKind::InvalidType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_desired_state_json(c.text);
        ASSERT_FALSE(r.ok());
        // For the input that begins with a byte order mark only the refusal counts, not the kind
        // that is reported.
        if (c.kind != json::ErrorKind::Syntax) {
            EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
        }
    }
    // The range and sign failures do not depend on the exact fault kind.
    for (const char* text : {R"({"enabled":true,"version":-1})", R"({"enabled":true,"version":1.0})",
                             R"({"enabled":true,"route_started_at":-5})"}) {
        EXPECT_FALSE(read_desired_state_json(text).ok()) << text;
    }
    auto missing = read_desired_state_json("{}");
    // The error carries the name of the absent key, not just its kind.
    EXPECT_EQ(missing.error().field, "enabled");
}

TEST(DesiredState, BytesThatAreNotUtf8AreUnreadable) {
    // The byte 0xFF never occurs in UTF-8. In the second text 0xC3 announces a two-byte character
    // but a quote follows; the key is unknown and would be skipped, yet its bytes are still
    // checked.
    EXPECT_FALSE(read_desired_state_json("{\"enabled\":true,\"owner_id\":\"\xff\"}").ok());
    EXPECT_FALSE(read_desired_state_json("{\"enabled\":true,\"\xc3\":1}").ok());
}

TEST(DesiredState, SteeringWithANonFiniteNumberIsNotStorable) {
    DesiredState d;
    // A record without steering passes, as there are no required numbers to judge.
    EXPECT_TRUE(has_finite_required_numbers(d));
    // Only the heading is NaN and the lifetime is unset, so that single number decides the result.
    d.steering = Steering{1, std::nan(""), 1.0, std::nullopt};
    EXPECT_FALSE(has_finite_required_numbers(d));
    // Written anyway, the file would no longer read back: the reason for the check.
    EXPECT_FALSE(read_desired_state_json(write_desired_state_json(d)).ok());
}

}  // namespace
}  // namespace veltrani::state
