/*
 * Reads and changes whether the program starts when the user logs in, kept as a Run value in the
 * registry on Windows and as a desktop entry in the autostart folder elsewhere. is_open_at_login
 * and register_open_at_login choose the platform's way at compile time. A state tells apart no
 * entry, an entry for this executable and an entry for another path. Writer and reader must agree
 * on quoting: open_at_login_state strips the double quotes put around the registry path, and
 * parse_autostart_exec undoes desktop_exec_quote.
 */
#include "veltrani/host/open_at_login.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/platform/registry.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::host {

namespace {

constexpr std::string_view kWs = " \t\r\n\f\v";

std::string_view trim_ws(std::string_view s) {
    const auto b = s.find_first_not_of(kWs);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
               const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
               return lx == ly;
           });
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

// Yields standard output on success. A program that cannot be found or started gives an error with
// a fixed prefix, while a run that ends in failure gives its trimmed standard error text.
veltrani::Result<std::string, std::string> run_reg(const std::vector<std::string>& args) {
#ifdef _WIN32
    // The system's own reg.exe by its full path: a bare "reg" is neither
    // searched for nor completed, and one in another folder is not ours to run.
    auto found = platform::system_program_path("reg.exe");
#else
    auto found = platform::find_program_on_path("reg");
#endif
    if (!found) return veltrani::err("could not run reg.exe: " + found.error().to_string());
    const std::filesystem::path program = *found;
    auto out = platform::run_captured(program, args);
    if (!out) return veltrani::err("could not run reg.exe: " + out.error().to_string());
    if (!out->success()) return veltrani::err(std::string(trim_ws(utf8::lossy(out->stderr_bytes))));
    return utf8::lossy(out->stdout_bytes);
}

// Takes what follows the type on the first line that holds both the value name and REG_SZ. A line
// with the name but no such type is passed over, while a matching line without data ends the
// search with nothing.
std::optional<std::string> parse_reg_query_value(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find(kRunValueName) != std::string_view::npos) {
            if (const auto type = line.find("REG_SZ"); type != std::string_view::npos) {
                // 6 is the length of REG_SZ. Only the ends are trimmed, so spaces inside a path
                // survive.
                const std::string_view data = trim_ws(line.substr(type + 6));
                if (data.empty()) return std::nullopt;
                return std::string(data);
            }
        }
        if (end == output.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

OpenAtLoginState open_at_login_state(const std::optional<std::string>& data, const std::filesystem::path& exe) {
    if (!data) return {};
    const std::string_view trimmed = trim_ws(*data);
    if (trimmed.empty()) return {};
    const std::string_view stripped = strip_quotes(trimmed);
    // Windows paths ignore case, so a difference in ASCII case still counts as this executable. A
    // value with arguments after the path does not match and is reported as registered elsewhere.
    if (equal_ignoring_ascii_case(stripped, platform::path_text(exe))) return {OpenAtLoginState::Kind::Registered, {}};
    return {OpenAtLoginState::Kind::RegisteredElsewhere, std::string(stripped)};
}

std::optional<std::string> query_open_at_login_value(const RegRunner& reg) {
    auto out = reg({"query", std::string(kRunKey), "/v", std::string(kRunValueName)});
    // A failed query and an absent value look the same to callers.
    if (!out) return std::nullopt;
    return parse_reg_query_value(*out);
}

OpenAtLoginState is_open_at_login_reg(const std::filesystem::path& exe, const RegRunner& reg) {
    return open_at_login_state(query_open_at_login_value(reg), exe);
}

veltrani::Result<void, std::string> register_open_at_login_reg(const std::filesystem::path& exe, bool on,
                                                               const RegRunner& reg) {
    if (on) {
        // The quotes keep a path with spaces together as one program, and /f overwrites an
        // existing value without a prompt.
        auto added = reg({"add", std::string(kRunKey), "/v", std::string(kRunValueName), "/t", "REG_SZ", "/d",
                          "\"" + platform::path_text(exe) + "\"", "/f"});
        if (!added) return veltrani::err(std::move(added).error());
        return {};
    }
    // reg fails when asked to delete a value that does not exist, so asking first lets switching
    // off twice succeed.
    if (!query_open_at_login_value(reg)) return {};
    auto deleted = reg({"delete", std::string(kRunKey), "/v", std::string(kRunValueName), "/f"});
    if (!deleted) return veltrani::err(std::move(deleted).error());
    return {};
}

std::filesystem::path autostart_entry_path() {
    std::filesystem::path base;
    // The base directory rules want an absolute XDG_CONFIG_HOME; a relative one is passed over in
    // favour of .config under HOME. The temporary folder is the last resort when neither helps.
    if (auto config = platform::get_env("XDG_CONFIG_HOME"); config && !config->empty() &&
                                                          platform::path_from_utf8(*config).is_absolute()) {
        base = platform::path_from_utf8(*config);
    } else if (auto home = platform::get_env("HOME"); home && !home->empty()) {
        base = platform::path_from_utf8(*home) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "autostart" / (std::string(kRunValueName) + ".desktop");
}

std::string desktop_exec_quote(std::string_view path) {
    // The argument is quoted for Exec: a backslash before the double quote,
    // backquote, dollar sign and backslash; a percent sign is a field code
    // and is written twice. The value then takes the file's string escapes.
    std::string arg = "\"";
    // The two layers multiply: a dollar sign becomes \$ here and \\$ in the file, a single
    // backslash ends up as four, and 50% becomes 50%%.
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    arg += '"';
    std::string value;
    for (char c : arg) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

// The first Exec line of the main group decides, even when it turns out empty. Returns the program
// alone; arguments after it are dropped.
std::optional<std::string> parse_autostart_exec(std::string_view entry) {
    bool in_entry = false;
    std::size_t start = 0;
    while (start < entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string_view::npos) end = entry.size();
        std::string_view line = entry.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Other groups, such as those for extra actions, may carry Exec lines of their own,
            // which must not be taken for the program.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry || line.substr(0, 5) != "Exec=") continue;
        std::string_view value = line.substr(5);
        // Undo the string escape of the file, then the Exec quoting.
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash that ends the value has nothing to escape and is kept as it is. An
            // unknown escape yields the character itself, which also covers the doubled backslash.
            if (value[i] == '\\' && i + 1 < value.size()) {
                const char n = value[++i];
                unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
            } else {
                unescaped += value[i];
            }
        }
        std::string program;
        std::string_view v = unescaped;
        // In quotes the program runs to the first unescaped quote and may hold spaces; without
        // them it ends at the first space, or at the end of the text.
        if (!v.empty() && v.front() == '"') {
            for (std::size_t i = 1; i < v.size(); ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) {
                    program += v[++i];
                } else if (v[i] == '"') {
                    break;
                } else {
                    program += v[i];
                }
            }
        } else {
            program = std::string(v.substr(0, v.find(' ')));
        }
        std::string plain;
        for (std::size_t i = 0; i < program.size(); ++i) {
            plain += program[i];
            // Skips the second sign of a pair, so 50%% gives 50%; a lone percent sign stays.
            if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
        }
        if (plain.empty()) return std::nullopt;
        return plain;
    }
    return std::nullopt;
}

// Compares the path exactly, case included, unlike the registry side. An entry that is absent,
// over 64 KiB, unreadable or without a program counts as no registration.
OpenAtLoginState is_open_at_login_xdg(const std::filesystem::path& exe, const std::filesystem::path& entry) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(entry, ec)) return {};
    std::string text;
    auto read = platform::read_file_bounded(entry, 64 * 1024);
    if (!read || !*read) return {};
    text = std::move(**read);
    auto program = parse_autostart_exec(text);
    if (!program) return {};
    if (*program == platform::path_text(exe)) return {OpenAtLoginState::Kind::Registered, {}};
    return {OpenAtLoginState::Kind::RegisteredElsewhere, std::move(*program)};
}

veltrani::Result<void, std::string> register_open_at_login_xdg(const std::filesystem::path& exe, bool on,
                                                               const std::filesystem::path& entry) {
    std::error_code ec;
    if (!on) {
        if (!std::filesystem::exists(entry, ec)) return {};
        // remove returns false without an error when the file vanished after the check above; that
        // is the wanted end state, so only a real error is reported.
        if (!std::filesystem::remove(entry, ec) && ec) return veltrani::err(ec.message());
        return {};
    }
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return veltrani::err(ec.message());
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(kRunValueName) +
                             "\nExec=" + desktop_exec_quote(platform::path_text(exe)) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    auto written = platform::write_file_atomically(entry, text);
    if (!written) return veltrani::err(written.error().to_string());
    return {};
}

#ifdef _WIN32
namespace {

// The Run key below HKEY_CURRENT_USER.
constexpr std::string_view kRunSubkey = kRunKey.substr(5);
// The registry helpers take the key without its root, so kRunSubkey drops exactly these five
// characters; a kRunKey with another root then stops the build rather than naming a wrong key.
static_assert(kRunKey.substr(0, 5) == "HKCU\\");

}  // namespace
#endif

OpenAtLoginState is_open_at_login(const std::filesystem::path& exe) {
#ifdef _WIN32
    // Straight from the registry: reg.exe's output is in the console's code
    // page, which cannot hold every path.
    auto data = platform::read_user_string(kRunSubkey, kRunValueName);
    if (!data) return {};
    return open_at_login_state(*data, exe);
#else
    return is_open_at_login_xdg(exe, autostart_entry_path());
#endif
}

veltrani::Result<void, std::string> register_open_at_login(const std::filesystem::path& exe, bool on) {
#ifdef _WIN32
    if (on) {
        auto written = platform::write_user_string(kRunSubkey, kRunValueName, "\"" + platform::path_text(exe) + "\"");
        if (!written) return veltrani::err(written.error().to_string());
        return {};
    }
    auto removed = platform::delete_user_value(kRunSubkey, kRunValueName);
    if (!removed) return veltrani::err(removed.error().to_string());
    return {};
#else
    return register_open_at_login_xdg(exe, on, autostart_entry_path());
#endif
}

std::string open_at_login_failure_text(std::string_view error) {
    return "Could not change Open at Login.\n\n" + std::string(error);
}

}  // namespace veltrani::host
