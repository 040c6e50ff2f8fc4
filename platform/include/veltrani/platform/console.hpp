// The console's side of a long-lived worker: its Ctrl+C, and the end of its
// standard input when a supervisor holds that as a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "veltrani/result.hpp"

namespace veltrani::platform {

// The program's arguments as UTF-8, the program's own name first. On Windows
// they come from the wide command line (argv is in the ANSI code page there);
// an unpaired surrogate is kept as its three-byte form, which is not valid
// UTF-8, so the caller's check for text that is not Unicode still sees it.
std::vector<std::string> command_line_utf8(int argc, char** argv);

// Makes a Windows console show the UTF-8 this program writes (the console's
// code page is an ANSI one otherwise); nothing elsewhere.
void use_utf8_console();

// Whether `fd` (0, 1 or 2) is a terminal, not a file or a pipe.
bool is_terminal(int fd);

// Blocks until the input behind `fd` ends or a read on it fails, reading and
// dropping whatever arrives. Every byte value is data: on Windows the raw
// handle is read, so a Ctrl+Z byte does not end it as text mode would.
void read_until_end_of_input(int fd);

#ifdef _WIN32
// While one of these lives, a Ctrl+C at the console runs its callback (on a
// thread of the system's) and is handled: the process goes on. When it was
// given one, the console's end (its window closing, log-off, shut-down) runs
// `on_console_end` on the system's thread; the system ends the process once
// the handler returns, so that callback returns only when the work that must
// come first is done (the system allows a few seconds). Ctrl+Break, and an
// event with no listener for it, keep the system's default, which ends the
// process. The console control handler is installed once, with the first
// listener.
class CtrlCListener {
public:
    // Fails when the handler cannot be installed.
    static Result<CtrlCListener, int> listen(std::function<void()> on_ctrl_c,
                                             std::function<void()> on_console_end = {});

    CtrlCListener(CtrlCListener&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    CtrlCListener& operator=(CtrlCListener&& other) noexcept;
    CtrlCListener(const CtrlCListener&) = delete;
    CtrlCListener& operator=(const CtrlCListener&) = delete;
    ~CtrlCListener() { release(); }

    // Stops listening; a later Ctrl+C gets the default handling again.
    void release();

private:
    explicit CtrlCListener(int slot) : slot_(slot) {}
    int slot_ = -1;
};
#endif

}  // namespace veltrani::platform
