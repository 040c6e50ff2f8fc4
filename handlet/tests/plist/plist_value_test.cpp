/*
 * Checks the property-list types and their helpers: dictionary order and replacement, integer
 * range, deep equality, cloning, date text and the pairing of AFC info payloads. Key order is
 * compared through keys_of, while equality between values goes through the operators and compare
 * functions, which do not look at the order of dictionary entries. Each test builds its own
 * values, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "handlet/plist/plist.hpp"
#include "test_support.hpp"

using namespace handlet;

namespace {

// Lists the keys in iteration order. Dictionary equality ignores order, so a test that cares about
// positions has to compare this list.
std::vector<std::string> keys_of(const PlistDictionary& d) {
    std::vector<std::string> out;
    for (const PlistEntry& e : d) out.push_back(e.key);
    return out;
}

}  // namespace

TEST(PlistDictionary, RepeatedInsertKeepsFirstPositionAndTakesLaterValue) {
    PlistDictionary d;
    EXPECT_FALSE(d.insert("a", 1).has_value());
    d.insert("b", 2);
    // Inserting under a present key hands back the old value, here 1, and writes the new one into
    // the same slot; the type may change with it.
    auto previous = d.insert("a", "second");
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->as_uint(), 1u);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*d.get_string("a"), "second");
    // Keys are byte-exact: no case folding.
    EXPECT_EQ(d.get("A"), nullptr);
}

TEST(PlistDictionary, RemovalMovesLastEntryIntoTheGap) {
    PlistDictionary d{{"first", 1}, {"second", 2}, {"third", 3}};
    // The gap at index 0 is filled by the last entry and nothing shifts, so first, second, third
    // becomes third, second.
    auto removed = remove_plist_key(d, "first");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->as_uint(), 1u);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"third", "second"}));
    EXPECT_FALSE(remove_plist_key(d, "absent").has_value());
    // Removing the last entry leaves the others in place.
    d.remove("second");
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"third"}));
}

// Large dictionaries switch to a hash index; order and replacement rules
// must not change with it.
TEST(PlistDictionary, LargeDictionaryKeepsOrderThroughInsertsAndRemovals) {
    PlistDictionary d;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        d.insert("k" + std::to_string(i), i);
        expected.push_back("k" + std::to_string(i));
    }
    d.insert("k5", "replaced");
    EXPECT_EQ(*d.get_string("k5"), "replaced");
    // Swap-remove, mirrored on the expected order.
    for (int i : {0, 50, 199, 7}) {
        // The vector is a model changed in step with the dictionary. Removing k0 puts k199 into
        // slot 0, and removing k50 puts k198 into slot 50. k199 is then found at slot 0, where
        // k197 replaces it, and k7 gives way to k196.
        const std::string key = "k" + std::to_string(i);
        auto it = std::find(expected.begin(), expected.end(), key);
        *it = expected.back();
        expected.pop_back();
        if (it != expected.end() && *it == key) expected.erase(it);
        ASSERT_TRUE(d.remove(key).has_value()) << key;
    }
    EXPECT_EQ(keys_of(d), expected);
    // Looks up every survivor by key, the moved ones included: a lookup that still pointed to an
    // entry's old slot would fail here.
    for (const std::string& k : expected) EXPECT_NE(d.get(k), nullptr) << k;
    EXPECT_EQ(d.get("k50"), nullptr);

    PlistDictionary copy = d;
    copy.insert("k60", "changed");
    EXPECT_EQ(d.get_uint("k60"), 60u);  // the copy shares nothing
    EXPECT_EQ(keys_of(copy), keys_of(d));
}

TEST(PlistValue, IntegerRangeAndAccessors) {
    const PlistValue max_u = std::uint64_t{UINT64_MAX};
    const PlistValue min_s = std::int64_t{INT64_MIN};
    // An accessor gives nothing when the value does not fit its type, rather than wrapping around:
    // UINT64_MAX has no signed form and INT64_MIN no unsigned one.
    EXPECT_EQ(max_u.as_uint(), UINT64_MAX);
    EXPECT_FALSE(max_u.as_int().has_value());
    EXPECT_EQ(min_s.as_int(), INT64_MIN);
    EXPECT_FALSE(min_s.as_uint().has_value());
    EXPECT_EQ(min_s.as_integer()->to_string(), "-9223372036854775808");
    EXPECT_EQ(max_u.as_integer()->to_string(), "18446744073709551615");
    // Equality is by value whatever the source type.
    EXPECT_EQ(PlistValue(5), PlistValue(std::uint64_t{5}));
    // Both sides have the same 64 bits, so equality must take the sign into account and not just
    // compare the raw bits.
    EXPECT_NE(PlistValue(-1), PlistValue(std::uint64_t{UINT64_MAX}));
    EXPECT_EQ(PlistValue("x").as_uint(), std::nullopt);
    EXPECT_EQ(PlistValue(true).as_bool(), true);
    EXPECT_EQ(PlistValue::uid(7).as_uid(), 7u);
    EXPECT_EQ(PlistValue(7).as_uid(), std::nullopt);
}

TEST(PlistValue, DeepEquality) {
    const PlistValue a = PlistDictionary{{"x", PlistArray{1, "two", 3.5}}, {"y", PlistDictionary{{"z", true}}}};
    const PlistValue same_other_order = PlistDictionary{{"y", PlistDictionary{{"z", true}}}, {"x", PlistArray{1, "two", 3.5}}};
    EXPECT_EQ(a, same_other_order);
    EXPECT_TRUE(compare_plist_dictionaries(*a.as_dict(), *same_other_order.as_dict()));
    // Array order matters; kinds must match; NaN equals nothing.
    EXPECT_NE(PlistValue(PlistArray{1, 2}), PlistValue(PlistArray{2, 1}));
    EXPECT_NE(PlistValue(1), PlistValue(1.0));
    EXPECT_NE(PlistValue("a"), PlistValue(PlistData{'a'}));
    EXPECT_NE(PlistValue::uid(1), PlistValue(1));
    const PlistValue nan = std::nan("");
    // Even a value compared with itself is unequal when it is NaN, so the comparison cannot take a
    // shortcut for identical objects. The same holds for a dictionary that contains one.
    EXPECT_FALSE(compare_plist_values(nan, nan));
    const PlistDictionary with_nan{{"r", std::nan("")}};
    EXPECT_FALSE(compare_plist_dictionaries(with_nan, with_nan));
    EXPECT_NE(PlistValue(PlistDictionary{{"a", 1}}), PlistValue(PlistDictionary{{"a", 1}, {"b", 2}}));
}

TEST(PlistHelpers, LookupsCopiesAndConversions) {
    PlistDictionary d{{"name", "phone"}, {"nested", PlistDictionary{{"deep", PlistArray{PlistData{1, 2}}}}}};
    EXPECT_EQ(get_plist_dictionary_key(PlistValue("text"), "name"), nullptr);
    ASSERT_NE(get_plist_dictionary_key(PlistValue(d), "name"), nullptr);
    EXPECT_EQ(*get_plist_key(d, "name")->as_string(), "phone");

    PlistDictionary clone = clone_plist_dictionary(d);
    EXPECT_EQ(clone, d);
    // Changes an array two levels down in the clone. The original still has one element, so the
    // clone copied the nested containers as well.
    clone.get("nested")->as_dict()->get("deep")->as_array()->push_back("more");
    EXPECT_EQ(d.get_dict("nested")->get_array("deep")->size(), 1u);

    // A null pointer becomes an empty optional, so the result of a lookup that found nothing can
    // be passed on directly.
    EXPECT_FALSE(clone_optional_plist_value(nullptr).has_value());
    EXPECT_EQ(clone_optional_plist_value(d.get("name")), PlistValue("phone"));

    auto map = plist_dictionary_to_map(d);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("name"), PlistValue("phone"));
    EXPECT_EQ(make_plist_text("x"), clone_to_plist_text(std::string("x")));
}

TEST(PlistDate, XmlTextRoundTripAndShortForms) {
    const auto d = PlistDate::parse_xml_text("2024-02-29T23:59:58Z");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_xml_text(), "2024-02-29T23:59:58Z");
    EXPECT_EQ(d->unix_nanos(), std::int64_t{1709251198} * 1'000'000'000);
    // Parts left out of the short form take their lowest value, so 2001Z is midnight on 1 January
    // 2001, the zero point of Apple time.
    EXPECT_EQ(PlistDate::parse_xml_text("2001Z")->apple_seconds(), 0.0);
    EXPECT_EQ(PlistDate::from_unix_seconds(-1).to_xml_text(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(PlistDate::from_apple_seconds(0.75).to_xml_text(), "2001-01-01T00:00:00Z");
    // In turn: no text, month 13, no closing Z, a space in place of the T, and a letter inside the
    // year.
    for (const char* bad : {"", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "20x4Z"})
        EXPECT_FALSE(PlistDate::parse_xml_text(bad).has_value()) << bad;
    // Nonsense dates render without failing.
    EXPECT_EQ(PlistDate::from_apple_seconds(1e300).to_xml_text(), "9999-12-31T23:59:59Z");
    EXPECT_EQ(PlistDate::from_apple_seconds(-1e300).to_xml_text(), "0000-01-01T00:00:00Z");
    // Fractions of a second survive in the nanosecond count, though the XML text has whole seconds
    // only.
    EXPECT_EQ(PlistDate::from_unix_nanos(-500000000).unix_nanos(), -500000000);
    EXPECT_FALSE(PlistDate::parse_xml_text("2001").has_value());
}

struct AfcCase {
    const char* name;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST(CollectAfcInfoMap, PairsTextsAndKeepsEmptyValuesInPlace) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. The
    // literal after \xFF is split off because the c would otherwise be read as another hex digit.
    const std::vector<AfcCase> cases = {
        {"two pairs", "st_size\0"s "42\0"s "st_ifmt\0"s "S_IFREG\0"s, {{"st_size", "42"}, {"st_ifmt", "S_IFREG"}}},
        {"odd piece ignored", "a\0"s "1\0"s "b\0"s, {{"a", "1"}}},
        {"unterminated last piece kept", "a\0"s "1"s, {{"a", "1"}}},
        {"repeated key keeps last value", "a\0"s "1\0"s "a\0"s "2\0"s, {{"a", "2"}}},
        {"empty payload", ""s, {}},
        {"invalid utf-8 replaced", "k\0"s "ab\xFF" "c\0"s, {{"k", "ab\xEF\xBF\xBD" "c"}}},
        // An empty link target no longer shifts every later key.
        {"empty value keeps its place", "st_link_target\0"s "\0"s "st_size\0"s "7\0"s,
         {{"st_link_target", ""}, {"st_size", "7"}}},
    };
    for (const AfcCase& c : cases) {
        const auto b = plist_test::bytes_of(c.payload);
        const auto map = collect_afc_info_map(b);
        // The loop below looks only for expected keys, so the size check is what catches an extra
        // one.
        EXPECT_EQ(map.size(), c.expected.size()) << c.name;
        for (const auto& [k, v] : c.expected) {
            auto it = map.find(k);
            ASSERT_NE(it, map.end()) << c.name << ": " << k;
            EXPECT_EQ(it->second, v) << c.name << ": " << k;
        }
    }
}
