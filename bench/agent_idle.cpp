// What the agent's `run` costs while it waits: the real program against the
// fake usbmux, first with no device listed, then with 8 phones (each behind
// a tunnel of its own) that hold a location. For each phase it prints the
// CPU time per tick, the share of one core and the peak resident memory,
// beside an idle `sleep` process measured over the same window, and what
// each phone saw per tick: usbmux requests by type, lockdown requests by
// type, TLS handshakes and the share of them that resumed a session.
//
//   bench_agent_idle [seconds] [phones] [callgrind]
//       seconds: length of each phase, default: 60; phones: default 8;
//       "callgrind": the agent runs under valgrind's callgrind and the
//       instructions it executed per tick are printed (a figure that holds
//       on a busy machine; valgrind is slow, so give it few phones and a
//       long phase). VELTRANI_BENCH_AGENT names another agent program.
//
// Needs root (a network namespace of its own for usbmux's fixed address, and
// /dev/net/tun for the phones' tunnels).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = veltrani::testing;
using namespace std::chrono_literals;

extern char** environ;

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        if (!kv.starts_with("VELTRANI_") && !kv.starts_with("USBMUXD_SOCKET_ADDRESS=")) env.push_back(kv);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (o >= 0) {
            ::dup2(o, 1);
            ::dup2(o, 2);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// User and system time of every thread of the process, in seconds.
double cpu_seconds(pid_t pid) { return bench::process_cpu_ms(pid) / 1e3; }

// Peak resident set (VmHWM) in MiB.
double peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// What the phones saw, by kind (usbmux and lockdown requests by type, TLS
// handshakes as resumed or full), from event `from` on.
std::map<std::string, std::size_t> seen(const vt::FakePhone& phone, std::size_t from) {
    std::map<std::string, std::size_t> out;
    const auto events = phone.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        const std::string& line = events[i];
        auto value_of = [&line](const std::string& key) -> std::string {
            const auto at = line.find("\"" + key + "\": \"");
            if (at == std::string::npos) return {};
            const auto start = at + key.size() + 5;
            return line.substr(start, line.find('"', start) - start);
        };
        std::string kind = value_of("event");
        if (kind == "usbmux") kind += ":" + value_of("MessageType");
        if (kind == "lockdown") kind += ":" + value_of("Request");
        if (kind == "tls") kind += line.find("\"resumed\": true") != std::string::npos ? ":resumed" : ":full";
        ++out[kind];
    }
    return out;
}

// Counts the agent's ticks by the index each tick renames into place.
class TickCounter {
public:
    explicit TickCounter(const fs::path& data) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, data.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] { watch(); });
    }
    ~TickCounter() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::size_t ticks() const { return ticks_; }

private:
    void watch() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && std::string(e->name) == "devices.json") ++ticks_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> ticks_{0};
    std::thread thread_;
};

void stop(pid_t pid) {
    ::kill(pid, SIGINT);
    for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool all_spoofing(const fs::path& data, const std::vector<std::string>& udids) {
    for (const auto& udid : udids) {
        std::ifstream in(data / "devices" / udid / "status.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("\"session\": \"spoofing\"") == std::string::npos) return false;
    }
    return true;
}

struct Figures {
    double cpu_s = 0, peak_mib = 0;
    std::size_t ticks = 0;
};

// callgrind_control on the agent (zero or dump its counts).
bool callgrind_control(const char* what, pid_t agent) {
    const std::string cmd = std::string("callgrind_control ") + what + " " + std::to_string(agent) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The instructions of the newest dump in `dir` ("summary:" or "totals:").
double dumped_instructions(const fs::path& dir) {
    fs::path newest;
    fs::file_time_type when{};
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("callgrind.out", 0) != 0) continue;
        if (newest.empty() || e.last_write_time() > when) {
            newest = e.path();
            when = e.last_write_time();
        }
    }
    std::ifstream in(newest);
    std::string line;
    double total = 0;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = std::stod(line.substr(line.find(':') + 1));
    return total;
}

// Measures the agent and a `sleep` side by side over `window`; `callgrind`:
// the folder of the agent's callgrind output, or empty.
void measure(const char* phase, pid_t agent, const TickCounter& ticks, const vt::FakePhone& usbmux,
             std::chrono::seconds window, const fs::path& dir, std::size_t phones, const fs::path& callgrind) {
    const pid_t idle = spawn({"sleep", std::to_string(window.count() + 5)}, {}, dir / "sleep.out");
    std::this_thread::sleep_for(200ms);
    if (!callgrind.empty() && !callgrind_control("-z", agent)) std::fprintf(stderr, "callgrind_control -z failed\n");
    const double agent0 = cpu_seconds(agent), idle0 = cpu_seconds(idle);
    const std::size_t ticks0 = ticks.ticks();
    const std::size_t events0 = usbmux.events().size();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Figures a{cpu_seconds(agent) - agent0, peak_rss_mib(agent), ticks.ticks() - ticks0};
    double instructions = 0;
    if (!callgrind.empty()) {
        if (!callgrind_control("-d", agent)) std::fprintf(stderr, "callgrind_control -d failed\n");
        instructions = dumped_instructions(callgrind);
    }
    Figures s{cpu_seconds(idle) - idle0, peak_rss_mib(idle), 0};
    ::kill(idle, SIGKILL);
    ::waitpid(idle, nullptr, 0);
    const double per_tick_ms = a.ticks ? a.cpu_s * 1000.0 / static_cast<double>(a.ticks) : 0;
    std::printf("%s: %.0f s, %zu ticks\n", phase, secs, a.ticks);
    std::printf("  agent: %.3f ms CPU per tick, %.3f%% of one core, peak RSS %.1f MiB\n", per_tick_ms,
                a.cpu_s * 100.0 / secs, a.peak_mib);
    std::printf("  sleep: %.3f%% of one core, peak RSS %.1f MiB (agent/sleep RSS %.1fx)\n", s.cpu_s * 100.0 / secs,
                s.peak_mib, s.peak_mib > 0 ? a.peak_mib / s.peak_mib : 0.0);
    if (!callgrind.empty())
        std::printf("  agent: %.1f M instructions per tick (callgrind)\n",
                    a.ticks ? instructions / 1e6 / static_cast<double>(a.ticks) : 0.0);
    const auto saw = seen(usbmux, events0);
    std::printf("  the phones saw:");
    for (const auto& [kind, n] : saw) std::printf(" %s %zu", kind.c_str(), n);
    std::printf("\n");
    if (phones > 0 && a.ticks > 0) {
        const double per = static_cast<double>(phones) * static_cast<double>(a.ticks);
        std::printf("  per phone per tick:");
        std::size_t handshakes = 0, resumed = 0;
        for (const auto& [kind, n] : saw) {
            if (kind.rfind("tls:", 0) == 0) {
                handshakes += n;
                if (kind == "tls:resumed") resumed += n;
                continue;
            }
            if (kind.rfind("usbmux:", 0) == 0 || kind.rfind("lockdown:", 0) == 0)
                std::printf(" %s %.2f", kind.c_str(), static_cast<double>(n) / per);
        }
        std::printf("\n  TLS handshakes per phone per tick %.2f, resumed %.1f%%\n", static_cast<double>(handshakes) / per,
                    handshakes ? 100.0 * static_cast<double>(resumed) / static_cast<double>(handshakes) : 0.0);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int secs = argc > 1 ? std::atoi(argv[1]) : 60;
    if (secs <= 0) secs = 60;
    int phone_count = argc > 2 ? std::atoi(argv[2]) : 8;
    if (phone_count <= 0 || phone_count > 8) phone_count = 8;
    const bool under_callgrind = argc > 3 && std::string(argv[3]) == "callgrind";
    const std::chrono::seconds window{secs};
    if (!vt::enter_private_network_namespace()) {
        std::printf("skipped: needs a network namespace of its own (run as root)\n");
        return 0;
    }
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    vt::TempDir dir;
    const char* other_agent = std::getenv("VELTRANI_BENCH_AGENT");
    const std::string agent_bin = other_agent && *other_agent ? other_agent : VELTRANI_AGENT_BIN;
    const fs::path callgrind_dir = under_callgrind ? dir.path() / "callgrind" : fs::path();
    if (under_callgrind) fs::create_directories(callgrind_dir);
    // The agent's command line, under callgrind when asked.
    auto agent_command = [&](const char* phase) {
        std::vector<std::string> args;
        if (under_callgrind)
            args = {"valgrind", "--tool=callgrind", "--quiet",
                    "--callgrind-out-file=" + (callgrind_dir / (std::string("callgrind.out.") + phase)).string()};
        args.push_back(agent_bin);
        args.push_back("run");
        return args;
    };

    {
        vt::FakePhone usbmux(R"({"port": 27015, "devices": []})");
        const fs::path data = dir.path() / "idle";
        fs::create_directories(data);
        TickCounter ticks(data);
        const pid_t agent = spawn(agent_command("idle"), {"VELTRANI_GPS_DIR=" + data.string()}, dir.path() / "idle.out");
        std::this_thread::sleep_for(under_callgrind ? 15s : 3s);
        measure("no device", agent, ticks, usbmux, window, dir.path(), 0, callgrind_dir);
        stop(agent);
    }

    std::vector<std::string> udids;
    std::vector<vt::TunnelPhoneOptions> phones;
    for (int i = 1; i <= phone_count; ++i) {
        vt::TunnelPhoneOptions o;
        o.udid = "00008120-00000000000A0" + std::to_string(i);
        o.device_name = "Bench Phone " + std::to_string(i);
        udids.push_back(o.udid);
        phones.push_back(o);
    }
    const auto fixture = vt::make_pairing_fixture(dir.path(), udids.front());
    // The phones log their TLS handshakes too, for the share that resumed.
    vt::FakePhone usbmux("{\"log_handshakes\": true, " + vt::tunnel_phones_config(fixture, phones).substr(1));
    const fs::path data = dir.path() / "eight";
    fs::create_directories(data);
    TickCounter ticks(data);
    const pid_t agent = spawn(agent_command("phones"), {"VELTRANI_GPS_DIR=" + data.string()}, dir.path() / "eight.out");
    std::this_thread::sleep_for(under_callgrind ? 15s : 2s);
    for (const auto& udid : udids) {
        const std::string set = "VELTRANI_GPS_DIR='" + data.string() + "' '" + agent_bin +
                                "' set 48.8584 2.2945 manual " + udid + " >/dev/null 2>&1";
        if (std::system(set.c_str()) != 0) std::fprintf(stderr, "set failed for %s\n", udid.c_str());
    }
    bool held = false;
    for (int i = 0; i < (under_callgrind ? 6000 : 600) && !held; ++i) {
        std::this_thread::sleep_for(100ms);
        held = all_spoofing(data, udids);
    }
    if (!held) {
        std::fprintf(stderr, "the %d phones did not all hold the location in time (see %s)\n", phone_count,
                     (dir.path() / "eight.out").c_str());
        stop(agent);
        return 1;
    }
    const std::string phase = std::to_string(phone_count) + " devices holding a location";
    measure(phase.c_str(), agent, ticks, usbmux, window, dir.path(), udids.size(), callgrind_dir);
    stop(agent);
    return 0;
}
