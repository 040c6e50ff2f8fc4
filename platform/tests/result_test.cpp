/*
 * Checks how Result holds, converts and passes on values and errors, and how the log filters
 * events by level. The small digit parsers give the propagation macros something to fail on: an
 * error leaves the calling function at once, converted to that function's own error type. The log
 * case installs a sink shared by the whole process and removes it at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltrani/log.hpp"
#include "veltrani/result.hpp"

using veltrani::err;
using veltrani::Result;

TEST(Result, HoldsValueOrError) {
    Result<std::string, int> good = std::string("yes");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "yes");
    Result<std::string, int> bad = err(7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), 7);
    EXPECT_EQ(bad.value_or("no"), "no");

    // Same type on both sides stays unambiguous.
    Result<int, int> same = err(3);
    EXPECT_FALSE(same.ok());
    Result<int, int> same_ok = 3;
    EXPECT_TRUE(same_ok.ok());

    Result<void, std::string> v;
    EXPECT_TRUE(v.ok());
    Result<void, std::string> verr = err(std::string("x"));
    EXPECT_EQ(verr.error(), "x");

    Result<std::unique_ptr<int>, int> moved = std::make_unique<int>(5);
    // A unique_ptr cannot be copied, so value() on an rvalue has to move it out.
    auto p = std::move(moved).value();
    EXPECT_EQ(*p, 5);
}

namespace {
struct Wide {
    std::string text;
    Wide(std::string t) : text(std::move(t)) {}  // NOLINT: converting on purpose
};

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return err(std::string("not a digit"));
    return c - '0';
}

// The error converts to the caller's wider type on the way out.
Result<int, Wide> sum_two(const char* s) {
    // On an error the macro returns from sum_two, so "x3" fails before s[1] is parsed. For "34"
    // the sum is 3 + 4 = 7.
    VELTRANI_TRY_ASSIGN(int a, parse_digit(s[0]));
    VELTRANI_TRY_ASSIGN(const int b, parse_digit(s[1]));
    return a + b;
}

Result<void, std::string> check_digit(char c) {
    // The parsed digit is dropped; only a failure matters to the caller.
    VELTRANI_TRY(parse_digit(c));
    return {};
}
}  // namespace

TEST(Result, PropagationHelpers) {
    EXPECT_EQ(sum_two("34").value(), 7);
    EXPECT_EQ(sum_two("3x").error().text, "not a digit");
    EXPECT_EQ(sum_two("x3").error().text, "not a digit");
    EXPECT_TRUE(check_digit('1').ok());
    EXPECT_EQ(check_digit('a').error(), "not a digit");

    auto doubled = parse_digit('4').map([](int v) { return v * 2; });
    EXPECT_EQ(doubled.value(), 8);
    // 4 parses but is above 3, so the error comes from the chained step, not from the parser.
    auto chained = parse_digit('4').and_then([](int v) -> Result<int, std::string> {
        if (v > 3) return err(std::string("too big"));
        return v;
    });
    EXPECT_EQ(chained.error(), "too big");
    auto relabelled = parse_digit('z').map_error([](std::string e) { return e.size(); });
    EXPECT_EQ(relabelled.error(), std::string("not a digit").size());
    Result<void, std::string> fine;
    // There is no error to map, so the result stays ok while its error type changes to Wide.
    EXPECT_TRUE(std::move(fine).map_error([](std::string e) { return Wide(e); }).ok());
}

TEST(Log, MemorySinkHonoursLevel) {
    auto sink = std::make_shared<veltrani::log::MemorySink>(veltrani::log::Level::Info);
    veltrani::log::set_sink(sink);
    // Debug lies below the sink's Info level, so it is filtered out, while the warning further
    // down passes.
    EXPECT_FALSE(veltrani::log::enabled(veltrani::log::Level::Debug, "x"));
    veltrani::log::debug("x", "hidden");
    veltrani::log::warn("x", "shown", {{"udid", "abc"}});
    EXPECT_FALSE(sink->contains("hidden"));
    ASSERT_TRUE(sink->contains("shown"));
    EXPECT_EQ(sink->events().at(0).fields.at(0).value, "abc");
    // Without a sink even Error counts as disabled, and later tests no longer write to this one.
    veltrani::log::set_sink(nullptr);
    EXPECT_FALSE(veltrani::log::enabled(veltrani::log::Level::Error, "x"));
}
