// Runs the real veltrani-gps-agent with its data folder in a temporary
// folder. The tests that need the phone service run inside a network
// namespace of their own, with a stand-in for it on 127.0.0.1:27015.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "test_support.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/state/status.hpp"

using agent_test::read_file;
using agent_test::TempDir;
using agent_test::write_file;
namespace fs = std::filesystem;
namespace state = veltrani::state;

namespace {

const std::string kMainUsage = std::string(veltrani::agent::kMainUsage) + "\n";
const std::string kSetUsage = std::string(veltrani::agent::kSetUsage) + "\n";
const std::string kCliA = "00008110-000A11112222801E";
const std::string kCliB = "00008110-000B33334444801E";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string sq(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

bool namespaces_available() {
    static const bool ok = std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
    return ok;
}

#define REQUIRE_NAMESPACE()                                                                                    \
    if (!namespaces_available())                                                                               \
    GTEST_SKIP() << "needs a network namespace of its own (unshare -n, ip; run as root) for the fake usbmux " \
                    "service on 127.0.0.1:27015"

struct Options {
    std::map<std::string, std::string> env;
    bool in_namespace = false;
    std::optional<std::vector<std::string>> usbmux;  // "udid:USB" / "udid:Network"
    std::optional<std::string> stdout_to;             // instead of a file the test reads
};

class Program : public ::testing::Test {
protected:
    fs::path data() const { return work_.path() / "data"; }
    fs::path work() const { return work_.path(); }

    Outcome run(const std::vector<std::string>& args) { return run(args, Options{}); }
    Outcome run(const std::vector<std::string>& args, const Options& opt) {
        const fs::path w = work();
        std::string s = "cd " + sq(w.string()) + " || exit 96\n";
        if (opt.in_namespace) s += "ip link set lo up || exit 97\n";
        if (opt.usbmux) {
            // The project's fake phone on the fixed usbmux address, listing
            // the given "udid:USB" / "udid:Network" devices.
            std::string devices;
            int id = 0;
            for (const auto& d : *opt.usbmux) {
                const auto colon = d.rfind(':');
                const std::string kind = d.substr(colon + 1);
                devices += std::string(devices.empty() ? "" : ", ") + "{\"udid\": \"" + d.substr(0, colon) +
                           "\", \"device_id\": " + std::to_string(++id) + ", \"connection\": \"" + kind + "\"" +
                           (kind == "Network" ? ", \"network_address\": \"10020000c0a801050000000000000000\"" : "") + "}";
            }
            write_file(w / "phone.json", "{\"port\": 27015, \"watch_stdin\": false, \"lifetime\": 60, \"devices\": [" +
                                              devices + "]}");
            fs::remove(w / "ready");
            s += sq(VELTRANI_PYTHON) + " " + sq(VELTRANI_FAKE_PHONE) + " " +
                 sq((w / "phone.json").string()) + " </dev/null >" + sq((w / "ready").string()) + " &\nFAKE=$!\ni=0\n" +
                 "while ! grep -q READY " + sq((w / "ready").string()) +
                 " 2>/dev/null; do i=$((i+1)); [ $i -gt 200 ] && exit 98; sleep 0.05; done\n";
        }
        s += "env -u VELTRANI_LOG -u NO_COLOR -u VELTRANI_DDI_DIR -u USBMUXD_SOCKET_ADDRESS -u VELTRANI_SUPERVISED "
             "VELTRANI_GPS_DIR=" + sq(data().string());
        for (const auto& [k, v] : opt.env) s += " " + k + "=" + sq(v);
        s += " " + sq(VELTRANI_AGENT_BIN);
        for (const auto& a : args) s += " " + sq(a);
        s += " >" + sq(opt.stdout_to.value_or((w / "out").string())) + " 2>" + sq((w / "err").string()) + "\n";
        s += "echo $? >" + sq((w / "status").string()) + "\n";
        if (opt.usbmux) s += "kill $FAKE 2>/dev/null\nwait $FAKE 2>/dev/null\n";
        s += "exit 0\n";
        write_file(w / "script.sh", s);
        fs::remove(w / "status");
        const std::string cmd = std::string(opt.in_namespace ? "unshare -n " : "") + "sh " + sq((w / "script.sh").string());
        const int rc = std::system(cmd.c_str());
        Outcome o;
        EXPECT_EQ(rc, 0) << "the test script failed: " << cmd;
        if (auto st = read_file(w / "status")) o.status = std::atoi(st->c_str());
        o.out = read_file(w / "out").value_or("");
        o.err = read_file(w / "err").value_or("");
        return o;
    }

    Outcome run_with_devices(const std::vector<std::string>& args, std::vector<std::string> devices) {
        Options opt;
        opt.in_namespace = true;
        opt.usbmux = std::move(devices);
        return run(args, opt);
    }

    std::optional<std::string> desired(const std::string& udid) {
        return read_file(data() / "devices" / udid / "desired.json");
    }

    fs::path script(const std::string& rel, const std::string& body) {
        const fs::path p = work() / rel;
        write_file(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }

private:
    TempDir work_;
};

TEST_F(Program, UsageTextsAndTheirStatuses) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, kMainUsage},
        {{"help"}, kMainUsage},
        {{"Run"}, kMainUsage},
        {{"frobnicate", "now"}, kMainUsage},
        {{"set", "48.85"}, kSetUsage},
        {{"set", "north", "2.35"}, kSetUsage},
        {{"steer"},
         "usage: veltrani-gps-agent steer <heading-deg> <speed-mps> [ttl-secs] [udid]\n"
         "       veltrani-gps-agent steer stop|status [udid]\n"
         "       heading is degrees clockwise from north (0=N, 90=E)\n"},
        {{"route", "rewind"},
         "usage: veltrani-gps-agent route play <route.json> [udid]\n"
         "       veltrani-gps-agent route seek <metres> [udid]\n"
         "       veltrani-gps-agent route pause|resume|stop|status [udid]\n"},
    };
    for (const auto& [args, usage] : cases) {
        const auto o = run(args);
        const std::string name = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_EQ(o.err, usage) << name;
        EXPECT_EQ(o.out, "") << name;
    }
    EXPECT_FALSE(fs::exists(data())) << "usage texts create nothing";
}

TEST_F(Program, ArgumentThatIsNotTextIsFatal) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"\xff"},
                                                 std::vector<std::string>{"status", "ab\xc3"}}) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 101);
        EXPECT_NE(o.err.find("not valid Unicode"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Program, StandardOutputThatCannotBeWrittenIsFatal) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    Options opt;
    opt.stdout_to = "/dev/full";
    const auto o = run({"status"}, opt);
    EXPECT_EQ(o.status, 101);
    EXPECT_NE(o.err.find("failed printing to stdout"), std::string::npos) << o.err;
}

TEST_F(Program, CommandsStillToComeSayNotAvailable) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"doctor"}, {"bootstrap", "--fresh"}, {"verify"}, {"mount-ddi"}, {"discover"},
          {"steer", "90", "5"}, {"route", "stop"}}) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_NE(o.err.find("not available yet"), std::string::npos) << args[0] << ": " << o.err;
    }
}

TEST_F(Program, RunWithoutDataFolder) {
    write_file(work() / "blocker", "a file");
    Options opt;
    opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
    const auto o = run({"run"}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("cannot create data dir " + (work() / "blocker" / "data").string() + ": ", 0), 0u) << o.err;
}

TEST_F(Program, StatusPrintsTheStoredFiles) {
    EXPECT_EQ(run({"status"}).out, "no devices yet (is the agent running, with a device connected?)\n");

    state::StatusReport report;
    report.agent_version = "0.2.1";
    report.connected = true;
    report.updated_at = 1700000000;
    const state::DeviceStatusFile file{kCliB, report, std::nullopt};
    fs::create_directories(data() / "devices" / kCliB);
    write_file(data() / "devices" / kCliB / "status.json", state::write_device_status_json(file));
    write_file(data() / "devices.json", state::write_device_index_json({1, "0.2.1", {{kCliA, "A"}, {kCliB, "B"}}}));

    auto o = run({"status"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "(no status file for 00008110)\n" + state::write_device_status_json(file) + "\n");
    o = run({"status", "00008110-000B"});
    EXPECT_EQ(o.out, state::write_device_status_json(file) + "\n");
    o = run({"status", "abc"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "no device matches 'abc'\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(Program, DeveloperImageFolderSetting) {
    write_file(work() / "ddi" / "Restore" / "BuildManifest.plist", "x");
    auto o = run({"set-ddi-dir", " " + (work() / "ddi").string() + " "});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "developer image folder set: " + (work() / "ddi").string() + "\n");
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    fs::create_directories(work() / "empty");
    o = run({"set-ddi-dir", (work() / "empty").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("doesn't contain a developer image"), std::string::npos);
    EXPECT_EQ(read_file(data() / "ddi-dir"), (work() / "ddi").string());

    o = run({"clear-ddi-dir"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "developer image folder cleared (using Xcode's copy)\n");
    EXPECT_FALSE(fs::exists(data() / "ddi-dir"));
}

TEST_F(Program, ProvisionDdiRunsXcrunFromPath) {
    script("bin/xcrun", "printf '%s ' \"$@\" > \"$VELTRANI_GPS_DIR/../xcrun-args\"\necho 'lots of tool output'\n");
    Options opt;
    opt.env["PATH"] = (work() / "bin").string() + ":/usr/bin:/bin";
    auto o = run({"provision-ddi"}, opt);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "developer images provisioned\n");
    EXPECT_EQ(read_file(work() / "xcrun-args"), "devicectl manage ddis update ");
    const auto log_text = read_file(data() / "logs" / veltrani::agent::log_file_name(std::chrono::system_clock::now()));
    ASSERT_TRUE(log_text);
    EXPECT_NE(log_text->find("INFO veltrani_gps_agent: provision-ddi: developer images provisioned"), std::string::npos)
        << *log_text;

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
    opt.env["PATH"] = ".:/usr/bin:/bin";
    const auto o = run({"provision-ddi"}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("couldn't run xcrun devicectl: No such file or directory", 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(work() / "ran-from-cwd"));
}

TEST_F(Program, ConsoleLoggingWhenTheLogFolderCannotBeMade) {
    write_file(work() / "blocker", "a file");
    script("bin/xcrun", "exit 0\n");
    for (bool no_color : {false, true}) {
        Options opt;
        opt.env["VELTRANI_GPS_DIR"] = (work() / "blocker" / "data").string();
        opt.env["PATH"] = (work() / "bin").string() + ":/usr/bin:/bin";
        opt.env["VELTRANI_LOG"] = "debug";
        if (no_color) opt.env["NO_COLOR"] = "1";
        const auto o = run({"provision-ddi"}, opt);
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find("veltrani_gps_agent: VELTRANI_LOG is set and replaces the built-in log filter"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("filter=debug"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("developer images provisioned\n"), std::string::npos);
        EXPECT_EQ(o.out.find('\x1b') == std::string::npos, no_color) << o.out;
    }
}

TEST_F(Program, SetAndClearAgainstTheDeviceService) {
    REQUIRE_NAMESPACE();
    auto o = run_with_devices({"set", "48.8566", "2.3522"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "set desired for 00008110\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(desired(kCliA),
              "{\n  \"version\": 1,\n  \"enabled\": true,\n  \"latitude\": 48.8566,\n  \"longitude\": 2.3522,\n"
              "  \"provenance\": \"manual\",\n  \"route_paused\": false\n}");

    o = run_with_devices({"set", "1", "2", "from-app", "00008110-000B", "vpn-sync"}, {kCliA + ":USB", kCliB + ":Network"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(desired(kCliB).value_or("").find("\"provenance\": \"vpn-sync\""), std::string::npos);

    o = run_with_devices({"clear", kCliA}, {kCliA + ":USB", kCliB + ":USB"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "cleared desired for 00008110\n");
    EXPECT_NE(desired(kCliA).value_or("").find("\"enabled\": false"), std::string::npos);
}

TEST_F(Program, PicksThatFindNoDevice) {
    REQUIRE_NAMESPACE();
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> cases = {
        {{"set", "1", "2", "00008110"}, {kCliA + ":USB", kCliB + ":USB"},
         "multiple devices connected \u2014 pass a udid or prefix (00008110, 00008110)\n"},
        {{"clear", "zz"}, {kCliA + ":USB"}, "no connected device matches 'zz'\n"},
        {{"set", "1", "2", "Manual"}, {kCliA + ":USB"}, "no connected device matches 'Manual'\n"},
        {{"clear"}, {}, "no device connected (connect + trust one, or pass a udid)\n"},
    };
    for (const auto& [args, devices, err] : cases) {
        const auto o = run_with_devices(args, devices);
        EXPECT_EQ(o.status, 0) << args[0];
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(fs::exists(data() / "devices"));
}

TEST_F(Program, DeviceServiceNotRunning) {
    REQUIRE_NAMESPACE();
    Options opt;
    opt.in_namespace = true;
    const auto start = std::chrono::steady_clock::now();
    const auto o = run({"set", "1", "2"}, opt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "no device connected (connect + trust one, or pass a udid)\n");
}

TEST_F(Program, SetRefusesUnusableCoordinates) {
    // Refused before the device service is asked.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "91", "0"},
                                                 std::vector<std::string>{"set", "0", "-180.5"},
                                                 std::vector<std::string>{"set", "nan", "0"},
                                                 std::vector<std::string>{"set", "0", "inf"}}) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 1) << args[1] << " " << args[2];
        EXPECT_NE(o.err.find("must be a finite number"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(fs::exists(data() / "devices"));
}

TEST_F(Program, FailedWriteOfDesiredStateExitsOne) {
    REQUIRE_NAMESPACE();
    write_file(data() / "devices", "a file where the folder should be");
    const auto o = run_with_devices({"set", "1", "2"}, {kCliA + ":USB"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("cannot create device dir: ", 0), 0u) << o.err;
}

}  // namespace
