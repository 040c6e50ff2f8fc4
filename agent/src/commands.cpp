/*
 * Turns a command line into one command and its exit code. dispatch_agent_command checks the
 * arguments, finds the data folder, maps the first word to an AgentCommand and hands the other
 * words to a parse_* function; for set, steer and route an empty result means the usage text is
 * shown. Those three and clear then share one path: a phone is picked through the DeviceLister,
 * refused if it is forgotten, and only then is a state file written or a playback command run for
 * it. `run` is the long one: it stays inside run_agent_loop until the agent stops. Results go to
 * console.out, complaints and usage to console.err.
 */
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/run_loop.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <span>

#include "text_util.hpp"
#include "veltrani/agent/bootstrap.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/ddi_dir.hpp"
#include "veltrani/agent/fatal.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/playback_commands.hpp"
#include "veltrani/agent/setup_commands.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/file_lock.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

// Touches A to Z only and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Gives a copy of the word, or nothing when the command line is shorter. This is how the parsers
// below tell an optional word that was left out from one that was typed empty.
std::optional<std::string> word_at(const std::vector<std::string>& args, std::size_t index) {
    if (index < args.size()) return args[index];
    return std::nullopt;
}

void print_lines(Console& console, std::span<const std::string_view> lines) {
    for (auto line : lines) console.err(line);
}

constexpr std::string_view kSetAppliesWhen =
    "  (`set` and `clear` apply when the agent runs without VELTRANI_APP_BUNDLE_ID; the tray and the console host "
    "always start it with the companion app)";

// Under a running agent that takes the location from the companion app,
// desired.json is never read: writing it would report a change that never
// reaches the phone. True (and said on standard error) when that is so.
bool refused_under_the_app(const std::filesystem::path& data_dir, const std::string& udid, std::string_view verb,
                           std::string_view instead, Console& console) {
    // Only a positive report of the companion app refuses the command; with any other answer the
    // caller goes on to write.
    if (running_agent_desired_source(data_dir) != DesiredSource::CompanionApp) return false;
    console.err(fmt::format("not {} on {}: the running agent takes its location from the Veltrani app on the phone "
                            "\u2014 {} there",
                            verb, state::short_udid(udid), instead));
    console.err(kSetAppliesWhen);
    return true;
}

// The running agent drops every file written for a phone Forget let go of
// (until Set Up brings it back), so nothing is written for it at all. True
// (and said on standard error) when the picked phone is such a one.
bool refused_as_forgotten(const std::filesystem::path& data_dir, const std::string& udid, Console& console) {
    // A missing or invalid control.json reads as a default DeviceControl, so the flag tested here
    // is then that struct's default.
    if (!read_device_control(data_dir, udid).forgotten) return false;
    console.err(fmt::format("nothing done for {}: it is forgotten on this computer \u2014 {}", state::short_udid(udid),
                            kForgottenWayBack));
    return true;
}

// True only when it is sure: agent.lock exists and nobody holds it. A file
// that cannot be opened or locked says nothing either way.
bool no_agent_holds_the_lock(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "agent.lock";
    std::error_code ec;
    // exists() is false both when the file is missing and when the check itself failed; ec tells
    // the two apart. A plainly missing agent.lock gives true here, a failed check gives false.
    if (!std::filesystem::exists(path, ec)) return !ec;
    auto opened = platform::LockFile::open(path);
    if (!opened) return false;
    auto tried = opened.value().try_lock();
    // Taken means this process got the lock itself, so nobody else had it. An error or any other
    // outcome counts as unsure and gives false, which keeps the notice below quiet.
    return tried && *tried == platform::LockFile::TryLock::Taken;  // released as the file closes
}

// desired.json waits for the next `run`: without one, nothing reaches the
// phone now, and the next run applies what was asked long before.
void say_when_no_agent_runs(const std::filesystem::path& data_dir, std::string_view what, Console& console) {
    // `what` is dropped into the middle of the sentence, so callers pass a full clause such as
    // "the phone is cleared".
    if (!no_agent_holds_the_lock(data_dir)) return;
    console.err(fmt::format("no agent is running on this data folder — {} when `veltrani-gps-agent run` next runs "
                            "here (the tray and the console host take the location from the Veltrani app instead)",
                            what));
}

// A named device may also be one the running agent drives without the phone
// service listing it (a phone on Wi-Fi only).
UdidList also_named(const std::filesystem::path& data_dir, const std::optional<std::string>& selector) {
    // The phones the agent knows of name the picked one apart from its
    // siblings, even when only one of them is listed now.
    state::remember_udids(indexed_devices(data_dir));
    // The UDIDs are remembered before this return, so that happens with or without a selector.
    // With no selector no extra phones are offered, and one that is not listed has to be named to
    // be picked.
    if (!selector) return {};
    return connected_indexed_devices(data_dir, state::unix_time_now());
}

}  // namespace

std::string run_start_notice(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& log_file) {
    return fmt::format("Veltrani GPS agent running on the data folder {}\n"
                       "  log: {}\n"
                       "Press Ctrl+C to stop: it clears every phone's simulated location first.",
                       platform::path_text(data_dir),
                       log_file ? platform::path_text(*log_file) : std::string("this terminal (the log folder cannot be made)"));
}

// Matches the whole word exactly, case included, so "Run" is not "run". An unknown word gives
// Help, the same as "help" does; the caller has to compare the word itself to tell a question from
// a mistake.
AgentCommand command_from_word(std::string_view word) {
    static constexpr std::pair<std::string_view, AgentCommand> kWords[] = {
        {"run", AgentCommand::Run},
        {"set", AgentCommand::Set},
        {"clear", AgentCommand::Clear},
        {"status", AgentCommand::Status},
        {"steer", AgentCommand::Steer},
        {"route", AgentCommand::Route},
        {"doctor", AgentCommand::Doctor},
        {"bootstrap", AgentCommand::Bootstrap},
        {"verify", AgentCommand::Verify},
        {"mount-ddi", AgentCommand::MountDdi},
        {"discover", AgentCommand::Discover},
        {"provision-ddi", AgentCommand::ProvisionDdi},
        {"set-ddi-dir", AgentCommand::SetDdiDir},
        {"clear-ddi-dir", AgentCommand::ClearDdiDir},
    };
    for (const auto& [name, command] : kWords) {
        if (name == word) return command;
    }
    return AgentCommand::Help;
}

// Accepts an optional sign, digits with an optional point, and an optional exponent, or the words
// inf, infinity and nan in any letter case. The whole text must match: "-.5e1" gives -5, while "
// 5", "0x10" and an empty text give nothing. Infinity and NaN are valid results, so a caller that
// needs a finite number must check for one, as check_coordinates does.
std::optional<double> parse_decimal_f64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::string rest = ascii_lower(text.substr(i));
    if (rest == "inf" || rest == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (rest == "nan") return negative ? -std::nan("") : std::nan("");

    // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." or "+" is
    // refused.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
        // strtod would read "1e" as 1 and quietly leave the "e" behind, so an exponent without
        // digits is turned down here.
        if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over refuses the whole word. For "48,85" the scan stops at index 2, on the
    // comma, rather than passing off 48 as the answer.
    if (i != text.size()) return std::nullopt;
    // The syntax is checked above; strtod (C locale) only converts, giving an
    // infinity or zero beyond the range of a double.
    const std::string copy(text);
    // strtod needs a terminating zero, which a string_view does not promise; the copy supplies it.
    return std::strtod(copy.c_str(), nullptr);
}

// Reads decimal digits after at most one '+'. An empty text, a minus sign, a point or a value
// beyond 64 bits gives nothing, never a shortened or wrapped number.
std::optional<std::uint64_t> parse_whole_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap unnoticed. With value
        // 1844674407370955161, a next digit of 5 gives a limit of 1844674407370955161 and passes,
        // reaching exactly UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Takes off one comma at most: "48.8566," reads as 48.8566, but "48.8566,," is refused. The
// longitude gets no such leniency.
std::optional<double> parse_latitude_word(std::string_view text) {
    // Maps copy a point as "48.8566, 2.3522": the latitude keeps the comma.
    if (text.size() > 1 && text.back() == ',') text.remove_suffix(1);
    return parse_decimal_f64(text);
}

// Explains why parse_set_words failed, when the reason is a word that cannot be read. It gives
// nothing when a coordinate is simply missing, and the dispatcher then prints the usage alone.
// args[2] is the first word after `set`.
std::optional<std::string> unreadable_coordinate_text(const std::vector<std::string>& args) {
    // Asked for the usage, not a coordinate.
    if (args.size() > 2 && (args[2] == "--help" || args[2] == "-h")) return std::nullopt;
    const bool latitude_bad = args.size() > 2 && !parse_latitude_word(args[2]);
    const bool longitude_bad = args.size() > 3 && !parse_decimal_f64(args[3]);
    if (!latitude_bad && !longitude_bad) return std::nullopt;
    // One problem is named at a time; when both words are bad it is the latitude.
    const std::string_view which = latitude_bad ? "latitude" : "longitude";
    const std::string& word = latitude_bad ? args[2] : args[3];
    return fmt::format("cannot read the {} '{}' — write decimal degrees with a point, latitude first, south and "
                       "west negative, as in: set 48.8566 2.3522",
                       which, word);
}

// Needs two readable coordinates at words 2 and 3, and gives nothing otherwise. Ranges are not
// checked here, so "inf" or 200 gets through and is left for check_coordinates to refuse.
std::optional<SetWords> parse_set_words(const std::vector<std::string>& args) {
    if (args.size() < 4) return std::nullopt;
    const auto latitude = parse_latitude_word(args[2]);
    const auto longitude = parse_decimal_f64(args[3]);
    if (!latitude || !longitude) return std::nullopt;
    SetWords words;
    words.latitude = *latitude;
    words.longitude = *longitude;
    // The words after the coordinates may come in either order. A word that is not one of the
    // three provenance names is taken as the phone selector, and when a kind is repeated the last
    // one wins: `set 1 2 A manual B` selects B with Manual.
    for (std::size_t i = 4; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "manual") words.provenance = state::Provenance::Manual;
        else if (w == "vpn-sync") words.provenance = state::Provenance::VpnSync;
        else if (w == "from-app") words.provenance = state::Provenance::FromApp;
        else words.selector = w;
    }
    return words;
}

// Reads two forms: `stop` or `status` with an optional selector, or a heading and a speed followed
// by an optional time to live and selector. In the second form both numbers must be readable, but
// their ranges are not checked here.
std::optional<SteerWords> parse_steer_words(const std::vector<std::string>& args) {
    if (args.size() < 3) return std::nullopt;
    SteerWords words;
    if (args[2] == "stop" || args[2] == "status") {
        words.action = args[2];
        words.selector = word_at(args, 3);
        return words;
    }
    const auto heading = parse_decimal_f64(args[2]);
    const auto speed = args.size() > 3 ? parse_decimal_f64(args[3]) : std::nullopt;
    if (!heading || !speed) return std::nullopt;
    words.action = "start";
    words.heading_deg = *heading;
    words.speed_mps = *speed;
    // Only word 4 can be the time to live; if it is not a whole number, ttl_secs stays empty.
    if (args.size() > 4) words.ttl_secs = parse_whole_u64(args[4]);
    // The selector is the first later word that does not read as a whole number. `steer 90 1.4 30
    // phone` gives 30 seconds and "phone"; `steer 90 1.4 phone` gives no time and "phone". A word
    // that does read as a whole number is passed over.
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (!parse_whole_u64(args[i])) {
            words.selector = args[i];
            break;
        }
    }
    return words;
}

// The sub-command decides where the selector stands: word 4 after play and seek, which take a
// value first, and word 3 after the others.
std::optional<RouteWords> parse_route_words(const std::vector<std::string>& args) {
    RouteWords words;
    words.sub_command = args.size() > 2 ? args[2] : std::string();
    const std::string& sub = words.sub_command;
    const bool takes_value = sub == "play" || sub == "seek";
    // A missing sub-command arrives here as an empty string and is refused like an unknown one. A
    // missing value for play or seek is not refused: argument is just left empty for
    // run_route_command.
    if (!takes_value && sub != "stop" && sub != "pause" && sub != "resume" && sub != "status") return std::nullopt;
    // Word 3 is copied whatever the sub-command, so for `route stop A` both argument and selector
    // hold "A".
    words.argument = word_at(args, 3);
    words.selector = word_at(args, takes_value ? 4 : 3);
    return words;
}

// Cannot fail. The first word without a leading "--" is the selector; later ones, and options
// other than --fresh, are dropped without a message. `bootstrap --fresh A B` gives fresh and "A".
BootstrapWords parse_bootstrap_words(const std::vector<std::string>& args) {
    BootstrapWords words;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--fresh") words.fresh = true;
        else if (!words.selector && args[i].rfind("--", 0) != 0) words.selector = args[i];
    }
    return words;
}

// Gives the problem as text, or nothing when both values are usable. The limits themselves are
// allowed, so 90 and -180 pass.
std::optional<std::string> check_coordinates(double latitude, double longitude) {
    // NaN compares false with both limits and would slip through the range tests alone; isfinite
    // is what stops it.
    if (!std::isfinite(latitude) || latitude < -90.0 || latitude > 90.0)
        return fmt::format("invalid latitude {}: it must be a finite number from -90 to 90", latitude);
    if (!std::isfinite(longitude) || longitude < -180.0 || longitude > 180.0)
        return fmt::format("invalid longitude {}: it must be a finite number from -180 to 180", longitude);
    return std::nullopt;
}

// The data folder and the words are taken by value because the coroutine suspends while a phone is
// picked, and copies live in its frame. The lister and the console are references and must outlive
// it. Both refusals need the picked UDID, so they come after the pick and before anything is
// written.
asio::awaitable<int> run_set_command(std::filesystem::path data_dir, SetWords words, DeviceLister& lister,
                                     Console& console) {
    // An unusable coordinate never reaches the file: the run loop would hand
    // it to the phone.
    if (auto problem = check_coordinates(words.latitude, words.longitude)) {
        console.err(*problem);
        co_return 1;
    }
    auto pick = pick_target_device(lister, console, words.selector, also_named(data_dir, words.selector));
    const auto udid = co_await std::move(pick);
    if (!udid) co_return kStatusFailed;
    if (refused_as_forgotten(data_dir, *udid, console)) co_return kStatusFailed;
    if (refused_under_the_app(data_dir, *udid, "set", "choose the location", console)) co_return kStatusFailed;
    state::DesiredState desired;
    desired.version = 1;
    desired.enabled = true;
    desired.latitude = words.latitude;
    desired.longitude = words.longitude;
    desired.provenance = words.provenance;
    // Written before the playback is ended: if the write fails, the command stops here and a route
    // or steering in progress is left as it was.
    if (!write_desired_state(data_dir, *udid, desired, console)) co_return 1;
    const EndedPlayback ended = end_playback_for_location(data_dir, *udid, console);
    console.out(fmt::format("set desired for {}{}", state::short_udid(*udid), ended_playback_note(ended)));
    say_when_no_agent_runs(data_dir, "the phone moves to this location", console);
    co_return 0;
}

// Follows the order of run_set_command, without coordinates to check. The stored state is
// overwritten with a disabled one rather than deleted, and the playback is again ended only after
// that write has succeeded.
asio::awaitable<int> run_clear_command(std::filesystem::path data_dir, std::optional<std::string> selector,
                                       DeviceLister& lister, Console& console) {
    auto pick = pick_target_device(lister, console, selector, also_named(data_dir, selector));
    const auto udid = co_await std::move(pick);
    if (!udid) co_return kStatusFailed;
    if (refused_as_forgotten(data_dir, *udid, console)) co_return kStatusFailed;
    if (refused_under_the_app(data_dir, *udid, "cleared", "turn the location off", console)) co_return kStatusFailed;
    state::DesiredState desired;  // disabled, provenance unknown, nothing else
    if (!write_desired_state(data_dir, *udid, desired, console)) co_return 1;
    const EndedPlayback ended = end_playback_for_location(data_dir, *udid, console);
    console.out(fmt::format("cleared desired for {}{}", state::short_udid(*udid), ended_playback_note(ended)));
    say_when_no_agent_runs(data_dir, "the phone is cleared", console);
    co_return 0;
}

// args[0] is the program name, args[1] the command and args[2] its first own word; the parsers
// count on that layout. The result is the process's exit code.
asio::awaitable<int> dispatch_agent_command(std::vector<std::string> args, DeviceLister& lister, Console& console) {
    // Covers every argument, the program name included, before any of them is parsed. utf8_lossy
    // makes the offending one printable in the message.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i]))
            platform::fatal(fmt::format("command-line argument {} is not valid Unicode: \"{}\"", i, utf8_lossy(args[i])));
    }
    const std::filesystem::path data_dir = state::resolve_data_dir();
    std::string word = args.size() > 1 ? args[1] : "help";
    // Folding both spellings into "help" here lets the single comparison in the Help case decide
    // the exit code. With no word at all the answer is also "help", and so 0.
    if (word == "--help" || word == "-h") word = "help";

    switch (command_from_word(word)) {
        case AgentCommand::Help:
            // Asked for (no word, or "help") it is an answer; an unknown word
            // is a command line that did nothing.
            console.err(kMainUsage);
            co_return word == "help" ? 0 : kStatusUsage;

        case AgentCommand::Run: {
            // An empty log_file means the log goes to the terminal. The start notice and
            // problems_shown below both rely on that.
            const auto log_file = init_logging_with_panic_hook(data_dir);
            if (auto made = state::create_data_dir(data_dir); !made) {
                console.err(fmt::format("cannot create data dir {}: {}", platform::path_text(data_dir), made.error().to_string()));
                co_return 1;
            }
            remove_stale_state_temps(data_dir);
            RunLoopOptions options;
            options.start_discovery_browser = default_discovery_browser();
            // Someone watches it: say once that it runs, where, and how it
            // stops (the log file alone tells them nothing).
            const bool watched = run_watched_on_a_terminal();
            if (watched) {
                const std::string notice = run_start_notice(data_dir, log_file);
                // The callback outlives this block, so it keeps its own copy of the notice. The
                // console is captured by reference and outlives the loop.
                options.on_started = [&console, notice] { console.err(notice); };
            }
            // The exit code below is 1 only for DevicesLeftUncleared; finding another agent at
            // work ends with 0, like a clean stop.
            const RunEnd ended = co_await run_agent_loop(data_dir, std::move(options));
            // On a terminal (and in a console log) the warning has said it already.
            const bool problems_shown = watched || !log_file;
            // Unwatched with a log file, the warning about another agent went only to that file,
            // so it is repeated here. An ordinary stop gets its closing line only when someone is
            // watching.
            if (ended == RunEnd::AnotherAgentRuns && !problems_shown)
                console.err(fmt::format("another Veltrani GPS agent is already running for this data folder ({}) "
                                        "\u2014 exiting",
                                        platform::path_text(data_dir)));
            else if (ended != RunEnd::AnotherAgentRuns && watched)
                console.err(ended == RunEnd::Cleared
                                ? "stopped \u2014 every phone this agent drove was cleared"
                                : "stopped \u2014 a phone may still show its simulated location (see the warning "
                                  "above)");
            // A device left showing its simulated location is a failed step.
            co_return ended == RunEnd::DevicesLeftUncleared ? 1 : 0;
        }

        case AgentCommand::Set: {
            auto words = parse_set_words(args);
            if (!words) {
                if (auto problem = unreadable_coordinate_text(args)) console.err(*problem);
                console.err(kSetUsage);
                co_return kStatusUsage;
            }
            co_return co_await run_set_command(data_dir, std::move(*words), lister, console);
        }

        case AgentCommand::Clear:
            co_return co_await run_clear_command(data_dir, word_at(args, 2), lister, console);

        // No DeviceLister is passed, unlike for set and clear; print_device_status gets the raw
        // selector and resolves it itself.
        case AgentCommand::Status:
            co_return print_device_status(data_dir, word_at(args, 2), console);

        case AgentCommand::Steer: {
            auto words = parse_steer_words(args);
            if (!words) {
                print_lines(console, kSteerUsage);
                co_return kStatusUsage;
            }
            auto pick = pick_target_device(lister, console, words->selector, also_named(data_dir, words->selector));
            const auto udid = co_await std::move(pick);
            if (!udid) co_return kStatusFailed;
            // Steer and route check only for a forgotten phone. refused_under_the_app belongs to
            // set and clear, which write desired.json.
            if (refused_as_forgotten(data_dir, *udid, console)) co_return kStatusFailed;
            // For stop and status the parser filled in no numbers, so input then carries the
            // defaults of SteerWords and the action alone says what to do.
            const SteerInput input{words->heading_deg, words->speed_mps, words->ttl_secs};
            co_return run_steer_command(data_dir, *udid, words->action, input, console);
        }

        case AgentCommand::Route: {
            auto words = parse_route_words(args);
            if (!words) {
                print_lines(console, kRouteUsage);
                co_return kStatusUsage;
            }
            auto pick = pick_target_device(lister, console, words->selector, also_named(data_dir, words->selector));
            const auto udid = co_await std::move(pick);
            if (!udid) co_return kStatusFailed;
            if (refused_as_forgotten(data_dir, *udid, console)) co_return kStatusFailed;
            co_return run_route_command(data_dir, *udid, words->sub_command, words->argument, console);
        }

        case AgentCommand::Doctor: {
            // The wizard parses standard output: the log must never land there.
            init_logging_off_stdout(data_dir);
            auto doctor = run_doctor(data_dir, word_at(args, 2), &console);
            co_return co_await std::move(doctor);
        }

        case AgentCommand::Verify: {
            init_logging(data_dir);
            auto verify = run_verify(data_dir, word_at(args, 2), &lister, &console);
            co_return co_await std::move(verify);
        }

        case AgentCommand::MountDdi: {
            init_logging(data_dir);
            auto mount = run_mount_ddi(data_dir, parse_mount_ddi_words(args), &lister, &console);
            co_return co_await std::move(mount);
        }

        case AgentCommand::Bootstrap:
            init_logging(data_dir);
            {
                // This local needs a block of its own: the case labels that follow may not jump
                // past its initialisation.
                auto bootstrap = run_bootstrap_command(data_dir, parse_bootstrap_words(args), &lister, &console);
                co_return co_await std::move(bootstrap);
            }

        case AgentCommand::Discover: {
            init_logging(data_dir);
            auto discover = run_discover(&console);
            co_return co_await std::move(discover);
        }

        // A plain call, not a coroutine: it blocks this thread until the xcrun process has ended.
        case AgentCommand::ProvisionDdi:
            init_logging(data_dir);
            co_return provision_ddis(console);

        // Without a folder word this clears the setting, just as clear-ddi-dir does by passing
        // nothing.
        case AgentCommand::SetDdiDir:
            co_return set_ddi_dir(data_dir, word_at(args, 2), console);

        case AgentCommand::ClearDdiDir:
            co_return set_ddi_dir(data_dir, std::nullopt, console);
    }
    // Each case above returns by itself, so only a value without a case would get here.
    co_return 0;
}

}  // namespace veltrani::agent
