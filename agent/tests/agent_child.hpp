#pragma once
// `veltrani-gps-agent run` as a child process of a test: its standard input
// on a pipe (the supervisor's liveness pipe), its output in `<data>.out`, or
// its standard error on a pseudo-terminal, as someone running it in a
// terminal window sees it.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace agent_test {

class AgentChild {
public:
    // The environment is the test's own less the agent's variables and the
    // usbmux address, plus `extra` ("NAME=value" each). A non-empty
    // `network_namespace` (a /proc/PID/ns/net path) is the one it runs in.
    AgentChild(const std::filesystem::path& data, std::vector<std::string> extra, bool stderr_on_terminal = false,
               const std::string& network_namespace = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (kv.starts_with("VELTRANI_") || kv.starts_with("USBMUXD_SOCKET_ADDRESS=")) continue;
            env.push_back(kv);
        }
        env.push_back("VELTRANI_GPS_DIR=" + data.string());
        for (auto& kv : extra) env.push_back(std::move(kv));
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::filesystem::create_directories(data);
        const std::string out = data.string() + ".out";

        std::string terminal_name;
        if (stderr_on_terminal) {
            terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return;
            terminal_name = ::ptsname(terminal_);
        }
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o >= 0) {
                ::dup2(o, 1);
                ::dup2(o, 2);
            }
            if (!terminal_name.empty()) {
                const int t = ::open(terminal_name.c_str(), O_WRONLY | O_NOCTTY);
                if (t >= 0) ::dup2(t, 2);
            }
            if (!network_namespace.empty()) {
                const int ns = ::open(network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
            }
            const char* argv[] = {VELTRANI_AGENT_BIN, "run", nullptr};
            ::execve(VELTRANI_AGENT_BIN, const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        stdin_ = fds[1];
    }
    ~AgentChild() {
        close_stdin();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
    }

    // What reached the terminal so far (reading it keeps the child's writes
    // from blocking on a full terminal buffer).
    const std::string& terminal_text() {
        char buf[4096];
        while (terminal_ >= 0) {
            pollfd p{terminal_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            const ssize_t n = ::read(terminal_, buf, sizeof buf);
            if (n <= 0) break;
            terminal_text_.append(buf, static_cast<std::size_t>(n));
        }
        return terminal_text_;
    }
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The exit status, or none while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        using namespace std::chrono_literals;
        for (auto waited = 0ms; pid_ > 0 && !status_ && waited < limit; waited += 50ms) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else std::this_thread::sleep_for(50ms);
        }
        return status_;
    }
    // Ends it as its supervisor would (stdin closed), SIGKILL past `limit`;
    // its exit status (none when it had to be killed).
    std::optional<int> stop(std::chrono::milliseconds limit) {
        close_stdin();
        if (auto status = wait_exit(limit)) return status;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int terminal_ = -1;
    std::string terminal_text_;
    std::optional<int> status_;
};

// Polls `cond` every 100 ms for up to `limit`.
// The agent's one-shot command against `data`; its exit status, its output
// (both streams) into *output.
inline int agent_cli(const std::filesystem::path& data, const std::string& words, std::string* output) {
    const std::filesystem::path out = data.string() + ".cli";
    const std::string line = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >'" +
                             out.string() + "' 2>&1 </dev/null";
    const int status = std::system(line.c_str());
    *output = read_file(out).value_or("");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

}  // namespace agent_test
