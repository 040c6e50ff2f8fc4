/*
 * Checks how the agent reads and writes its JSON files: devices.json at the root of a state
 * folder, and desired.json, status.json and control.json in devices/<udid> below it. A test starts
 * with an empty TempDir, fills it through the agent's writers or with raw text, then looks at what
 * the readers, the status command or the file itself give back. MemoryConsole collects what a call
 * prints and LogCapture what it logs, so a test can tell on which of the two a failure is
 * reported. Statuses carry a time in seconds, and print_device_status compares it with the clock,
 * so the order "set updated_at, write, print" matters wherever the output is compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "veltrani/testing/log_capture.hpp"
#include "test_support.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/playback_commands.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/status.hpp"

using namespace veltrani::agent;
using agent_test::read_file;
using agent_test::TempDir;
using agent_test::write_file;
namespace platform = veltrani::platform;
namespace state = veltrani::state;
namespace vlog = veltrani::log;
namespace fs = std::filesystem;

namespace {

// Both ids start with "0000" but differ within their first eight characters, so "0000" is an
// ambiguous selector while "00008110" picks one device. Messages name a device by the part before
// the hyphen as long as that tells the candidates apart.
const std::string kStateA = "00008110-000A11112222801E";
const std::string kStateB = "00008120-000B33334444801E";

using veltrani::testing::LogCapture;

// updated_at is a fixed time long past, which keeps comparisons exact. A test that prints this
// report and expects an empty standard error must first set updated_at to the present, or the note
// about an old status appears.
state::StatusReport sample_report() {
    state::StatusReport r;
    r.agent_version = "0.2.1";
    r.connected = true;
    r.device = state::DeviceSummary{"Kim's iPhone", "iPhone14,2", "17.4"};
    r.session = state::SessionState::Spoofing;
    r.provenance = state::Provenance::Manual;
    r.transport = state::Transport::Usb;
    r.updated_at = 1700000000;
    return r;
}

TEST(DesiredStateFile, ReadsDefaultsAndWarnsOnlyWhenBroken) {
    TempDir dir;
    LogCapture logs;
    EXPECT_EQ(read_desired_state(dir.path(), kStateA), state::DesiredState{});
    EXPECT_TRUE(logs.sink().events().empty()) << "a missing file is not worth a warning";

    // The lone brace makes the file exist without being parsable. The reader falls back to the
    // same defaults as for a missing file, and the difference shows only in the log.
    write_file(dir.path() / "devices" / kStateA / "desired.json", "{");
    EXPECT_EQ(read_desired_state(dir.path(), kStateA), state::DesiredState{});
    // The capture has been running since before the first read, so a count of one also confirms
    // that the missing file added nothing.
    ASSERT_EQ(logs.sink().events().size(), 1u);
    EXPECT_EQ(logs.sink().events()[0].level, vlog::Level::Warn);
    // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
    // own wording after the colon is left open.
    EXPECT_EQ(logs.sink().events()[0].message.rfind("invalid desired.json for 00008110: ", 0), 0u);

    state::DesiredState d;
    d.enabled = true;
    d.latitude = 1.5;
    d.longitude = -2.25;
    d.provenance = state::Provenance::FromApp;
    MemoryConsole console;
    // The write goes over the broken file from above, so it also shows that unparsable content
    // does not block a later write. 1.5 and -2.25 have exact binary forms.
    ASSERT_TRUE(write_desired_state(dir.path(), kStateA, d, console));
    EXPECT_EQ(read_desired_state(dir.path(), kStateA), d);
    // The temporary name is built from the target path and the process id. Asking for it with this
    // process's id gives the name the write would have used, and it must be gone once the write
    // has finished.
    EXPECT_FALSE(fs::exists(platform::atomic_temp_path(dir.path() / "devices" / kStateA / "desired.json",
                                                    static_cast<std::uint32_t>(::getpid()))));
}

TEST(DesiredStateFile, RefusesARecordThatWouldNotReadBack) {
    TempDir dir;
    state::DesiredState d;
    d.steering = state::Steering{};
    // JSON has no number for NaN, so the record fails at serialization, before a file is made. Had
    // it been written, the next read would have found a broken desired.json and fallen back to
    // defaults.
    d.steering->heading_deg = std::nan("");
    MemoryConsole console;
    EXPECT_FALSE(write_desired_state(dir.path(), kStateA, d, console));
    EXPECT_EQ(console.err_text().rfind("cannot serialize desired state: ", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "devices" / kStateA / "desired.json"));
}

TEST(DeviceStatusFile, WriteCreatesFolderAndReadsBack) {
    TempDir dir;
    write_device_status(dir.path(), kStateA, sample_report(), std::string("disk full"));
    const auto stored = read_device_status(dir.path(), kStateA);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->udid, kStateA);
    EXPECT_EQ(stored->report, sample_report());
    // Comparing the optional with a literal also fails when it is empty, so no separate check that
    // the error was stored is needed.
    EXPECT_EQ(stored->publish_error, "disk full");

    // An empty array is valid JSON but not an object, so the reader has to reject the shape and
    // not just bad syntax.
    write_file(dir.path() / "devices" / kStateB / "status.json", "[]");
    EXPECT_EQ(read_device_status(dir.path(), kStateB), std::nullopt);
}

TEST(DeviceStatusFile, FailedWriteIsLogged) {
    TempDir dir;
    LogCapture logs;
    // status.json is a folder: the rename cannot replace it.
    fs::create_directories(dir.path() / "devices" / kStateA / "status.json" / "x");
    // The test learns of the failure from the log alone, which names the device in its short form.
    write_device_status(dir.path(), kStateA, sample_report(), std::nullopt);
    EXPECT_TRUE(logs.sink().contains("cannot write status for 00008110: "));
}

TEST(DeviceIndexFile, WrittenInOrder) {
    TempDir dir;
    // B comes before A, which is not the sorted order of the ids. The equality below would
    // therefore fail if the writer sorted the list.
    write_device_index(dir.path(), {{kStateB, "B"}, {kStateA, "A"}});
    const auto text = read_file(dir.path() / "devices.json");
    ASSERT_TRUE(text);
    auto index = state::read_device_index_json(*text);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->agent_version, "0.2.1");
    EXPECT_EQ(index->devices, (std::vector<state::DeviceRef>{{kStateB, "B"}, {kStateA, "A"}}));
}

TEST(ForgetDeviceFiles, RemovesOnlyTheFourFiles) {
    TempDir dir;
    const fs::path dev = dir.path() / "devices" / kStateA;
    // The first four names are what forgetting deletes and the last four are what it must leave.
    // control.json has to survive because it holds the forgotten flag, which the status command
    // reads to name such a phone.
    for (const char* name : {"rp-pairing.plist", "pairing-health.json", "status.json", "desired.json", "control.json",
                             "route.json", "route-progress.json", "steering-state.json"})
        write_file(dev / name, "x");
    forget_device_files(dir.path(), kStateA);
    for (const char* gone : {"rp-pairing.plist", "pairing-health.json", "status.json", "desired.json"})
        EXPECT_FALSE(fs::exists(dev / gone)) << gone;
    for (const char* kept : {"control.json", "route.json", "route-progress.json", "steering-state.json"})
        EXPECT_TRUE(fs::exists(dev / kept)) << kept;
    forget_device_files(dir.path(), kStateB);  // nothing there: nothing happens
}

TEST(StatusRows, SummaryFillAndDeferredRow) {
    TempDir dir;
    write_device_status(dir.path(), kStateA, sample_report(), std::nullopt);
    state::StatusReport bare;
    // The bare report has no device, so the summary is taken from the status.json written just
    // above.
    fill_missing_device_summary(dir.path(), kStateA, bare);
    EXPECT_EQ(bare.device, sample_report().device);

    state::StatusReport own;
    own.device = state::DeviceSummary{"Other", "iPad", "16"};
    // A summary the report already has wins over the stored one, so the name stays "Other".
    fill_missing_device_summary(dir.path(), kStateA, own);
    EXPECT_EQ(own.device->name, "Other");

    // The clock is read before the row is made, so "not earlier than" holds even if the second
    // changes between the two calls.
    const auto before = state::unix_time_now();
    const auto row = make_deferred_rail_status(std::nullopt);
    EXPECT_EQ(row.remediation, "Device limit reached (max 8)");
    EXPECT_EQ(row.agent_version, "0.2.1");
    EXPECT_FALSE(row.connected);
    EXPECT_EQ(row.session, state::SessionState::Idle);
    EXPECT_GE(row.updated_at, before);
}

// Each helper checks the exit code and that the other output stream is empty, so a test that
// compares only the returned text still covers all three.
class StatusCommand : public ::testing::Test {
protected:
    // Standard output of a command that did what it was asked.
    std::string print(const std::optional<std::string>& selector) {
        // A new console for each call keeps the output of earlier calls out of the comparison.
        MemoryConsole console;
        EXPECT_EQ(print_device_status(dir.path(), selector, console), 0);
        // This also rules out the note about an old status, so callers need a fresh updated_at or
        // a device without a status document.
        EXPECT_EQ(console.err_text(), "");
        return console.out_text();
    }
    // Standard error of one that found no device to print (status 1).
    std::string refused(const std::optional<std::string>& selector) {
        MemoryConsole console;
        EXPECT_EQ(print_device_status(dir.path(), selector, console), 1);
        EXPECT_EQ(console.out_text(), "");
        return console.err_text();
    }
    TempDir dir;
};

// Asking for everything when nothing is known succeeds with a hint, while a selector that matches
// nothing is refused with status 1. An unparsable index is treated like a missing one.
TEST_F(StatusCommand, NoIndex) {
    EXPECT_EQ(print(std::nullopt), "no devices yet (is the agent running, with a device connected?)\n");
    EXPECT_EQ(refused(std::string("abc")), "no device matches 'abc'\n");
    write_file(dir.path() / "devices.json", "{broken");
    EXPECT_EQ(print(std::nullopt), "no devices yet (is the agent running, with a device connected?)\n");
}

TEST_F(StatusCommand, EveryDeviceInIndexOrder) {
    write_device_index(dir.path(), {{kStateB, "B"}, {kStateA, "A"}});
    auto report = sample_report();
    report.updated_at = state::unix_time_now();  // as a running agent writes it
    write_device_status(dir.path(), kStateA, report, std::nullopt);
    // The expected document comes from the same encoder and the same report, so the test pins the
    // layout around it and not the JSON itself. The newline after it is added by the command.
    const auto doc = encode_device_status_pretty(state::DeviceStatusFile{kStateA, report, std::nullopt});
    ASSERT_TRUE(doc);
    // B is first in the index and has no status, so its line comes before A's document. With a
    // selector the same gap is worded differently, yet still returns 0, because the device itself
    // was found.
    EXPECT_EQ(print(std::nullopt), "(no status file for 00008120)\n" + *doc + "\n");
    EXPECT_EQ(print(std::string("00008110")), *doc + "\n");
    EXPECT_EQ(print(std::string("00008120")), "no status for 00008120\n");
    EXPECT_EQ(refused(std::string("0000")), "2 devices match '0000' \u2014 pass a udid or prefix (00008120, 00008110)\n");
    EXPECT_EQ(refused(std::string("abc")), "no device matches 'abc'\n");

    // Two phones of one chip family.
    const std::string twin = "00008110-000C55556666801E";
    // The part before the hyphen is now the same for both, so the suggested ids grow to 13
    // characters, where A and C first differ. One of those suggestions must then work as a
    // selector, as the last line checks.
    write_device_index(dir.path(), {{kStateA, "A"}, {twin, "C"}});
    EXPECT_EQ(refused(std::string("00008110")),
              "2 devices match '00008110' \u2014 pass a udid or prefix (00008110-000A, 00008110-000C)\n");
    EXPECT_EQ(print(std::string("00008110-000A")), *doc + "\n");
}

// A phone Forget let go of is in no index the agent writes: it is named as
// forgotten, with the way back, in place of the status an older index
// still lists for it.
TEST_F(StatusCommand, AForgottenPhoneIsNamedAsForgotten) {
    const std::string forgotten_line =
        "00008120: forgotten on this computer \u2014 Set Up in the tray, or `veltrani-gps-agent bootstrap` with it on "
        "the cable, brings it back\n";
    state::DeviceControl control;
    control.forgotten = true;
    // There is no devices.json and no status yet, so control.json in the device's folder is enough
    // for the phone to be listed and matched by prefix.
    write_file(dir.path() / "devices" / kStateB / "control.json", state::write_device_control_json_pretty(control));
    EXPECT_EQ(print(std::nullopt), forgotten_line);
    EXPECT_EQ(print(std::string("00008120")), forgotten_line);

    auto report = sample_report();
    report.updated_at = state::unix_time_now();
    write_device_status(dir.path(), kStateA, report, std::nullopt);
    // B gets a fresh status and a place in the index, so its document could be printed too. The
    // flag must win over both.
    write_device_status(dir.path(), kStateB, report, std::nullopt);
    write_device_index(dir.path(), {{kStateB, "B"}, {kStateA, "A"}});
    const auto doc = encode_device_status_pretty(state::DeviceStatusFile{kStateA, report, std::nullopt});
    ASSERT_TRUE(doc);
    EXPECT_EQ(print(std::nullopt), forgotten_line + *doc + "\n");
}

// A status no agent has rewritten for longer than the front ends' 20 s
// stale limit is what a stopped agent left: the command says so beside the
// document, on standard error, so that standard output stays the documents.
TEST_F(StatusCommand, AStatusOlderThanTheStaleLimitIsSaidToBe) {
    // B is listed without a status, so output for the whole index has one line more than output
    // for A alone.
    write_device_index(dir.path(), {{kStateA, "A"}, {kStateB, "B"}});
    const std::uint64_t now = state::unix_time_now();
    // Age 20 is still within the limit and 21 is the first beyond it. The unit grows with the age:
    // 600 / 60 gives 10 min, and 259200 / 86400 gives 3 days.
    struct Case {
        std::uint64_t age;
        std::string note;
    } cases[] = {
        {0, ""},
        {20, ""},
        {21, "(the status of 00008110 above is 21 s old: no agent has updated it in the last 20 s, so it may not be "
             "what the phone shows now)\n"},
        {600, "(the status of 00008110 above is 10 min old: no agent has updated it in the last 20 s, so it may not "
              "be what the phone shows now)\n"},
        {3 * 86400, "(the status of 00008110 above is 3 days old: no agent has updated it in the last 20 s, so it "
                    "may not be what the phone shows now)\n"},
    };
    for (const auto& c : cases) {
        auto report = sample_report();
        report.updated_at = now - c.age;
        write_device_status(dir.path(), kStateA, report, std::nullopt);
        const auto doc = encode_device_status_pretty(state::DeviceStatusFile{kStateA, report, std::nullopt});
        ASSERT_TRUE(doc);
        for (const auto& selector : {std::optional<std::string>(), std::optional<std::string>("00008110")}) {
            // The fixture's print() cannot be used here, since it demands an empty standard error.
            MemoryConsole console;
            EXPECT_EQ(print_device_status(dir.path(), selector, console), 0);
            EXPECT_EQ(console.out_text(), selector ? *doc + "\n" : *doc + "\n(no status file for 00008120)\n");
            EXPECT_EQ(console.err_text(), c.note) << c.age;
        }
    }
}

// The running agent names where it takes the desired states from; an index
// no agent has rewritten for a while names no running agent.
TEST(DeviceIndexFile, NamesTheRunningAgentsSourceOfDesiredStates) {
    TempDir dir;
    EXPECT_EQ(running_agent_desired_source(dir.path()), std::nullopt) << "no index";
    write_device_index(dir.path(), {{kStateA, "A"}}, DesiredSource::CompanionApp);
    // Looking at the raw text pins the key and its spelling on disk, which a round trip through
    // the agent's own reader would not. value_or turns a missing file into a failed check instead
    // of a read of an empty optional.
    EXPECT_NE(read_file(dir.path() / "devices.json").value_or("").find("\"desired_source\": \"companion-app\""),
              std::string::npos);
    EXPECT_EQ(running_agent_desired_source(dir.path()), DesiredSource::CompanionApp);
    write_device_index(dir.path(), {{kStateA, "A"}}, DesiredSource::LocalFile);
    EXPECT_NE(read_file(dir.path() / "devices.json").value_or("").find("\"desired_source\": \"local-file\""),
              std::string::npos);
    EXPECT_EQ(running_agent_desired_source(dir.path()), DesiredSource::LocalFile);
    // Written by an agent from before the source was named: it reads desired.json.
    write_file(dir.path() / "devices.json", R"({"version":1,"agent_version":"0.2.1","devices":[]})");
    EXPECT_EQ(running_agent_desired_source(dir.path()), DesiredSource::LocalFile);

    write_device_index(dir.path(), {{kStateA, "A"}}, DesiredSource::CompanionApp);
    // Freshness is judged by the file's modification time. The content still names the companion
    // app, so setting the time back one second past the limit is the only thing that changes the
    // answer.
    fs::last_write_time(dir.path() / "devices.json",
                        fs::file_time_type::clock::now() - std::chrono::seconds(kFreshStatusSecs + 1));
    EXPECT_EQ(running_agent_desired_source(dir.path()), std::nullopt) << "no agent rewrites it";
    // Rewriting the file makes its time current again, so the empty result now comes from the
    // content.
    write_file(dir.path() / "devices.json", "{broken");
    EXPECT_EQ(running_agent_desired_source(dir.path()), std::nullopt);
}

TEST(ControlFile, ClearForgottenMarker) {
    TempDir dir;
    const fs::path path = dir.path() / "devices" / kStateA / "control.json";

    clear_forgotten_marker(dir.path(), kStateA);
    EXPECT_FALSE(fs::exists(path)) << "no file is created";

    // Only the forgotten flag may go: paused is set too, to show that the rest of the file is
    // carried over.
    write_file(path, R"({"paused":true,"forgotten":true})");
    clear_forgotten_marker(dir.path(), kStateA);
    auto control = read_device_control(dir.path(), kStateA);
    EXPECT_TRUE(control.paused);
    EXPECT_FALSE(control.forgotten);
    const auto text = read_file(path);
    ASSERT_TRUE(text);
    // The line break and two-space indent show the pretty form, unlike the compact one that
    // write_route_control leaves.
    EXPECT_NE(text->find("\n  \"paused\": true"), std::string::npos) << *text;

    // Content that cannot be parsed is replaced by a default control, so nothing of the old text
    // remains.
    write_file(path, "not json");
    clear_forgotten_marker(dir.path(), kStateA);
    EXPECT_EQ(read_file(path), state::write_device_control_json_pretty(state::DeviceControl{}));
}

TEST(ControlFile, RouteControlIsCompactAndKeepsOtherFields) {
    TempDir dir;
    write_file(dir.path() / "devices" / kStateA / "control.json", R"({"paused":true,"forgotten":true})");
    // The control is read, changed in one field and handed back whole. Building a new one here
    // would not carry the paused and forgotten flags.
    auto control = read_device_control(dir.path(), kStateA);
    control.route_id = "r1-0123";
    MemoryConsole console;
    ASSERT_TRUE(write_route_control(dir.path(), kStateA, control, console));
    const auto text = read_file(dir.path() / "devices" / kStateA / "control.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
    const auto back = read_device_control(dir.path(), kStateA);
    EXPECT_TRUE(back.paused && back.forgotten);
    EXPECT_EQ(back.route_id, "r1-0123");

    // The device folder is not made here.
    MemoryConsole missing;
    // Unlike write_device_status, which creates the folder, this write fails for a device without
    // one. It reports on the console and through its result.
    EXPECT_FALSE(write_route_control(dir.path(), kStateB, control, missing));
    EXPECT_EQ(missing.err_text().rfind("could not write control.json: ", 0), 0u);
}

TEST(BoundedRead, RefusesOversizedAndOddFiles) {
    TempDir dir;
    write_file(dir.path() / "small", "12345");
    // The limit is inclusive: five bytes pass with a limit of 5. With 4 the result is empty and
    // not the first four bytes, so a caller does not get a cut-off document.
    EXPECT_EQ(read_bounded_file(dir.path() / "small", 5), "12345");
    EXPECT_EQ(read_bounded_file(dir.path() / "small", 4), std::nullopt);
    EXPECT_EQ(read_bounded_file(dir.path(), 100), std::nullopt) << "a folder";
    EXPECT_EQ(read_bounded_file(dir.path() / "missing", 100), std::nullopt);
}

}  // namespace
