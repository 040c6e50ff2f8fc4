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
    auto p = std::move(moved).value();
    EXPECT_EQ(*p, 5);
}

TEST(Log, MemorySinkHonoursLevel) {
    auto sink = std::make_shared<veltrani::log::MemorySink>(veltrani::log::Level::Info);
    veltrani::log::set_sink(sink);
    EXPECT_FALSE(veltrani::log::enabled(veltrani::log::Level::Debug, "x"));
    veltrani::log::debug("x", "hidden");
    veltrani::log::warn("x", "shown", {{"udid", "abc"}});
    EXPECT_FALSE(sink->contains("hidden"));
    ASSERT_TRUE(sink->contains("shown"));
    EXPECT_EQ(sink->events().at(0).fields.at(0).value, "abc");
    veltrani::log::set_sink(nullptr);
    EXPECT_FALSE(veltrani::log::enabled(veltrani::log::Level::Error, "x"));
}
