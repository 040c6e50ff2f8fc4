#include "veltrani/platform/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace veltrani::platform {
namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
FatalHook& hook_slot() {
    static FatalHook hook;
    return hook;
}
// -1: abort.
std::atomic<int>& exit_status() {
    static std::atomic<int> status{-1};
    return status;
}

}  // namespace

FatalHook plain_fatal_hook() {
    return [](const std::string& description) {
        // Standard error may be the very thing that failed; nothing more can
        // be done about that here.
        const std::string text = description + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

FatalHook take_fatal_hook() {
    std::lock_guard lock(hook_mutex());
    FatalHook hook = std::move(hook_slot());
    hook_slot() = nullptr;
    return hook ? hook : plain_fatal_hook();
}

void set_fatal_hook(FatalHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void run_fatal_hook(const std::string& description) {
    FatalHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (!hook) hook = plain_fatal_hook();
    hook(description);
}

void set_fatal_exit_status(std::optional<int> status) { exit_status() = status ? *status : -1; }

void fatal(const std::string& description) {
    // A second failure while reporting the first (the hook itself failing)
    // only ends the process.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) run_fatal_hook(description);
    std::fflush(stdout);
    const int status = exit_status();
    if (status < 0) std::abort();
    std::_Exit(status);
}

}  // namespace veltrani::platform
