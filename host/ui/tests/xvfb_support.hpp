// A private X display for the tests that drive real windows: Xvfb on a
// display number of its own, optionally with trayer as the notification area, and the
// X tools the tests click with. A machine without them skips those tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/platform/child_process.hpp"

namespace xvfb_test {

inline bool on_path(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The missing tools, or empty.
inline std::string missing_tools(const std::vector<std::string>& tools) {
    std::string missing;
    for (const auto& t : tools)
        if (!on_path(t)) missing += (missing.empty() ? "" : ", ") + t;
    return missing;
}

// `keep_fd`: a descriptor the program inherits (the others it was handed
// are closed on exec as usual).
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// Runs a shell command with DISPLAY set; its exit status.
inline int x_command(const std::string& display, const std::string& command) {
    return std::system(("DISPLAY=" + display + " " + command).c_str());
}

// A window's place and size on the screen.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The first mapped top-level window whose name is exactly `name` (not one
// embedded in another, such as a tray icon), or nothing.
inline std::optional<Geometry> visible_window(const std::string& display, const std::string& name) {
    const std::string command = "DISPLAY=" + display + " xdotool search --maxdepth 1 --onlyvisible --name '^" + name +
                                "$' getwindowgeometry --shell 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    Geometry g;
    int found = 0;
    for (const auto& [key, field] : {std::pair{"X=", &g.x}, {"Y=", &g.y}, {"WIDTH=", &g.width}, {"HEIGHT=", &g.height}}) {
        const auto at = out.find(std::string("\n") + key);
        const auto from = at == std::string::npos ? (out.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
        if (from == std::string::npos) continue;
        *field = std::atoi(out.c_str() + from + std::string(key).size());
        ++found;
    }
    if (found != 4) return std::nullopt;
    return g;
}

// A screenshot of the whole screen into `folder` when one is given (a person
// looks at them; the tests never read them back).
inline void screenshot(const std::string& display, const char* folder, const std::string& name) {
    if (folder && *folder)
        x_command(display, "import -window root '" + (std::filesystem::path(folder) / name).string() + "'");  // native path: a Linux environment value
}

class Display {
public:
    // Starts Xvfb (and trayer when asked); `ok()` false with `why()` when it
    // could not.
    explicit Display(const std::filesystem::path& log_dir, bool with_tray_host = false) {
        const std::string log = (log_dir / "xvfb.log").string();
        std::string number;
        {
            // The number is ours to choose: Xvfb's own search for a free one
            // does not see a server of another network namespace (as the tests
            // with a fake phone make) and takes over its socket. The servers of
            // this machine's tests start one at a time, each on a number no
            // server's lock file or socket holds, and each is checked to
            // answer before the next one starts.
            const StartTurn turn;
            for (int n = 10, tries = 0; n < 1000 && tries < 3 && number.empty(); ++n) {
                const std::string x = std::to_string(n);
                std::error_code ec;
                if (std::filesystem::exists("/tmp/.X" + x + "-lock", ec) ||
                    std::filesystem::exists("/tmp/.X11-unix/X" + x, ec))
                    continue;
                ++tries;
                number = start_xvfb(x, log);
                if (!number.empty() && x_command(":" + number, "xdotool getdisplaygeometry >/dev/null 2>&1") != 0) {
                    end(xvfb_);
                    xvfb_ = -1;
                    number.clear();
                }
            }
        }
        if (number.empty()) {
            why_ = "Xvfb did not start (see " + log + ")";
            return;
        }
        name_ = ":" + number;
        ::setenv("DISPLAY", name_.c_str(), 1);
        if (with_tray_host) {
            trayer_ = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                             "--expand", "true", "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030"},
                            (log_dir / "trayer.log").string());
            if (!wait_for([&] { return x_command(name_, "xdotool search --classname trayer >/dev/null 2>&1") == 0; })) {
                why_ = "trayer did not start: " + read_file(log_dir / "trayer.log");
                return;
            }
        }
        ok_ = true;
    }
    ~Display() {
        end(trayer_);
        end(xvfb_);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }

    template <class F>
    static bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    // An exclusive lock on /tmp, where the X servers keep their lock files
    // and sockets (taken on the folder itself, so nothing is written), held
    // for the scope.
    class StartTurn {
    public:
        StartTurn() : fd_(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
            if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        }
        ~StartTurn() {
            if (fd_ >= 0) ::close(fd_);
        }
        StartTurn(const StartTurn&) = delete;
        StartTurn& operator=(const StartTurn&) = delete;

    private:
        int fd_;
    };

    // Starts Xvfb on display `number`; the number it serves once it is
    // ready, or empty.
    std::string start_xvfb(const std::string& number, const std::string& log) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return {};
        // -noreset: by default the server resets as its last client leaves,
        // and a client that connects meanwhile (trayer, right after the
        // check that the display answers) is turned away.
        xvfb_ = spawn({"Xvfb", ":" + number, "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24",
                       "-nolisten", "tcp", "-noreset"},
                      log, ready[1]);
        ::close(ready[1]);
        std::string served = read_line(ready[0], std::chrono::seconds(10));
        ::close(ready[0]);
        if (served.empty()) {
            end(xvfb_);
            xvfb_ = -1;
        }
        return served;
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::string text;
        if (FILE* f = std::fopen(path.string().c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
            std::fclose(f);
        }
        return text;
    }

    // The first line `fd` gives within `limit`, without its line end; empty
    // when it ends or the time runs out first.
    static std::string read_line(int fd, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char c = 0;
            if (::read(fd, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

    std::string name_;
    std::string why_;
    pid_t xvfb_ = -1;
    pid_t trayer_ = -1;
    bool ok_ = false;
};

struct Rgb {
    unsigned r = 0, g = 0, b = 0;
};

// A program's exit code once it has ended within `limit`; none while it
// still runs then, or when it cannot be waited for.
inline std::optional<int> exit_code_within(veltrani::platform::ChildProcess& child, std::chrono::milliseconds limit) {
    std::optional<int> code;
    Display::wait_for(
        [&] {
            auto r = child.try_wait();
            if (r && *r) code = **r;
            return code.has_value() || !r;
        },
        limit);
    return code;
}

// Quits a tray from its icon's menu: a right click on the icon at (x, y),
// then Down Down Return onto the menu's last row; the tray's exit code
// within `limit`. A loaded machine can open the menu only after the keys
// went out (or dock the icon late): the menu is tried again then, after an
// Escape that closes one left open. `menu_open` runs once the menu should
// be up (a screenshot of it, say).
inline std::optional<int> quit_from_tray_menu(const std::string& display, int x, int y,
                                              veltrani::platform::ChildProcess& child,
                                              const std::function<void()>& menu_open = {},
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + limit;
    for (int attempt = 1;; ++attempt) {
        x_command(display, "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
        std::this_thread::sleep_for(milliseconds(700 * attempt));
        if (menu_open) menu_open();
        x_command(display, "xdotool key Down Down Return");
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (auto code = exit_code_within(child, std::min(left, milliseconds(8000)))) return code;
        if (steady_clock::now() >= deadline) return std::nullopt;
        x_command(display, "xdotool key Escape");
    }
}

// The colour of one pixel at (x, y) of `window` (an X window id, or "root"
// for the whole screen), or nothing when it cannot be read.
inline std::optional<Rgb> pixel_at(const std::string& display, const std::string& window, int x, int y) {
    const std::string command = "DISPLAY=" + display + " import -window " + window + " -crop 1x1+" + std::to_string(x) +
                                "+" + std::to_string(y) + " txt:- 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    // "0,0: (r,g,b)  #RRGGBB  srgb(...)"
    const auto colon = text.find(':');
    const auto open = colon == std::string::npos ? std::string::npos : text.find('(', colon);
    Rgb c;
    if (open == std::string::npos || std::sscanf(text.c_str() + open, "(%u,%u,%u", &c.r, &c.g, &c.b) != 3)
        return std::nullopt;
    return c;
}

}  // namespace xvfb_test
