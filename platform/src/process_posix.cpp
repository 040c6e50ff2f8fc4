// Linux (POSIX) side of the helper-program calls.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/process.hpp"
#include "posix_error.hpp"

extern char** environ;

namespace veltrani::platform {
namespace {

// Directories often have the execute bit too, hence the regular-file test. stat follows links, so
// a link to a program counts.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so each descriptor is
// closed once; get() only lends the number.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of programs started meanwhile by other threads. A leaked
    // write end would keep the reader from seeing the end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

// Appends what the pipe gives, up to `max` bytes kept; false at its end.
bool drain_some(Fd& fd, std::string& into, std::size_t max) {
    // Reads once per call. The read blocks on an empty pipe, so it is called after poll has
    // reported the descriptor.
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // end, or an error we treat as the end
        // Bytes over the limit are still read and then dropped, so the child does not stall on a
        // full pipe. With max 100, 90 kept and 50 read, 10 are added, 40 dropped, and the result
        // is still true.
        const std::size_t room = into.size() < max ? max - into.size() : 0;
        into.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
        return true;
    }
}

}  // namespace

// Looks for a bare name, so one containing a slash is refused. The first match in PATH order wins,
// and ENOENT stands for every failure.
veltrani::Result<std::filesystem::path, OsError> find_program_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return veltrani::err(errno_error(ENOENT));
    const std::string path = get_env("PATH").value_or("");
    std::size_t start = 0;
    // For "/bin:/usr/bin", 13 characters long, the entries end at 4 and 13; start then becomes 14
    // and the loop stops.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view entry(path.data() + start, end - start);
        // Empty and relative entries are skipped, so the current folder is not searched.
        if (!entry.empty() && entry.front() == '/') {
            auto candidate = std::filesystem::path(std::string(entry)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return veltrani::err(errno_error(ENOENT));
}

namespace {

// Runs a program and collects both output streams. They are polled together, because a child
// blocked on one full pipe would never finish the other. Without a deadline it waits as long as
// the child takes.
veltrani::Result<ProcessOutput, OsError> run_captured_until(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t max_capture) {
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return veltrani::err(errno_error(errno));

    posix_spawn_file_actions_t actions;
    if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return veltrani::err(errno_error(e));
    // The child reads end of file at once instead of waiting for input of ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made as 1 and 2 lose the close-on-exec flag, so they survive into the program
    // while the original ends close.
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since growing it could move the strings.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code directly rather than through errno.
    if (spawned != 0) return veltrani::err(errno_error(spawned));

    // Only the child keeps the write ends, so the pipes end with it.
    out_w.reset();
    err_w.reset();

    ProcessOutput result;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2];
        nfds_t n = 0;
        // The set is rebuilt on each pass, so a stream that has ended is no longer polled.
        if (out_open) fds[n++] = pollfd{out_r.get(), POLLIN, 0};
        if (err_open) fds[n++] = pollfd{err_r.get(), POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and end the
            // child early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Past the limit: end it and stop reading; a grandchild that
                // kept the pipes open must not hold us either.
                ::kill(pid, SIGKILL);
                result.timed_out = true;
                break;
            }
            // The cap keeps the value within int. With 90 s left, poll waits 60 s, returns 0, and
            // the next pass works out the remaining 30 s.
            wait_ms = left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, not just POLLIN: a hang-up without data also has to reach read(),
            // which then reports the end.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_r.get()) out_open = drain_some(out_r, result.stdout_bytes, max_capture);
            else err_open = drain_some(err_r, result.stderr_bytes, max_capture);
        }
    }
    // Closed before the wait, so a child still writing gets a broken pipe instead of blocking on a
    // full one.
    out_r.reset();
    err_r.reset();

    int status = 0;
    // Collects the child after a kill as well, otherwise it would remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return veltrani::err(errno_error(errno));
    }
    // exit_code keeps its default when a signal ended the child or the limit was reached.
    if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace

veltrani::Result<ProcessOutput, OsError> run_captured(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::size_t max_capture) {
    return run_captured_until(program, args, std::nullopt, max_capture);
}

veltrani::Result<ProcessOutput, OsError> run_captured_within(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds limit,
                                                             std::size_t max_capture) {
    // The limit becomes a fixed point in time before the program starts, so start-up counts and
    // repeated polls do not extend it.
    return run_captured_until(program, args, std::chrono::steady_clock::now() + limit, max_capture);
}

// Success means that xdg-open was started, not that it opened the target.
veltrani::Result<void, OsError> open_with_system_handler(const std::string& target) {
    // A leading dash would make xdg-open take the target for an option.
    if (target.empty() || target.front() == '-') return veltrani::err(errno_error(EINVAL));
    VELTRANI_TRY_ASSIGN(const auto program, find_program_on_path("xdg-open"));

    posix_spawn_file_actions_t actions;
    if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return veltrani::err(errno_error(e));
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program_text = program.native();
    std::string target_text = target;
    char* argv[] = {program_text.data(), target_text.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return veltrani::err(errno_error(spawned));
    // Nobody waits for the handler; a thread of its own collects it when it ends.
    std::thread([pid] {
        // The thread outlives this call, so it holds its own copy of pid. Without the wait each
        // finished handler would remain as a zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace veltrani::platform

#endif  // !_WIN32
