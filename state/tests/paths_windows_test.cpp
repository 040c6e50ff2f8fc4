// The data folder as the Windows programs find it, from the real
// environment block (wide variables, Windows paths).
#ifdef _WIN32
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"

namespace fs = std::filesystem;
using namespace veltrani::state;

namespace {

constexpr std::array<const wchar_t*, 5> kVars = {L"VELTRANI_GPS_DIR", L"LOCALAPPDATA", L"USERPROFILE", L"TMP", L"TEMP"};

// Sets exactly the given variables of kVars for one case, then restores them.
class Env {
public:
    Env() {
        for (std::size_t i = 0; i < kVars.size(); ++i) {
            wchar_t buf[32768];
            const DWORD n = ::GetEnvironmentVariableW(kVars[i], buf, 32768);
            if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_[i] = std::wstring(buf, n);
            ::SetEnvironmentVariableW(kVars[i], nullptr);
        }
    }
    ~Env() {
        for (std::size_t i = 0; i < kVars.size(); ++i)
            ::SetEnvironmentVariableW(kVars[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    void set(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }

private:
    std::array<std::optional<std::wstring>, kVars.size()> saved_;
};

}  // namespace

TEST(WindowsDataDir, ChainFromLocalAppData) {
    const struct {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> env;
        const wchar_t* data_dir;
    } cases[] = {
        {{{L"VELTRANI_GPS_DIR", L"D:\\state"}, {L"LOCALAPPDATA", L"C:\\Users\\a\\AppData\\Local"}}, L"D:\\state"},
        {{{L"VELTRANI_GPS_DIR", L""}, {L"LOCALAPPDATA", L"C:\\Users\\a\\AppData\\Local"}},
         L"C:\\Users\\a\\AppData\\Local\\Veltrani GPS"},
        // Non-ASCII names arrive whole through the wide environment.
        {{{L"LOCALAPPDATA", L"C:\\Users\\Ren\u00e9e\\AppData\\Local"}, {L"USERPROFILE", L"C:\\Users\\x"}},
         L"C:\\Users\\Ren\u00e9e\\AppData\\Local\\Veltrani GPS"},
        {{{L"USERPROFILE", L"C:\\Users\\a"}}, L"C:\\Users\\a\\Veltrani GPS"},
        // Set but empty: still the choice, so the temporary folder follows.
        {{{L"LOCALAPPDATA", L""}, {L"USERPROFILE", L"C:\\Users\\a"}, {L"TMP", L"C:\\T"}, {L"TEMP", L"C:\\T"}},
         L"C:\\T\\Veltrani GPS"},
        {{{L"TMP", L"C:\\T"}, {L"TEMP", L"C:\\T"}}, L"C:\\T\\Veltrani GPS"},
    };
    for (const auto& c : cases) {
        Env env;
        for (const auto& [k, v] : c.env) env.set(k, v);
        const fs::path want(c.data_dir);  // native path: a wide string
        EXPECT_EQ(resolve_data_dir(), want) << veltrani::platform::path_text(want);
        EXPECT_EQ(resolve_log_dir(), want / "logs") << veltrani::platform::path_text(want);
    }
}

#endif  // _WIN32
