// Linux (POSIX) side of the supervised child process.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/console_input.hpp"
#include "posix_error.hpp"

extern char** environ;

namespace veltrani::platform {
namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// This process's environment with `overrides` replacing or adding variables.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : overrides) replaced.insert(name);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (replaced.count(entry.substr(0, eq)) != 0) continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

struct SpawnParts {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnParts() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

void StdinPipe::close() {
    if (handle_ == kInvalid) return;
    ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
}

veltrani::Result<ChildProcess::Started, OsError> ChildProcess::spawn_with_stdin_pipe(
    const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
    // Both ends close on exec: the child gets the read end as its standard
    // input through dup2 (which drops the flag), and no other child this
    // process starts ever holds the write end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return veltrani::err(errno_error(errno));
    const int read_end = fds[0];
    StdinPipe write_end(fds[1]);

    SpawnParts parts;
    if (const int e = posix_spawn_file_actions_init(&parts.actions); e != 0) {
        ::close(read_end);
        return veltrani::err(errno_error(e));
    }
    parts.actions_ready = true;
    if (const int e = posix_spawnattr_init(&parts.attr); e != 0) {
        ::close(read_end);
        return veltrani::err(errno_error(e));
    }
    parts.attr_ready = true;
    posix_spawn_file_actions_adddup2(&parts.actions, read_end, 0);

    // The child starts with no signal blocked and the usual dispositions,
    // whatever this process's threads had set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&parts.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&parts.attr, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&parts.attr, 0);
    }
    posix_spawnattr_setflags(&parts.attr, flags);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options.env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
    ::close(read_end);
    if (spawned != 0) return veltrani::err(errno_error(spawned));
    return Started{ChildProcess(pid, kInvalid, options.own_process_group), std::move(write_end)};
}

veltrani::Result<std::optional<int>, OsError> ChildProcess::try_wait() {
    if (id_ == 0) return veltrani::err(errno_error(ECHILD));
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return veltrani::err(errno_error(errno));
    if (got == 0) return std::optional<int>{};
    id_ = 0;
    return std::optional<int>{exit_code_of(status)};
}

veltrani::Result<int, OsError> ChildProcess::wait() {
    if (id_ == 0) return veltrani::err(errno_error(ECHILD));
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return veltrani::err(errno_error(errno));
    id_ = 0;
    return exit_code_of(status);
}

veltrani::Result<void, OsError> ChildProcess::terminate() {
    // Until it is collected the child's id stays its own (an ended child
    // lingers as a zombie), so the signal cannot reach another process.
    if (id_ == 0) return {};
    const pid_t target = group_ ? -static_cast<pid_t>(id_) : static_cast<pid_t>(id_);
    if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return veltrani::err(errno_error(errno));
    return {};
}

void ChildProcess::release() {
    // A POSIX child has no handle to close; an uncollected one is reaped by
    // the system when this process ends.
    id_ = 0;
    handle_ = kInvalid;
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self;
}

void wait_for_stdin_line() {
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

}  // namespace veltrani::platform

#endif  // !_WIN32
