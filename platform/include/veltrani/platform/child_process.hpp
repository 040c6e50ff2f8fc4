// A long-lived child program whose standard input is a pipe held by this
// process: the front ends start the agent this way and stop it by closing
// the pipe. The child inherits standard output and error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

struct ChildOptions {
    // Set in the child on top of this process's environment (replacing a
    // variable of the same name).
    std::vector<std::pair<std::string, std::string>> env;
    // POSIX: the child leads a process group of its own, so a terminal's
    // Ctrl+C reaches this process only. Windows: no effect.
    bool own_process_group = false;
};

// The write end of a child's standard-input pipe. It is never inherited by
// another child, so closing it here always ends the child's input.
class StdinPipe {
public:
    StdinPipe() = default;
    explicit StdinPipe(std::intptr_t handle) : handle_(handle) {}
    StdinPipe(StdinPipe&& o) noexcept : handle_(std::exchange(o.handle_, kInvalid)) {}
    StdinPipe& operator=(StdinPipe&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = std::exchange(o.handle_, kInvalid);
        }
        return *this;
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe() { close(); }

    bool is_open() const { return handle_ != kInvalid; }
    void close();

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;
};

class ChildProcess {
public:
    struct Started;

    // Starts `program` with `args` (not including the program itself) and a
    // new pipe as its standard input. Fails with the system's error when the
    // program cannot be started (missing, not executable, ...).
    static veltrani::Result<Started, OsError> spawn_with_stdin_pipe(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const ChildOptions& options = {});

    ChildProcess(ChildProcess&& o) noexcept
        : id_(std::exchange(o.id_, 0)), handle_(std::exchange(o.handle_, kInvalid)), group_(o.group_) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            release();
            id_ = std::exchange(o.id_, 0);
            handle_ = std::exchange(o.handle_, kInvalid);
            group_ = o.group_;
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the handles only; a child still running goes on.
    ~ChildProcess() { release(); }

    // Without waiting: none while the child runs; its exit code once it has
    // ended (-1 when a signal ended it). The ended child is collected.
    veltrani::Result<std::optional<int>, OsError> try_wait();
    // Waits for the end without a time limit.
    veltrani::Result<int, OsError> wait();
    // Ends the child at once (Windows: exit code 1; POSIX: SIGKILL, to the
    // whole group when the child leads one). A child that has already ended
    // counts as terminated.
    veltrani::Result<void, OsError> terminate();

    std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }

private:
    static constexpr std::intptr_t kInvalid = -1;
    ChildProcess(std::int64_t id, std::intptr_t handle, bool group) : id_(id), handle_(handle), group_(group) {}
    void release();

    std::int64_t id_ = 0;              // the process id; 0 once collected
    std::intptr_t handle_ = kInvalid;  // Windows: the process handle
    bool group_ = false;
};

struct ChildProcess::Started {
    ChildProcess child;
    StdinPipe stdin_pipe;
};

// The running program's own file; none when the system cannot say.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace veltrani::platform
