/*
 * Checks the agent's command line in two halves: how words become a command and its arguments, and
 * what the set and clear commands then do with them. The parsing tests are pure and compare the
 * returned values. The command tests run against a temporary data folder, a lister with fixed
 * devices and a console kept in memory, then compare exit status, both output streams and the
 * files left behind. Those tests make their own folder and so share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "test_support.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/playback_commands.hpp"
#include "veltrani/agent/setup_commands.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/platform/file_lock.hpp"

using namespace veltrani::agent;
using agent_test::FixedLister;
using agent_test::read_file;
using agent_test::run;
using agent_test::TempDir;
using veltrani::state::Provenance;

namespace {

// Puts the program's name first, since the parsers take the full argument list: the command is at
// index 1 and its first argument at index 2.
std::vector<std::string> words(std::initializer_list<const char*> w) {
    std::vector<std::string> out{"veltrani-gps-agent"};
    for (auto* s : w) out.emplace_back(s);
    return out;
}

TEST(CommandWords, ExactAndCaseSensitive) {
    EXPECT_EQ(command_from_word("run"), AgentCommand::Run);
    EXPECT_EQ(command_from_word("mount-ddi"), AgentCommand::MountDdi);
    EXPECT_EQ(command_from_word("clear-ddi-dir"), AgentCommand::ClearDdiDir);
    // A word that does not match exactly, be it by case, a trailing space or being empty, falls
    // back to Help rather than to an error.
    EXPECT_EQ(command_from_word("Run"), AgentCommand::Help);
    EXPECT_EQ(command_from_word("run "), AgentCommand::Help);
    EXPECT_EQ(command_from_word(""), AgentCommand::Help);
}

TEST(DecimalNumbers, TheUsualTextOfADouble) {
    const double inf = std::numeric_limits<double>::infinity();
    // nullopt marks text that must be refused, such as surrounding spaces, hexadecimal or a
    // decimal comma. A number too large for a double, like 1e400, is not refused but becomes
    // infinity, so the range check has to catch it later.
    const std::vector<std::pair<const char*, std::optional<double>>> cases = {
        {"48.85", 48.85}, {"-2.35", -2.35}, {"+7", 7.0},   {".5", 0.5},     {"5.", 5.0},
        {"1e3", 1000.0},  {"1E-2", 0.01},   {"-0", -0.0},  {"inf", inf},    {"-Infinity", -inf},
        {"1e400", inf},   {"", std::nullopt}, {"north", std::nullopt}, {"1e", std::nullopt},
        {".", std::nullopt}, {"1.2.3", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"0x10", std::nullopt}, {"++1", std::nullopt}, {"nan(1)", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_decimal_f64(text), expected) << text;
    }
    // Kept out of the table because NaN is not equal even to itself, so EXPECT_EQ could never pass
    // for it.
    const auto nan = parse_decimal_f64("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(WholeNumbers, DigitsWithinSixtyFourBits) {
    EXPECT_EQ(parse_whole_u64("60"), 60u);
    EXPECT_EQ(parse_whole_u64("+60"), 60u);
    // The largest value that fits, 2^64 - 1. The next line is one more and must give nullopt, not
    // wrap round to 0.
    EXPECT_EQ(parse_whole_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_whole_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_whole_u64("-1"), std::nullopt);
    EXPECT_EQ(parse_whole_u64("+"), std::nullopt);
    EXPECT_EQ(parse_whole_u64("1.5"), std::nullopt);
    EXPECT_EQ(parse_whole_u64("abc"), std::nullopt);
}

TEST(SetWords, ProvenanceAndSelectorLastWins) {
    auto w = parse_set_words(words({"set", "48.85", "2.35"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->latitude, 48.85);
    EXPECT_EQ(w->longitude, 2.35);
    EXPECT_EQ(w->provenance, Provenance::Manual);
    EXPECT_EQ(w->selector, std::nullopt);

    // Words after the coordinates may come in any order, and the last of each kind counts:
    // vpn-sync replaces from-app, while abc is no provenance word and becomes the selector.
    w = parse_set_words(words({"set", "48.85", "2.35", "from-app", "abc", "vpn-sync"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->provenance, Provenance::VpnSync);
    EXPECT_EQ(w->selector, "abc");

    // Because case matters, "Manual" is read as a selector. It is then replaced by x and finally
    // by y.
    w = parse_set_words(words({"set", "1", "2", "Manual", "x", "y"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->provenance, Provenance::Manual) << "the default; Manual is no provenance word";
    EXPECT_EQ(w->selector, "y");

    EXPECT_FALSE(parse_set_words(words({"set", "48.85"})));
    EXPECT_FALSE(parse_set_words(words({"set", "north", "2.35"})));
    EXPECT_FALSE(parse_set_words(words({"set"})));
}

TEST(SteerWords, TimeToLiveAndSelector) {
    // The word after the speed is a time to live only if it is a whole number. Here 60 is one and
    // abc follows as selector; in the next case abc stands in that place and is taken as the
    // selector at once.
    auto w = parse_steer_words(words({"steer", "90", "5", "60", "abc"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->action, "start");
    EXPECT_EQ(w->heading_deg, 90.0);
    EXPECT_EQ(w->speed_mps, 5.0);
    EXPECT_EQ(w->ttl_secs, 60u);
    EXPECT_EQ(w->selector, "abc");

    w = parse_steer_words(words({"steer", "90", "5", "abc"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ttl_secs, std::nullopt);
    EXPECT_EQ(w->selector, "abc");

    // stop and status take the place of the heading and need no numbers, so the word after them is
    // already the selector.
    w = parse_steer_words(words({"steer", "stop"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->action, "stop");
    EXPECT_EQ(w->selector, std::nullopt);

    w = parse_steer_words(words({"steer", "status", "abc"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->action, "status");
    EXPECT_EQ(w->selector, "abc");

    EXPECT_FALSE(parse_steer_words(words({"steer"})));
    EXPECT_FALSE(parse_steer_words(words({"steer", "90"})));
    EXPECT_FALSE(parse_steer_words(words({"steer", "east", "5"})));
}

// For stop the word at index 3 is the device, while for play it is the file and the device moves
// to index 4. The parser fills argument from index 3 in both cases, which is why stop gives abc
// twice.
TEST(RouteWords, SelectorPositionDependsOnSubCommand) {
    auto w = parse_route_words(words({"route", "stop", "abc"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->selector, "abc");
    EXPECT_EQ(w->argument, "abc") << "argument 3 goes to the handler as well";

    w = parse_route_words(words({"route", "play", "walk.json", "abc"}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->argument, "walk.json");
    EXPECT_EQ(w->selector, "abc");

    w = parse_route_words(words({"route", "play"}));
    ASSERT_TRUE(w) << "a missing file is the handler's to report";
    EXPECT_EQ(w->argument, std::nullopt);

    EXPECT_FALSE(parse_route_words(words({"route", "rewind"})));
    EXPECT_FALSE(parse_route_words(words({"route"})));
}

TEST(BootstrapWords, FreshAnywhereSelectorFirstPlainWord) {
    auto a = parse_bootstrap_words(words({"bootstrap", "--fresh", "abc"}));
    auto b = parse_bootstrap_words(words({"bootstrap", "abc", "--fresh"}));
    EXPECT_TRUE(a.fresh && b.fresh);
    EXPECT_EQ(a.selector, "abc");
    EXPECT_EQ(b.selector, "abc");
    // An unknown option is passed over: it neither turns fresh on nor is taken for a device.
    auto c = parse_bootstrap_words(words({"bootstrap", "--verbose"}));
    EXPECT_FALSE(c.fresh);
    EXPECT_EQ(c.selector, std::nullopt);
}

// nullopt means the pair is accepted, and the limits themselves belong to the range. NaN needs
// care in any change here, as a test like "below -90 or above 90" is false for it and would let it
// through.
TEST(Coordinates, RefusesNonFiniteAndOutOfRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    EXPECT_EQ(check_coordinates(90, -180), std::nullopt);
    EXPECT_EQ(check_coordinates(-90, 180), std::nullopt);
    for (auto [lat, lon] : std::vector<std::pair<double, double>>{
             {90.0001, 0}, {-91, 0}, {0, 180.5}, {0, -181}, {nan, 0}, {0, nan}, {inf, 0}, {0, -inf}}) {
        EXPECT_NE(check_coordinates(lat, lon), std::nullopt) << lat << "," << lon;
    }
}

const std::string kUdid = "00008110-000A11112222801E";

TEST(SetCommand, WritesTheWholeDesiredState) {
    TempDir dir;
    // A route recorded earlier is dropped by the new record.
    agent_test::write_file(dir.path() / "devices" / kUdid / "desired.json",
                           R"({"version":1,"enabled":true,"route_id":"r1-abc","provenance":"manual"})");
    FixedLister lister({kUdid}, {kUdid});
    MemoryConsole console;
    SetWords w;
    w.latitude = 48.8566;
    w.longitude = 2.3522;
    w.provenance = Provenance::Manual;
    EXPECT_EQ(run(run_set_command(dir.path(), w, lister, console)), 0);
    EXPECT_EQ(console.out_text(), "set desired for 00008110\n");
    EXPECT_EQ(console.err_text(),
              "no agent is running on this data folder \u2014 the phone moves to this location when "
              "`veltrani-gps-agent run` next runs here (the tray and the console host take the location from the "
              "Veltrani app instead)\n");
    // Compared byte for byte, so key order, indentation and the missing final newline are part of
    // what is checked. The earlier route_id must be gone: set replaces the record instead of
    // merging into it.
    EXPECT_EQ(read_file(dir.path() / "devices" / kUdid / "desired.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": true,\n"
              "  \"latitude\": 48.8566,\n"
              "  \"longitude\": 2.3522,\n"
              "  \"provenance\": \"manual\",\n"
              "  \"route_paused\": false\n"
              "}");

    MemoryConsole clear_console;
    EXPECT_EQ(run(run_clear_command(dir.path(), std::nullopt, lister, clear_console)), 0);
    EXPECT_EQ(clear_console.out_text(), "cleared desired for 00008110\n");
    // Clearing keeps the file and writes a full record with enabled false and null coordinates; it
    // does not delete desired.json.
    EXPECT_EQ(read_file(dir.path() / "devices" / kUdid / "desired.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": false,\n"
              "  \"latitude\": null,\n"
              "  \"longitude\": null,\n"
              "  \"provenance\": \"unknown\",\n"
              "  \"route_paused\": false\n"
              "}");
}

TEST(SetCommand, RefusesBadCoordinatesBeforeAskingForDevices) {
    TempDir dir;
    FixedLister lister({kUdid}, {kUdid});
    MemoryConsole console;
    SetWords w;
    w.latitude = std::nan("");
    w.longitude = 2.0;
    EXPECT_EQ(run(run_set_command(dir.path(), w, lister, console)), 1);
    // The lister counts its calls, so 0 shows that the coordinates were refused before any device
    // was looked up.
    EXPECT_EQ(lister.all_calls, 0);
    EXPECT_NE(console.err_text().find("latitude"), std::string::npos);
    EXPECT_EQ(console.out_text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "devices"));
}

// `set 1 2` (when `set`) or `clear` on the one device; its exit status.
int set_or_clear(bool set, const std::filesystem::path& dir, DeviceLister& lister, Console& console) {
    SetWords w;
    w.latitude = 1;
    w.longitude = 2;
    return set ? run(run_set_command(dir, w, lister, console))
               : run(run_clear_command(dir, std::nullopt, lister, console));
}

TEST(SetCommand, FailedWriteIsNoSuccess) {
    TempDir dir;
    // `devices` is a file, so the device folder cannot be made.
    agent_test::write_file(dir.path() / "devices", "not a folder");
    FixedLister lister({kUdid}, {kUdid});
    // Both commands have to make the device folder, so both must fail in the same way.
    for (bool set : {true, false}) {
        MemoryConsole console;
        const int status = set_or_clear(set, dir.path(), lister, console);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(console.out_text(), "") << "no confirmation";
        // Only the start of the message is compared; the rest is left open.
        EXPECT_EQ(console.err_text().rfind("cannot create device dir: ", 0), 0u) << console.err_text();
    }
}

TEST(SetCommand, NoDevicePickedWritesNothing) {
    TempDir dir;
    // The first list is empty and the second holds two devices, so without a selector there is no
    // single one to pick.
    FixedLister lister({}, {kUdid, "00008110-000B33334444801E"});
    MemoryConsole console;
    SetWords w;
    w.latitude = 1;
    w.longitude = 2;
    EXPECT_EQ(run(run_set_command(dir.path(), w, lister, console)), 1);
    // Both identifiers begin with 00008110, so the eight characters used in other messages would
    // not tell them apart. The thirteen shown here do: 00008110-000A against 00008110-000B.
    EXPECT_EQ(console.err_text(),
              "multiple devices connected \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "devices"));
}

// An agent that takes the location from the companion app never reads
// desired.json: set and clear refuse rather than report a change that never
// reaches the phone, and leave the device's files alone.
TEST(SetCommand, RefusedWhileTheRunningAgentTakesTheLocationFromTheApp) {
    namespace fs = std::filesystem;
    const std::string set_refusal =
        "not set on 00008110: the running agent takes its location from the Veltrani app on the phone \u2014 "
        "choose the location there\n";
    const std::string clear_refusal =
        "not cleared on 00008110: the running agent takes its location from the Veltrani app on the phone \u2014 "
        "turn the location off there\n";
    const std::string applies_when =
        "  (`set` and `clear` apply when the agent runs without VELTRANI_APP_BUNDLE_ID; the tray and the console "
        "host always start it with the companion app)\n";
    // A refusal needs both an index that names the companion app as the source and an agent that
    // is still running. The other rows each lack one of these, and both commands must then go
    // through.
    struct Case {
        const char* what;
        std::optional<DesiredSource> index;  // none: no devices.json
        bool stale = false;                  // the agent stopped rewriting it
        bool refused = false;
    } cases[] = {
        {"agent with the app", DesiredSource::CompanionApp, false, true},
        {"agent without the app", DesiredSource::LocalFile, false, false},
        {"no agent ran", std::nullopt},
        {"the app agent has stopped", DesiredSource::CompanionApp, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path dev = dir.path() / "devices" / kUdid;
        agent_test::write_file(dev / "control.json", R"({"route_id":"r1-abc","route_started_at":5})");
        // Kept as the baseline: a refused command must leave the recorded route exactly as it was.
        const std::string control = *read_file(dev / "control.json");
        if (c.index) write_device_index(dir.path(), {{kUdid, "A"}}, *c.index);
        // Moves the file's time five seconds past the freshness limit, as if the agent had stopped
        // rewriting it.
        if (c.stale)
            fs::last_write_time(dir.path() / "devices.json",
                                fs::file_time_type::clock::now() - std::chrono::seconds(kFreshStatusSecs + 5));
        // A running agent holds the folder's lock.
        std::optional<veltrani::platform::LockFile> lock;
        // The lock is held only in the rows where an agent counts as running. For the stopped
        // agent it stays free, although the old index still names the companion app.
        if (c.index && !c.stale) {
            auto opened = veltrani::platform::LockFile::open(dir.path() / "agent.lock");
            ASSERT_TRUE(opened);
            lock.emplace(std::move(opened).value());
            auto taken = lock->try_lock();
            ASSERT_TRUE(taken && *taken == veltrani::platform::LockFile::TryLock::Taken);
        }
        FixedLister lister({kUdid}, {kUdid});
        // Set runs first and clear follows in the same folder. In a refused row desired.json must
        // therefore be missing after both.
        for (bool set : {true, false}) {
            MemoryConsole console;
            const int status = set_or_clear(set, dir.path(), lister, console);
            const std::string no_agent =
                std::string("no agent is running on this data folder \u2014 ") +
                (set ? "the phone moves to this location" : "the phone is cleared") +
                " when `veltrani-gps-agent run` next runs here (the tray and the console host take the location "
                "from the Veltrani app instead)\n";
            if (c.refused) {
                EXPECT_EQ(status, 1) << c.what;
                EXPECT_EQ(console.out_text(), "") << c.what;
                EXPECT_EQ(console.err_text(), (set ? set_refusal : clear_refusal) + applies_when) << c.what;
                EXPECT_FALSE(fs::exists(dev / "desired.json")) << c.what;
                EXPECT_EQ(read_file(dev / "control.json"), control) << c.what << ": the route is not ended";
            } else {
                EXPECT_EQ(status, 0) << c.what << ": " << console.err_text();
                // Success without a running agent still prints a note on the error stream, saying
                // when the change will reach the phone. With the lock held there is nothing to add
                // and the stream stays empty.
                EXPECT_EQ(console.err_text(), lock ? "" : no_agent) << c.what;
                EXPECT_TRUE(fs::exists(dev / "desired.json")) << c.what;
            }
        }
    }
}

}  // namespace

TEST(MountDdiWords, FolderOrSelector) {
    using veltrani::agent::looks_like_path;
    // A slash, a backslash or a single letter before a colon makes a word a path. So "d:" is one,
    // but "1:x" and ":" are not, and a bare "images" is read as a device selector.
    struct Case {
        const char* word;
        bool path;
    } cases[] = {
        {"D:\\images", true}, {"d:", true}, {".\\ddi", true}, {"~/ddi", true}, {"./x", true}, {"a/b", true},
        {"a\\b", true},       {"images", false}, {"", false}, {"1:x", false}, {":", false}, {"00008110", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_path(c.word), c.path) << c.word;

    // The last word of each kind counts here too: D:\two replaces ~/one as folder, and def
    // replaces abc as selector.
    const auto words =
        veltrani::agent::parse_mount_ddi_words({"agent", "mount-ddi", "~/one", "abc", "D:\\two", "def"});
    EXPECT_EQ(words.folder, "D:\\two");
    EXPECT_EQ(words.selector, "def");
    const auto none = veltrani::agent::parse_mount_ddi_words({"agent", "mount-ddi"});
    EXPECT_FALSE(none.folder);
    EXPECT_FALSE(none.selector);
}

TEST(ReadyMessage, TrimmedNameOrYourDevice) {
    using veltrani::agent::format_ready_message;
    // Spaces and tabs are cut at both ends only, and the curly apostrophe passes through
    // unchanged. A name of nothing but blanks counts as no name, and the flag adds the part about
    // the mounted image in front.
    EXPECT_EQ(format_ready_message(std::string(" Ann\u2019s iPhone \t"), false), "Ann\u2019s iPhone is ready");
    EXPECT_EQ(format_ready_message(std::string("   "), true), "developer image mounted; your device is ready");
    EXPECT_EQ(format_ready_message(std::nullopt, false), "your device is ready");
}
