// The agent's runtime: one single-threaded context per thread, tasks placed
// on the contexts other than home in turn, and a task's every step on the
// thread it was placed on.
#include "veltrani/async/threads.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "veltrani/async/async.hpp"

namespace {

using namespace std::chrono_literals;
using veltrani::async::ThreadRuntime;
using asio::ip::tcp;

std::thread::id thread_of(const asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(ThreadRuntime, PlacesOnTheContextsBesideHomeInTurn) {
    ThreadRuntime rt(3);
    ASSERT_EQ(rt.size(), 3u);
    const auto home = thread_of(rt.home().get_executor());
    std::set<std::thread::id> placed;
    for (int i = 0; i < 6; ++i) {
        const auto ex = rt.place();
        EXPECT_TRUE(ex == asio::any_io_executor(rt.context(1 + i % 2).get_executor())) << "placement " << i;
        placed.insert(thread_of(ex));
    }
    EXPECT_EQ(placed.size(), 2u);
    EXPECT_FALSE(placed.contains(home));

    ThreadRuntime alone(1);
    EXPECT_TRUE(alone.place() == asio::any_io_executor(alone.home().get_executor()));
}

// Posts, timers, a time limit, a spawned task and a socket round trip: on a
// context shared by several threads each of these steps could go on on
// another thread; here every one comes back to the task's own.
asio::awaitable<std::set<std::thread::id>> steps_of_one_task() {
    std::set<std::thread::id> seen{std::this_thread::get_id()};
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    seen.insert(std::this_thread::get_id());
    for (int i = 0; i < 50; ++i) {
        co_await asio::post(ex, asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        asio::steady_timer timer(ex, 0ms);
        co_await timer.async_wait(asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        (void)co_await veltrani::async::with_time_limit(1s, veltrani::async::sleep_for(0ms));
        seen.insert(std::this_thread::get_id());
        std::array<char, 4> out{'p', 'i', 'n', 'g'}, in{};
        co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
        co_await asio::async_read(server, asio::buffer(in), asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        co_await asio::async_write(server, asio::buffer(in), asio::use_awaitable);
        co_await asio::async_read(client, asio::buffer(in), asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        auto joined = co_await veltrani::async::spawn(ex, []() -> asio::awaitable<int> { co_return 1; }()).join();
        EXPECT_TRUE(joined.ok());
        seen.insert(std::this_thread::get_id());
    }
    co_return seen;
}

TEST(ThreadRuntime, ATaskTakesEveryStepOnItsOwnThread) {
    ThreadRuntime rt(4);
    std::vector<std::future<std::set<std::thread::id>>> results;
    // Several at once, so that the other threads are busy and free by turns.
    for (int i = 0; i < 6; ++i) {
        auto ex = rt.place();
        results.push_back(asio::co_spawn(ex, steps_of_one_task(), asio::use_future));
    }
    std::set<std::thread::id> all;
    for (auto& r : results) {
        const auto seen = r.get();
        EXPECT_EQ(seen.size(), 1u) << "a task went on on another thread";
        all.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(all.size(), 3u) << "the tasks spread over the three contexts beside home";
}

TEST(ThreadRuntime, StopsAndJoinsOnceWithWorkStillQueued) {
    ThreadRuntime rt(2);
    std::atomic<int> ran{0};
    asio::steady_timer forever(rt.home(), 1h);
    forever.async_wait([&](std::error_code) { ++ran; });
    rt.stop_and_join();
    rt.stop_and_join();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
