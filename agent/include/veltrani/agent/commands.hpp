// The agent's command line: the command words, their arguments, the usage
// texts, the exit statuses, and the program entry.
//
//   0    the command finished (usage texts included; a set, clear, steer or
//        route that finds no device)
//   1    a command failed (see each command)
//   101  a fatal error
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrani/agent/console.hpp"
#include "veltrani/agent/device_selection.hpp"
#include "veltrani/state/enums.hpp"

namespace veltrani::agent {

// Exit statuses of the commands: 1 when a command did not do what it was
// asked (no device, no match, an ambiguous prefix, a refused value, a failed
// write), 2 for a command line that is not one (its usage is printed).
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;

inline constexpr std::string_view kMainUsage =
    "veltrani-gps-agent <run|bootstrap [udid] [--fresh]|doctor [udid]|mount-ddi [DDI_DIR] [udid]|provision-ddi|"
    "set-ddi-dir PATH|clear-ddi-dir|set LAT LON [source] [udid]|clear [udid]|status [udid]>";
inline constexpr std::string_view kSetUsage =
    "usage: veltrani-gps-agent set <lat> <lon> [manual|vpn-sync|from-app] [udid]";
inline constexpr std::string_view kSteerUsage[] = {
    "usage: veltrani-gps-agent steer <heading-deg> <speed-mps> [ttl-secs] [udid]",
    "       veltrani-gps-agent steer stop|status [udid]",
    "       heading is degrees clockwise from north (0=N, 90=E)",
};
inline constexpr std::string_view kRouteUsage[] = {
    "usage: veltrani-gps-agent route play <route.json> [udid]",
    "       veltrani-gps-agent route seek <metres> [udid]",
    "       veltrani-gps-agent route pause|resume|stop|status [udid]",
};

enum class AgentCommand {
    Run, Set, Clear, Status, Steer, Route, Doctor, Bootstrap, Verify, MountDdi, Discover,
    ProvisionDdi, SetDdiDir, ClearDdiDir, Help,
};

// Exact, case-sensitive; anything else (and "help") is Help. The dispatch
// reads "--help" and "-h" as "help".
AgentCommand command_from_word(std::string_view word);

// The usual text of a double: sign, digits, point, exponent, or the words
// for infinity and not-a-number (any letter case). Nothing else around it.
std::optional<double> parse_decimal_f64(std::string_view text);
// Digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_whole_u64(std::string_view text);

// A latitude as parse_decimal_f64, or with the one trailing comma that a
// point copied from a map keeps ("48.8566, 2.3522").
std::optional<double> parse_latitude_word(std::string_view text);
// Why `set` cannot read its coordinates: the first coordinate word that is
// not a number, and the form expected. None when both read (or are missing).
std::optional<std::string> unreadable_coordinate_text(const std::vector<std::string>& args);

// args[0] is the program, args[1] the command word.
struct SetWords {
    double latitude = 0;
    double longitude = 0;
    state::Provenance provenance = state::Provenance::Manual;
    std::optional<std::string> selector;
};
// None: print the set usage.
std::optional<SetWords> parse_set_words(const std::vector<std::string>& args);

struct SteerWords {
    std::string action;  // "start", "stop" or "status"
    double heading_deg = 0;
    double speed_mps = 0;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> selector;
};
// None: print the steer usage.
std::optional<SteerWords> parse_steer_words(const std::vector<std::string>& args);

struct RouteWords {
    std::string sub_command;  // play, seek, stop, pause, resume, status
    std::optional<std::string> argument;  // argument 3, when present
    std::optional<std::string> selector;
};
// None: print the route usage.
std::optional<RouteWords> parse_route_words(const std::vector<std::string>& args);

struct BootstrapWords {
    bool fresh = false;
    std::optional<std::string> selector;
};
BootstrapWords parse_bootstrap_words(const std::vector<std::string>& args);

// Refuses a latitude outside ±90 or a longitude outside ±180 (non-finite
// ones included); the text says which and why.
std::optional<std::string> check_coordinates(double latitude, double longitude);

// `set`: gives the exit status (0, or 1 when the coordinates are refused or
// desired.json could not be written).
asio::awaitable<int> run_set_command(std::filesystem::path data_dir, SetWords words, DeviceLister& lister,
                                     Console& console);
// `clear`: the same for the disabled desired state.
asio::awaitable<int> run_clear_command(std::filesystem::path data_dir, std::optional<std::string> selector,
                                       DeviceLister& lister, Console& console);

// What `run` says on a terminal as it starts: the data folder, the log file
// (none: the log goes to standard error) and how to stop it.
std::string run_start_notice(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& log_file);

// Runs one command for the command line `args` (valid UTF-8 is checked
// here: an argument that is not ends the program with status 101) and
// gives the exit status.
asio::awaitable<int> dispatch_agent_command(std::vector<std::string> args, DeviceLister& lister, Console& console);

// The program: builds the runtime (a few threads on one io_context), runs
// the dispatch on it and ends the process with the exit status (it does not
// return: detached session workers may still be running).
int agent_main(int argc, char** argv);

}  // namespace veltrani::agent
