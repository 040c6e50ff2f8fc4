// UTF-8 texts as paths and back, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "veltrani/platform/path_text.hpp"

namespace veltrani::update::detail {

inline std::filesystem::path utf8_path(std::string_view text) { return platform::path_from_utf8(text); }

inline std::string path_utf8(const std::filesystem::path& p) { return platform::path_text(p); }

// `p` with `suffix` added to its last part: a name beside it.
inline std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    std::filesystem::path out = p;
    out += utf8_path(suffix);
    return out;
}

}  // namespace veltrani::update::detail
