// Runs the real veltrani-gps-agent with its data folder in a temporary
// folder. The tests that need the phone service run inside a network
// namespace of their own, with a stand-in for it on 127.0.0.1:27015.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "test_support.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/platform/file_lock.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/pairing_health.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/testing/fake_phone.hpp"

using agent_test::read_file;
using agent_test::TempDir;
using agent_test::write_file;
namespace fs = std::filesystem;
namespace state = veltrani::state;

namespace {

// The program ends its usage texts with one line break. It is added here once so the tests can
// compare the whole of standard error with these strings.
const std::string kMainUsage = std::string(veltrani::agent::kMainUsage) + "\n";
const std::string kSetUsage = std::string(veltrani::agent::kSetUsage) + "\n";
// The two udids agree up to "00008110-000" and differ in the next character. So "00008110" and
// "00008110-00" match both, while "00008110-000A" picks one. Tests also rely on how messages
// shorten a udid: 8 characters when one phone is in play, 13 when both must be told apart.
const std::string kCliA = "00008110-000A11112222801E";
const std::string kCliB = "00008110-000B33334444801E";

// Expected on standard error next to a status of 0, while the confirmation itself goes to standard
// output. The tests compare it whole, so the wording and the line break must match the program's
// exactly.
const std::string kNoAgentSet =
    "no agent is running on this data folder \u2014 the phone moves to this location when `veltrani-gps-agent run` "
    "next runs here (the tray and the console host take the location from the Veltrani app instead)\n";
const std::string kNoAgentClear =
    "no agent is running on this data folder \u2014 the phone is cleared when `veltrani-gps-agent run` next runs "
    "here (the tray and the console host take the location from the Veltrani app instead)\n";

// This must agree with the limit the program applies. The Wi-Fi test ages a report by this value
// plus 5, so 25 seconds, and expects it to be ignored.
constexpr std::uint64_t kFreshSecs = 20;  // a stored status counts while it is this old at most

// The time is taken at the call, so the report must be written and used soon afterwards. One built
// early in a long test could grow older than kFreshSecs and stop counting.
state::StatusReport fresh_report() {
    state::StatusReport report;
    report.agent_version = "0.2.1";
    report.connected = true;
    report.session = state::SessionState::Spoofing;
    report.updated_at = state::unix_time_now();
    return report;
}

// What one run of the script left behind. The fields are read from files the script writes in the
// work folder, not from the script's own exit status.
struct Outcome {
    // Stays -1 when no status file was written, which happens when the script ended before the
    // program was run or a custom body stopped early. The program itself cannot return -1, so the
    // two are not confused.
    int status = -1;
    std::string out;
    std::string err;
};

// Quotes a word for sh. Nothing is expanded inside single quotes, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens the string again. For example, it's
// becomes 'it'\''s'.
std::string sq(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Tries the real operation, since the tools may be installed while the user lacks the right to use
// them. The static makes it one attempt per test process, whatever the number of tests asking.
bool namespaces_available() {
    static const bool ok = std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
    return ok;
}

// It has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the test running. Tests may place it after checks that need no phone service, and
// those then still run everywhere.
#define REQUIRE_NAMESPACE()                                                                                    \
    if (!namespaces_available())                                                                               \
    GTEST_SKIP() << "needs a network namespace of its own (unshare -n, ip; run as root) for the fake usbmux " \
                    "service on 127.0.0.1:27015"

// How one run differs from the plain one. The defaults start no fake phone, stay in the host's
// network and capture both output streams.
struct Options {
    std::map<std::string, std::string> env;
    bool in_namespace = false;
    // An empty list is not the same as no value. With an empty list the service answers and lists
    // nobody; with no value nothing listens on the port at all.
    std::optional<std::vector<std::string>> usbmux;  // "udid:USB" / "udid:Network"
    // Wins over usbmux when both are given. The text must be a JSON object starting with its brace
    // at the first character, because run() inserts members right behind it.
    std::optional<std::string> phone_config;          // the fake phone's whole configuration instead
    std::optional<std::string> stdout_to;             // instead of a file the test reads
    // The body replaces the capturing too: it must write out, err and status in the work folder
    // itself, or the Outcome holds no result of it. The argument list given to run() is then not
    // used.
    std::optional<std::string> body;                  // a script run instead of the one command
};

// Googletest builds a new object for each test, so each test starts with its own work folder.
// Several runs inside one test share that folder, and the data left by one command is what the
// next one finds.
class Program : public ::testing::Test {
protected:
    // The fixture does not create this folder. That lets a test check that a command made nothing,
    // and tests that need files there write them first.
    fs::path data() const { return work_.path() / "data"; }
    fs::path work() const { return work_.path(); }

    Outcome run(const std::vector<std::string>& args) { return run(args, Options{}); }
    // Builds a shell script, runs it and reads back its files. The script changes folder, brings
    // up loopback, starts the fake phone if asked, runs the command, then stops the phone. Exit
    // codes 96, 97 and 98 name the preparation step that failed; the program's own status travels
    // in a file, so a failing command is not mistaken for a failing script.
    Outcome run(const std::vector<std::string>& args, const Options& opt) {
        const fs::path w = work();
        // Relative paths given to the program, and a "." in PATH, are thereby resolved inside the
        // work folder. The tests with "./ddi", "images" and the xcrun script in the current folder
        // depend on it.
        std::string s = "cd " + sq(w.string()) + " || exit 96\n";
        // Loopback starts out down in a new network namespace, so without this step neither the
        // fake phone nor the program could reach 127.0.0.1.
        if (opt.in_namespace) s += "ip link set lo up || exit 97\n";
        if (opt.usbmux || opt.phone_config) {
            // The project's fake phone on the fixed usbmux address, listing
            // the given "udid:USB" / "udid:Network" devices.
            std::string devices;
            // Ids count from 1 in list order. For {A:USB, B:Network} the phones get 1 and 2, and
            // the second also gets a network address.
            int id = 0;
            for (const auto& d : opt.usbmux.value_or(std::vector<std::string>{})) {
                // The last colon separates the udid from the connection kind, and everything
                // behind it is passed on as the kind without a check.
                const auto colon = d.rfind(':');
                const std::string kind = d.substr(colon + 1);
                devices += std::string(devices.empty() ? "" : ", ") + "{\"udid\": \"" + d.substr(0, colon) +
                           "\", \"device_id\": " + std::to_string(++id) + ", \"connection\": \"" + kind + "\"" +
                           (kind == "Network" ? ", \"network_address\": \"10020000c0a801050000000000000000\"" : "") + "}";
            }
            // Started from the script with no standard input to watch: it ends
            // by itself in any case.
            std::string config = opt.phone_config.value_or("{\"port\": 27015, \"devices\": [" + devices + "]}");
            // Inserted right behind the opening brace, and ending in a comma, so the configuration
            // must already hold at least one member. {"port": 27015} becomes {"watch_stdin":
            // false, "lifetime": 120, "log": "...", "port": 27015}. This applies to a
            // configuration given by the test as well.
            config.insert(1, "\"watch_stdin\": false, \"lifetime\": 120, \"log\": " +
                                 veltrani::json::quote((w / "phone.log").string()) + ", ");
            write_file(w / "phone.json", config);
            // A ready file from an earlier run of the same test still says READY. The new one is
            // truncated only by the background process, so the wait below could see the old text
            // and go on before the phone listens.
            fs::remove(w / "ready");
            // Removed so that the log read after a run holds only that run's requests. Checks that
            // nothing was asked or mounted depend on this.
            fs::remove(w / "phone.log");
            // The program must not start before the fake phone accepts connections, so the script
            // polls for READY every 0.05 seconds and gives up with 98 after about 200 tries, some
            // 10 seconds. The process id is kept in FAKE for stopping it later.
            s += sq(VELTRANI_PYTHON) + " " + sq(VELTRANI_FAKE_PHONE) + " " +
                 sq((w / "phone.json").string()) + " </dev/null >" + sq((w / "ready").string()) + " &\nFAKE=$!\ni=0\n" +
                 "while ! grep -q READY " + sq((w / "ready").string()) +
                 " 2>/dev/null; do i=$((i+1)); [ $i -gt 200 ] && exit 98; sleep 0.05; done\n";
        }
        // `agent ARGS...` runs the program in the test's environment.
        s += "agent() { " + agent_command(opt) + " \"$@\"; }\n";
        // A body can call the agent shell function defined just above as often as it likes, and is
        // responsible for its own redirections.
        if (opt.body) {
            s += *opt.body + "\n";
        } else {
            s += "agent";
            for (const auto& a : args) s += " " + sq(a);
            s += " >" + sq(opt.stdout_to.value_or((w / "out").string())) + " 2>" + sq((w / "err").string()) + "\n";
            // $? has to be saved straight after the command, since the next command, here the
            // kill, would replace it.
            s += "echo $? >" + sq((w / "status").string()) + "\n";
        }
        // Waiting after the kill means the fake phone has ended before the test reads its log, and
        // that no process outlives the run for its full lifetime of 120 seconds.
        if (opt.usbmux || opt.phone_config) s += "kill $FAKE 2>/dev/null\nwait $FAKE 2>/dev/null\n";
        // Without this the script would end with the status of its last command, and waiting for a
        // killed process gives a non-zero one. A non-zero status is thus left to the numbered
        // failures.
        s += "exit 0\n";
        write_file(w / "script.sh", s);
        // If the script now fails before the program runs, the status stays -1 and an earlier
        // run's number is not taken for this one's.
        fs::remove(w / "status");
        // The namespace is put around the whole script, not around the program alone, because the
        // fake phone and the program must share the same loopback to meet.
        const std::string cmd = std::string(opt.in_namespace ? "unshare -n " : "") + "sh " + sq((w / "script.sh").string());
        const int rc = std::system(cmd.c_str());
        Outcome o;
        // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
        // function returns an Outcome. The test goes on and its own checks then show what was left
        // behind.
        EXPECT_EQ(rc, 0) << "the test script failed: " << cmd;
        if (auto st = read_file(w / "status")) o.status = std::atoi(st->c_str());
        o.out = read_file(w / "out").value_or("");
        o.err = read_file(w / "err").value_or("");
        return o;
    }

    // The program with the test's environment, as a shell command line.
    std::string agent_command(const Options& opt) const {
        // The variables that steer the program are removed first, so the settings of the person
        // running the tests do not leak in. The data folder is set next and the test's own
        // variables follow. When a name comes twice, env keeps the last value, which is how a test
        // replaces VELTRANI_GPS_DIR.
        std::string s = "env -u VELTRANI_LOG -u NO_COLOR -u VELTRANI_DDI_DIR -u USBMUXD_SOCKET_ADDRESS "
                        "-u VELTRANI_SUPERVISED VELTRANI_GPS_DIR=" + sq(data().string());
        // Only the values are quoted, so the names must be plain variable names.
        for (const auto& [k, v] : opt.env) s += " " + k + "=" + sq(v);
        return s + " " + sq(VELTRANI_AGENT_BIN);
    }

    // Always starts the fake phone. An empty device list therefore means a service that answers
    // with no phones, not a service that is down.
    Outcome run_with_devices(const std::vector<std::string>& args, std::vector<std::string> devices) {
        Options opt;
        opt.in_namespace = true;
        opt.usbmux = std::move(devices);
        return run(args, opt);
    }

    // Gives no value when the file is absent, which tests use to check that a phone was left
    // alone. The folder is named by the full udid, even if the command was given a prefix.
    std::optional<std::string> desired(const std::string& udid) {
        return read_file(data() / "devices" / udid / "desired.json");
    }

    // Writes an executable shell script below the work folder. The mode matters: a file without
    // execute permission would be passed over in a PATH search, and the test would then prove
    // something else.
    fs::path script(const std::string& rel, const std::string& body) {
        fs::path p = work() / rel;
        write_file(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }

private:
    TempDir work_;
};

TEST_F(Program, UsageTextsAndTheirStatuses) {
    // Asking for the usage is no failure; a command line that is not one
    // is (status 2), so a script can tell nothing was done.
    const std::vector<std::tuple<std::vector<std::string>, std::string, int>> cases = {
        {{}, kMainUsage, 0},
        {{"help"}, kMainUsage, 0},
        {{"--help"}, kMainUsage, 0},
        {{"-h"}, kMainUsage, 0},
        {{"-h", "set"}, kMainUsage, 0},
        {{"--HELP"}, kMainUsage, 2},
        {{"-help"}, kMainUsage, 2},
        {{"Run"}, kMainUsage, 2},
        {{"frobnicate", "now"}, kMainUsage, 2},
        {{"set", "48.85"}, kSetUsage, 2},
        {{"set", "north", "2.35"},
         "cannot read the latitude 'north' \u2014 write decimal degrees with a point, latitude first, south and west "
         "negative, as in: set 48.8566 2.3522\n" + kSetUsage,
         2},
        {{"steer"},
         "usage: veltrani-gps-agent steer <heading-deg> <speed-mps> [ttl-secs] [udid]\n"
         "       veltrani-gps-agent steer stop|status [udid]\n"
         "       heading is degrees clockwise from north (0=N, 90=E)\n",
         2},
        {{"route", "rewind"},
         "usage: veltrani-gps-agent route play <route.json> [udid]\n"
         "       veltrani-gps-agent route seek <metres> [udid]\n"
         "       veltrani-gps-agent route pause|resume|stop|status [udid]\n",
         2},
    };
    // Each case runs without a fake phone or namespace, so these answers must come before the
    // device service is needed. The usage goes to standard error even when it was asked for, so
    // standard output is empty in every case. The "-h set" case shows that the first word alone
    // decides.
    for (const auto& [args, usage, status] : cases) {
        const auto o = run(args);
        const std::string name = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(o.status, status) << name;
        EXPECT_EQ(o.err, usage) << name;
        EXPECT_EQ(o.out, "") << name;
    }
    EXPECT_FALSE(fs::exists(data())) << "usage texts create nothing";
}

TEST_F(Program, ArgumentThatIsNotTextIsFatal) {
    // Two kinds of broken UTF-8: 0xff cannot occur in it at all, and 0xc3 starts a two-byte
    // character whose second byte is absent. The second case puts the bad word after a valid
    // command, so later arguments are checked as well.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"\xff"},
                                                 std::vector<std::string>{"status", "ab\xc3"}}) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 101);
        EXPECT_NE(o.err.find("not valid Unicode"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Program, StandardOutputThatCannotBeWrittenIsFatal) {
    // Writes to /dev/full fail as on a full disk although opening it succeeds. The answer is a
    // single short line, so the failure is noticed only if the program really pushes its output
    // out and looks at the result.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    Options opt;
    opt.stdout_to = "/dev/full";
    const auto o = run({"status"}, opt);
    EXPECT_EQ(o.status, 101);
    EXPECT_NE(o.err.find("failed printing to stdout"), std::string::npos) << o.err;
}

TEST_F(Program, RunWithoutDataFolder) {
    // A regular file in the middle of the path makes creating the folder fail for root too. Taking
    // away permissions would not, and many of these tests run as root.
    write_file(work() / "blocker", "a file");
    Options opt;
    opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
    const auto o = run({"run"}, opt);
    EXPECT_EQ(o.status, 1);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the message. What follows the colon is the system's own reason and is left open.
    EXPECT_EQ(o.err.rfind("cannot create data dir " + (work() / "blocker" / "data").string() + ": ", 0), 0u) << o.err;
}

TEST_F(Program, StatusPrintsTheStoredFiles) {
    // Nothing exists in the data folder yet, and the hint goes to standard output.
    EXPECT_EQ(run({"status"}).out, "no devices yet (is the agent running, with a device connected?)\n");

    state::StatusReport report;
    report.agent_version = "0.2.1";
    report.connected = true;
    // A fixed time far in the past. The file is still printed unchanged below, so this command
    // does not apply the age limit that picking a phone does.
    report.updated_at = 1700000000;
    const state::DeviceStatusFile file{kCliB, report, std::nullopt};
    // Only the second phone gets a folder, so the one command below has to deal with both a phone
    // with a status file and a phone without one.
    fs::create_directories(data() / "devices" / kCliB);
    write_file(data() / "devices" / kCliB / "status.json", state::write_device_status_json(file));
    // The index decides which phones are reported and in which order: the first listed phone has
    // no file and its placeholder line comes first.
    write_file(data() / "devices.json", state::write_device_index_json({1, "0.2.1", {{kCliA, "A"}, {kCliB, "B"}}, std::nullopt}));

    auto o = run({"status"});
    EXPECT_EQ(o.status, 0);
    // Two phones of one chip family: each named apart from the other.
    EXPECT_EQ(o.out, "(no status file for 00008110-000A)\n" + state::write_device_status_json(file) + "\n");
    // This prefix is 13 characters long and matches one index entry, so the placeholder for the
    // other phone does not appear.
    o = run({"status", "00008110-000B"});
    EXPECT_EQ(o.out, state::write_device_status_json(file) + "\n");
    // A selector that names no device of the index, or several: nothing is
    // printed for it, and the status says so.
    o = run({"status", "abc"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "no device matches 'abc'\n");
    // Here the prefix fits both entries. The message lists the short names, and each of them would
    // work as the next selector.
    o = run({"status", "0000"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "2 devices match '0000' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n");
}

// A Restore bundle's manifest naming the image and the trust cache, or
// only what `entries` holds.
std::string restore_manifest_xml(const std::string& entries =
                                     "<key>PersonalizedDMG</key><dict><key>Info</key><dict><key>Path</key>"
                                     "<string>img.dmg</string></dict></dict>"
                                     "<key>LoadableTrustCache</key><dict><key>Info</key><dict><key>Path</key>"
                                     "<string>img.trustcache</string></dict></dict>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>BuildIdentities</key>"
           "<array><dict><key>Manifest</key><dict>" +
           entries + "</dict></dict></array></dict></plist>\n";
}

// Lays the files out as the manifest describes them: its paths are bare file names, and the files
// lie beside it in Restore. Passing another manifest keeps the image files in place, so only the
// manifest can be the reason for a refusal.
void write_restore_bundle(const fs::path& dir, const std::string& manifest = restore_manifest_xml()) {
    write_file(dir / "Restore" / "BuildManifest.plist", manifest);
    write_file(dir / "Restore" / "img.dmg", "image");
    write_file(dir / "Restore" / "img.trustcache", "trust");
}

TEST_F(Program, DeveloperImageFolderSetting) {
    write_restore_bundle(work() / "ddi");
    // The spaces around the path are part of the argument, since it is quoted for the shell. The
    // program drops them, as the confirmation and the stored file both show.
    auto o = run({"set-ddi-dir", " " + (work() / "ddi").string() + " "});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "developer image folder set: " + (work() / "ddi").string() + "\n");
    // The stored file holds the path alone, without a line break, so the comparison is exact.
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    // A refused folder must not disturb the setting already stored. The same check is repeated
    // after the unusable image below, and both expect the first folder to be still in place.
    fs::create_directories(work() / "empty");
    o = run({"set-ddi-dir", (work() / "empty").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("doesn't contain a developer image"), std::string::npos);
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    // An image is there but cannot be mounted from: refused, and named as such.
    write_restore_bundle(work() / "partial", restore_manifest_xml(""));
    o = run({"set-ddi-dir", (work() / "partial").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "That folder's developer image can't be used: its BuildManifest.plist doesn't name the personalised "
              "image (PersonalizedDMG). Import it again from your Xcode download, or choose another folder.\n");
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    // A relative folder is stored as the absolute one it names here.
    o = run({"set-ddi-dir", "./ddi"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "developer image folder set: " + (work() / "ddi").string() + "\n");
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    // Clearing removes the file instead of emptying it, so the absence of the file is what stands
    // for "not set".
    o = run({"clear-ddi-dir"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "developer image folder cleared (using Xcode's copy)\nOn Windows there is no Xcode copy: import the "
              "developer image from the Xcode download in Set Up\u2026\n");
    EXPECT_FALSE(fs::exists(data() / "ddi-dir"));
}

TEST_F(Program, ProvisionDdiRunsXcrunFromPath) {
    // The script records its arguments, each followed by a space, hence the space at the end of
    // the expected text. Its path goes through the data folder and up again, which resolves only
    // if that folder exists, so the program must have made it before it starts the tool.
    script("bin/xcrun", "printf '%s ' \"$@\" > \"$VELTRANI_GPS_DIR/../xcrun-args\"\necho 'lots of tool output'\n");
    Options opt;
    // The folder with the script comes first, so it wins over an installed xcrun. The system
    // folders stay on the path for the tools that scripts use.
    opt.env["PATH"] = (work() / "bin").string() + ":/usr/bin:/bin";
    auto o = run({"provision-ddi"}, opt);
    EXPECT_EQ(o.status, 0) << o.err;
    // The tool's own output does not appear here: on success standard output holds the program's
    // line and nothing else.
    EXPECT_EQ(o.out, "developer images provisioned\n");
    EXPECT_EQ(read_file(work() / "xcrun-args"), "devicectl manage ddis update ");
    // Without VELTRANI_LOG the log goes to a file in the data folder whose name is derived from
    // the time. The test asks the program's own function for the name instead of building it a
    // second time.
    const auto log_text = read_file(data() / "logs" / veltrani::agent::log_file_name(std::chrono::system_clock::now()));
    // A fatal check, because the next line reads through the optional.
    ASSERT_TRUE(log_text);
    EXPECT_NE(log_text->find("INFO veltrani_gps_agent: provision-ddi: developer images provisioned"), std::string::npos)
        << *log_text;

    // The second line the tool prints is the single byte 0xff, which is not valid UTF-8. It must
    // come out as the replacement character, bytes EF BF BD, so the message stays valid text. The
    // tool's status 72 is not passed on: the program answers 1.
    script("bin/xcrun", "echo 'error: unable to find utility \"devicectl\"' >&2\nprintf '\\377\\n' >&2\nexit 72\n");
    o = run({"provision-ddi"}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "couldn't provision developer images: error: unable to find utility \"devicectl\"\n\xEF\xBF\xBD\n"
              "(this needs Xcode installed \u2014 the Command Line Tools alone don't include it)\n");
}

TEST_F(Program, ProvisionDdiNeverRunsXcrunFromTheCurrentFolder) {
    script("xcrun", "touch ran-from-cwd\n");  // the script's working folder
    Options opt;
    // A "." in PATH would lead an ordinary search to the script just written. The program has to
    // skip it and report that no such command was found, and the marker file would betray a run.
    opt.env["PATH"] = ".:/usr/bin:/bin";
    const auto o = run({"provision-ddi"}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("couldn't run xcrun devicectl: No such file or directory", 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(work() / "ran-from-cwd"));
}

TEST_F(Program, ConsoleLoggingWhenTheLogFolderCannotBeMade) {
    // A file where a parent folder is needed makes both the data folder and its log folder
    // impossible to create, even for root.
    write_file(work() / "blocker", "a file");
    // The tool does nothing and succeeds, so the command itself has no reason to fail and a status
    // other than 0 would come from the logging.
    script("bin/xcrun", "exit 0\n");
    // Standard error is redirected to a file in both rounds, so the output must be free of escape
    // codes whether or not NO_COLOR is set.
    for (bool no_color : {false, true}) {
        Options opt;
        opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
        opt.env["PATH"] = (work() / "bin").string() + ":/usr/bin:/bin";
        opt.env["VELTRANI_LOG"] = "debug";
        if (no_color) opt.env["NO_COLOR"] = "1";
        const auto o = run({"provision-ddi"}, opt);
        EXPECT_EQ(o.status, 0);
        // The log goes to standard error, without colour codes (not a
        // terminal); standard output holds the answer alone.
        EXPECT_EQ(o.out, "developer images provisioned\n");
        EXPECT_NE(o.err.find("veltrani_gps_agent: VELTRANI_LOG is set and replaces the built-in log filter"),
                  std::string::npos)
            << o.err;
        // The warning about the replaced filter also quotes its value. It is how someone reading
        // the log can tell that the built-in filter was not in force.
        EXPECT_NE(o.err.find("filter=debug"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    }
}

TEST_F(Program, VerifyWithoutALogFolderKeepsItsStandardOutput) {
    REQUIRE_NAMESPACE();
    // As in the test before, the log has to fall back to standard error. Here the command fails as
    // well, so the log and the error message share that stream while standard output stays empty.
    write_file(work() / "blocker", "a file");
    Options opt;
    opt.in_namespace = true;  // no device service there
    opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
    opt.env["VELTRANI_LOG"] = "debug";
    const auto o = run({"verify"}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("VELTRANI_LOG is set"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("no device connected"), std::string::npos) << o.err;
}

TEST_F(Program, SetAndClearAgainstTheDeviceService) {
    REQUIRE_NAMESPACE();
    // With a single phone connected no selector is needed, and 8 characters are enough to name it
    // in the confirmation.
    auto o = run_with_devices({"set", "48.8566", "2.3522"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "set desired for 00008110\n");
    EXPECT_EQ(o.err, kNoAgentSet);
    // Compared byte for byte, with no line break after the last brace. It also fixes what a plain
    // set fills in by itself: the provenance "manual" and a route that is not paused.
    EXPECT_EQ(desired(kCliA),
              "{\n  \"version\": 1,\n  \"enabled\": true,\n  \"latitude\": 48.8566,\n  \"longitude\": 2.3522,\n"
              "  \"provenance\": \"manual\",\n  \"route_paused\": false\n}");

    // The words after the coordinates may come in any order. One of them selects the phone and the
    // last provenance word wins, so "vpn-sync" is stored and not "from-app". The chosen phone is
    // listed over the network, which does not stop it from being picked.
    o = run_with_devices({"set", "1", "2", "from-app", "00008110-000B", "vpn-sync"}, {kCliA + ":USB", kCliB + ":Network"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(desired(kCliB).value_or("").find("\"provenance\": \"vpn-sync\""), std::string::npos);

    // The full udid is given, yet the confirmation uses 13 characters because the other connected
    // phone shares the first 8.
    o = run_with_devices({"clear", kCliA}, {kCliA + ":USB", kCliB + ":USB"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "cleared desired for 00008110-000A\n");
    EXPECT_EQ(o.err, kNoAgentClear);
    // Clearing keeps the file and writes enabled as false in it. A phone that was cleared can so
    // be told from one that was never set.
    EXPECT_NE(desired(kCliA).value_or("").find("\"enabled\": false"), std::string::npos);
}

// desired.json waits for the next `run`: the commands say so while no agent
// holds the data folder's lock, and only then.
TEST_F(Program, SetAndClearSayWhenNoAgentRuns) {
    REQUIRE_NAMESPACE();
    fs::create_directories(data());
    // A lock file left by an agent that has ended: nobody holds it.
    write_file(data() / "agent.lock", "");
    auto o = run_with_devices({"set", "1", "2"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "set desired for 00008110\n");
    EXPECT_EQ(o.err, kNoAgentSet);

    {
        // An agent holds it (the lock is the agent's, taken as it would).
        auto file = veltrani::platform::LockFile::open(data() / "agent.lock");
        ASSERT_TRUE(file);
        auto taken = file.value().try_lock();
        // If the lock had not been taken, the checks below would be made against an unlocked
        // folder and tell nothing about a running agent.
        ASSERT_TRUE(taken && *taken == veltrani::platform::LockFile::TryLock::Taken);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "1", "2"},
                                                     std::vector<std::string>{"clear"}}) {
            o = run_with_devices(args, {kCliA + ":USB"});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "") << args[0];
        }
        // The variable still holds the last round's outcome, which is the clear.
        EXPECT_EQ(o.out, "cleared desired for 00008110\n");
    }
    // The block has ended and the lock with it, while the file remains. The note must come back
    // for the same command that was silent a moment ago.
    o = run_with_devices({"clear"}, {kCliA + ":USB"});
    EXPECT_EQ(o.err, kNoAgentClear) << "the lock was let go";
}

// Coordinates as people type them or copy them from a map.
TEST_F(Program, CoordinatesAsPeopleTypeThem) {
    // The common end of the refusals below. What changes from case to case is the coordinate's
    // name and the word as it was typed, which is quoted with its spaces and signs unchanged.
    const std::string form =
        " \u2014 write decimal degrees with a point, latitude first, south and west negative, as in: set 48.8566 "
        "2.3522\n";
    // Each entry pairs a command line with what is said before the usage. In "48.8566," with
    // "2.3522," the latitude passes, because one comma behind it is accepted, and the longitude is
    // refused. The lone "," shows that dropping the comma must leave a number behind.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"set", "48,8566", "2,3522"}, "cannot read the latitude '48,8566'" + form},
        {{"set", "48.8566, 2.3522"}, "cannot read the latitude '48.8566, 2.3522'" + form},
        {{"set", "48.8566,2.3522"}, "cannot read the latitude '48.8566,2.3522'" + form},
        {{"set", "48\u00b051'24\"N", "2\u00b021'8\"E"}, "cannot read the latitude '48\u00b051'24\"N'" + form},
        {{"set", "48.8566 N", "2.3522 E"}, "cannot read the latitude '48.8566 N'" + form},
        {{"set", " 48.8566", "2.3522"}, "cannot read the latitude ' 48.8566'" + form},
        {{"set", "48.8566", "2,3522"}, "cannot read the longitude '2,3522'" + form},
        {{"set", "48.8566,", "2.3522,"}, "cannot read the longitude '2.3522,'" + form},
        {{"set", ",", "2.3522"}, "cannot read the latitude ','" + form},
        {{"set", "48.8566"}, ""},  // nothing unreadable: only the usage
        {{"set", "--help"}, ""},
    };
    // These runs start no fake phone, so the words have to be judged before any device is looked
    // for. The status is 2, as for other malformed command lines.
    for (const auto& [args, said] : refused) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 2) << args[1];
        EXPECT_EQ(o.err, said + kSetUsage) << args[1];
        EXPECT_EQ(o.out, "");
    }
    // A refused command must not have made a folder for any phone.
    EXPECT_FALSE(fs::exists(data() / "devices"));

    // The comma a map leaves after the latitude is read.
    REQUIRE_NAMESPACE();
    const auto o = run_with_devices({"set", "48.8566,", "2.3522"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "set desired for 00008110\n");
    const std::string stored = desired(kCliA).value_or("");
    // The comma in the searched text is the JSON separator. It pins the end of the number, so a
    // value with further digits would not match.
    EXPECT_NE(stored.find("\"latitude\": 48.8566,"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"longitude\": 2.3522,"), std::string::npos) << stored;
}

// Udids as people type or paste them, and what a selector that matches
// nothing is told.
TEST_F(Program, UdidsAsPeopleTypeThem) {
    REQUIRE_NAMESPACE();
    const std::vector<std::string> both = {kCliA + ":USB", kCliB + ":USB"};
    // Each entry gives a selector, the connected phones and the udid it must choose. Letter case
    // does not matter, and blanks, tabs and line breaks around the selector are dropped, as left
    // by a paste.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> chosen = {
        {"00008110-000b33334444801e", both, kCliB},
        {"00008110-000b", both, kCliB},
        {" 00008110-000A11112222801E\n", both, kCliA},
        {"\t00008110-000a ", both, kCliA},
        {"00008110-000a11112222801e", {kCliA + ":USB"}, kCliA},
    };
    for (const auto& [selector, devices, udid] : chosen) {
        // Removes the folder of the phone chosen in the round before. Otherwise the count below
        // would reach 2 as soon as both phones had been chosen once.
        fs::remove_all(data() / "devices");
        const auto o = run_with_devices({"set", "1", "2", selector}, devices);
        EXPECT_EQ(o.status, 0) << "'" << selector << "': " << o.err;
        EXPECT_TRUE(desired(udid)) << "'" << selector << "'";
        EXPECT_EQ(fs::exists(data() / "devices"), true);
        // The distance between the two iterators is the number of entries in the folder. A result
        // of 1 proves that no second phone was written to.
        EXPECT_EQ(std::distance(fs::directory_iterator(data() / "devices"), fs::directory_iterator()), 1)
            << "only the one phone";
    }
    // A blank inside the selector is not dropped, so "00008110 000A" matches nobody. The message
    // says which phones are connected, or that none is, with names just long enough to be used as
    // selectors.
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> refused = {
        {{"clear", "00008110-000C"}, both,
         "no connected device matches '00008110-000C' (connected: 00008110-000A, 00008110-000B)\n"},
        {{"clear", "zz"}, {}, "no connected device matches 'zz' (no device is connected)\n"},
        {{"set", "1", "2", "00008110 000A"}, both,
         "no connected device matches '00008110 000A' (connected: 00008110-000A, 00008110-000B)\n"},
    };
    for (const auto& [args, devices, err] : refused) {
        const auto o = run_with_devices(args, devices);
        EXPECT_EQ(o.status, 1) << args.back();
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Program, PicksThatFindNoDevice) {
    REQUIRE_NAMESPACE();
    // The cases cover too many matches, none, and no selector with several phones or with none.
    // They also include steer and route, which must give the same answers as set and clear.
    // "Manual" with a capital is not taken for a provenance, so it is looked up as a selector.
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> cases = {
        {{"set", "1", "2", "00008110"}, {kCliA + ":USB", kCliB + ":USB"},
         "2 connected devices match '00008110' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
        {{"set", "1", "2", "00008110-00"}, {kCliA + ":USB", kCliB + ":USB"},
         "2 connected devices match '00008110-00' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
        {{"set", "1", "2"}, {kCliA + ":USB", kCliB + ":USB"},
         "multiple devices connected \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
        {{"clear", "zz"}, {kCliA + ":USB"}, "no connected device matches 'zz' (connected: 00008110)\n"},
        {{"set", "1", "2", "Manual"}, {kCliA + ":USB"}, "no connected device matches 'Manual' (connected: 00008110)\n"},
        {{"clear"}, {}, "no device connected (connect one with a cable, unlock it and trust this computer)\n"},
        {{"steer", "90", "1", "zz"}, {kCliA + ":USB"}, "no connected device matches 'zz' (connected: 00008110)\n"},
        {{"route", "stop"}, {kCliA + ":USB", kCliB + ":USB"},
         "multiple devices connected \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
    };
    for (const auto& [args, devices, err] : cases) {
        const auto o = run_with_devices(args, devices);
        EXPECT_EQ(o.status, 1) << args[0] << " did nothing";
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(o.out, "");
    }
    // After all these refusals no phone has a folder: the pick comes before anything is written.
    EXPECT_FALSE(fs::exists(data() / "devices"));

    // What the refusal shows picks the one phone, and the confirmation
    // names it apart from its sibling.
    const auto o = run_with_devices({"set", "1", "2", "00008110-000B"}, {kCliA + ":USB", kCliB + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "set desired for 00008110-000B\n");
    EXPECT_TRUE(desired(kCliB));
    EXPECT_FALSE(desired(kCliA));
}

// A phone the running agent drives over its own Wi-Fi tunnel is not in the
// phone service's listing; devices.json and its fresh status name it.
TEST_F(Program, APhoneOnWiFiOnlyCanBeNamed) {
    REQUIRE_NAMESPACE();
    // This phone is left out of the service's listing in every run below. Only the two files
    // written here, the index and the status, can make it known to the commands.
    const fs::path dev = data() / "devices" / kCliB;
    fs::create_directories(dev);
    write_file(data() / "devices.json", state::write_device_index_json({1, "0.2.1", {{kCliB, "B"}}, std::nullopt}));
    auto report = fresh_report();
    report.transport = state::Transport::Wireless;
    write_file(dev / "status.json", state::write_device_status_json({kCliB, report, std::nullopt}));

    // Both the full udid and a prefix must reach the unlisted phone while another one is on the
    // cable.
    for (const std::string& selector : {kCliB, std::string("00008110-000B")}) {
        const auto o = run_with_devices({"set", "1", "2", selector}, {kCliA + ":USB"});
        EXPECT_EQ(o.status, 0) << selector << ": " << o.err;
        EXPECT_EQ(o.out, "set desired for 00008110-000B\n") << "the listed sibling shares its first 8 characters";
        EXPECT_NE(desired(kCliB).value_or("").find("\"enabled\": true"), std::string::npos);
    }
    // The service lists nobody at all here, and naming the phone is still enough.
    auto o = run_with_devices({"clear", kCliB}, {});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(desired(kCliB).value_or("").find("\"enabled\": false"), std::string::npos);
    o = run_with_devices({"route", "stop", kCliB}, {});
    EXPECT_EQ(o.status, 0) << o.err;
    // A prefix of both phones, and no selector at all, still choose among the listing.
    o = run_with_devices({"clear", "00008110"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "2 connected devices match '00008110' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n");
    // Without a selector the unlisted phone is not chosen, although it is the only one known. It
    // has to be named.
    o = run_with_devices({"clear"}, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no device connected (connect one with a cable, unlock it and trust this computer)\n");

    // Not connected, or a status the agent stopped renewing: no match.
    for (bool connected : {false, true}) {
        auto old = fresh_report();
        old.connected = connected;
        if (connected) old.updated_at -= kFreshSecs + 5;
        write_file(dev / "status.json", state::write_device_status_json({kCliB, old, std::nullopt}));
        o = run_with_devices({"clear", kCliB}, {kCliA + ":USB"});
        EXPECT_EQ(o.status, 1) << connected;
        EXPECT_EQ(o.err, "no connected device matches '" + kCliB + "' (connected: 00008110)\n");
    }
}

TEST_F(Program, DeviceServiceNotRunning) {
    REQUIRE_NAMESPACE();
    Options opt;
    // The namespace has no fake phone in it, so nothing listens on the port, and a device service
    // running on the host cannot answer instead.
    opt.in_namespace = true;
    // A steady clock, so a change of the system time during the run cannot falsify the measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    const auto o = run({"set", "1", "2"}, opt);
    // The program may take a while to look for the service but must give up by itself. The limit
    // covers the start of the script as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(o.status, 1);
    // A service that does not answer gives the same advice as one that lists no phone.
    EXPECT_EQ(o.err, "no device connected (connect one with a cable, unlock it and trust this computer)\n");
}

TEST_F(Program, SetRefusesUnusableCoordinates) {
    // Refused before the device service is asked.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "91", "0"},
                                                 std::vector<std::string>{"set", "0", "-180.5"},
                                                 std::vector<std::string>{"set", "nan", "0"},
                                                 std::vector<std::string>{"set", "0", "inf"}}) {
        // "nan" and "inf" are read as numbers and fail the range check, so the status is 1 and no
        // usage is shown. A word that is no number at all, such as "north", ends with 2 instead.
        const auto o = run(args);
        EXPECT_EQ(o.status, 1) << args[1] << " " << args[2];
        EXPECT_NE(o.err.find("must be a finite number"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(fs::exists(data() / "devices"));
}

TEST_F(Program, FailedWriteOfDesiredStateExitsOne) {
    REQUIRE_NAMESPACE();
    // A file in the folder's place blocks the creation of the phone's folder, for root too. The
    // phone is found, so the failure comes from the write and no confirmation may be printed
    // before it.
    write_file(data() / "devices", "a file where the folder should be");
    const auto o = run_with_devices({"set", "1", "2"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("cannot create device dir: ", 0), 0u) << o.err;
}


// A writer killed inside its write window (its temporary file open, the
// rename not done) leaves the temporary file; the next write of the same
// target removes it, and the agent's start removes any such leftover. A
// writer still inside its window keeps its file. Each writer here is held in
// its window by a FIFO in place of its temporary file, which it opens and
// waits on.
TEST_F(Program, TemporaryFilesOfKilledWritersDoNotPileUp) {
    REQUIRE_NAMESPACE();
    const fs::path dev = data() / "devices" / kCliA;
    // The script makes its FIFOs in this folder before any command has written there, so it must
    // exist already.
    fs::create_directories(dev);
    Options opt;
    opt.in_namespace = true;
    opt.usbmux = std::vector<std::string>{kCliA + ":USB"};
    // Quoted once here and then pasted into the script text wherever the folder is used.
    const std::string d = sq(dev.string());
    // held_writer stops a shell before it runs the agent. As exec keeps the process id, the
    // temporary file's name is known while nothing has run yet, and the FIFO can be put there in
    // time. Opening a FIFO for writing waits for a reader, so the continued writer hangs with its
    // file open. Two writers are held, one is killed, and a third set then runs, followed by the
    // agent itself. The folder is listed before and after each of these.
    opt.body =
        // A `set` stopped before it starts, so its pid (and temporary name)
        // is known; then let go into the FIFO.
        "held_writer() {\n"
        "  sh -c 'kill -STOP $$; exec \"$@\"' sh " + agent_command(opt) + " set \"$1\" 2 &\n"
        "  W=$!\n"
        "  i=0; until grep -q '^State:.*T' /proc/$W/status; do i=$((i+1)); [ $i -gt 200 ] && exit 91; sleep 0.02; done\n"
        "  mkfifo " + d + "/.desired.json.$W.tmp || exit 92\n"
        "  kill -CONT $W\n"
        "  sleep 1\n"
        "  [ -e " + d + "/desired.json ] && exit 93\n"  // it must still be in its window
        "  kill -0 $W || exit 94\n"
        "}\n"
        // The live one first: a writer clears what killed ones left as it starts.
        "held_writer 20; LIVE=$W\n"
        "held_writer 10; KILLED=$W; kill -9 $KILLED; wait $KILLED 2>/dev/null\n"
        "echo $KILLED >killed; echo $LIVE >live\n"
        "ls -a " + d + " >before\n"
        "agent set 30 2 >out 2>err; echo $? >status\n"
        "ls -a " + d + " >after-write\n"
        "kill -9 $LIVE; wait $LIVE 2>/dev/null\n"
        // Not through the shell function: the signal must reach the agent itself.
        + agent_command(opt) + " run >run.out 2>&1 & A=$!\n"
        "i=0; until [ -f " + sq((data() / "devices.json").string()) + " ]; do i=$((i+1)); [ $i -gt 300 ] && exit 95; "
        "sleep 0.1; done\n"
        "ls -a " + d + " >after-start\n"
        "kill -INT $A; wait $A\n";
    // Exit codes name the step that failed: 91 no stopped writer after about 4 seconds, 92 no
    // FIFO, 93 a writer got past its window, 94 a writer ended early, 95 no devices.json about 30
    // seconds after the agent's start. In these cases the status stays -1 if the third set has not
    // run.
    const auto o = run({}, opt);
    ASSERT_EQ(o.status, 0) << o.err;
    // The file holds the process id with the line break echo wrote, and both are kept here. The
    // replacement text ends in a line break too, because the helper below removes one character.
    const std::string killed = ".desired.json." + read_file(work() / "killed").value_or("?\n");
    const std::string live = ".desired.json." + read_file(work() / "live").value_or("?\n");
    const auto listed = [&](const char* name) { return read_file(work() / name).value_or(""); };
    // Compares whole lines of the listing: the line break is cut off and ".tmp" with a new one is
    // added. Process id 123 is therefore not found in a line for 1234.
    const auto has = [](const std::string& listing, std::string temp) {
        temp.pop_back();  // the line break
        return listing.find(temp + ".tmp\n") != std::string::npos;
    };
    // Both files have to be there at first, or their later absence would show nothing.
    EXPECT_TRUE(has(listed("before"), killed) && has(listed("before"), live)) << listed("before");
    EXPECT_FALSE(has(listed("after-write"), killed)) << listed("after-write");
    EXPECT_TRUE(has(listed("after-write"), live)) << "a live writer's file is kept\n" << listed("after-write");
    EXPECT_FALSE(has(listed("after-start"), live)) << listed("after-start");
    EXPECT_FALSE(has(listed("after-start"), killed)) << listed("after-start");
    // The three writers use the latitudes 20, 10 and 30. Finding 30 shows that the set that ran to
    // its end is the one that counted.
    EXPECT_NE(desired(kCliA).value_or("").find("\"latitude\": 30"), std::string::npos);
}

// ---------------------------------------------------------------- steer, route

TEST_F(Program, SteerEndToEnd) {
    REQUIRE_NAMESPACE();
    const fs::path dev = data() / "devices" / kCliA;
    fs::create_directories(dev);
    // The heading 370 is wrapped to 370 - 360 = 10 degrees and described as north. Two phones are
    // connected, so the fourth value, the prefix, is needed to choose one.
    auto o = run_with_devices({"steer", "370", "5", "30", "00008110-000A"}, {kCliA + ":USB", kCliB + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "steering north at 5.0 m/s (expires in 30s) on 00008110-000A\n"
              "  (wrapped to heading 10.0\u00b0, 5.0 m/s)\n");
    // Read once and kept, because the refused command below must leave exactly these bytes. The
    // file holds the heading as it was typed, 370, while only the message shows the wrapped one.
    const auto control = read_file(dev / "control.json");
    ASSERT_TRUE(control);
    EXPECT_NE(control->find("\"heading_deg\":370"), std::string::npos) << *control;
    EXPECT_NE(control->find("\"ttl_secs\":30"), std::string::npos) << *control;

    // Refused input: status 1, no confirmation, the control unchanged.
    o = run_with_devices({"steer", "90", "-0.5"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Steering speed can't be negative \u2014 turn around instead\n");
    EXPECT_EQ(read_file(dev / "control.json"), control);

    // The agent reports where the steering brought the device; stop holds it.
    auto report = fresh_report();
    state::SteeringStatus steering;
    steering.heading_deg = 10;
    steering.speed_mps = 5;
    steering.latitude = 48.8566;
    steering.longitude = 2.3522;
    steering.travelled_m = 42;
    report.steering = steering;
    report.motion = state::Motion::Steering;  // the phone is shown the steering position
    write_file(dev / "status.json", state::write_device_status_json({kCliA, report, std::nullopt}));
    // Placed here so that the stop has something to remove.
    write_file(dev / "steering-state.json", "{}");
    // The line is made from the report alone: heading 10 as north, 42 m travelled, and the
    // position with five decimals.
    o = run_with_devices({"steer", "status"}, {kCliA + ":USB"});
    EXPECT_EQ(o.out, "steering north at 5.0 m/s \u00b7 42 m \u00b7 48.85660,2.35220 on 00008110\n");
    // Stopping does two things. The last reported position becomes the desired location, so the
    // phone does not jump back, and the steering is taken out of control.json. The output has one
    // line for each, in that order.
    o = run_with_devices({"steer", "stop", kCliA}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "holding 48.85660,2.35220 on 00008110\nstopped steering on 00008110\n");
    EXPECT_NE(desired(kCliA).value_or("").find("\"latitude\": 48.8566"), std::string::npos) << desired(kCliA).value_or("");
    EXPECT_EQ(read_file(dev / "control.json").value_or("").find("steering"), std::string::npos);
    EXPECT_FALSE(fs::exists(dev / "steering-state.json"));

    // No device to pick: status 1 after the pick's message.
    o = run_with_devices({"steer", "stop"}, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no device connected (connect one with a cable, unlock it and trust this computer)\n");
}

TEST_F(Program, RouteEndToEnd) {
    REQUIRE_NAMESPACE();
    const fs::path dev = data() / "devices" / kCliA;
    // The recorded track comes from the source tree and not from the temporary folder, so the test
    // must not change it.
    const fs::path gpx = fs::path(VELTRANI_TEST_DIR) / "fixtures" / "gpx" / "track.gpx";
    auto o = run_with_devices({"route", "play", gpx.string()}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The stored route is read back with the project's own reader, so the test checks its meaning
    // and not its layout. The id found here is compared with the control and reused in the report
    // further down.
    const auto stored = state::read_route_json(read_file(dev / "route.json").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "track");
    EXPECT_EQ(stored->points.size(), 3u);
    EXPECT_EQ(stored->points[2].offset_secs, 7.5);
    EXPECT_EQ(o.out, "playing 'track' (3 points, 169 m) on 00008110\n");

    // A seek only leaves a request in control.json, which is why the confirmation points to route
    // status for the real position.
    o = run_with_devices({"route", "seek", "40", "00008110"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "seeking to 40 m on 00008110 \u2014 read it back with `route status`\n");
    o = run_with_devices({"route", "pause", kCliA}, {kCliA + ":USB", kCliB + ":USB"});
    EXPECT_EQ(o.out, "paused route on 00008110-000A\n") << "named apart from the other phone of its family";
    // Read after both the seek and the pause. The 40 m must have survived the pause, and both must
    // refer to the id of the route that was stored.
    auto control = state::read_device_control_json(read_file(dev / "control.json").value_or(""));
    ASSERT_TRUE(control);
    EXPECT_EQ(control->route_id, stored->id);
    EXPECT_EQ(control->route_start_travelled_m, 40.0);
    EXPECT_TRUE(control->route_paused);

    auto report = fresh_report();
    state::RouteStatus route;
    route.id = stored->id;
    route.name = "track";
    route.travelled_m = 40;
    // Deliberately unlike the 169 m that play printed. The status line shows 40/166, which proves
    // that it repeats the report and does not measure the stored route again.
    route.total_m = 166;
    route.paused = true;
    report.route = route;
    write_file(dev / "status.json", state::write_device_status_json({kCliA, report, std::nullopt}));
    o = run_with_devices({"route", "status"}, {kCliA + ":USB"});
    EXPECT_EQ(o.out, "paused 'track' 40/166 m on 00008110\n");

    // A refusal: status 1, no confirmation, nothing changed.
    write_file(work() / "bad.gpx", "<kml/>");
    // Taken just before the refused play, after the seek and pause have already changed the file.
    const auto before = read_file(dev / "control.json");
    o = run_with_devices({"route", "play", (work() / "bad.gpx").string()}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, (work() / "bad.gpx").string() + ": this is not a GPX file \u2014 its root element is <kml>, not <gpx>\n");
    EXPECT_EQ(read_file(dev / "control.json"), before);

    // play without a file picks a device first, then complains.
    o = run_with_devices({"route", "play"}, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no device connected (connect one with a cable, unlock it and trust this computer)\n");
    // With a phone to pick, the absent file name is noticed, and the status is 2 instead of the 1
    // for finding no phone.
    o = run_with_devices({"route", "play"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 2) << "a malformed command line";
    EXPECT_EQ(o.err, "usage: veltrani-gps-agent route play <route.json> [udid]\n");

    o = run_with_devices({"route", "stop"}, {kCliA + ":USB"});
    EXPECT_EQ(o.out, "stopped route on 00008110\n");
    // Stopping does not delete the stored route.
    EXPECT_TRUE(fs::exists(dev / "route.json"));
}

// ---------------------------------------------------------------- doctor

// The whole report: every key in ascending order, the given values over the
// "no device" ones.
std::string doctor_text(const std::map<std::string, std::string>& values) {
    // The map sorts its keys, which gives the report its ascending order whatever the order of the
    // entries here. Values are raw JSON, so a caller has to pass a string with its quotes, as in
    // "\"Test Phone\"".
    std::map<std::string, std::string> all = {
        {"bootstrapped", "false"},  {"cable_connected", "false"}, {"ddi_custom_dir", "null"},
        {"ddi_source", "null"},     {"ddi_source_dir", "null"},   {"ddi_source_found", "false"},
        {"developer_mode", "null"}, {"device_name", "null"},      {"device_service", "false"},
        {"pairing_stale", "false"}, {"ready", "false"},           {"trusted", "false"},
        {"usb_connected", "false"}, {"wifi_connections", "null"}, {"wifi_debugging", "null"},
    };
    // Added later, after the sorted ones, in the order they were added.
    std::vector<std::pair<std::string, std::string>> added = {{"ddi_custom_state", "null"}};
    // A key from the later group is changed in place and keeps its position at the end. Any other
    // key replaces a default in the sorted group.
    for (const auto& [k, v] : values) {
        const std::string& key = k;  // clang 14 cannot capture a structured binding
        auto later = std::find_if(added.begin(), added.end(), [&key](const auto& a) { return a.first == key; });
        if (later != added.end()) {
            later->second = v;
            continue;
        }
        // Catches a misspelt key in a test's expectations. The assignment below would otherwise
        // add it as a new line, and the failure would look like the program's.
        EXPECT_TRUE(all.count(k)) << k;
        all[k] = v;
    }
    std::vector<std::pair<std::string, std::string>> ordered(all.begin(), all.end());
    ordered.insert(ordered.end(), added.begin(), added.end());
    std::string out = "{\n";
    std::size_t i = 0;
    // The counter is raised before it is compared, so the last of the 16 pairs gets a plain line
    // break and the others a comma as well.
    for (const auto& [k, v] : ordered) out += "  \"" + k + "\": " + v + (++i < ordered.size() ? ",\n" : "\n");
    return out + "}\n";
}

// Adds a phone with certificates to the base fixture. They are made once for a suite and shared by
// its tests, while each test still has its own work folder.
class Doctor : public Program {
protected:
    // Googletest calls this once before the first test of a suite. SetUp inherits it, so that
    // suite calls it again and makes a new set of certificates for itself.
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        fixture_ = veltrani::testing::make_pairing_fixture(certs_->path(), kCliA);
    }
    static void TearDownTestSuite() {
        // The fixture's paths point into this folder, so it may go only after the last test of the
        // suite. The pointer is reset because the derived suite fills it again.
        delete certs_;
        certs_ = nullptr;
    }

    // One cabled phone with TLS lockdown and AMFI; without a pairing record
    // usbmux hands out none and the phone trusts nobody.
    static std::string phone(const std::string& amfi_replies, bool with_record = true) {
        namespace json = veltrani::json;
        // The replies are inserted unchanged and must be a JSON array. Paths go through the JSON
        // quoting, while the udid is inserted bare because it has only hexadecimal digits and a
        // dash. EnableWifiDebugging is false here, which is what the trusted reports show as
        // wifi_debugging.
        std::string config = R"({"port": 27015, "devices": [{"udid": ")" + kCliA + R"(", "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1", "DeviceName": "Test Phone", "ProductType": "iPhone14,2",
                            "UniqueDeviceID": ")" + kCliA + R"("},
                       "com.apple.mobile.wireless_lockdown": {"EnableWifiDebugging": false}},
            "tls": {"cert": )" + json::quote(fixture_.device_cert.string()) +
                             R"(, "key": )" + json::quote(fixture_.device_key.string()) + R"(, "client_ca": )" +
                             json::quote(fixture_.root_cert.string()) + R"(},
            "services": {"49160": {"name": "com.apple.amfi.lockdown", "kind": "plist_reply", "ssl": true,
                                   "replies": )" + amfi_replies + R"(}}}])";
        // Added behind the device list and before the closing brace. Without it the service has no
        // record to give, no trusted session is possible, and the report can hold only what a
        // phone tells beforehand.
        if (with_record)
            config += R"(, "pair_records": {")" + kCliA + R"(": )" + json::quote(fixture_.pair_record.string()) + "}";
        return config + "}";
    }

    // Without a configuration no fake phone is started, and the namespace keeps a real service on
    // the host out of reach. The result is then the report for a device service that is down.
    Outcome doctor(const std::optional<std::string>& config, std::map<std::string, std::string> env = {}) {
        Options opt;
        opt.in_namespace = true;
        opt.phone_config = config;
        opt.env = std::move(env);
        return run({"doctor"}, opt);
    }

    static inline TempDir* certs_ = nullptr;
    static inline veltrani::testing::PairingFixture fixture_;
};

TEST_F(Doctor, FakeReportIsPrintedAsSetWithoutAskingTheDeviceService) {
    REQUIRE_NAMESPACE();
    // The spaces around the text and a key the real report does not have show that the value is
    // printed as it stands, with only a line break added.
    const std::string fake = "  {\"ready\": true, \"note\": \"as set\"} ";
    auto o = doctor(R"({"port": 27015, "devices": []})", {{"VELTRANI_DOCTOR_FAKE", fake}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, fake + "\n");
    EXPECT_EQ(o.err, "");
    // The fake phone was running and could have been asked, so an empty log proves that the fake
    // report was given without contacting it.
    EXPECT_EQ(read_file(work() / "phone.log").value_or(""), "") << "no request reached the device service";
    const auto log_text = read_file(data() / "logs" / veltrani::agent::log_file_name(std::chrono::system_clock::now()));
    ASSERT_TRUE(log_text);
    EXPECT_NE(log_text->find("WARN veltrani_gps_agent: VELTRANI_DOCTOR_FAKE is set"), std::string::npos) << *log_text;

    // Blank: the real report.
    o = doctor(std::nullopt, {{"VELTRANI_DOCTOR_FAKE", " \t "}});
    EXPECT_EQ(o.out, doctor_text({}));
}

TEST_F(Doctor, ReportsOfEachSetUpState) {
    REQUIRE_NAMESPACE();
    // The image lies directly in the folder here, without the Restore level the other bundle has.
    // Both layouts are accepted.
    write_file(work() / "ddi" / "Image.dmg", "image");
    write_file(work() / "ddi" / "BuildManifest.plist", "manifest");
    write_file(work() / "ddi" / "Image.dmg.trustcache", "trust");
    const std::string ddi = (work() / "ddi").string();
    // The report holds the path as a JSON string, so the expected value carries its own quotes.
    const std::string ddi_keys_custom = "\"" + ddi + "\"";
    const fs::path dev = data() / "devices" / kCliA;
    struct Case {
        const char* what;
        std::optional<std::string> config;
        // Whether the pairing credential file exists for this phone. The report derives its
        // bootstrapped value from it.
        bool bootstrapped;
        // Zero writes no health file. The two trusted cases sit on either side of the limit: with
        // 2 refusals the pairing is not stale, with 3 it is.
        std::uint32_t refusals;
        // Only what differs from the "no device" report. Whatever is not named here is checked
        // against its default, so the case with Developer Mode off also demands that ready is
        // false.
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"device service down", std::nullopt, false, 0, {}},
        {"no device", R"({"port": 27015, "devices": []})", false, 0, {{"device_service", "true"}}},
        {"trusted, Developer Mode on", phone(R"([{"success": true, "status": true}])"), true, 2,
         {{"device_service", "true"}, {"usb_connected", "true"}, {"cable_connected", "true"},
          {"bootstrapped", "true"}, {"device_name", "\"Test Phone\""}, {"trusted", "true"},
          {"developer_mode", "true"}, {"wifi_debugging", "false"}, {"ready", "true"}}},
        {"trusted, Developer Mode off, stale pairing", phone(R"([{"success": true, "status": false}])"), true, 3,
         {{"device_service", "true"}, {"usb_connected", "true"}, {"cable_connected", "true"},
          {"bootstrapped", "true"}, {"pairing_stale", "true"}, {"device_name", "\"Test Phone\""},
          {"trusted", "true"}, {"developer_mode", "false"}, {"wifi_debugging", "false"}}},
        // The name is one of the values a phone tells before any session.
        {"not trusted", phone(R"([{"success": true, "status": true}])", false), false, 0,
         {{"device_service", "true"}, {"usb_connected", "true"}, {"cable_connected", "true"},
          {"device_name", "\"Test Phone\""}}},
    };
    for (const auto& c : cases) {
        // Removes the credential and the health file of the case before, which would otherwise
        // show up in this one.
        fs::remove_all(data());
        if (c.bootstrapped) write_file(dev / "rp-pairing.plist", "credential");
        if (c.refusals) {
            state::PairingHealth health;
            health.refusals = c.refusals;
            write_file(dev / "pairing-health.json", state::write_pairing_health_json(health));
        }
        // A copy, because the image folder's values are the same in all cases and are added here.
        // They are expected even when the device service is down, so they do not depend on a
        // phone.
        auto expected = c.expected;
        expected["ddi_custom_dir"] = ddi_keys_custom;
        expected["ddi_source"] = "\"custom\"";
        expected["ddi_source_dir"] = ddi_keys_custom;
        expected["ddi_source_found"] = "true";
        expected["ddi_custom_state"] = "\"usable\"";
        const auto o = doctor(c.config, {{"VELTRANI_DDI_DIR", ddi}});
        EXPECT_EQ(o.status, 0) << c.what;
        EXPECT_EQ(o.out, doctor_text(expected)) << c.what;
        EXPECT_EQ(o.err, "") << c.what;
    }
}

// The wizard runs the doctor every 2 s: its report line is a debug event,
// not half of the log at the default level.
TEST_F(Doctor, ReportIsNotLoggedAtTheDefaultLevel) {
    REQUIRE_NAMESPACE();
    const auto o = doctor(std::nullopt);
    EXPECT_EQ(o.status, 0);
    // No log file at all passes as well, since an absent one counts as empty text.
    const auto log_text = read_file(data() / "logs" / veltrani::agent::log_file_name(std::chrono::system_clock::now()));
    EXPECT_EQ(log_text.value_or("").find("doctor report"), std::string::npos) << log_text.value_or("");
}

TEST_F(Doctor, LogsNeverReachStandardOutput) {
    REQUIRE_NAMESPACE();
    // The log folder cannot be made: the log goes to standard error.
    write_file(work() / "blocker", "a file");
    Options opt;
    opt.in_namespace = true;
    opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
    // At this level the report line is written. With the default level it is not, as the test
    // before shows, and the check on standard error would then find nothing.
    opt.env["VELTRANI_LOG"] = "debug";
    const auto o = run({"doctor"}, opt);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, doctor_text({}));
    EXPECT_NE(o.err.find("doctor report"), std::string::npos) << o.err;
}

// ---------------------------------------------------------------- verify, mount-ddi

bool tun_available() {
    // Tried in a namespace of its own, so the test interface disappears together with it and the
    // host's network is not touched. As above, the result is kept for the whole test process.
    static const bool ok = std::system("unshare -n sh -c 'ip link set lo up && ip tuntap add dev vtest0 mode tun' "
                                       ">/dev/null 2>&1") == 0;
    return ok;
}

// Gives the commands a fake phone that also offers a tunnel, using the certificates made by the
// Doctor fixture.
class SetUp : public Doctor {
protected:
    // The mounted flag sets whether the phone already has a developer image when the command
    // starts. Each call starts a new phone, so an image mounted by one run is not there in the
    // next.
    Outcome run_on_phone(const std::vector<std::string>& args, bool mounted, const std::string& name,
                         std::map<std::string, std::string> env = {}) {
        veltrani::testing::TunnelPhoneOptions options;
        options.udid = kCliA;
        options.device_name = name;
        options.mounted = mounted;
        Options opt;
        opt.in_namespace = true;
        opt.phone_config = veltrani::testing::tunnel_phone_config(fixture_, options);
        opt.env = std::move(env);
        return run(args, opt);
    }
    // A flat image folder with the three files the program looks for. The work folder is new for
    // each test, so a name needs to be unique only within its test.
    fs::path make_ddi(const std::string& name) {
        fs::path d = work() / name;
        write_file(d / "Image.dmg", std::string(4096, 'I'));
        write_file(d / "Image.dmg.trustcache", "trust");
        write_file(d / "BuildManifest.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
        return d;
    }
    // Holds the requests of the latest run only, because run() deletes the log before it starts a
    // phone.
    std::string phone_log() { return read_file(work() / "phone.log").value_or(""); }
};

// The namespace check must come first: the tunnel probe uses a namespace itself, so the reason
// given for skipping would otherwise be the wrong one.
#define REQUIRE_TUN()  \
    REQUIRE_NAMESPACE(); \
    if (!tun_available()) GTEST_SKIP() << "needs /dev/net/tun in a network namespace for the fake phone's tunnel"

TEST_F(SetUp, VerifyMountsAMissingImageAndSaysTheDeviceIsReady) {
    REQUIRE_TUN();
    const fs::path ddi = make_ddi("ddi");
    // The blanks around the phone's name are dropped in the message. The phone starts without an
    // image, so the command has to find one in the given folder and send it.
    auto o = run_on_phone({"verify"}, false, "  Test Phone  ", {{"VELTRANI_DDI_DIR", ddi.string()}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "developer image mounted; Test Phone is ready\n");
    EXPECT_EQ(o.err, "");
    EXPECT_NE(phone_log().find("\"command\": \"MountImage\""), std::string::npos);

    // This phone has its image already, so no folder is given and nothing may be sent to mount.
    // Its name is only blanks and the message uses "your device" instead.
    o = run_on_phone({"verify", "00008110-000A"}, true, "   ");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "your device is ready\n");
    EXPECT_EQ(phone_log().find("MountImage"), std::string::npos);
}

TEST_F(SetUp, VerifyAndMountFailures) {
    REQUIRE_TUN();
    // No image anywhere: only the mount's error is shown. The program ends
    // right after the mount's blocking job hands back its answer, a race
    // the exit once lost now and then (status 139): several rounds.
    fs::create_directories(work() / "empty");
    Outcome o;
    for (int round = 0; round < 6; ++round) {
        o = run_on_phone({"verify"}, false, "Test Phone", {{"VELTRANI_DDI_DIR", (work() / "empty").string()}});
        EXPECT_EQ(o.status, 1) << round;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("verify failed: ", 0), 0u) << o.err;
        // The cause is shown, while the phone's "not mounted" answer that led to the attempt must
        // not be. Two errors for one problem would leave the reader guessing.
        EXPECT_NE(o.err.find("No developer image found."), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("not mounted"), std::string::npos) << o.err;
    }

    // The path contains slashes, so the word is taken as a folder and not as a selector.
    o = run_on_phone({"mount-ddi", (work() / "empty").string()}, false, "Test Phone");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("mount failed: ", 0), 0u) << o.err;

    // The phone has its image mounted, so the selector is the only thing that can fail. These two
    // commands name it without quotes, unlike set and clear.
    for (const char* command : {"verify", "mount-ddi"}) {
        o = run_on_phone({command, "zz"}, true, "Test Phone");
        EXPECT_EQ(o.status, 1) << command;
        EXPECT_EQ(o.err, "no connected device matches zz (connected: 00008110)\n") << command;
    }
}

// An imported image whose manifest lacks the personalised entries: the
// doctor, set-ddi-dir, verify and mount-ddi all say it cannot be used, and
// none of them sends the user off to install Xcode.
TEST_F(SetUp, AnUnusableImageIsOneVerdictForEveryCommand) {
    REQUIRE_TUN();
    // The image and the trust cache are both on disk, and only the manifest's entry for the image
    // is left out. The folder must therefore count as present but unusable, not as empty.
    const fs::path partial = work() / "developer-image";
    write_restore_bundle(partial, restore_manifest_xml(
                                      "<key>LoadableTrustCache</key><dict><key>Info</key><dict><key>Path</key>"
                                      "<string>img.trustcache</string></dict></dict>"));
    const std::map<std::string, std::string> env{{"VELTRANI_DDI_DIR", partial.string()}};
    auto o = run_on_phone({"doctor"}, false, "Test Phone", env);
    EXPECT_EQ(o.status, 0);
    // The doctor keeps reporting the folder that was set, while its source values say that no
    // usable image came from it.
    EXPECT_NE(o.out.find("\"ddi_custom_dir\": \"" + partial.string() + "\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"ddi_source\": null"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"ddi_source_found\": false"), std::string::npos) << o.out;

    // One sentence expected from both verify and mount-ddi, each with its own prefix. Comparing
    // the whole output shows that nothing else is added to it.
    const std::string named = "The developer image in " + partial.string() +
                              " can't be used: its BuildManifest.plist doesn't name the personalised image "
                              "(PersonalizedDMG). Import it again from your Xcode download, or choose another folder.";
    // The wizard reads the folder's verdict from a field of its own, after the others.
    EXPECT_NE(o.out.find("\"wifi_debugging\": null,\n  \"ddi_custom_state\": \"unusable\"\n}"), std::string::npos)
        << o.out;
    // A folder set earlier that lost its image.
    fs::create_directories(work() / "emptied");
    o = run_on_phone({"doctor"}, false, "Test Phone", {{"VELTRANI_DDI_DIR", (work() / "emptied").string()}});
    EXPECT_NE(o.out.find("\"ddi_custom_state\": \"no_image\"\n}"), std::string::npos) << o.out;
    o = run_on_phone({"verify"}, false, "Test Phone", env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "verify failed: " + named + "\n");
    // The folder is given as an argument and not through the environment. Both ways have to lead
    // to the same verdict.
    o = run_on_phone({"mount-ddi", partial.string()}, false, "Test Phone");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "mount failed: " + named + "\n");
    EXPECT_EQ(phone_log().find("MountImage"), std::string::npos) << "nothing was sent to mount";

    o = run_on_phone({"set-ddi-dir", partial.string()}, false, "Test Phone");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("can't be used: its BuildManifest.plist doesn't name the personalised image"),
              std::string::npos)
        << o.err;
    // A refused folder is not stored, and as none was set before, the file must not exist.
    EXPECT_FALSE(fs::exists(data() / "ddi-dir"));
}

TEST_F(SetUp, MountDdiTellsTheFolderFromTheSelector) {
    REQUIRE_TUN();
    const fs::path ddi = make_ddi("images");
    const fs::path other = work() / "other";
    fs::create_directories(other);
    // The folder word may come before or after the selector; the last folder
    // word wins (the first holds no image), and a bare word is a selector.
    auto o = run_on_phone({"mount-ddi", other.string(), "00008110", ddi.string()}, false, "Test Phone");
    // Success needs both words to be understood: the path with the image has to win over the empty
    // one, and the udid prefix between them has to select the phone.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "developer image mounted\n");
    // A folder of this name does exist in the working folder. It is still looked up as a phone, so
    // a folder there has to be written with a path, such as "./images".
    o = run_on_phone({"mount-ddi", "images"}, false, "Test Phone");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no connected device matches images (connected: 00008110)\n");
}
}  // namespace
