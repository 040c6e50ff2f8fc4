// Fatal errors: an internal invariant that failed, a runtime that cannot be
// built, an argument that is not text, a console that cannot be written.
// They run the fatal-error hook and end the program with status 101.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veltrani::agent {

inline constexpr int kFatalExitStatus = 101;

// Gets the fatal error's description ("where: what").
using FatalHook = std::function<void(const std::string& description)>;

// The hook that prints the usual report on standard error.
FatalHook default_fatal_hook();
// Takes the current hook out (the default one when none was set).
FatalHook take_fatal_hook();
void set_fatal_hook(FatalHook hook);

// Runs the current hook with `description` (no exit).
void run_fatal_hook(const std::string& description);

// Runs the hook, then ends the process with status 101.
[[noreturn]] void fatal_error(const std::string& description);

// Routes exceptions that escape to std::terminate through fatal_error.
void install_terminate_handler();

}  // namespace veltrani::agent
