// Fatal errors: an internal invariant that failed, anywhere in the system.
// `fatal` reports the description through the installed hook and ends the
// process. Without a program of its own set-up, the report is the bare text on
// standard error and the process aborts; a program may install its own report
// and exit status once, at its start.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrani::platform {

// Gets the fatal error's description ("where: what"); it only reports.
using FatalHook = std::function<void(const std::string& description)>;

// The report used when no hook was set: the description on standard error.
FatalHook plain_fatal_hook();
// Takes the current hook out (the plain one when none was set).
FatalHook take_fatal_hook();
void set_fatal_hook(FatalHook hook);

// Runs the current hook with `description` (no exit).
void run_fatal_hook(const std::string& description);

// The exit status after the report; none (the default) aborts.
void set_fatal_exit_status(std::optional<int> status);

// Runs the hook, then ends the process.
[[noreturn]] void fatal(const std::string& description);

}  // namespace veltrani::platform
