/*
 * Checks the agent's logging from the text of a filter value down to the bytes in a file. Filter
 * text is parsed into directives, which decide by level and target whether an event passes; events
 * that pass become a single line stamped from a wall clock and appended to the file of that day.
 * Rotation, pruning and line stamps are driven by a clock the tests set by hand, so a new day is
 * just an assignment. The fatal-error test is different: it runs in a child process on the real
 * clock, and the parent then reads the log the child left behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "test_support.hpp"
#include "veltrani/agent/fatal.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/log.hpp"

using namespace veltrani::agent;
using agent_test::read_file;
using agent_test::TempDir;
using agent_test::write_file;
using veltrani::log::Level;
namespace fs = std::filesystem;
namespace vlog = veltrani::log;
using std::chrono::system_clock;

namespace {

using namespace std::chrono_literals;

// Counts days from the epoch in UTC, so results don't depend on the time zone of the machine. The
// offset holds whole seconds only; a caller that needs microseconds adds them to the result.
system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
    return std::chrono::sys_days(std::chrono::year(y) / m / d) + tod;
}

// One question put to a filter, whether an event of this level and target gets through, with the
// expected answer.
struct Probe {
    Level level;
    const char* target;
    bool passes;
};

// An empty `value` stands for an unset variable, and an empty `note` means that no note is
// expected back.
struct FilterCase {
    std::optional<std::string> value;
    std::optional<std::string> note;
    std::vector<Probe> probes;
};

TEST(LogFilterChoice, EnvironmentValues) {
    // Expected at the end of the note when the value has neither a bare level nor a lower-case
    // agent target. Unmatched events are dropped, so without these directives `handlet=debug`
    // would silence the agent's own Info lines.
    const std::string ext = ",veltrani_gps_agent=info,veltrani_gps_core=info";
    // The unset row pins the default filter: Info in general, but only Error for `handlet`
    // targets. Blank text and text that doesn't parse fall back to it, the latter with "(ignored)"
    // in the note. Levels match in either case, targets don't: `VELTRANI_GPS_AGENT=debug` leaves
    // the lower-case target at the Info it gets from the suffix. A number works as a level too; 4
    // lets Debug through and stops Trace. A lone target without a level is ignored, not read as
    // "everything from it".
    const std::vector<FilterCase> cases = {
        {std::nullopt,
         std::nullopt,
         {{Level::Info, "veltrani_gps_agent", true},
          {Level::Debug, "veltrani_gps_agent", false},
          {Level::Warn, "handlet::usbmuxd", false},
          {Level::Error, "handlet::usbmuxd", true},
          {Level::Warn, "handlet::tcp", false},
          {Level::Info, "some_other_crate", true}}},
        {"debug",
         "debug",
         {{Level::Debug, "handlet::usbmuxd", true}, {Level::Trace, "veltrani_gps_agent", false}}},
        {"handlet=debug",
         "handlet=debug" + ext,
         {{Level::Debug, "handlet::xpc", true},
          {Level::Info, "veltrani_gps_agent::rail_manager", true},
          {Level::Info, "veltrani_gps_core", true},
          {Level::Error, "some_other_crate", false}}},
        {"error,veltrani_gps_agent=trace",
         "error,veltrani_gps_agent=trace",
         {{Level::Trace, "veltrani_gps_agent::wireless", true},
          {Level::Warn, "handlet", false},
          {Level::Error, "handlet", true}}},
        {"WARN", "WARN", {{Level::Warn, "anything", true}, {Level::Info, "anything", false}}},
        {"VELTRANI_GPS_AGENT=debug",
         "VELTRANI_GPS_AGENT=debug" + ext,
         {{Level::Debug, "veltrani_gps_agent", false}, {Level::Info, "veltrani_gps_agent", true}}},
        {"handlet=loud",
         "handlet=loud (ignored)",
         {{Level::Info, "veltrani_gps_agent", true}, {Level::Warn, "handlet", false}}},
        {"   ", std::nullopt, {{Level::Info, "veltrani_gps_agent", true}, {Level::Warn, "handlet", false}}},
        {"4", "4", {{Level::Debug, "handlet", true}, {Level::Trace, "handlet", false}}},
        {"off", "off", {{Level::Error, "veltrani_gps_agent", false}}},
        {"handlet", "handlet (ignored)", {{Level::Warn, "handlet", false}}},
        {"\xff", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const std::string name = c.value ? "value '" + *c.value + "'" : "unset";
        // The view borrows text held in `cases`, which lives until the test ends. An unset
        // variable is passed on as nullopt and so stays distinct from a blank one.
        auto choice = build_log_filter_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        EXPECT_EQ(choice.note, c.note) << name;
        for (const auto& p : c.probes) {
            EXPECT_EQ(choice.filter.enabled(p.level, p.target), p.passes)
                << name << ": " << vlog::level_name(p.level) << " " << p.target;
        }
    }
}

TEST(LogFilterParse, MostSpecificDirectiveWins) {
    // `handlet::xpc::http2` falls under all four directives; the longest one says off, so even an
    // Error is dropped, while `handlet::xpc` itself passes at Trace. Blanks around the commas have
    // to be accepted.
    auto f = LogFilter::parse("warn, handlet=error ,handlet::xpc=trace,handlet::xpc::http2=off");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Warn, "veltrani_gps_agent"));
    EXPECT_FALSE(f->enabled(Level::Warn, "handlet::usbmuxd"));
    EXPECT_TRUE(f->enabled(Level::Trace, "handlet::xpc"));
    EXPECT_FALSE(f->enabled(Level::Error, "handlet::xpc::http2"));

    auto no_default = LogFilter::parse("handlet=info");
    ASSERT_TRUE(no_default);
    EXPECT_FALSE(no_default->enabled(Level::Error, "veltrani_gps_agent")) << "unmatched events are dropped";

    // In turn: an unknown level, an empty target, an empty level, a blank inside a target and a
    // second equals sign. One bad directive makes the parse fail as a whole.
    for (const char* bad : {"loud", "=info", "handlet=", "a b=info", "handlet=info=debug"})
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
}

TEST(LogFileNames, DateInTheName) {
    // The last second of the 7th still belongs to the 7th: the time is cut down to its day, not
    // rounded.
    EXPECT_EQ(log_file_name(utc(2025, 3, 7, 23h + 59min + 59s)), "agent.2025-03-07.log");
    EXPECT_EQ(log_file_date("agent.2025-03-07.log"), std::chrono::sys_days(std::chrono::year(2025) / 3 / 7));
    // The name has to match from end to end and hold a real date. Month 13 and 30 February fail on
    // the calendar; the others fail on shape, such as a suffix, a prefix or a one-digit month.
    for (const char* other : {"agent.2025-13-01.log", "agent.2025-02-30.log", "agent.log", "agent.2025-03-07.log.1",
                              "xagent.2025-03-07.log", "agent.2025-3-07.log", "agent.abcd-03-07.log"})
        EXPECT_EQ(log_file_date(other), std::nullopt) << other;
}

// A wall clock the test moves.
struct TestClock {
    // Held by pointer so that closures already handed to a file or sink see each later assignment
    // to `*clock.now`.
    std::shared_ptr<system_clock::time_point> now = std::make_shared<system_clock::time_point>();
    WallClock fn() const {
        // Copies the pointer instead of capturing `this`, so the closure stays valid even after
        // the TestClock is gone.
        return [now = now] { return *now; };
    }
};

TEST(DailyLogFile, CrossingMidnightPrunesAndSwitches) {
    TempDir dir;
    for (int d = 1; d <= 5; ++d) write_file(dir.path() / fmt::format("agent.2025-03-0{}.log", d), "old\n");
    write_file(dir.path() / "notes.txt", "keep");
    write_file(dir.path() / "agent.backup.log", "keep");  // not a daily file: never pruned

    TestClock clock;
    *clock.now = utc(2025, 3, 6, 23h + 59min);
    std::vector<std::string> problems;
    // The callback writes into `problems` by reference, so the vector is declared first and
    // outlives the file. It copies the text, because the view may not last beyond the call.
    auto file = DailyLogFile::open(dir.path(), clock.fn(), [&](std::string_view p) { problems.emplace_back(p); });
    ASSERT_TRUE(file);
    file->write_line("before midnight\n");
    // Start-up does not prune: six daily files now.
    EXPECT_TRUE(fs::exists(dir.path() / "agent.2025-03-01.log"));

    *clock.now = utc(2025, 3, 7, 0s);
    // The first write after midnight switches files and prunes. The files of the 1st to the 6th
    // plus the new one make seven; the two oldest go and five remain, the 3rd to the 7th.
    file->write_line("after midnight\n");
    EXPECT_EQ(file->current_path(), dir.path() / "agent.2025-03-07.log");
    EXPECT_EQ(read_file(dir.path() / "agent.2025-03-06.log"), "before midnight\n");
    EXPECT_EQ(read_file(dir.path() / "agent.2025-03-07.log"), "after midnight\n");
    EXPECT_FALSE(fs::exists(dir.path() / "agent.2025-03-01.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "agent.2025-03-02.log"));
    for (int d = 3; d <= 7; ++d) EXPECT_TRUE(fs::exists(dir.path() / fmt::format("agent.2025-03-0{}.log", d))) << d;
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "agent.backup.log"));
    EXPECT_TRUE(problems.empty());

    // After a long pause one rotation, not one per missed day.
    *clock.now = utc(2025, 3, 20, 10h);
    // Twelve days without a file lie between the 7th and the 20th. The second write, an hour later
    // on the same day, must append to this file and not start it anew.
    file->write_line("a\n");
    *clock.now = utc(2025, 3, 20, 11h);
    file->write_line("b\n");
    EXPECT_EQ(read_file(dir.path() / "agent.2025-03-20.log"), "a\nb\n");
}

TEST(DailyLogFile, NewDayFileThatCannotBeOpenedKeepsTheOld) {
    TempDir dir;
    TestClock clock;
    *clock.now = utc(2025, 3, 6, 12h);
    std::vector<std::string> problems;
    auto file = DailyLogFile::open(dir.path(), clock.fn(), [&](std::string_view p) { problems.emplace_back(p); });
    ASSERT_TRUE(file);
    // A directory with the exact name of the next daily file makes opening that file fail.
    fs::create_directories(dir.path() / "agent.2025-03-07.log");  // a folder in the way
    *clock.now = utc(2025, 3, 7, 1h);
    file->write_line("still here\n");
    // The line must not be lost: it goes to the file of the 6th although the clock already reads
    // the 7th.
    EXPECT_EQ(read_file(dir.path() / "agent.2025-03-06.log"), "still here\n");
    // Asserted, not just expected, because indexing an empty vector below would be undefined
    // behaviour.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("agent.2025-03-07.log"), std::string::npos);
}

TEST(LogAppender, NoneWhenTheFolderCannotBeMade) {
    TempDir dir;
    write_file(dir.path() / "logs", "a file where the folder should be");
    EXPECT_EQ(make_log_appender(dir.path() / "logs"), nullptr);
    // Neither `data` nor `logs` exists yet, so both levels have to be created.
    auto made = make_log_appender(dir.path() / "data" / "logs");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->current_path().parent_path(), dir.path() / "data" / "logs");
}

TEST(LogLine, OneLinePerEvent) {
    const vlog::Event e{Level::Warn, "veltrani_gps_agent::rail_manager", "first\nsecond",
                        {{"udid", "00008110"}, {"error", "device socket io failed"}, {"note", "say \"hi\"\r"}}};
    const std::string line = format_log_line(e, utc(2025, 3, 7, 12h + 34min + 56s) + 123456us, false);
    // The level is padded to five characters, hence two blanks before WARN. A newline in the
    // message is written as backslash-n, which keeps the event on one line. A plain value stays
    // bare, while one with blanks is quoted, and quotes and carriage returns inside it are
    // escaped.
    EXPECT_EQ(line,
              "2025-03-07T12:34:56.123456Z  WARN veltrani_gps_agent::rail_manager: first\\nsecond udid=00008110 "
              "error=\"device socket io failed\" note=\"say \\\"hi\\\"\\r\"\n");
    const std::string coloured = format_log_line(e, utc(2025, 3, 7), true);
    // The colour codes wrap the padded level, its leading blank included, and are reset straight
    // after it.
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
}

TEST(LogSink, FiltersAndWritesToTheFile) {
    TempDir dir;
    TestClock clock;
    *clock.now = utc(2025, 3, 7, 8h);
    auto file = DailyLogFile::open(dir.path(), clock.fn(), nullptr);
    ASSERT_TRUE(file);
    // The sink takes over the file, so `file` is empty from here on and the test reads the log by
    // its path. File and sink share one clock, which keeps line stamps and file dates in step.
    AgentLogSink sink(LogFilter::built_in(), std::move(file), clock.fn());
    EXPECT_FALSE(sink.enabled(Level::Info, "handlet::usbmuxd"));
    sink.write(vlog::Event{Level::Info, "veltrani_gps_agent", "rail spawned", {}});
    // Read while the sink is still open: a line has to be in the file by the time `write` returns.
    EXPECT_EQ(read_file(dir.path() / "agent.2025-03-07.log"),
              "2025-03-07T08:00:00.000000Z  INFO veltrani_gps_agent: rail spawned\n");
}

// Someone watching `run` in a terminal reads its warnings and errors there
// too; the file keeps every line.
TEST(LogSink, EchoesWarningsAndErrorsOntoATerminal) {
    TempDir dir;
    TestClock clock;
    *clock.now = utc(2025, 3, 7, 8h);
    auto file = DailyLogFile::open(dir.path(), clock.fn(), nullptr);
    ASSERT_TRUE(file);
    // Stands in for the terminal; a temporary stream can be both written and read back.
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    AgentLogSink sink(LogFilter::built_in(), std::move(file), clock.fn());
    sink.echo_problems_to(terminal, false);
    sink.write(vlog::Event{Level::Info, "veltrani_gps_agent", "rail spawned", {{"udid", "00008101"}}});
    sink.write(vlog::Event{Level::Warn, "veltrani_gps_agent::rail_manager",
                           "device left showing its simulated location \u2014 its clear did not reach it",
                           {{"udid", "00008101"}, {"why", "device socket io failed"}}});
    sink.write(vlog::Event{Level::Error, "veltrani_gps_agent", "cannot watch the supervisor's pipe \u2014 exiting", {}});
    // C requires a repositioning call between writing to a stream and reading from it.
    std::rewind(terminal);
    std::string shown;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, terminal)) shown.append(buf, n);
    std::fclose(terminal);
    // The echo drops the time stamp and the target and spells the level as a lower-case word, but
    // quotes fields as the file does. The Info event is absent.
    EXPECT_EQ(shown,
              "warning: device left showing its simulated location \u2014 its clear did not reach it udid=00008101 "
              "why=\"device socket io failed\"\n"
              "error: cannot watch the supervisor's pipe \u2014 exiting\n");
    const std::string logged = read_file(dir.path() / "agent.2025-03-07.log").value_or("");
    EXPECT_NE(logged.find("INFO veltrani_gps_agent: rail spawned"), std::string::npos) << logged;
    EXPECT_NE(logged.find("WARN veltrani_gps_agent::rail_manager: device left"), std::string::npos) << logged;
    EXPECT_NE(logged.find("ERROR veltrani_gps_agent: cannot watch"), std::string::npos) << logged;
}

TEST(PanicHook, LogsBeforeTheUsualReport) {
    TempDir dir;
    // The statement runs in a child process, since it ends by exiting. The sink and handlers it
    // installs therefore never reach the other tests, while the file it writes stays on disk for
    // the parent.
    EXPECT_EXIT(
        {
            vlog::set_sink(nullptr);
            install_fatal_handling();
            init_logging_with_panic_hook(dir.path());
            veltrani::platform::fatal("invariant failed at rail.cpp:12: slot table out of step");
        },
        ::testing::ExitedWithCode(kFatalExitStatus),
        "veltrani-gps-agent: fatal error: invariant failed at rail.cpp:12: slot table out of step");
    const auto day = log_file_name(system_clock::now());
    // The hook was given the parent folder and puts its files in `logs` beneath it.
    const auto text = read_file(dir.path() / "logs" / day);
    ASSERT_TRUE(text) << "the log file of today";
    // The search starts after the time stamp, which comes from the real clock and can't be
    // predicted.
    EXPECT_NE(text->find(" ERROR veltrani_gps_agent: agent panicked: invariant failed at rail.cpp:12: slot table out "
                         "of step\n"),
              std::string::npos)
        << *text;
}

}  // namespace

// An empty variable counts as unset, so a terminal keeps its colour with "" and loses it with "1".
// Without a terminal there is no colour whatever the variable says.
TEST(ConsoleColour, OnlyOnATerminalAndNoColorWins) {
    struct Case {
        bool terminal;
        std::optional<std::string> no_color;
        bool colour;
    } cases[] = {
        {true, std::nullopt, true},  {true, "", true},           {true, "1", false},
        {false, std::nullopt, false}, {false, "", false},        {false, "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veltrani::agent::console_colour(c.terminal, c.no_color), c.colour)
            << c.terminal << " " << c.no_color.value_or("(unset)");
}
