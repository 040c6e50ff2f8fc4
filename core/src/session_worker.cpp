#include "veltrani/core/session_worker.hpp"

#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "veltrani/async/runtime.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/thread.hpp"

namespace veltrani::core {

namespace {

constexpr std::string_view kWorkerLogTarget = "veltrani_gps_core::session_worker";

// Builds the worker's private io_context and runs the task on it to its
// end; every task it spawned there ends with the context.
template <class Work>
void run_worker_thread(Work work) {
    std::unique_ptr<asio::io_context> ctx;
    try {
        ctx = std::make_unique<asio::io_context>(1);
    } catch (...) {
        return;  // no runtime: the inputs go, closing the channel
    }
    // An invariant that failed inside the session ends this worker; it is
    // logged, or the device would go quiet with nothing said why.
    try {
        async::block_on(*ctx, work());
    } catch (const std::exception& e) {
        log::error(kWorkerLogTarget, "session worker ended by an unexpected failure", {{"error", e.what()}});
    } catch (...) {
        log::error(kWorkerLogTarget, "session worker ended by an unexpected failure", {{"error", "unknown exception"}});
    }
}

std::atomic<std::size_t> g_live_workers{0};

// Counted from before the thread starts until its body, with everything it
// owns, has ended.
struct LiveWorker {
    ~LiveWorker() { g_live_workers.fetch_sub(1); }
};

void spawn_or_fail(std::function<void()> body) {
    g_live_workers.fetch_add(1);
    auto counted = [body = std::move(body)]() mutable {
        LiveWorker live;
        auto run = std::move(body);
        run();
    };
    if (!platform::spawn_detached_thread(std::move(counted), platform::kDefaultThreadStack)) {
        g_live_workers.fetch_sub(1);
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace

SessionWorker<LocationWorkerCommand> start_location_worker(const LocationSessionTask& task, std::string udid,
                                                           std::optional<WifiEndpoint> endpoint) {
    auto [sender, receiver] = async::make_channel<LocationWorkerCommand>();
    // std::function needs a copyable body: the receiver travels in a shared box.
    auto inputs = std::make_shared<std::optional<async::Receiver<LocationWorkerCommand>>>(std::move(receiver));
    spawn_or_fail([task, udid = std::move(udid), endpoint = std::move(endpoint), inputs]() mutable {
        auto rx = std::move(**inputs);
        inputs->reset();
        run_worker_thread([&]() { return task(std::move(udid), std::move(endpoint), std::move(rx)); });
    });
    return SessionWorker<LocationWorkerCommand>{std::move(sender)};
}

SessionWorker<AppFilesWorkerCommand> start_app_files_worker(const AppFilesTask& task, std::string udid) {
    auto [sender, receiver] = async::make_channel<AppFilesWorkerCommand>();
    auto inputs = std::make_shared<std::optional<async::Receiver<AppFilesWorkerCommand>>>(std::move(receiver));
    spawn_or_fail([task, udid = std::move(udid), inputs]() mutable {
        auto rx = std::move(**inputs);
        inputs->reset();
        run_worker_thread([&]() { return task(std::move(udid), std::move(rx)); });
    });
    return SessionWorker<AppFilesWorkerCommand>{std::move(sender)};
}

std::size_t live_session_workers() { return g_live_workers.load(); }

}  // namespace veltrani::core
