/*
 * Pins the JSON of three related types: the steering input, the state kept for it and the status
 * shown for it. Small helpers run the writers and readers on plain strings, and the tests compare
 * exact text, read it back and try input that must be refused. The three share their reading
 * rules: missing members take defaults, the tested arrays are read by position, and null is
 * accepted only for the optional fields tried here.
 */
#include "veltrani/state/steering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veltrani::state {
namespace {

std::string steering_json(const Steering& s, json::Layout layout = json::Layout::Compact) {
    json::Writer w(layout);
    write_steering_json(w, s);
    return w.take();
}

std::string steering_status_json(const SteeringStatus& s) {
    // Pretty is the layout in which status.json nests this object, so the expected texts here
    // match it apart from the deeper indentation.
    json::Writer w(json::Layout::Pretty);
    write_steering_status_json(w, s);
    return w.take();
}

veltrani::Result<Steering, json::Error> read_steering(std::string_view text) {
    return json::read_document_as<Steering>(text, read_steering_json);
}

veltrani::Result<SteeringStatus, json::Error> read_status(std::string_view text) {
    return json::read_document_as<SteeringStatus>(text, read_steering_status);
}

TEST(Steering, WritesTtlOnlyWhenPresent) {
    EXPECT_EQ(steering_json({5, 90.0, 1.5, std::nullopt}), R"({"seq":5,"heading_deg":90.0,"speed_mps":1.5})");
    EXPECT_EQ(steering_json({5, 90.0, 1.5, 120}), R"({"seq":5,"heading_deg":90.0,"speed_mps":1.5,"ttl_secs":120})");
    // A ttl of 0 is present and is written, so it stays distinct from no ttl at all. The negative
    // heading comes out unchanged; writing does not bring it into 0 to 360.
    EXPECT_EQ(steering_json({5, -30.25, 0.0, 0}, json::Layout::Pretty),
              "{\n  \"seq\": 5,\n  \"heading_deg\": -30.25,\n  \"speed_mps\": 0.0,\n  \"ttl_secs\": 0\n}");
}

TEST(Steering, Reads) {
    struct Case {
        const char* text;
        Steering want;
    };
    // Members may be missing, out of order or unknown, and a whole number such as 90 is accepted
    // for a double. Arrays fill the fields in the order seq, heading_deg, speed_mps, ttl_secs, and
    // a short one leaves the rest at their defaults.
    const Case cases[] = {
        {"{}", {}},
        {R"({"ttl_secs":null})", {}},
        {R"({"heading_deg":90})", {0, 90.0, 0.0, std::nullopt}},
        {R"({"speed_mps":2.5,"seq":9,"ttl_secs":0,"note":"x"})", {9, 0.0, 2.5, 0}},
        {"[3,45.5,1,600]", {3, 45.5, 1.0, 600}},
        {"[3]", {3, 0.0, 0.0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_steering(c.text);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value(), c.want);
    }
    // An integer field takes neither a negative number nor one written with a fraction, even 1.0.
    // The array is refused for having five values for four fields.
    for (const char* bad : {R"({"seq":-1})", R"({"seq":1.0})", R"({"heading_deg":null})", R"({"seq":1,"seq":1})",
                            R"({"ttl_secs":-2})", "[1,2,3,4,5]"}) {
        EXPECT_FALSE(read_steering(bad).ok()) << bad;
    }
    // Fixes the wording, backquotes included, so a change to the shared duplicate-key message
    // shows up here.
    EXPECT_EQ(read_steering(R"({"seq":1,"seq":1})").error().message, "duplicate field `seq`");
}

TEST(SteeringState, FileFormAndDefaults) {
    // The values follow the order of the JSON members, with last_advanced_ms between deadline_ms
    // and travelled_m. It is empty here, so its member is missing from the first text.
    SteeringState s{1, 5, 48.5, 2.25, 1000, 61000, std::nullopt, 0.0};
    EXPECT_EQ(write_steering_state_json(s),
              R"({"version":1,"seq":5,"anchor_lat":48.5,"anchor_lon":2.25,"since_ms":1000,)"
              R"("deadline_ms":61000,"travelled_m":0.0})");
    s.last_advanced_ms = 31000;
    s.travelled_m = 12.5;
    const std::string text = write_steering_state_json(s);
    EXPECT_EQ(text, R"({"version":1,"seq":5,"anchor_lat":48.5,"anchor_lon":2.25,"since_ms":1000,)"
                    R"("deadline_ms":61000,"last_advanced_ms":31000,"travelled_m":12.5})");
    EXPECT_EQ(read_steering_state_json(text).value(), s);

    // No member is required, not even version, so an empty object reads as a default state. A
    // status file, in contrast, must have its udid and session.
    EXPECT_EQ(read_steering_state_json("{}").value(), SteeringState{});
    EXPECT_EQ(read_steering_state_json(R"({"last_advanced_ms":null})").value(), SteeringState{});
    // Seven values for eight fields: the seventh, 15, fills the optional last_advanced_ms, and
    // travelled_m keeps its default of 0.0.
    auto arr = read_steering_state_json("[2,5,1.5,2.5,10,20,15]");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr.value(), (SteeringState{2, 5, 1.5, 2.5, 10, 20, 15, 0.0}));

    // The large deadline is 2^64, one more than an unsigned 64-bit integer holds; the largest that
    // fits, one less, is accepted after the loop. The array has nine values for eight fields.
    for (const char* bad : {R"({"anchor_lat":null})", R"({"since_ms":-1})", R"({"seq":1,"seq":2})",
                            R"({"deadline_ms":18446744073709551616})", "{} x", "[1,1,1,1,1,1,1,1,1]"}) {
        EXPECT_FALSE(read_steering_state_json(bad).ok()) << bad;
    }
    EXPECT_TRUE(read_steering_state_json(R"({"deadline_ms":18446744073709551615})").ok());
}

TEST(SteeringStatus, MovingInputOmitsFlagsAndRejection) {
    // The last three values are held, expired and rejected. False flags and an empty rejection
    // leave no member, so the text ends at expires_in_secs.
    SteeringStatus s{5, 90.0, 1.5, 48.5, 2.25, 30.0, 60, 42, false, false, std::nullopt};
    const std::string text = steering_status_json(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"seq\": 5,\n"
              "  \"heading_deg\": 90.0,\n"
              "  \"speed_mps\": 1.5,\n"
              "  \"latitude\": 48.5,\n"
              "  \"longitude\": 2.25,\n"
              "  \"travelled_m\": 30.0,\n"
              "  \"ttl_secs\": 60,\n"
              "  \"expires_in_secs\": 42\n"
              "}");
    EXPECT_EQ(read_status(text).value(), s);
}

TEST(SteeringStatus, RefusedAndExpiredInputsRoundTrip) {
    SteeringStatus refused;
    refused.rejected = std::string(kSteeringSpeedNegative);
    const std::string text = steering_status_json(refused);
    EXPECT_TRUE(text.ends_with("  \"ttl_secs\": 0,\n"
                               "  \"expires_in_secs\": 0,\n"
                               "  \"rejected\": \"Steering speed can't be negative \xe2\x80\x94 turn around "
                               "instead\"\n}"))
        << text;
    EXPECT_EQ(read_status(text).value(), refused);

    SteeringStatus expired{1, 0.0, 0.0, 1.0, 2.0, 3.0, 900, 0, true, true, std::nullopt};
    const std::string expired_text = steering_status_json(expired);
    // The text ends right after expired, which also shows that no rejected member was written.
    EXPECT_NE(expired_text.find("\"held\": true,\n  \"expired\": true\n}"), std::string::npos);
    EXPECT_EQ(read_status(expired_text).value(), expired);

    // Null is accepted for the optional rejection only; a required number or a flag must have a
    // real value or be missing.
    EXPECT_FALSE(read_status(R"({"latitude":null})").ok());
    EXPECT_FALSE(read_status(R"({"held":null})").ok());
    EXPECT_TRUE(read_status(R"({"rejected":null})").ok());
}

TEST(Steering, RejectionTextsUseAsciiApostrophesAndTheEmDash) {
    EXPECT_EQ(kSteeringHeadingUnusable, "Steering direction wasn't a usable value");
    EXPECT_EQ(kSteeringSpeedUnusable, "Steering speed wasn't a usable value");
    // The dash is spelled as its UTF-8 bytes, E2 80 94, so the comparison does not depend on how
    // this source file is encoded.
    EXPECT_EQ(kSteeringSpeedNegative, "Steering speed can't be negative \xe2\x80\x94 turn around instead");
}

TEST(Steering, NonFiniteRequiredNumbersAreNotStorable) {
    EXPECT_TRUE(has_finite_required_numbers(Steering{}));
    EXPECT_FALSE(has_finite_required_numbers(Steering{1, INFINITY, 0.0, std::nullopt}));
    SteeringState st;
    st.anchor_lon = std::nan("");
    EXPECT_FALSE(has_finite_required_numbers(st));
    // As with a status report, a NaN can be written but the result does not read back, so the
    // finite check has to come before storing.
    EXPECT_FALSE(read_steering_state_json(write_steering_state_json(st)).ok());
    SteeringStatus ss;
    EXPECT_TRUE(has_finite_required_numbers(ss));
    ss.travelled_m = -INFINITY;
    EXPECT_FALSE(has_finite_required_numbers(ss));
}

}  // namespace
}  // namespace veltrani::state
