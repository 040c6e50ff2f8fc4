// A program that updates itself, for the apply tests. Its version is the
// content of "version.txt" beside it, so a release of the same program with
// another version.txt is an update. Settings come from the environment:
// VELTRANI_TEST_FEED (folder or address), VELTRANI_TEST_STAGING and
// VELTRANI_TEST_KEY. Every start appends a line to "log.txt" beside it.
//
//   update_test_app apply   check, download, apply and restart, then exit
//   update_test_app         (and the framework's own arguments) log and exit
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/update/manager.hpp"
#include "veltrani/update/startup.hpp"

namespace fs = std::filesystem;
namespace up = veltrani::update;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void log_line(const fs::path& dir, const std::string& line) {
    std::ofstream(dir / "log.txt", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto exe = veltrani::platform::current_executable_path();
    if (!exe) return 2;
    const fs::path dir = exe->parent_path();
    std::string version = read_all(dir / "version.txt");
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    const fs::path staging = veltrani::platform::get_env("VELTRANI_TEST_STAGING").value_or("");

    up::StartupOptions startup;
    startup.current_version = version;
    startup.staging_dir = staging;
    startup.install_dir = dir;
    startup.on_uninstall = [&](const std::string& v) { log_line(dir, "uninstall hook " + v); };
    if (up::run_startup_step(args, startup) == up::StartupAction::Exit) return 0;

    const bool restarted = !args.empty() && args[0] == up::kRestartedFlag;
    const bool old_gone = read_all(dir / "log.txt").find("old exiting") != std::string::npos;
    const bool old_left = fs::exists(dir / ("update_test_app" + std::string(up::kOldSuffix)));
    log_line(dir, "started " + version + (restarted ? " restarted" : "") + (old_gone ? " after-old" : "") +
                      (old_left ? " old-left" : ""));
    if (args.empty() || args[0] != "apply") return 0;

    up::ManagerOptions o;
    const std::string feed = veltrani::platform::get_env("VELTRANI_TEST_FEED").value_or("");
    if (fs::is_directory(feed)) {
        o.feed = up::FolderFeed{feed};
    } else {
        o.feed = up::WebFeed{feed};
    }
    o.current_version = version;
    auto key = up::parse_public_key(veltrani::platform::get_env("VELTRANI_TEST_KEY").value_or(""));
    if (!key) return 2;
    o.public_key = *key;
    o.staging_dir = staging;
    o.install_dir = dir;
    o.program = *exe;
    auto manager = up::UpdateManager::open(o);
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().message.c_str());
        return 3;
    }
    auto found = manager->check_for_update();
    if (!found || !found->has_value()) {
        std::fprintf(stderr, "%s\n", found ? "no update" : found.error().message.c_str());
        return 3;
    }
    auto got = manager->download(**found);
    if (!got) {
        std::fprintf(stderr, "%s\n", got.error().message.c_str());
        return 3;
    }
    auto waiting = manager->downloaded_update();
    if (!waiting || !waiting->has_value()) return 3;
    auto applied = manager->apply_and_restart(**waiting);
    if (!applied) {
        std::fprintf(stderr, "%s\n", applied.error().message.c_str());
        return 3;
    }
    // Linger a little: the new copy must wait for this one to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    log_line(dir, "old exiting");
    return 0;
}
