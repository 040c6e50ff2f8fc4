// Paths and the UTF-8 text they travel in. Every path that comes from text
// (a settings file, an argument, the environment, JSON) becomes a path here,
// and every path printed or written goes back through here: on Windows a
// std::filesystem::path built from a std::string reads it in the ANSI code
// page, and .string() writes that code page, so a folder such as
// C:\Users\José\... would be changed on the way in or out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::platform {

// UTF-8 text as a path. On POSIX the bytes are the path; on Windows the text
// is read as UTF-8 (an invalid sequence becomes U+FFFD).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8; none when it is not Unicode (bytes that are not UTF-8 on
// POSIX, a lone surrogate on Windows). For what is written and read back.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 for messages and logs: what is not Unicode becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace veltrani::platform
