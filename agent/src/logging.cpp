/*
 * Turns log events into text lines in one file per UTC day, or on standard error when no file can
 * be opened. AgentLogSink answers through its LogFilter whether an event is wanted, formats it and
 * hands it to DailyLogFile, which changes files and prunes old ones on the first line written
 * after midnight. The init functions read the filter from the environment, install the sink, and
 * only then warn about an overridden filter, as that warning goes through the sink. Trouble with
 * the files themselves goes to a ProblemReport callback.
 */
#include "veltrani/agent/logging.hpp"

#include <fmt/format.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "text_util.hpp"
#include "veltrani/agent/fatal.hpp"
#include "veltrani/platform/console.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/path_text.hpp"

namespace veltrani::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string_view trim(std::string_view s) { return trim_ascii(s); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, so each char goes through unsigned char
    // first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// 0 = off, 1 = error ... 5 = trace.
std::optional<int> parse_level(std::string_view word) {
    // Only a single digit counts as a number: 6 or 10 falls through to the words below and ends as
    // nullopt.
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return word[0] - '0';
    const std::string w = lower_ascii(word);
    if (w == "off") return 0;
    if (w == "error") return 1;
    if (w == "warn") return 2;
    if (w == "info") return 3;
    if (w == "debug") return 4;
    if (w == "trace") return 5;
    return std::nullopt;
}

// The value names one of our own targets, or is a bare level.
bool names_own_target_or_level(std::string_view value) {
    std::size_t start = 0;
    // The <= lets the last piece, even an empty one, be visited, and start then moves past the
    // size to end the loop. For a,b of size 3, start goes 0, 2, 4.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view piece = trim(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // A prefix test, case-sensitive like the one in LogFilter::enabled, so it also accepts
        // longer targets and a piece with =level behind the name.
        if (piece.substr(0, 12) == "veltrani_gps") return true;
        const std::string lower = lower_ascii(piece);
        if (lower == "off" || lower == "error" || lower == "warn" || lower == "info" || lower == "debug" ||
            lower == "trace")
            return true;
        if (piece.size() == 1 && piece[0] >= '1' && piece[0] <= '5') return true;
    }
    return false;
}

void report_to_stderr(std::string_view text) {
    const std::string line = fmt::format("veltrani-gps-agent: log: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Days are counted in UTC: any time on 5 March gives 6 March 00:00, and midnight itself gives the
// midnight after it.
system_clock::time_point start_of_next_day(system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
}

std::FILE* open_append(const fs::path& path, std::string& error) {
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"ab");
    if (!f) error = std::strerror(errno);
    return f;
#else
    // O_APPEND puts each write at the end of the file even if another process writes there too.
    // O_NOFOLLOW makes the open fail when the file name is a symbolic link, O_CLOEXEC keeps the
    // descriptor out of programs started later, and 0600 limits a newly created file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        // errno is read before close, which may change it. A failed fdopen does not take over the
        // descriptor, so it has to be closed here.
        error = std::strerror(errno);
        ::close(fd);
    }
    return f;
#endif
}

// Messages and field values stay on one line: control characters are escaped.
void append_escaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out.push_back(ch);
    }
}

// A blank or an equals sign in a bare value would blur where the field ends and the next begins,
// and an empty value would leave nothing after the equals sign.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || ch == '"' || ch == '=';
    });
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error: return "\x1b[31m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter

veltrani::Result<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    // Strict: a single bad directive fails the whole text, and the error quotes that piece. Empty
    // pieces are skipped, so a trailing comma does no harm and empty text gives a filter without
    // directives, which enables nothing.
    LogFilter filter;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        Directive d;
        // The split is at the first equals sign, so in a=b=info the level would be b=info, which
        // is refused.
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view target = trim(piece.substr(0, eq));
            const auto level = parse_level(trim(piece.substr(eq + 1)));
            const bool target_ok =
                !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
                    return c == '=' || static_cast<unsigned char>(c) <= 0x20;
                });
            if (!target_ok || !level) return veltrani::err(fmt::format("invalid filter directive '{}'", piece));
            d.target = std::string(target);
            d.max_level = *level;
        } else {
            // A bare level leaves the target empty. An empty target is a prefix of every target,
            // so it serves as the default for whatever no longer directive covers.
            const auto level = parse_level(piece);
            if (!level) return veltrani::err(fmt::format("invalid filter directive '{}'", piece));
            d.max_level = *level;
        }
        filter.directives_.push_back(std::move(d));
    }
    return filter;
}

// Each piece is parsed on its own and a bad one is dropped, so the good directives around it
// survive; the result can be an empty filter but not an error.
LogFilter LogFilter::parse_lenient(std::string_view text) {
    LogFilter filter;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto one = parse(text.substr(start, end - start));
        start = end + 1;
        if (!one) continue;
        for (auto& d : one->directives_) filter.directives_.push_back(std::move(d));
    }
    return filter;
}

// Targets match as plain text prefixes, so app covers app.net and apple alike. With warn,app=debug
// the target app.net matches both directives, and the longer one decides with max_level 4, while
// net gets only the bare warn, max_level 2. A target that matches no directive is off.
bool LogFilter::enabled(log::Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        // The longest match decides; between equals the later one.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && static_cast<int>(level) <= best->max_level;
}

// Picks the filter and a note for warn_log_filter_override. Unset, blank or non-UTF-8 input gives
// the built-in filter and no note; text that does not parse gives the built-in filter and a note
// marked as ignored; anything else gives the user's filter, with the text in force as its note.
LogFilterChoice build_log_filter_from(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value) || trim(*value).empty()) return {LogFilter::built_in(), std::nullopt};
    std::string text(*value);
    // A value that speaks only of other targets, such as handlet=debug, would leave the agent's
    // own events without a directive, so kOwnTargetExtension is added. A bare level like info
    // already covers them, and the text stays as typed.
    if (!names_own_target_or_level(text)) {
        text += ',';
        text += kOwnTargetExtension;
    }
    auto parsed = LogFilter::parse(text);
    if (!parsed) return {LogFilter::built_in(), std::string(*value) + " (ignored)"};
    return {std::move(parsed).value(), std::move(text)};
}

LogFilterChoice build_log_filter() {
    const auto value = platform::get_env(kLogFilterEnv);
    if (!value) return build_log_filter_from(std::nullopt);
    return build_log_filter_from(std::string_view(*value));
}

void warn_log_filter_override(const std::optional<std::string>& note) {
    // No note means the built-in filter is in use without an override, so there is nothing to
    // tell.
    if (!note) return;
    log::warn(kAgentLogTarget,
              std::string(kLogFilterEnv) +
                  " is set and replaces the built-in log filter; dependency logging (notably handlet's plist dumps) "
                  "may be far noisier than normal. Unset it for normal use.",
              {{"filter", *note}});
}

// ---------------------------------------------------------------------------
// Daily files

std::string log_file_name(system_clock::time_point t) {
    // The date is the UTC one, the same day boundary that start_of_next_day uses, so the name and
    // the rotation time agree.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("agent.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Accepts just the names that log_file_name makes for four-digit years. Pruning relies on this: a
// file whose name gives no date is not listed and so is not deleted.
std::optional<std::chrono::sys_days> log_file_date(std::string_view name) {
    // agent.YYYY-MM-DD.log
    if (name.size() != 20 || name.substr(0, 6) != "agent." || name.substr(16) != ".log") return std::nullopt;
    const std::string_view date = name.substr(6, 10);
    for (std::size_t i = 0; i < date.size(); ++i) {
        // In 2024-03-05 the dashes sit at indexes 4 and 7; each other position must hold a digit,
        // which lets num below add up digits unchecked.
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return std::nullopt;
    }
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (date[i] - '0');
        return v;
    };
    const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(num(8, 2)))};
    // Digits alone do not make a date: 2024-02-30 is turned down here.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

namespace {

// The log files of `dir`, oldest first, leaving out `except`.
std::vector<std::pair<std::chrono::sys_days, fs::path>> list_log_files(const fs::path& dir, std::string_view except,
                                                                       const ProblemReport& report) {
    std::vector<std::pair<std::chrono::sys_days, fs::path>> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (report) report(fmt::format("cannot list log folder {}: {}", platform::path_text(dir), ec.message()));
        return files;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            if (report) report(fmt::format("cannot list log folder {}: {}", platform::path_text(dir), ec.message()));
            break;
        }
        std::error_code type_ec;
        // An entry whose type cannot be read counts as not regular and is passed over, without a
        // report.
        if (!it->is_regular_file(type_ec)) continue;
        const std::string name = platform::path_text(it->path().filename());
        if (name == except) continue;
        if (auto date = log_file_date(name)) files.emplace_back(*date, it->path());
    }
    // Pairs compare by date first, so the oldest file comes to the front, where prune_except
    // starts deleting.
    std::sort(files.begin(), files.end());
    return files;
}

// keep counts the files other than except. With seven such files and keep 4, excess is 3 and the
// entries 0 to 2, the oldest, go. The size check comes first because the unsigned subtraction
// would wrap when there are fewer files than keep.
void prune_except(const fs::path& dir, std::size_t keep, std::string_view except, const ProblemReport& report) {
    auto files = list_log_files(dir, except, report);
    if (files.size() <= keep) return;
    const std::size_t excess = files.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code ec;
        // remove also returns false, with ec clear, when the file is already gone; that is no
        // problem to report. A failed deletion does not stop the others.
        if (!fs::remove(files[i].second, ec) && ec && report)
            report(fmt::format("cannot delete old log file {}: {}", platform::path_text(files[i].second), ec.message()));
    }
}

}  // namespace

void prune_log_files(const fs::path& dir, std::size_t keep, const ProblemReport& report) {
    // The empty except equals no file name, so every dated log file counts towards keep.
    prune_except(dir, keep, {}, report);
}

DailyLogFile::DailyLogFile(fs::path dir, WallClock clock, ProblemReport report)
    : dir_(std::move(dir)), clock_(std::move(clock)), report_(std::move(report)) {}

DailyLogFile::~DailyLogFile() {
    if (file_) std::fclose(file_);
}

// Returns nullptr when the first file cannot be opened, so an object that callers receive has an
// open file_. A null clock stands for the system clock.
std::unique_ptr<DailyLogFile> DailyLogFile::open(fs::path dir, WallClock clock, ProblemReport report) {
    if (!clock) clock = [] { return system_clock::now(); };
    std::unique_ptr<DailyLogFile> out(new DailyLogFile(std::move(dir), std::move(clock), std::move(report)));
    // One reading of the clock gives both the file name and the next rotation; two readings around
    // midnight could leave a file named for one day with the rotation time of another.
    const auto now = out->clock_();
    out->path_ = out->dir_ / log_file_name(now);
    std::string error;
    out->file_ = open_append(out->path_, error);
    if (!out->file_) return nullptr;
    out->next_rotation_ = start_of_next_day(now);
    return out;
}

// Called from write_line with mutex_ held, so report_ runs under that lock as well.
void DailyLogFile::rotate(system_clock::time_point now) {
    const std::string name = log_file_name(now);
    // The new day's file makes the fifth.
    prune_except(dir_, kMaxLogFiles - 1, name, report_);
    const fs::path next = dir_ / name;
    std::string error;
    // The new file is opened before the old one is closed, so a failure leaves file_ usable and
    // lines still have somewhere to go. The next attempt then comes only after the following
    // midnight.
    if (std::FILE* f = open_append(next, error)) {
        std::fclose(file_);
        file_ = f;
        path_ = next;
    } else if (report_) {
        report_(fmt::format("cannot open log file {}: {} — still writing to {}", platform::path_text(next), error, platform::path_text(path_)));
    }
    // From `now`, not from the old rotation time: after a long pause the next
    // line must not rotate again.
    next_rotation_ = start_of_next_day(now);
}

// The day is checked on each write and by no timer, so a day without events gets no file. The lock
// covers both rotation and write, which keeps lines whole and file_ from being closed under
// another thread. Each line is flushed, so it does not wait in the buffer if the process ends
// abruptly.
void DailyLogFile::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (now >= next_rotation_) rotate(now);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

// Returns a copy made under the lock, since a rotation may change path_ at any moment.
fs::path DailyLogFile::current_path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

// ---------------------------------------------------------------------------
// The sink

namespace {

void append_fields(std::string& out, const log::Event& event) {
    for (const auto& f : event.fields) {
        out.push_back(' ');
        append_escaped(out, f.name);
        out.push_back('=');
        if (needs_quotes(f.value)) {
            out.push_back('"');
            for (char ch : f.value) {
                // Inside quotes a backslash is doubled, so a real line break, shown as \n, differs
                // from a typed backslash and n, shown as \\n. A quote gets a backslash so that it
                // does not end the value early.
                if (ch == '"' || ch == '\\') {
                    out.push_back('\\');
                    out.push_back(ch);
                } else {
                    append_escaped(out, std::string_view(&ch, 1));
                }
            }
            out.push_back('"');
        } else {
            append_escaped(out, f.value);
        }
    }
}

}  // namespace

std::string format_log_line(const log::Event& event, system_clock::time_point at, bool colour) {
    // Rounding down to microseconds makes the fraction exactly six digits: 123 microseconds past
    // the second print as .000123. Days are floored too, so the time of day cannot be negative.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(at);
    const auto day = std::chrono::floor<std::chrono::days>(micros);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{micros - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                                  hms.subseconds().count());
    // The level is padded to five columns before colour is added; padding afterwards would count
    // the colour codes as visible width.
    const std::string level = fmt::format("{:>5}", log::level_name(event.level));
    if (colour) {
        out += level_colour(event.level);
        out += level;
        out += "\x1b[0m";
    } else {
        out += level;
    }
    out.push_back(' ');
    append_escaped(out, event.target);
    out += ": ";
    append_escaped(out, event.message);
    append_fields(out, event);
    out.push_back('\n');
    return out;
}

// The short form for a person at a terminal, without time and target. Any level but Error is
// labelled a warning, which fits because write passes only Warn and Error here.
std::string format_terminal_line(const log::Event& event, bool colour) {
    std::string out;
    const std::string_view level = event.level == log::Level::Error ? "error" : "warning";
    if (colour) out += level_colour(event.level);
    out += level;
    if (colour) out += "\x1b[0m";
    out += ": ";
    append_escaped(out, event.message);
    append_fields(out, event);
    out.push_back('\n');
    return out;
}

// With a file, console_ plays no part in write; the other constructor is for a sink that writes to
// the console alone.
AgentLogSink::AgentLogSink(LogFilter filter, std::unique_ptr<DailyLogFile> file, WallClock clock)
    : filter_(std::move(filter)), file_(std::move(file)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return system_clock::now(); };
}

AgentLogSink::AgentLogSink(LogFilter filter, std::FILE* console, bool colour, WallClock clock)
    : filter_(std::move(filter)), console_(console), colour_(colour), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return system_clock::now(); };
}

bool AgentLogSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

// Sets its fields without a lock, so it belongs before the sink is installed and other threads can
// write, as in init_file_logging.
void AgentLogSink::echo_problems_to(std::FILE* terminal, bool colour) {
    echo_ = terminal;
    echo_colour_ = colour;
}

void AgentLogSink::write(const log::Event& event) {
    // Colour codes are left out whenever there is a file, whatever colour_ says. The filter is not
    // asked here; that is what enabled is for.
    const std::string line = format_log_line(event, clock_(), colour_ && !file_);
    if (file_) {
        file_->write_line(line);
        // The echo comes after the file write and takes its own lock, so a slow terminal does not
        // hold up threads that only write to the file.
        if (echo_ && event.level <= log::Level::Warn) {
            const std::string shown = format_terminal_line(event, echo_colour_);
            std::lock_guard lock(console_mutex_);
            std::fwrite(shown.data(), 1, shown.size(), echo_);
            std::fflush(echo_);
        }
        return;
    }
    if (!console_) return;
    std::lock_guard lock(console_mutex_);
    std::fwrite(line.data(), 1, line.size(), console_);
    std::fflush(console_);
}

// ---------------------------------------------------------------------------
// Set-ups

std::unique_ptr<DailyLogFile> make_log_appender(const fs::path& log_dir) {
    if (!platform::create_private_directories(log_dir)) return nullptr;
    // The null clock selects the system clock. Problems go straight to standard error: sent
    // through the log, they would come back to the file whose mutex_ is held during rotation.
    return DailyLogFile::open(log_dir, nullptr, report_to_stderr);
}

void install_log_sink(std::shared_ptr<log::Sink> sink) {
    // A process gets one sink; a second installation is treated as fatal instead of silently
    // replacing the first.
    if (log::sink()) platform::fatal("Unable to install global subscriber: a log sink is already installed");
    log::set_sink(std::move(sink));
}

namespace {

// The log file's path; none when the folder or the file cannot be made.
std::optional<fs::path> init_file_logging(const fs::path& data_dir, bool with_fatal_hook) {
    auto appender = make_log_appender(data_dir / "logs");
    if (!appender) return std::nullopt;
    // The path is read now because the appender moves into the sink just below.
    fs::path path = appender->current_path();
    auto choice = build_log_filter();
    auto sink = std::make_shared<AgentLogSink>(std::move(choice.filter), std::move(appender), nullptr);
    // Someone watches `run` in a terminal: what goes wrong must not stay in
    // the file only.
    if (with_fatal_hook && run_watched_on_a_terminal())
        sink->echo_problems_to(stderr, console_colour(true, platform::get_env("NO_COLOR")));
    // Echoing is set up by now, so the sink is complete before other threads can reach it.
    install_log_sink(std::move(sink));
    if (with_fatal_hook) {
        // The earlier hook is taken out and called from the new one, so a fatal error is logged
        // first and then still handled as before.
        platform::FatalHook previous = platform::take_fatal_hook();
        platform::set_fatal_hook([previous = std::move(previous)](const std::string& description) {
            log::error(kAgentLogTarget, "agent panicked: " + description);
            previous(description);
        });
    }
    // Only choice.filter was moved away above; the note is still intact.
    warn_log_filter_override(choice.note);
    return path;
}

}  // namespace

bool run_watched_on_a_terminal() {
    // Descriptor 2 is standard error. For the variable only its presence counts, not its text.
    return platform::is_terminal(2) && !platform::get_env("VELTRANI_SUPERVISED");
}

bool console_colour(bool is_terminal, std::optional<std::string> no_color) {
    // NO_COLOR turns colour off only when it holds some text; set but empty, it changes nothing.
    return is_terminal && !(no_color && !no_color->empty());
}

void init_console_logging() {
    auto choice = build_log_filter();
    // Standard error: standard output holds the commands' answers, which
    // other programs parse. Colour codes only where a person reads them.
    const bool colour = console_colour(platform::is_terminal(2), platform::get_env("NO_COLOR"));
    install_log_sink(std::make_shared<AgentLogSink>(std::move(choice.filter), stderr, colour, nullptr));
    warn_log_filter_override(choice.note);
}

void init_logging(const fs::path& data_dir) {
    // A failed init_file_logging returns before it installs a sink, so the console sink is still
    // the first and passes the check in install_log_sink.
    if (!init_file_logging(data_dir, false)) init_console_logging();
}

// Needs nothing of its own, because init_logging writes to a file or to standard error and leaves
// standard output alone.
void init_logging_off_stdout(const fs::path& data_dir) { init_logging(data_dir); }

std::optional<fs::path> init_logging_with_panic_hook(const fs::path& data_dir) {
    auto path = init_file_logging(data_dir, true);
    // nullopt tells the caller that there is no log file and that events go to standard error. The
    // fatal hook is then left as it was.
    if (!path) init_console_logging();
    return path;
}

}  // namespace veltrani::agent
