/*
 * Pins the JSON form of the DeviceControl record: its exact compact and pretty texts, which inputs
 * read as defaults, and which are refused. Round trips go through the writers and back through the
 * single reader, which takes both layouts. The last two tests contrast a non-finite number in an
 * optional member, which is merely lost, with one inside steering, which costs the whole record.
 */
#include "veltrani/state/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veltrani::state {
namespace {

// Sets each member that the full-record text shows. forgotten stays false, so the two leading
// flags differ and a swap between them would be noticed.
DeviceControl full_control() {
    DeviceControl c;
    c.paused = true;
    c.forgotten = false;
    c.route_id = "r1-0011";
    c.route_paused = true;
    c.steering = Steering{5, 90.0, 1.5, 120};
    c.route_started_at = 1718000000;
    c.route_start_travelled_m = 250.5;
    return c;
}

TEST(DeviceControl, DefaultForms) {
    const std::string compact = write_device_control_json(DeviceControl{});
    // The three flags are written even when false, while the unset optional members leave no key
    // behind.
    EXPECT_EQ(compact, R"({"paused":false,"forgotten":false,"route_paused":false})");
    EXPECT_EQ(compact.size(), 55u);
    EXPECT_EQ(write_device_control_json_pretty(DeviceControl{}),
              "{\n  \"paused\": false,\n  \"forgotten\": false,\n  \"route_paused\": false\n}");
}

TEST(DeviceControl, FullRecordInBothFormsRoundTrips) {
    const DeviceControl c = full_control();
    const std::string compact = write_device_control_json(c);
    EXPECT_EQ(compact,
              R"({"paused":true,"forgotten":false,"route_id":"r1-0011","route_paused":true,)"
              R"("steering":{"seq":5,"heading_deg":90.0,"speed_mps":1.5,"ttl_secs":120},)"
              R"("route_started_at":1718000000,"route_start_travelled_m":250.5})");
    const std::string pretty = write_device_control_json_pretty(c);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"paused\": true,\n"
              "  \"forgotten\": false,\n"
              "  \"route_id\": \"r1-0011\",\n"
              "  \"route_paused\": true,\n"
              "  \"steering\": {\n"
              "    \"seq\": 5,\n"
              "    \"heading_deg\": 90.0,\n"
              "    \"speed_mps\": 1.5,\n"
              "    \"ttl_secs\": 120\n"
              "  },\n"
              "  \"route_started_at\": 1718000000,\n"
              "  \"route_start_travelled_m\": 250.5\n"
              "}");
    // The same record must come back from either layout, so whitespace carries no meaning for the
    // reader.
    EXPECT_EQ(read_device_control_json(compact).value(), c);
    EXPECT_EQ(read_device_control_json(pretty).value(), c);
}

TEST(DeviceControl, ReadsDefaultsAndLenientInputs) {
    struct Case {
        const char* text;
        DeviceControl want;
    };
    DeviceControl paused;
    paused.paused = true;
    // A start time of 0 is a value of its own and must not be confused with an absent one.
    DeviceControl at_zero;
    at_zero.route_started_at = 0;
    // The array cases give members by position: "[true]" sets paused alone, and the positions left
    // out take their defaults. Unknown keys are skipped together with their nested values, and
    // null means none for the optional members.
    const Case cases[] = {
        {"{}", {}},
        {"[]", {}},
        {"[true]", paused},
        {R"({"version":3,"paused":true,"extra":[{"x":null}]})", paused},
        {R"({"route_id":null,"steering":null,"route_started_at":null,"route_start_travelled_m":null})", {}},
        {R"({"route_started_at":0})", at_zero},
        {"{\"paused\":true}\n", paused},
        {R"([false,false,null,false,null,null,null])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_device_control_json(c.text);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value(), c.want);
    }
}

TEST(DeviceControl, RejectsBrokenRecordsWhole) {
    // Null is refused for the plain flags, though the optional members accept it. 1e3 is refused
    // for route_started_at even though it equals the whole number 1000. The array with eight
    // entries is one longer than the seven-entry array accepted above.
    for (const char* text : {
             "",
             R"({"paused":null})",
             R"({"forgotten":null})",
             R"({"paused":true,"paused":false})",
             R"({"route_started_at":-1})",
             R"({"route_started_at":1.5})",
             R"({"route_started_at":1e3})",
             R"({"route_id":5})",
             R"({"steering":{"speed_mps":"fast"}})",
             R"({"paused":false}{"paused":true})",
             R"({"extra":[1,})",
             "[false,false,null,false,null,null,null,null]",
             "true",
         }) {
        EXPECT_FALSE(read_device_control_json(text).ok()) << text;
    }
    // The error names the repeated key, so a message can point to it, and the second value does
    // not silently win.
    auto dup = read_device_control_json(R"({"paused":true,"paused":false})");
    EXPECT_EQ(dup.error().kind, json::ErrorKind::DuplicateField);
    EXPECT_EQ(dup.error().field, "paused");
}

TEST(DeviceControl, NonFiniteStartDistanceIsWrittenAsNullAndReadsAsNone) {
    DeviceControl c;
    c.route_id = "r1-x";
    c.route_start_travelled_m = std::nan("");
    const std::string text = write_device_control_json(c);
    // The distance is set, though not finite, so its key stays with a null value. An unset
    // distance would have left the key out.
    EXPECT_EQ(text, R"({"paused":false,"forgotten":false,"route_id":"r1-x","route_paused":false,)"
                    R"("route_start_travelled_m":null})");
    auto back = read_device_control_json(text);
    ASSERT_TRUE(back.ok());
    // Only the one member is checked: the distance went in as NaN and comes back as none, so
    // comparing the whole records would fail.
    EXPECT_FALSE(back.value().route_start_travelled_m.has_value());
}

TEST(DeviceControl, NonFiniteSteeringWouldLoseTheWholeRecord) {
    DeviceControl c = full_control();
    // The unchanged record passes first, which shows that the speed set next is what turns the
    // answer to false.
    EXPECT_TRUE(has_finite_required_numbers(c));
    c.steering->speed_mps = INFINITY;
    EXPECT_FALSE(has_finite_required_numbers(c));
    // The infinite speed is written as null inside steering, where a number is required. That
    // failure rejects the full record, including the unrelated paused flag.
    EXPECT_FALSE(read_device_control_json(write_device_control_json(c)).ok());
}

}  // namespace
}  // namespace veltrani::state
