/*
 * Converts between filesystem paths and UTF-8 text. On Windows this means going through UTF-16;
 * elsewhere a path is plain bytes that may not be UTF-8 at all. There path_to_utf8 gives nothing
 * for such a path, while path_text always gives some text, which need not lead back to the same
 * file.
 */
#include "veltrani/platform/path_text.hpp"

#include "veltrani/utf8.hpp"

#ifdef _WIN32
#include "windows_text.hpp"
#endif

namespace veltrani::platform {

#ifdef _WIN32

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::widen(text)); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::string path_text(const std::filesystem::path& path) {
    const std::wstring& w = path.native();
    if (w.empty()) return {};
    // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    // The first call only measured. Given an explicit length it counts no terminator, so n is
    // exactly the text's size.
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    if (!utf8::is_valid(path.native())) return std::nullopt;
    return path.native();
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

#endif

}  // namespace veltrani::platform
