// Windows side of the user's registry values.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "veltrani/platform/registry.hpp"
#include "windows_text.hpp"

namespace veltrani::platform {
namespace {

// Registry functions return their error code directly instead of through GetLastError, so the code
// is passed in.
OsError registry_error(LONG code) {
    return OsError::from(std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

// An absent key or value gives an empty optional, not an error. Only REG_SZ is accepted, so a
// value of another type comes back as an error.
veltrani::Result<std::optional<std::string>, OsError> read_user_string(std::string_view subkey,
                                                                       std::string_view name) {
    const std::wstring key = win::widen(subkey);
    const std::wstring value = win::widen(name);
    // The size first, then the data; a value that grew in between is asked for again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        LONG r = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
        if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
        if (r != ERROR_SUCCESS) return veltrani::err(registry_error(r));
        // The size is in bytes while the buffer holds wide characters; the extra element covers
        // rounding. A size of 10 bytes gives 6 elements.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
        // Goes in as the buffer's size in bytes and comes back as the number of bytes stored.
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        r = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &got);
        if (r == ERROR_MORE_DATA) continue;
        // Checked again because the value may be deleted between the two calls.
        if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
        if (r != ERROR_SUCCESS) return veltrani::err(registry_error(r));
        // `got` counts the terminating nul that RegGetValueW guarantees.
        std::size_t chars = got / sizeof(wchar_t);
        while (chars > 0 && buf[chars - 1] == L'\0') --chars;
        auto text = win::narrow(std::wstring_view(buf.data(), chars));
        if (!text) return veltrani::err(OsError::custom("the registry value is not valid Unicode"));
        return std::optional<std::string>(std::move(*text));
    }
    // Reached when the value had outgrown its freshly measured size on all four attempts.
    return veltrani::err(registry_error(ERROR_MORE_DATA));
}

// Creates the subkey if it is missing and replaces an existing value.
veltrani::Result<void, OsError> write_user_string(std::string_view subkey, std::string_view name,
                                                  std::string_view data) {
    const std::wstring key = win::widen(subkey);
    const std::wstring value = win::widen(name);
    const std::wstring text = win::widen(data);
    // The byte count of a REG_SZ value includes the terminating nul: "abc" is stored as (3 + 1) *
    // 2 = 8 bytes.
    const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    const LONG r = ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), REG_SZ, text.c_str(), bytes);
    if (r != ERROR_SUCCESS) return veltrani::err(registry_error(r));
    return {};
}

// A key or value that is already gone counts as success, so the call can be repeated.
veltrani::Result<void, OsError> delete_user_value(std::string_view subkey, std::string_view name) {
    const std::wstring key = win::widen(subkey);
    const std::wstring value = win::widen(name);
    const LONG r = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND)
        return veltrani::err(registry_error(r));
    return {};
}

}  // namespace veltrani::platform

#endif  // _WIN32
