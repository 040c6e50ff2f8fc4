/*
 * Builds plist values in memory and compares their log text with exact literals, so a change in
 * spacing, number style or escaping fails here. One test covers nesting and indentation, the other
 * runs a table of scalars through the value formatter and ends with a dictionary key.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "handlet/plist/plist.hpp"

using namespace handlet;

TEST(FormatPlist, ContainersAndIndentation) {
    EXPECT_EQ(format_plist_value(PlistValue(PlistArray{})), "[\n\n]");
    EXPECT_EQ(format_plist_value(PlistValue(PlistDictionary{})), "{\n\n}");
    EXPECT_EQ(format_plist_dictionary(PlistDictionary{{"A", PlistArray{1}}}), "{\nA: [\n    1\n  ]\n}");
    const PlistValue v = PlistDictionary{{"k", PlistDictionary{{"x", true}, {"y", PlistArray{"s", false}}}}, {"n", -3}};
    EXPECT_EQ(format_plist_value(v),
              "{\n"
              "  k: {\n"
              "    x: true,\n"
              "    y: [\n"
              "      \"s\",\n"
              "      false\n"
              "    ]\n"
              "  },\n"
              "  n: -3\n"
              "}");
}

TEST(FormatPlist, Scalars) {
    struct Case {
        PlistValue value;
        const char* text;
    };
    // These two sizes straddle the cut-off: 20 bytes print in full, 21 print the first 20 and then
    // "...", with the true length still shown.
    PlistData twenty(20), twenty_one(21);
    for (std::size_t i = 0; i < 21; ++i) {
        if (i < 20) twenty[i] = static_cast<std::uint8_t>(i * 13);
        twenty_one[i] = static_cast<std::uint8_t>(0xF0 + i % 16);
    }
    const std::vector<Case> cases = {
        {PlistData{}, "Data( Len: 0)"},
        {PlistData{0x0A, 0xFF}, "Data(0A FF Len: 2)"},
        {twenty, "Data(00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3 D0 DD EA F7 Len: 20)"},
        {twenty_one, "Data(F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF F0 F1 F2 F3... Len: 21)"},
        {PlistDate::from_unix_seconds(1700000000.9), "Date(2023-11-14T22:13:20Z)"},
        {2.0, "2"},
        {0.5, "0.5"},
        {-1234.25, "-1234.25"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {0.1, "0.1"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {std::uint64_t{UINT64_MAX}, "18446744073709551615"},
        {std::int64_t{INT64_MIN}, "-9223372036854775808"},
        {PlistValue::uid(42), "Uid(?)"},
        {"plain \"quoted\"", "\"plain \"quoted\"\""},
        // Device texts reach the logs: control characters are escaped.
        {"two\nlines\t\x1b[31m", "\"two\\nlines\\t\\u{1b}[31m\""},
    };
    for (const Case& c : cases) EXPECT_EQ(format_plist_value(c.value), c.text);
    // Keys are printed without quotes but go through the same control character escaping as
    // strings.
    EXPECT_EQ(format_plist_dictionary(PlistDictionary{{"bad\nkey", 1}}), "{\nbad\\nkey: 1\n}");
}
