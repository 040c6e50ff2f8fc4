/*
 * Checks how device ids are shortened without cutting a character in two. `udid8` looks at one id
 * alone, while `short_udid` takes more of it when another known id begins the same way. The known
 * ids are either passed in or come from a set shared by the whole process, which `remember_udids`
 * fills.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrani/state/udid.hpp"

using veltrani::state::udid8;

TEST(Udid8, CutsAtEightBytesOnACharacterBoundary) {
    // Lengths count bytes, not characters. Three dashes of three bytes each make nine, so a cut
    // after byte 8 would split the third one and the id comes back whole.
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

TEST(ShortUdid, EnoughToTellKnownPhonesApart) {
    using veltrani::state::short_udid;
    // `a` and `b` share their first 12 bytes, `00008101-001`, so 13 are needed to tell them apart.
    // `c` already differs within the first eight.
    const std::string a = "00008101-001A2B3C4D5E6F70";
    const std::string b = "00008101-001B99998888AAAA";  // one chip family with a
    const std::string c = "00008030-001A2D3C0E38802E";
    // An id's own entry in the list does not lengthen it, and one that is wholly the start of
    // another is shown in full. In the character case the ids part at byte 9, where a two-byte
    // character begins, so ten bytes are shown.
    const struct {
        const char* name;
        std::string udid;
        std::vector<std::string> known;
        std::string shown;
    } cases[] = {
        {"alone", a, {}, "00008101"},
        {"itself only", a, {a}, "00008101"},
        {"other families", a, {a, c}, "00008101"},
        {"one chip family", a, {a, b, c}, "00008101-001A"},
        {"the other of the family", b, {a, b}, "00008101-001B"},
        {"a family member not yet known as itself", b, {a}, "00008101-001B"},
        {"a udid that begins another", "ABCDEFGH", {"ABCDEFGHI"}, "ABCDEFGH"},
        {"never inside a character", "ABCDEFGH\u00e9z", {"ABCDEFGHx"}, "ABCDEFGH\u00e9"},
        {"short udids", "ABC", {"ABD"}, "ABC"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_udid(c.udid, c.known), c.shown) << c.name;
}

TEST(ShortUdid, TheProcessSetOnlyGrows) {
    using veltrani::state::remember_udids;
    using veltrani::state::short_udid;
    // The set outlives a test, so the first expectation holds only if nothing in this process has
    // yet remembered another id of this family.
    const std::string a = "00008101-001A2B3C4D5E6F70";
    const std::string b = "00008101-001B99998888AAAA";
    EXPECT_EQ(short_udid(a), "00008101");
    remember_udids(std::vector<std::string>{a});
    EXPECT_EQ(short_udid(a), "00008101");
    // Once `b` is known, the short form of `a` grows from 8 bytes to 13, so a short form is not a
    // stable key.
    remember_udids(std::vector<std::string>{b, a});
    EXPECT_EQ(short_udid(a), "00008101-001A");
    remember_udids(std::vector<std::string>{a});
    EXPECT_EQ(short_udid(b), "00008101-001B") << "b stays known once named";
}
