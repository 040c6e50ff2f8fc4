/*
 * Writes console lines to the process's standard streams or collects them in two strings in
 * memory. StdConsole goes through write_line, where a failed write is fatal; MemoryConsole holds
 * one mutex for appending and for reading, so a reader gets a copy made of whole lines.
 */
#include "veltrani/agent/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "veltrani/agent/fatal.hpp"

namespace veltrani::agent {
namespace {

void write_line(std::FILE* stream, std::string_view line, const char* name) {
    std::string text(line);
    text.push_back('\n');
    // Cleared first so that a stale code is not reported; if it is still 0 after a failure, the
    // message says just "write failed".
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!written) {
        const int e = errno;
        platform::fatal(std::string("failed printing to ") + name + ": " + (e ? std::strerror(e) : "write failed"));
    }
}

}  // namespace

void StdConsole::out(std::string_view line) { write_line(stdout, line, "stdout"); }
void StdConsole::err(std::string_view line) { write_line(stderr, line, "stderr"); }

void MemoryConsole::out(std::string_view line) {
    std::lock_guard lock(mutex_);
    out_.append(line);
    out_.push_back('\n');
}

void MemoryConsole::err(std::string_view line) {
    std::lock_guard lock(mutex_);
    err_.append(line);
    err_.push_back('\n');
}

std::string MemoryConsole::out_text() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string MemoryConsole::err_text() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace veltrani::agent
