// Helpers shared by the property-list tests: byte conversions, temporary
// folders and running Debian's python3 or openssl as oracles.
#pragma once

#include "veltrani/testing/fake_phone.hpp"
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plist_test {

std::vector<std::uint8_t> bytes_of(std::string_view s);
std::string text_of(const std::vector<std::uint8_t>& b);

// A fresh folder under the system temporary folder, removed on destruction.
using TempDir = veltrani::testing::TempDir;

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
void write_file(const std::filesystem::path& p, std::string_view text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};
// Runs a shell command line and collects what it prints.
CommandResult run_command(const std::string& command_line);
// Runs a python script file with Debian's own python3.
CommandResult run_python(const std::filesystem::path& script, const std::string& args);

}  // namespace plist_test
