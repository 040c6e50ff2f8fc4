/*
 * Drives the reg.exe form of Open at Login with canned answers, so these tests leave the real
 * registry alone. Each test passes a runner in place of reg.exe: the reading side turns the text
 * of a query into a kind and, for another copy, its path, while the switching side is judged by
 * the argument lists it sends. The scripted runner keeps those lists in call order, which is how
 * the tests tell a lone query from a query followed by a delete.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "veltrani/host/open_at_login.hpp"

namespace {

using namespace veltrani;
using Kind = host::OpenAtLoginState::Kind;

// What `reg query` prints on Windows, line breaks and indentation included.
std::string reg_output(const std::string& value_line) {
    // The key's own line comes before the value and a blank line after it, so a reader has to pick
    // the value line out by name. The caller gives that line without a line break.
    return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n" + value_line + "\r\n\r\n";
}

// The spaces in this path matter: Windows runs a Run value as a command line, so the switch has to
// store the path in quotes and the reader has to take them off again.
const std::filesystem::path kExe = "C:\\Program Files\\Veltrani GPS\\veltrani_gps_tray.exe";

TEST(OpenAtLoginReg, QueryOutputs) {
    struct Case {
        const char* what;
        std::string output;
        Kind kind;
        // The path without its quotes, filled for another copy's entry; empty also when nothing
        // but quotes was stored.
        std::string elsewhere;
    };
    // The value's name holds a space, so a line cut at each blank would give GPS as the type and
    // REG_SZ as data. The quoted D:\Old entry comes back as RegisteredElsewhere with the bare
    // path, while a REG_EXPAND_SZ entry counts as not registered.
    const std::vector<Case> cases = {
        {"this program", reg_output("    Veltrani GPS    REG_SZ    \"C:\\Program Files\\Veltrani GPS\\veltrani_gps_tray.exe\""),
         Kind::Registered, ""},
        {"other letter case", reg_output("    Veltrani GPS    REG_SZ    \"c:\\program files\\VELTRANI GPS\\veltrani_gps_tray.exe\""),
         Kind::Registered, ""},
        {"spaces outside the quotes", reg_output("    Veltrani GPS    REG_SZ      \"\"C:\\Program Files\\Veltrani GPS\\veltrani_gps_tray.exe\"   "),
         Kind::Registered, ""},
        {"no quotes", reg_output("    Veltrani GPS    REG_SZ    C:\\Program Files\\Veltrani GPS\\veltrani_gps_tray.exe"),
         Kind::Registered, ""},
        {"another copy", reg_output("    Veltrani GPS    REG_SZ    \"D:\\Old\\veltrani_gps_tray.exe\""), Kind::RegisteredElsewhere,
         "D:\\Old\\veltrani_gps_tray.exe"},
        {"another type", reg_output("    Veltrani GPS    REG_EXPAND_SZ    \"%LOCALAPPDATA%\\tray.exe\""), Kind::NotRegistered, ""},
        {"empty data", reg_output("    Veltrani GPS    REG_SZ    "), Kind::NotRegistered, ""},
        // Quotes around nothing name no program: another copy's, which start-up then takes over.
        {"only quotes", reg_output("    Veltrani GPS    REG_SZ    \"\""), Kind::RegisteredElsewhere, ""},
        {"another value", reg_output("    OneDrive    REG_SZ    \"C:\\OneDrive.exe\""), Kind::NotRegistered, ""},
        {"nothing", "", Kind::NotRegistered, ""},
        {"unix line ends", "HKEY_CURRENT_USER\\...\\Run\n    Veltrani GPS    REG_SZ    \"D:\\x.exe\"\n",
         Kind::RegisteredElsewhere, "D:\\x.exe"},
    };
    for (const auto& c : cases) {
        host::RegRunner reg = [&](const std::vector<std::string>&) -> Result<std::string, std::string> { return c.output; };
        const auto state = host::is_open_at_login_reg(kExe, reg);
        EXPECT_EQ(state.kind, c.kind) << c.what;
        // Compared for each kind, so a path left behind with Registered or NotRegistered fails
        // too.
        EXPECT_EQ(state.registered_path, c.elsewhere) << c.what;
    }
}

TEST(OpenAtLoginReg, FailedQueryReadsAsNotRegistered) {
    host::RegRunner reg = [](const std::vector<std::string>&) -> Result<std::string, std::string> {
        // Both sides of this Result are strings, so err() is what marks the text as a failure;
        // returned bare, it would read as the query's output.
        return veltrani::err(std::string("ERROR: The system was unable to find the specified registry key or value."));
    };
    EXPECT_EQ(host::is_open_at_login_reg(kExe, reg).kind, Kind::NotRegistered);
}

// A scripted reg.exe: answers by its first argument and records every run.
struct FakeReg {
    std::map<std::string, Result<std::string, std::string>> answers;
    std::vector<std::vector<std::string>> runs;
    // The runner holds a pointer to this object, so the FakeReg must outlive it and stay in place.
    // A run is recorded before its answer is looked up, so failed runs count as well, and a
    // command with no scripted answer succeeds with empty text.
    host::RegRunner runner() {
        return [this](const std::vector<std::string>& args) -> Result<std::string, std::string> {
            runs.push_back(args);
            auto it = answers.find(args.at(0));
            if (it == answers.end()) return std::string();
            return it->second;
        };
    }
};

TEST(OpenAtLoginReg, SwitchOnAddsTheQuotedPath) {
    FakeReg reg;
    ASSERT_TRUE(host::register_open_at_login_reg(kExe, true, reg.runner()));
    ASSERT_EQ(reg.runs.size(), 1u);
    // The inner quotes are part of the stored data. /f keeps reg.exe from stopping to ask before
    // it overwrites an existing value.
    EXPECT_EQ(reg.runs[0], (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                                     "Veltrani GPS", "/t", "REG_SZ", "/d",
                                                     "\"C:\\Program Files\\Veltrani GPS\\veltrani_gps_tray.exe\"", "/f"}));

    reg.answers["add"] = veltrani::err(std::string("ERROR: Access is denied."));
    auto failed = host::register_open_at_login_reg(kExe, true, reg.runner());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ERROR: Access is denied.");
    // The message from reg.exe goes unaltered under a fixed heading, after an empty line.
    EXPECT_EQ(host::open_at_login_failure_text(failed.error()), "Could not change Open at Login.\n\nERROR: Access is denied.");
}

TEST(OpenAtLoginReg, SwitchOff) {
    // No value: only the query runs, and that is success.
    FakeReg none;
    none.answers["query"] = veltrani::err(std::string("ERROR: not found"));
    ASSERT_TRUE(host::register_open_at_login_reg(kExe, false, none.runner()));
    ASSERT_EQ(none.runs.size(), 1u);
    EXPECT_EQ(none.runs[0].at(0), "query");

    // A value for another copy is removed as well.
    FakeReg other;
    other.answers["query"] = reg_output("    Veltrani GPS    REG_SZ    \"D:\\Old\\veltrani_gps_tray.exe\"");
    ASSERT_TRUE(host::register_open_at_login_reg(kExe, false, other.runner()));
    // The query finds a value, so a delete follows. It goes by the value's name: the stored path
    // differs from kExe and that doesn't hold it back. With no answer scripted for it, the delete
    // succeeds.
    ASSERT_EQ(other.runs.size(), 2u);
    EXPECT_EQ(other.runs[1], (std::vector<std::string>{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                       "/v", "Veltrani GPS", "/f"}));

    // A failed query meant there was nothing to remove, but a failed delete leaves the entry in
    // place, so it is reported.
    other.answers["delete"] = veltrani::err(std::string("ERROR: Access is denied."));
    EXPECT_FALSE(host::register_open_at_login_reg(kExe, false, other.runner()));
}

}  // namespace
