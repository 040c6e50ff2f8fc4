// Session worker threads: a failure that ends one is logged before it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "veltrani/core/session_worker.hpp"
#include "veltrani/testing/log_capture.hpp"

using namespace std::chrono_literals;

namespace {

// Waits (bounded) until the capture holds an event with `message`.
const veltrani::log::Event* wait_for_event(veltrani::testing::LogCapture& capture, const std::string& message) {
    // The match is copied into a static, so the returned pointer stays valid after the loop and
    // the capture are gone, but the next match overwrites it.
    static veltrani::log::Event found;
    // 500 polls with 10 ms sleeps allow the worker thread about five seconds to log; after that
    // the result is null.
    for (int i = 0; i < 500; ++i) {
        for (const auto& e : capture.sink().events())
            if (e.message == message) {
                found = e;
                return &found;
            }
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

// The first field of that name wins; a missing one gives a marker text, so it can't pass for an
// empty value.
std::string field(const veltrani::log::Event& e, const std::string& name) {
    for (const auto& f : e.fields)
        if (f.name == name) return f.value;
    return "<absent>";
}

}  // namespace

TEST(SessionWorker, AFailureThatEndsTheWorkerIsLoggedWithItsText) {
    struct Case {
        bool standard;  // a std::exception, or something else thrown
        const char* text;
    };
    for (Case c : {Case{true, "session state out of step"}, Case{false, "unknown exception"}}) {
        veltrani::testing::LogCapture capture;
        const bool standard = c.standard;
        veltrani::core::LocationSessionTask task = [standard](std::string, std::optional<veltrani::core::WifiEndpoint>,
                                                              veltrani::async::Receiver<veltrani::core::LocationWorkerCommand>)
            -> asio::awaitable<void> {
            if (standard) throw std::logic_error("session state out of step");
            throw 42;
            // Never reached, but it makes the lambda a coroutine: without it the throw would
            // happen in the call itself, not when the task is awaited.
            co_return;
        };
        auto worker = veltrani::core::start_location_worker(task, "udid-1", std::nullopt);
        const auto* e = wait_for_event(capture, "session worker ended by an unexpected failure");
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->level, veltrani::log::Level::Error);
        EXPECT_EQ(field(*e, "error"), c.text);
    }
}

// A worker counts as live from its start until its task and its runtime have
// ended, which here happens once its channel closes.
TEST(SessionWorker, AWorkerIsLiveUntilItsRuntimeHasEnded) {
    using namespace veltrani::core;
    ASSERT_EQ(live_session_workers(), 0u);
    LocationSessionTask task = [](std::string, std::optional<WifiEndpoint>,
                                  veltrani::async::Receiver<LocationWorkerCommand> rx) -> asio::awaitable<void> {
        // Commands are discarded; an empty receive ends the loop and with it the task.
        while (co_await rx.receive()) {
        }
    };
    // Held in an optional so that reset() can destroy the handle in mid-test.
    std::optional<SessionWorker<LocationWorkerCommand>> worker = start_location_worker(task, "udid-1", std::nullopt);
    // A worker that ended straight away would have time to leave the count before it is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live_session_workers(), 1u);
    worker.reset();
    // The thread winds down on its own time, so the count is polled for about five seconds before
    // the final check.
    for (int i = 0; i < 500 && live_session_workers() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_session_workers(), 0u);
}
