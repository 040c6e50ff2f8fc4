// The console host program itself, with fake agents: its texts on standard
// output and error, its exit codes, and, under tmux, a real terminal with
// Enter and Ctrl+C.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "host_test_support.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;

const std::string kBanner1 = "Veltrani GPS \u2014 console host\n";
const std::string kPressEnter =
    "\nPress Enter or Ctrl+C to stop: the agent clears the location on every phone before it exits.\n\n";
const std::string kStopping = "\nStopping \u2014 closing the agent's stdin so it clears the spoof before exiting\u2026\n";
const std::string kExited = "Agent cleared the spoof and exited. Phone is back on its real location.\n";
// Expected when the agent ends with status 0 and no phone was seen spoofing during the run;
// kExited is the counterpart once one was.
const std::string kExitedWithNothingHeld = "Agent exited. No phone was showing a simulated location.\n";
const std::string kNoDevices = "   (no devices yet \u2014 connect, unlock, and trust an iPhone over USB)";

// Quotes a string as one POSIX shell word. Inside single quotes nothing can be escaped, so each
// quote closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty
// string gives '', which still counts as an argument.
std::string sq(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// The complete text expected on standard output before the first status block. Tests compare it as
// a prefix, or as the entire output when the agent never started.
std::string banner(const fs::path& agent, const fs::path& data) {
    return kBanner1 + "  agent    : " + agent.string() + "\n" + "  data dir : " + data.string() + "\n" + kPressEnter;
}

// Builds one phone's status file as text. The arguments go in unescaped, so they must hold no
// double quotes or backslashes. updated_at is in Unix seconds and decides whether the host takes
// the status as fresh or stale.
std::string status_json(const std::string& udid, const std::string& name, const char* session,
                        std::uint64_t updated_at, const std::string& remediation = "") {
    return "{\"udid\": \"" + udid + "\", \"version\": 1, \"agent_version\": \"0.2.1\", \"connected\": true, " +
           "\"device\": {\"name\": \"" + name + "\", \"product_type\": \"iPhone15,2\", \"ios_version\": \"17.4\"}, " +
           "\"session\": \"" + session + "\", \"transport\": \"usb\", \"remediation\": \"" + remediation +
           "\", \"updated_at\": " + std::to_string(updated_at) + "}";
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, because the search advances by its length.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// GoogleTest makes a new fixture object for each test, so each gets its own temporary directory
// holding the fake agent, the data directory and the captured output. The data directory is only
// named here, not created, which lets a test check that the host does not create it either.
class ConsoleHost : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return tmp_.path() / name; }
    fs::path data() const { return at("data"); }

    // An agent that waits for the end of its input, then notes that it cleared.
    fs::path clearing_agent() {
        // The order of the script matters: the pid file shows that the agent is running, cat
        // blocks until its stdin closes, and the cleared file is written only if the shell lives
        // past that point. A signal that kills it earlier leaves no cleared file.
        return script(at("agent"), "echo $$ >'" + at("agent.pid").string() + "'\ncat >/dev/null\necho cleared >'" +
                                       at("cleared").string() + "'\n");
    }

    // An rc of -1 means that the command did not exit normally, for example because a signal ended
    // it, so it can't be confused with a real exit code.
    struct Run {
        int rc = -1;
        std::string out;
        std::string err;
    };
    // Runs the host with `env` (shell assignments) and `stdin_from` (a shell redirection or pipe source).
    Run run(const std::string& env, const std::string& feed = "</dev/null") {
        // The directory change comes first because out and err are relative paths. The env text is
        // pasted in as shell source, so callers must quote its values with sq. The timeout keeps a
        // host that never stops from hanging the test run; it would then show up as a nonzero exit
        // code.
        const std::string cmd = "cd " + sq(tmp_.path().string()) + " && " + feed + " env VELTRANI_GPS_DIR=" +
                                sq(data().string()) + " " + env + " timeout 60 " + sq(VELTRANI_HOST_BIN) + " >out 2>err";
        // The command is quoted a second time here, on top of the paths quoted within it, because
        // it passes through two shells: the one std::system starts and the explicit sh -c.
        const int rc = std::system(("sh -c " + sq(cmd)).c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_text(at("out")).value_or(""),
                read_text(at("err")).value_or("")};
    }

    // Each file is written under a .part name and renamed into place, so the host can't read a
    // half-written one. The status goes in before the index, so by the time the index names a
    // phone its status is there to be read. A second call replaces both files.
    void write_devices(const std::string& udid, const std::string& status) {
        write_text(data() / "devices" / udid / "status.json.part", status);
        fs::rename(data() / "devices" / udid / "status.json.part", data() / "devices" / udid / "status.json");
        write_text(data() / "devices.json.part", "{\"version\": 1, \"devices\": [{\"udid\": \"" + udid + "\"}]}");
        fs::rename(data() / "devices.json.part", data() / "devices.json");
    }

    veltrani::testing::TempDir tmp_;
};

TEST_F(ConsoleHost, InputAlreadyAtItsEndStopsTheAgentCleanly) {
    const fs::path agent = clearing_agent();
    // The default feed is /dev/null, so the host finds the end of its input at once and stops
    // without anyone pressing Enter.
    const Run r = run("VELTRANI_AGENT_PATH=" + sq(agent.string()));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(r.out.rfind(banner(agent, data()), 0), 0u) << r.out;
    // A status block may or may not come before the stop. No phone ever
    // showed a location: there was no spoof to clear.
    const std::string tail = kStopping + kExitedWithNothingHeld;
    // This must be an ASSERT: with shorter output the unsigned subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(read_text(at("cleared")).value_or(""), "cleared\n");
    EXPECT_FALSE(fs::exists(data())) << "the host creates nothing";
}

// The agent ends by itself with status 1: a phone's clear did not reach it,
// and the host does not claim otherwise. It names the phones the agent's
// last statuses name, and claims nothing it does not know.
TEST_F(ConsoleHost, AnAgentThatCouldNotClearEveryPhoneIsNotReportedAsHavingCleared) {
    // An empty list stands for an agent that leaves no status at all; the host then has no name to
    // give and falls back to the general sentence.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> left;  // name, last remediation
        std::string text;
    } cases[] = {
        {"no status names a phone", {},
         "Agent exited but could not reach every phone to clear it; those phones may still show the simulated "
         "location."},
        {"one phone unplugged, one cleared",
         {{"Pulled Phone", "Veltrani GPS stopped before its clear reached this iPhone, so it may still show the "
                           "simulated location. Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone."},
          {"Kept Phone", "Veltrani GPS has stopped and cleared the simulated location."}},
         "Agent exited, but its clear did not reach Pulled Phone, which may still show the simulated location. "
         "Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone. It cleared Kept Phone."},
        {"a phone that never showed a location",
         {{"Quiet Phone", "Veltrani GPS stopped before its clear reached this iPhone; the iPhone had not confirmed "
                          "showing a simulated location."}},
         "Agent exited, but its clear did not reach Quiet Phone, which had not confirmed showing a simulated "
         "location."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so statuses left by the previous case would otherwise be
        // named in this one.
        fs::remove_all(data());
        // The agent writes its last statuses, then exits 1.
        std::string writes;
        std::string index = "{\"version\": 1, \"devices\": [";
        // A current time keeps the statuses fresh when the host reads them after the stop.
        const std::uint64_t now = veltrani::platform::unix_seconds_now();
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            const std::string udid = "00008110-00000000000" + std::to_string(i);
            const fs::path dir = data() / "devices" / udid;
            // The agent's cp needs this directory to exist already. The status itself waits
            // outside the data directory until the agent copies it, so the host sees no phone
            // before the stop begins.
            fs::create_directories(dir);
            write_text(at("status-" + std::to_string(i)),
                       status_json(udid, c.left[i].first, "idle", now, c.left[i].second));
            writes += "cp '" + at("status-" + std::to_string(i)).string() + "' '" + (dir / "status.json").string() +
                      "'\n";
            index += std::string(i ? ", " : "") + "{\"udid\": \"" + udid + "\"}";
        }
        write_text(at("index"), index + "]}");
        // With no phones the data directory was never made and there is nothing to copy, so no
        // index is written either.
        if (!c.left.empty()) writes += "cp '" + at("index").string() + "' '" + (data() / "devices.json").string() + "'\n";
        // The copies come after cat, so they run only once the host has closed the agent's stdin,
        // with the index last. Exit status 1 is what tells the host that a clear was missed.
        const fs::path agent = script(at("agent"), "cat >/dev/null\n" + writes + "exit 1\n");
        const Run r = run("VELTRANI_AGENT_PATH=" + sq(agent.string()));
        // The host's own exit code stays 0: the agent's failure is told in the text alone.
        EXPECT_EQ(r.rc, 0);
        const std::string tail = kStopping + c.text + "\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
        // That promise belongs to the text for a terminated agent. The whole output is searched,
        // not just its end.
        EXPECT_EQ(r.out.find("revert on its own"), std::string::npos);
    }
}

TEST_F(ConsoleHost, AnAgentThatIgnoresTheStopIsTerminated) {
    // The agent never reads its stdin, so closing it has no effect. With exec the sleep takes the
    // shell's place, so terminating the agent ends the sleep too instead of leaving it behind as
    // an orphan.
    const fs::path agent = script(at("agent"), "exec sleep 60\n");
    const auto began = std::chrono::steady_clock::now();
    const Run r = run("VELTRANI_AGENT_PATH=" + sq(agent.string()));
    // Only a lower bound is checked: the host must have granted a grace period before terminating,
    // while a slow machine may take longer. The sleep of 60 s is far above it, so the agent can't
    // have ended by itself in that time.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find(kStopping +
                         "Agent overstayed the grace period and was terminated. The spoof was NOT cleared \u2014 the "
                         "device will revert on its own timeout (~1-2 min).\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ConsoleHost, AMissingAgentIsExplainedAndExitsOne) {
    const std::string missing =
        "Could not find veltrani-gps-agent.\n\nIt should sit next to this binary. For a dev build, point at it "
        "explicitly:\n  export VELTRANI_AGENT_PATH=\".../build/agent/veltrani-gps-agent\"\n";
    // A variable that names nothing is what was not found, not the folder
    // of this binary.
    const std::string point = "\nUnset VELTRANI_AGENT_PATH to use the agent next to this binary, or point it at the "
                              "agent:\n  export VELTRANI_AGENT_PATH=\".../build/agent/veltrani-gps-agent\"\n";
    fs::create_directories(at("folder"));
    // Three ways to name nothing: a path that does not exist, a directory, which is no program
    // file, and an empty value. The empty one is passed as '', so the variable is set but empty,
    // which the host words differently from an unset one.
    for (const std::string& chosen : {at("missing").string(), at("folder").string(), std::string()}) {
        SCOPED_TRACE(chosen);
        const Run r = run("VELTRANI_AGENT_PATH=" + sq(chosen));
        EXPECT_EQ(r.rc, 1);
        // Unlike an agent that is found but can't start, a missing one stops the host before the
        // banner.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (chosen.empty() ? std::string("Could not find the agent: VELTRANI_AGENT_PATH is set but empty.\n")
                                         : "Could not find the agent at " + chosen +
                                               ", the path VELTRANI_AGENT_PATH names: no program file is there.\n") +
                             point);
    }

    // Without the variable the agent beside the program is used, and only that one.
    fs::create_directories(at("bin"));
    // A copy in a folder of its own lets the test decide what lies beside the program.
    fs::copy_file(VELTRANI_HOST_BIN, at("bin/veltrani_gps_host"));
    const std::string host = sq(at("bin/veltrani_gps_host").string());
    // The -u drops a value inherited from the environment of the test run. Assignments in extra
    // come later on the env command line, so they can still set the variable.
    const std::string env = "env -u VELTRANI_AGENT_PATH VELTRANI_GPS_DIR=" + sq(data().string());
    auto run_copy = [&](const std::string& extra) {
        const std::string cmd = "cd " + sq(tmp_.path().string()) + " && " + env + " " + extra + " " + host +
                                " </dev/null >out 2>err";
        const int rc = std::system(("sh -c " + sq(cmd)).c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run_copy(""), 1) << "nothing beside it yet";
    EXPECT_EQ(read_text(at("err")).value_or(""), missing);
    // The same call without the variable now turns from exit code 1 to 0. This agent also has to
    // be in place before the last check, which shows that a wrong path in the variable wins over a
    // usable agent beside the program.
    const fs::path beside = script(at("bin/veltrani-gps-agent"), "cat >/dev/null\n");
    EXPECT_EQ(run_copy(""), 0);
    EXPECT_EQ(read_text(at("out")).value_or("").rfind(banner(beside, data()), 0), 0u);
    EXPECT_EQ(run_copy("VELTRANI_AGENT_PATH=" + sq(at("missing").string())), 1) << "the variable allows no fallback";
}

TEST_F(ConsoleHost, AnAgentThatCannotStartIsReportedAfterTheBanner) {
    write_text(at("agent"), "#!/bin/sh\n");  // not executable
    const Run r = run("VELTRANI_AGENT_PATH=" + sq(at("agent").string()));
    EXPECT_EQ(r.rc, 1);
    // The file exists, so the lookup succeeds and the banner is printed; the failure comes only
    // when the system refuses to run it. Comparing the whole output also shows that no status
    // block and no stop text follow.
    EXPECT_EQ(r.out, banner(at("agent"), data()));
    EXPECT_EQ(r.err, "Could not start the agent: Permission denied (os error 13)\n");
}

// A terminal under tmux, on a server of this test's own.
class Tmux {
public:
    // The socket name selects a tmux server of its own, so the user's sessions stay untouched. It
    // is pasted unquoted into shell commands and used in a file name, so it must be a plain word.
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    // Also runs when a failed ASSERT leaves the test early, ending the session with whatever still
    // runs in its pane. The object is a local of the test, so this happens before the fixture
    // removes the temporary directory.
    ~Tmux() { (void)std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }

    bool start(const std::string& command) {
        // An empty configuration keeps the user's tmux settings out, and -u makes tmux treat the
        // terminal as UTF-8, which the dashes and ellipses need. Detached, the session has no
        // window to take its size from, so the size is given.
        return std::system(("tmux -u -L " + socket_ + " -f /dev/null new-session -d -x 200 -y 60 " + sq(command))
                               .c_str()) == 0;
    }
    // Captures the pane with its scrollback from the start (-S -), so text that scrolled away
    // still counts, and joins wrapped lines (-J), so a long sentence is found in one piece. A
    // failed capture yields an empty string.
    std::string screen() const {
        const fs::path file = fs::temp_directory_path() / (socket_ + ".screen");
        (void)std::system(("tmux -L " + socket_ + " capture-pane -p -J -S - >" + sq(file.string())).c_str());
        auto text = read_text(file).value_or("");
        fs::remove(file);
        return text;
    }
    // Takes a new capture at each attempt until the text appears or the limit passes, because the
    // host prints at its own pace.
    bool shows(const std::string& part, std::chrono::milliseconds limit = 15000ms) const {
        return eventually([&] { return screen().find(part) != std::string::npos; }, limit);
    }
    // Takes tmux key names such as Enter or C-c, not literal text, and passes them on unquoted.
    void keys(const std::string& keys) const {
        (void)std::system(("tmux -L " + socket_ + " send-keys " + keys).c_str());
    }

private:
    std::string socket_;
};

bool tmux_available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST_F(ConsoleHost, InATerminalTheBlockChangesOnlyWithTheStateAndEnterStops) {
    if (!tmux_available()) GTEST_SKIP() << "needs tmux (scripts/dev setup installs it)";
    const fs::path agent = clearing_agent();
    Tmux tmux("veltrani-host-" + std::to_string(::getpid()));
    // After the host ends, the shell notes its exit code in the rc file, and the sleep keeps the
    // pane open so that the last text can still be captured.
    ASSERT_TRUE(tmux.start("cd " + sq(tmp_.path().string()) + " && LANG=C.UTF-8 VELTRANI_GPS_DIR=" +
                           sq(data().string()) + " VELTRANI_AGENT_PATH=" + sq(agent.string()) + " " +
                           sq(VELTRANI_HOST_BIN) + "; echo rc=$? >rc; sleep 60"));
    ASSERT_TRUE(tmux.shows("agent: running" + kNoDevices)) << tmux.screen();

    const std::uint64_t now = veltrani::platform::unix_seconds_now();
    write_devices("00008110-000A11112222801E", status_json("00008110-000A11112222801E", "Ana", "spoofing", now));
    // The label is padded to 24 characters and followed by one space: Ana takes 3, which leaves 21
    // + 1 = 22 spaces.
    const std::string spoofing = "  Ana" + std::string(22, ' ') + "Spoofing / Usb";
    ASSERT_TRUE(tmux.shows(spoofing)) << tmux.screen();
    // Gives the host time to print the block again, so that the counts below would catch a repeat.
    std::this_thread::sleep_for(2500ms);
    std::string screen = tmux.screen();
    // Two blocks are due: the one without phones and the one with Ana.
    EXPECT_EQ(count_of(screen, "agent: running"), 2u) << "an unchanged block is not printed again:\n" << screen;
    EXPECT_EQ(count_of(screen, spoofing), 1u) << screen;

    // A status more than 20 s old shows as idle with the stale note, its advice still there.
    write_devices("00008110-000A11112222801E",
                  status_json("00008110-000A11112222801E", "Ana", "spoofing", now - 60, "Unlock your iPhone."));
    ASSERT_TRUE(tmux.shows("  Ana" + std::string(22, ' ') + "Idle / Usb  [stale \u2014 agent not publishing]\n" +
                           "      -> Unlock your iPhone."))
        << tmux.screen();

    tmux.keys("Enter");
    // The cleared text is due although the last row was idle and stale: the phone was seen
    // spoofing earlier in the run, and that is what counts.
    ASSERT_TRUE(tmux.shows(kStopping + kExited)) << tmux.screen();
    // The shell writes this file only after the host has exited, so it can appear later than the
    // stop text and has to be waited for.
    EXPECT_TRUE(eventually([&] { return read_text(at("rc")).value_or("") == "rc=0\n"; }));
    EXPECT_EQ(read_text(at("cleared")).value_or(""), "cleared\n");
}

// Ctrl+C stops as Enter does, and says how the stop went; it never reaches
// the agent, which clears through its closed pipe.
TEST_F(ConsoleHost, CtrlCStopsAsEnterDoesAndSaysSo) {
    if (!tmux_available()) GTEST_SKIP() << "needs tmux (scripts/dev setup installs it)";
    const fs::path agent = clearing_agent();
    Tmux tmux("veltrani-host-int-" + std::to_string(::getpid()));
    // The pane's shell outlives the Ctrl+C (a trapped signal is reset to its
    // default for the programs it starts) to note the host's status.
    ASSERT_TRUE(tmux.start("trap true INT; cd " + sq(tmp_.path().string()) + " && LANG=C.UTF-8 VELTRANI_GPS_DIR=" +
                           sq(data().string()) + " VELTRANI_AGENT_PATH=" + sq(agent.string()) + " " +
                           sq(VELTRANI_HOST_BIN) + "; echo rc=$? >rc; sleep 60"));
    ASSERT_TRUE(tmux.shows("agent: running")) << tmux.screen();
    // The agent must be running before Ctrl+C is sent, or its survival would prove nothing.
    ASSERT_TRUE(eventually([&] { return fs::exists(at("agent.pid")); }));
    const std::uint64_t now = veltrani::platform::unix_seconds_now();
    write_devices("00008110-000A11112222801E", status_json("00008110-000A11112222801E", "Ana", "spoofing", now));
    // The host must have seen the phone spoofing before the stop, otherwise it would report that
    // no phone was showing a location.
    ASSERT_TRUE(tmux.shows("Spoofing / Usb")) << tmux.screen();
    // The terminal turns this key into SIGINT for its whole foreground process group, so an agent
    // left in the host's group would get it as well.
    tmux.keys("C-c");
    EXPECT_TRUE(eventually([&] { return read_text(at("rc")).value_or("") == "rc=0\n"; })) << tmux.screen();
    // Had Ctrl+C reached the agent too, it would have died before noting its clear.
    EXPECT_TRUE(eventually([&] { return read_text(at("cleared")).value_or("") == "cleared\n"; }));
    EXPECT_TRUE(tmux.shows(kStopping + kExited)) << tmux.screen();
}

}  // namespace
