// The fake pairing phone plays the phone as strictly as a phone does: a
// scripted host departs from the channel's rules at one point per case, and
// the phone must end the channel there (fake_phone_rules.py).
#include <gtest/gtest.h>

#include <string>

#include "oracle.hpp"

namespace handlet {
namespace {

TEST(FakePairingPhone, EndsTheChannelAtEveryDepartureFromThePhonesRules) {
    int status = -1;
    const std::string out = rpairing_test::shell(
        std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/fake_phone_rules.py' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace handlet
