#include "veltrani/agent/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace veltrani::agent {
namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
FatalHook& hook_slot() {
    static FatalHook hook;
    return hook;
}

}  // namespace

FatalHook default_fatal_hook() {
    return [](const std::string& description) {
        // Standard error may be the very thing that failed; nothing more can
        // be done about that here.
        const std::string text = "veltrani-gps-agent: fatal error: " + description + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

FatalHook take_fatal_hook() {
    std::lock_guard lock(hook_mutex());
    FatalHook hook = std::move(hook_slot());
    hook_slot() = nullptr;
    return hook ? hook : default_fatal_hook();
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
    if (!hook) hook = default_fatal_hook();
    hook(description);
}

void fatal_error(const std::string& description) {
    // A second failure while reporting the first (the hook itself failing)
    // only ends the process.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) run_fatal_hook(description);
    std::fflush(stdout);
    std::_Exit(kFatalExitStatus);
}

void install_terminate_handler() {
    std::set_terminate([] {
        std::string what = "terminate called without an active exception";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = std::string("uncaught exception: ") + ex.what();
            } catch (...) {
                what = "uncaught exception of an unknown type";
            }
        }
        fatal_error(what);
    });
}

}  // namespace veltrani::agent
