// Helpers shared by the mounter tests: python peers, temporary folders and
// running one coroutine to its end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mounter_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void write(const std::filesystem::path& rel, const std::vector<std::uint8_t>& bytes) const;
    void write(const std::filesystem::path& rel, std::string_view text) const;
    std::vector<std::uint8_t> read(const std::filesystem::path& rel) const;

private:
    std::filesystem::path path_;
};

// Runs /usr/bin/python3 with the arguments; its exit status (-1 when it could
// not run). Its output goes to ours.
int run_python(const std::vector<std::string>& args);

// A python script that prints its port on the first line and runs until its
// standard input closes.
class PythonServer {
public:
    PythonServer(const std::string& script, const std::vector<std::string>& args);
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;
    // 0 when the script did not start.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

template <class T>
asio::awaitable<void> store_result(std::optional<T>& out, asio::awaitable<T> work) {
    out.emplace(co_await std::move(work));
}

// Runs `work` on a fresh io_context; none when it did not end within `limit`.
template <class T>
std::optional<T> run_coro(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, store_result(out, std::move(work)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run_for(limit);
    return out;
}

}  // namespace mounter_test
