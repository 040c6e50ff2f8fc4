/*
 * Decides how the agent reports a fatal error: the default hook writes the description to standard
 * error, and the terminate handler turns an uncaught exception into such a description and passes
 * it to platform::fatal.
 */
#include "veltrani/agent/fatal.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace veltrani::agent {

platform::FatalHook default_fatal_hook() {
    return [](const std::string& description) {
        // Standard error may be the very thing that failed; nothing more can
        // be done about that here.
        const std::string text = "veltrani-gps-agent: fatal error: " + description + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

void install_fatal_handling() {
    platform::set_fatal_hook(default_fatal_hook());
    platform::set_fatal_exit_status(kFatalExitStatus);
    std::set_terminate([] {
        std::string what = "terminate called without an active exception";
        // Rethrowing is how the handler learns the exception's type. With no exception active, as
        // when a joinable std::thread is destroyed, the text set above stands.
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = std::string("uncaught exception: ") + ex.what();
            } catch (...) {
                what = "uncaught exception of an unknown type";
            }
        }
        platform::fatal(what);
    });
}

}  // namespace veltrani::agent
