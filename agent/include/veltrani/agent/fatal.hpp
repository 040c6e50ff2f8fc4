// Fatal errors in the agent: an internal invariant that failed, a runtime that
// cannot be built, an argument that is not text, a console that cannot be
// written. They go through `platform::fatal`, which the agent sets up to run
// its hook and end the program with status 101.
#pragma once

#include "veltrani/platform/fatal.hpp"

namespace veltrani::agent {

inline constexpr int kFatalExitStatus = 101;

// The hook that prints the agent's usual report on standard error.
platform::FatalHook default_fatal_hook();

// Makes fatal errors the agent's: its report, exit status 101, and exceptions
// that escape to std::terminate routed through `platform::fatal`.
void install_fatal_handling();

}  // namespace veltrani::agent
