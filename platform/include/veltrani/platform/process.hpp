// Running a helper program to its end with its output captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

// The program `name` in the folders of PATH, in order. Only absolute PATH
// entries are searched: an empty or relative entry would mean the current
// folder, where anyone could have left a program of that name. A name with
// a folder separator is refused. Not found: "No such file or directory".
veltrani::Result<std::filesystem::path, OsError> find_program_on_path(std::string_view name);

#ifdef _WIN32
// A program of the system's own, `file_name` (with its extension) in the
// system folder (C:\Windows\System32): run by that full path, since
// CreateProcessW neither searches for nor completes a bare name.
veltrani::Result<std::filesystem::path, OsError> system_program_path(std::string_view file_name);
#endif

struct ProcessOutput {
    // The exit status; none when the program did not exit by itself (a
    // signal ended it).
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The program outlived the time limit of `run_captured_within` and was
    // ended; what it wrote until then is kept.
    bool timed_out = false;
    bool success() const { return exit_code && *exit_code == 0; }
};

// Runs `program` with `args` (not including the program itself), standard
// input empty, standard output and error captured (each up to `max_capture`
// bytes; the rest is read and dropped), and waits for it to end. Fails when
// the program cannot be started. On Windows the program inherits exactly its
// own three standard handles, so helpers started at the same time on other
// threads never hold each other's pipes open.
veltrani::Result<ProcessOutput, OsError> run_captured(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::size_t max_capture = 1024 * 1024);

// The same, but the program is ended (terminated) once `limit` has passed;
// the output then has `timed_out` set and no exit code.
veltrani::Result<ProcessOutput, OsError> run_captured_within(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds limit,
                                                             std::size_t max_capture = 1024 * 1024);

// Opens a link or a folder with the user's own handler (xdg-open on Linux,
// the shell's handler on Windows), without waiting for it. The target is
// handed over as one argument, never through a command line built from it;
// a target that a handler could take for an option (leading "-") is refused.
veltrani::Result<void, OsError> open_with_system_handler(const std::string& target);

}  // namespace veltrani::platform
