// UTF-8 texts as paths and back, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrani::update::detail {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace veltrani::update::detail
