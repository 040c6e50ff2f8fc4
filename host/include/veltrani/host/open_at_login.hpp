// Open at Login: whether this program starts when the user signs in, and the
// switch. On Windows it is the value "Veltrani GPS" in the user's Run key,
// read and written through the registry (the reg.exe form below is kept for
// its callers that pass a runner); on Linux an XDG autostart entry.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/result.hpp"

namespace veltrani::host {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "Veltrani GPS";

struct OpenAtLoginState {
    enum class Kind { Registered, RegisteredElsewhere, NotRegistered };
    Kind kind = Kind::NotRegistered;
    std::string registered_path;  // RegisteredElsewhere: the path without its quotes
    bool operator==(const OpenAtLoginState&) const = default;
};

// Runs reg.exe with the arguments: its standard output, or its trimmed
// standard error when it failed, or the start failure's text.
using RegRunner = std::function<veltrani::Result<std::string, std::string>(const std::vector<std::string>& args)>;
veltrani::Result<std::string, std::string> run_reg(const std::vector<std::string>& args);

// The data of "Veltrani GPS" (type REG_SZ) in a `reg query` output.
std::optional<std::string> parse_reg_query_value(std::string_view output);
// The state for a registered data text (none: not registered).
OpenAtLoginState open_at_login_state(const std::optional<std::string>& data, const std::filesystem::path& exe);

// The registry form (Windows; tests pass their own runner).
std::optional<std::string> query_open_at_login_value(const RegRunner& reg);
OpenAtLoginState is_open_at_login_reg(const std::filesystem::path& exe, const RegRunner& reg);
veltrani::Result<void, std::string> register_open_at_login_reg(const std::filesystem::path& exe, bool on,
                                                               const RegRunner& reg);

// The XDG form (Linux): "Veltrani GPS.desktop" in the autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
std::filesystem::path autostart_entry_path();
// The Exec value of a desktop entry, quoted for it.
std::string desktop_exec_quote(std::string_view path);
// The program an autostart entry's text starts, unquoted; none when the entry
// is not ours or holds no Exec line.
std::optional<std::string> parse_autostart_exec(std::string_view entry);
OpenAtLoginState is_open_at_login_xdg(const std::filesystem::path& exe, const std::filesystem::path& entry);
veltrani::Result<void, std::string> register_open_at_login_xdg(const std::filesystem::path& exe, bool on,
                                                               const std::filesystem::path& entry);

// This system's form: on Windows the registry itself, on Linux the XDG form.
OpenAtLoginState is_open_at_login(const std::filesystem::path& exe);
veltrani::Result<void, std::string> register_open_at_login(const std::filesystem::path& exe, bool on);

inline constexpr std::string_view kOwnPathUnknown = "this application's location could not be determined";
// The text the switch shows when it fails.
std::string open_at_login_failure_text(std::string_view error);

}  // namespace veltrani::host
