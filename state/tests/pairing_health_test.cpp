/*
 * Pins the stored JSON of PairingHealth and the counter rule that goes with it. Records are
 * written, compared byte for byte and read back, so a change in spacing, member order or omission
 * shows at once. The counter tests need no text: they pass a record through bump_attempt_counter
 * and look at what comes out.
 */
#include "veltrani/state/pairing_health.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace veltrani::state {
namespace {

TEST(PairingHealth, WrittenForm) {
    EXPECT_EQ(write_pairing_health_json(PairingHealth{}),
              "{\n  \"version\": 1,\n  \"refusals\": 0,\n  \"repairs\": 0\n}");

    // The braces fill version, refusals, repairs, last_repair_at and verified_at in that order. An
    // empty time is left out of the text, not written as null.
    PairingHealth h{1, 1, 0, std::nullopt, 1718000000};
    const std::string text = write_pairing_health_json(h);
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"refusals\": 1,\n  \"repairs\": 0,\n  \"verified_at\": 1718000000\n}");
    EXPECT_EQ(read_pairing_health_json(text).value(), h);

    PairingHealth both{1, 3, 2, 1717000000, 1718000000};
    const std::string both_text = write_pairing_health_json(both);
    EXPECT_NE(both_text.find("\"last_repair_at\": 1717000000,\n  \"verified_at\""), std::string::npos);
    EXPECT_EQ(read_pairing_health_json(both_text).value(), both);
}

TEST(PairingHealth, Reads) {
    EXPECT_EQ(read_pairing_health_json("{}").value(), PairingHealth{});
    EXPECT_EQ(read_pairing_health_json(R"({"refusals":2,"verified_at":null})").value(),
              (PairingHealth{1, 2, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_pairing_health_json("[1,2,3,4]").value(), (PairingHealth{1, 2, 3, 4, std::nullopt}));
    EXPECT_EQ(read_pairing_health_json(R"({"note":{"a":[1]},"repairs":4})").value(), (PairingHealth{1, 0, 4, {}, {}}));
    // 4294967296 is 2^32, one more than a 32-bit counter holds. Null is refused for counters
    // though the times accept it.
    for (const char* bad : {R"({"refusals":-1})", R"({"refusals":1.0})", R"({"refusals":4294967296})",
                            R"({"version":null})", R"({"repairs":null})", R"({"refusals":1,"refusals":1})",
                            R"({"verified_at":-3})", "{} 1"}) {
        EXPECT_FALSE(read_pairing_health_json(bad).ok()) << bad;
    }
}

TEST(PairingHealth, RefusalCounterStopsAtThree) {
    PairingHealth h{1, 0, 2, 10, 20};
    for (std::uint32_t want : {1u, 2u, 3u, 3u}) {
        h = bump_attempt_counter(h);
        EXPECT_EQ(h.refusals, want);
    }
    EXPECT_EQ(h.repairs, 2u);
    EXPECT_EQ(h.last_repair_at, 10u);
    EXPECT_EQ(h.verified_at, 20u);

    EXPECT_EQ(bump_attempt_counter(PairingHealth{1, 7, 0, {}, {}}).refusals, 3u);
    // Adding one to the largest value before limiting it would wrap to 0, not give 3.
    EXPECT_EQ(bump_attempt_counter(PairingHealth{1, std::numeric_limits<std::uint32_t>::max(), 0, {}, {}}).refusals,
              3u);
}

}  // namespace
}  // namespace veltrani::state
