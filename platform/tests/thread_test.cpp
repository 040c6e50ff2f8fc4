#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "veltrani/platform/thread.hpp"

namespace vp = veltrani::platform;

namespace {

TEST(DetachedThread, RunsTheBodyOrSaysWhichStepFailed) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(vp::spawn_detached_thread([ran] { *ran = true; }).ok());
    for (int i = 0; i < 500 && !*ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(*ran);

    // A stack smaller than the system's least is refused before any thread starts.
    auto refused_body = std::make_shared<int>(0);
    auto refused = vp::spawn_detached_thread([refused_body] { ++*refused_body; }, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, vp::ThreadErrorKind::Attributes);
    EXPECT_EQ(refused.error().code, EINVAL);
    EXPECT_EQ(refused.error().to_string(), std::strerror(EINVAL));
    // The body was released without running.
    EXPECT_EQ(refused_body.use_count(), 1);
    EXPECT_EQ(*refused_body, 0);
}

}  // namespace
