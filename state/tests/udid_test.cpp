#include <gtest/gtest.h>

#include <string>

#include "veltrani/state/udid.hpp"

using veltrani::state::udid8;

TEST(Udid8, CutsAtEightBytesOnACharacterBoundary) {
    const struct {
        std::string udid;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"12345678", "12345678"},
        {"00008030-001A2D3C0E38802E", "00008030"},
        {"12345678\xC3\xA9", "12345678"},         // byte 9 starts a character
        {"1234567\xC3\xA9xyz", "1234567\xC3\xA9xyz"},  // byte 9 is inside "é": the whole udid
        {"\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94", "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"},
    };
    for (const auto& c : cases) EXPECT_EQ(udid8(c.udid), c.shown) << c.udid;
}
