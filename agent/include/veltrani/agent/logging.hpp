// The agent's logger: the filter language, the daily log files in the data
// folder's `logs` folder (at most 5 kept), the console fallback, and the
// set-ups the commands choose from. Every library logs through
// veltrani/log.hpp; the set-ups install the sink defined here.
//
// One line per event: UTC time stamp, level, target, message, fields.
//
//     2025-03-07T12:34:56.123456Z  WARN veltrani_gps_agent: rail retired udid=00008110
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/log.hpp"
#include "veltrani/result.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kAgentLogTarget = "veltrani_gps_agent";
// The environment variable that replaces or extends the built-in filter.
inline constexpr std::string_view kLogFilterEnv = "VELTRANI_LOG";
// info for everything; the device-protocol library and the tunnel's TCP
// stack are far too chatty below error.
inline constexpr std::string_view kDefaultLogFilter = "info,handlet=error,handlet::tcp=error";
inline constexpr std::string_view kOwnTargetExtension = "veltrani_gps_agent=info,veltrani_gps_core=info";
inline constexpr std::size_t kMaxLogFiles = 5;

// A comma-separated list of directives: a bare level for every target, or
// `target=level` for the targets that begin with `target`. The most specific
// (longest) matching directive decides; an event no directive matches is
// dropped. Levels: off, error, warn, info, debug, trace (any letter case) or
// a digit 0 (off) to 5 (trace).
class LogFilter {
public:
    // Any directive that does not parse fails the whole text.
    static veltrani::Result<LogFilter, std::string> parse(std::string_view text);
    // Directives that do not parse are skipped.
    static LogFilter parse_lenient(std::string_view text);
    static LogFilter built_in() { return parse_lenient(kDefaultLogFilter); }

    bool enabled(log::Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int max_level = 0;   // 0 = off, else the most verbose level that passes
    };
    std::vector<Directive> directives_;
};

struct LogFilterChoice {
    LogFilter filter;
    // Present exactly when the environment variable was used: the effective
    // filter text, or the value and " (ignored)" when it did not parse.
    std::optional<std::string> note;
};

// The choice for a value of the variable (none: unset or not text).
LogFilterChoice build_log_filter_from(std::optional<std::string_view> value);
// The same for the process's environment.
LogFilterChoice build_log_filter();

// The override warning when `note` is present.
void warn_log_filter_override(const std::optional<std::string>& note);

// ---------------------------------------------------------------------------
// Daily files

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Where the writer reports its own failures (rotation, pruning).
using ProblemReport = std::function<void(std::string_view)>;

// "agent.2025-03-07.log" for any moment of that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);
// The date of a name of that exact form; none for any other name.
std::optional<std::chrono::sys_days> log_file_date(std::string_view name);
// Deletes the oldest log files (by the date in their names) so that at most
// `keep` remain; other files are never touched.
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, const ProblemReport& report);

// Appends lines to the current UTC day's file; the first line written on a
// later day prunes the folder to 4 files and switches to that day's file.
// Each line goes out with one write and is flushed before write_line
// returns; lines of different threads never interleave.
class DailyLogFile {
public:
    // Opens (appending, creating when missing) the file of the clock's
    // current day; none when it cannot be opened. Start-up never prunes.
    static std::unique_ptr<DailyLogFile> open(std::filesystem::path dir, WallClock clock, ProblemReport report);
    ~DailyLogFile();
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    void write_line(std::string_view line);
    std::filesystem::path current_path() const;

private:
    DailyLogFile(std::filesystem::path dir, WallClock clock, ProblemReport report);
    void rotate(std::chrono::system_clock::time_point now);

    std::filesystem::path dir_;
    WallClock clock_;
    ProblemReport report_;
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    std::chrono::system_clock::time_point next_rotation_;
};

// ---------------------------------------------------------------------------
// The sink

// One event as one line (with its line break). `colour` adds terminal colour
// codes to the level. Line breaks and other control characters inside the
// message or the fields are escaped, so an event is always one line.
std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point at, bool colour);

// A warning or an error as someone watching a terminal reads it: the level,
// the message and the fields, without time stamp or target.
std::string format_terminal_line(const log::Event& event, bool colour);

class AgentLogSink : public log::Sink {
public:
    // Into the daily files.
    AgentLogSink(LogFilter filter, std::unique_ptr<DailyLogFile> file, WallClock clock);
    // Onto a console stream.
    AgentLogSink(LogFilter filter, std::FILE* console, bool colour, WallClock clock);

    // Into the daily files, and the warnings and errors also onto
    // `terminal`. Set before the sink is installed.
    void echo_problems_to(std::FILE* terminal, bool colour);

    bool enabled(log::Level level, std::string_view target) const override;
    void write(const log::Event& event) override;

private:
    LogFilter filter_;
    std::unique_ptr<DailyLogFile> file_;
    std::FILE* console_ = nullptr;
    bool colour_ = false;
    std::FILE* echo_ = nullptr;
    bool echo_colour_ = false;
    WallClock clock_;
    std::mutex console_mutex_;
};

// ---------------------------------------------------------------------------
// Set-ups; each runs at most once per process, before anything logs.

// The daily writer for `log_dir`, creating the folder (owner-only) first;
// none when the folder cannot be made or the first file not opened.
std::unique_ptr<DailyLogFile> make_log_appender(const std::filesystem::path& log_dir);

// Daily files in `data_dir`/logs, else the console (standard error).
void init_logging(const std::filesystem::path& data_dir);
// The same; named for the commands whose standard output is a document
// another program parses.
void init_logging_off_stdout(const std::filesystem::path& data_dir);
// Whether someone runs `run` in a terminal: standard error is one, and no
// supervisor (the tray, the console host) started it, whose own window says
// what goes on.
bool run_watched_on_a_terminal();
// As init_logging, and (with the files only) the fatal-error hook that logs
// "agent panicked: ..." before the usual report, and the warnings and errors
// echoed on standard error when run_watched_on_a_terminal. Gives the log file's path;
// none when the log goes to the console.
std::optional<std::filesystem::path> init_logging_with_panic_hook(const std::filesystem::path& data_dir);
// Standard error, coloured only when it is a terminal and NO_COLOR is not
// set to a non-empty value.
void init_console_logging();
// That choice of colour: a terminal, and no NO_COLOR of any non-empty value.
bool console_colour(bool is_terminal, std::optional<std::string> no_color);

// Installs `sink` as the process-wide sink; a sink already installed is a
// fatal error ("Unable to install global subscriber").
void install_log_sink(std::shared_ptr<log::Sink> sink);

}  // namespace veltrani::agent
