// UTF-8 texts as paths and back, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "veltrani/platform/path_text.hpp"

namespace veltrani::update::detail {

inline std::filesystem::path utf8_path(std::string_view text) { return platform::path_from_utf8(text); }

inline std::string path_utf8(const std::filesystem::path& p) { return platform::path_text(p); }

}  // namespace veltrani::update::detail
