// Session workers: each is an OS thread (2 MiB stack) running one task on a
// private single-threaded io_context, fed through an unbounded command
// channel. Every command carries a one-shot reply slot that the worker
// answers exactly once; a slot dropped unanswered means the worker let the
// command go. Worker threads are never joined: dropping the handle closes
// the channel and the worker ends once it has drained it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrani/async/channel.hpp"
#include "veltrani/async/oneshot.hpp"
#include "veltrani/core/device_ops.hpp"

namespace veltrani::core {

template <class T>
using Reply = async::ReplySender<CtlResult<T>>;

// The location worker's commands.
struct SetLocationCmd {
    double latitude = 0;
    double longitude = 0;
    Reply<void> reply;
    // Told just before the set goes out; it may hold the set back.
    std::shared_ptr<PhoneWatch> watch;
};
struct ClearLocationCmd {
    Reply<void> reply;
};
struct CheckCmd {
    Reply<void> reply;
};
struct ReadAppFileCmd {
    std::string bundle_id;
    std::string file_name;
    Reply<std::vector<std::uint8_t>> reply;
    std::uint64_t max_bytes = kAppFileMaxBytes;
};
struct AppFileStampCmd {
    std::string bundle_id;
    std::string file_name;
    Reply<AppFileStamp> reply;
};
struct WriteAppFileCmd {
    std::string bundle_id;
    std::string file_name;
    std::vector<std::uint8_t> contents;
    Reply<void> reply;
};
struct ReadAppDirCmd {
    std::string bundle_id;
    std::string folder_name;
    Reply<std::vector<AppFileEntry>> reply;
};
struct RemoveAppFileCmd {
    std::string bundle_id;
    std::string file_name;
    Reply<void> reply;
};
struct DeviceInfoCmd {
    Reply<DeviceFacts> reply;
};

using LocationWorkerCommand =
    std::variant<SetLocationCmd, ClearLocationCmd, CheckCmd, ReadAppFileCmd, WriteAppFileCmd, ReadAppDirCmd,
                 RemoveAppFileCmd, AppFileStampCmd, DeviceInfoCmd>;
using AppFilesWorkerCommand =
    std::variant<ReadAppFileCmd, WriteAppFileCmd, ReadAppDirCmd, RemoveAppFileCmd, AppFileStampCmd>;

// The body a worker thread runs on its io_context until it completes.
using LocationSessionTask = std::function<asio::awaitable<void>(
    std::string udid, std::optional<WifiEndpoint> endpoint, async::Receiver<LocationWorkerCommand> commands)>;
using AppFilesTask =
    std::function<asio::awaitable<void>(std::string udid, async::Receiver<AppFilesWorkerCommand> commands)>;

// The handle of one running worker: the only sender of its channel.
template <class Command>
struct SessionWorker {
    async::Sender<Command> sender;
};

// Starts the thread and returns at once; the thread builds its io_context
// and runs `task`. A thread the system refuses to create is an invariant
// failure (std::runtime_error "failed to spawn thread").
SessionWorker<LocationWorkerCommand> start_location_worker(const LocationSessionTask& task, std::string udid,
                                                           std::optional<WifiEndpoint> endpoint);
SessionWorker<AppFilesWorkerCommand> start_app_files_worker(const AppFilesTask& task, std::string udid);

// Worker threads of this process that have not yet finished tearing down
// their runtime. Nobody joins a worker; a process about to exit waits until
// this reads 0, so no worker is still running while the process's static
// objects are destroyed.
std::size_t live_session_workers();

// Answers a command's reply slot; an answer whose waiter has gone is dropped.
template <class T>
void answer(Reply<T>& reply, CtlResult<T> value) {
    (void)reply.send(std::move(value));
}

}  // namespace veltrani::core
