// The wizard's agent runs against small shell-script agents.
#include <gtest/gtest.h>

#include <string>

#include "host_test_support.hpp"
#include "veltrani/host/setup.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace veltrani;
using host_test::script;

class SetupAgentTest : public ::testing::Test {
protected:
    // Scripts live here under their case names. No test creates "missing-agent", so that path
    // stands for an agent that can't be started.
    veltrani::testing::TempDir dir_;
};

TEST_F(SetupAgentTest, DoctorReportIsStandardOutputAlone) {
    // A report printed by an agent that then fails still counts; warnings on
    // standard error are not looked at.
    const auto pretty = script(dir_.path() / "pretty",
                               "[ \"$1\" = doctor ] || exit 9\n"
                               "printf '{\\n  \"trusted\": true,\\n  \"cable_connected\": true\\n}\\n'\n"
                               "echo 'warning: slow usb' >&2\nexit 1\n");
    // The script exits with 9 and prints nothing unless its first argument is doctor, so a parsed
    // report also proves what it was called with. Its later exit status of 1 must not discard the
    // report.
    const auto report = host::run_agent_doctor(pretty);
    ASSERT_TRUE(report);
    const auto facts = host::read_setup_facts(*report);
    EXPECT_TRUE(facts.trusted);
    EXPECT_TRUE(facts.cable_connected);

    // The second line is not JSON, so the whole output is refused; the valid {} before it is not
    // picked out.
    const auto chatty = script(dir_.path() / "chatty", "echo '{}'\necho 'done'\n");
    EXPECT_FALSE(host::run_agent_doctor(chatty));
    EXPECT_FALSE(host::run_agent_doctor(dir_.path() / "missing-agent"));
}

TEST_F(SetupAgentTest, StepOutcomes) {
    struct Case {
        const char* name;
        const char* body;
        // nullopt means the step succeeded; otherwise this is the exact text the caller gets,
        // trimmed at both ends, or the stock sentence when standard error held nothing but
        // whitespace.
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"ok", "[ \"$1\" = bootstrap ] && [ $# -eq 1 ] && exit 0\nexit 5\n", std::nullopt},
        {"says why", "printf '  bootstrap failed: no device connected\\n\\n' >&2\nexit 1\n",
         "bootstrap failed: no device connected"},
        {"says nothing", "echo 'progress on stdout'\nprintf ' \\n' >&2\nexit 3\n",
         "The bootstrap step didn't complete. Open Logs for details."},
        {"killed", "kill -9 $$\n", "The bootstrap step didn't complete. Open Logs for details."},
        {"invalid utf-8", "printf 'bad \\377 byte' >&2\nexit 1\n", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        const auto agent = script(dir_.path() / c.name, c.body);
        EXPECT_EQ(host::run_agent_setup_step(agent, "bootstrap"), c.want) << c.name;
    }
    const auto missing = host::run_agent_setup_step(dir_.path() / "missing-agent", "verify");
    ASSERT_TRUE(missing);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test; the system's reason follows the prefix.
    EXPECT_EQ(missing->rfind("Could not run the verify step: ", 0), 0u) << *missing;
    EXPECT_NE(missing->find("No such file"), std::string::npos) << *missing;
}

TEST_F(SetupAgentTest, SetDdiDirPassesTheFolderAsOneArgument) {
    const auto folder = dir_.path() / "my images" / "iOS 17";
    const auto seen = dir_.path() / "seen";
    // printf repeats its format for each argument, so every argument ends in a bar. A folder split
    // at its spaces would leave extra bars in the file.
    const auto agent = script(dir_.path() / "agent",
                              "printf '%s|' \"$@\" > '" + seen.string() + "'\n"
                              "[ \"$2\" = '" + folder.string() + "' ] && exit 0\n"
                              "echo \"That folder doesn't contain a developer image.\" >&2\nexit 1\n");
    EXPECT_EQ(host::run_agent_set_ddi_dir(agent, folder, "fallback"), std::nullopt);
    EXPECT_EQ(host_test::read_text(seen), "set-ddi-dir|" + folder.string() + "|");

    // This run overwrites the seen file, so the arguments of the first run had to be compared
    // before it.
    EXPECT_EQ(host::run_agent_set_ddi_dir(agent, dir_.path() / "other", "fallback"),
              "That folder doesn't contain a developer image.");

    const auto mute = script(dir_.path() / "mute", "exit 1\n");
    // The caller's fallback text appears here because the script fails without writing a reason.
    EXPECT_EQ(host::run_agent_set_ddi_dir(mute, folder, "We couldn't read the extracted image."),
              "We couldn't read the extracted image.");

    const auto missing = host::run_agent_set_ddi_dir(dir_.path() / "missing-agent", folder, "fallback");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("Could not set the folder: ", 0), 0u) << *missing;
}

}  // namespace
