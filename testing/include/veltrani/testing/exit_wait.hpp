// A test program that leaves threads behind (session workers are never
// joined) lets them finish before it exits: a thread still tearing down as
// the process ends leaves its thread-local library state unreachable, which
// the leak checker reports as leaked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace veltrani::testing {

class ExitWait final : public ::testing::Environment {
public:
    ExitWait(std::function<bool()> done, std::chrono::milliseconds limit) : done_(std::move(done)), limit_(limit) {}
    void TearDown() override {
        const auto until = std::chrono::steady_clock::now() + limit_;
        while (!done_() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    std::function<bool()> done_;
    std::chrono::milliseconds limit_;
};

// Registers the wait with the test program; call once, from a namespace-scope
// initialiser of one of its files.
inline bool wait_at_exit_until(std::function<bool()> done, std::chrono::milliseconds limit) {
    ::testing::AddGlobalTestEnvironment(new ExitWait(std::move(done), limit));
    return true;
}

}  // namespace veltrani::testing
