// What the Windows sources of the platform layer share: the thread's last
// error as an OsError, handles kept as integers, and UTF-8 <-> UTF-16.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "veltrani/platform/os_error.hpp"

namespace veltrani::platform::win {

inline OsError last_error() {
    return OsError::from(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

inline HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// None when the text is not valid UTF-16 (a lone surrogate).
inline std::optional<std::string> narrow(std::wstring_view w) {
    if (w.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

}  // namespace veltrani::platform::win

#endif
