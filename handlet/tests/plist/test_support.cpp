/*
 * Converts between text and bytes, reads and writes whole files, and runs shell commands for the
 * property-list tests. run_python only builds a command line and leaves the rest to run_command,
 * which gathers all output before it asks for the exit status.
 */
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace plist_test {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }


void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

CommandResult run_command(const std::string& command_line) {
    CommandResult r;
    // The parentheses make the redirection cover the whole command line, even when it holds
    // several commands.
    FILE* pipe = popen(("(" + command_line + ") 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    const int status = pclose(pipe);
#ifdef _WIN32
    r.status = status;  // the command's exit code itself
#else
    // A command ended by a signal has no exit code and gives -1, the same as one that could not be
    // started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return r;
}

CommandResult run_python(const std::filesystem::path& script, const std::string& args) {
    return run_command(std::string(VELTRANI_PYTHON) + " '" + script.string() + "' " + args);
}

}  // namespace plist_test
