// Runs a client operation against the fake service on one io_context.
#pragma once

#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "fake_afc.hpp"
#include "handlet/afc/client.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace afc_test {

using handlet::testing::MemoryStream;
using StreamPair = handlet::testing::MemoryStreamPair;
inline StreamPair make_stream_pair(const asio::any_io_executor& ex) { return handlet::testing::make_memory_stream_pair(ex); }

// Runs the io_context until `work` has finished; a stall (nothing left to
// run while the work still waits) or a loop that never ends is a test
// failure, not a hang.
template <class T>
T run_until_done(asio::io_context& ctx, asio::awaitable<T> work) {
    auto done = veltrani::testing::run_until_done(ctx, std::move(work));
    if (!done) throw std::runtime_error("the operation did not end");
    return std::move(*done);
}

handlet::DeviceConnection make_connection(handlet::DeviceStreamPtr stream, std::string label = "veltrani-gps");

// A fresh AFC session on the fake service.
class AfcTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = make_stream_pair(ctx.get_executor());
        asio::co_spawn(ctx, fake.serve_afc(*pair.peer), asio::detached);
        client.emplace(make_connection(std::move(pair.client)));
    }
    void TearDown() override {
        client.reset();  // the fake sees the end of the stream and returns
        ctx.restart();
        ctx.run_for(std::chrono::seconds(2));
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return run_until_done(ctx, std::move(work));
    }

    // The requests as the stream carried them.
    const std::vector<RecordedRequest>& sent() const { return fake.requests; }

    asio::io_context ctx;
    FakeAfcService fake;
    StreamPair pair;
    std::optional<handlet::AfcClient> client;
};

}  // namespace afc_test
