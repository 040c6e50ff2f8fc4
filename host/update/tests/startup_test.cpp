#include "veltrani/update/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::update {
namespace {

// What the program's command line keeps for a window system after the
// start-up step: everything but the framework's own task arguments.
TEST(UpdateStartupArguments, FrameworkArgumentsAreTakenOut) {
    using Args = std::vector<std::string>;
    const std::string restarted(kRestartedFlag), uninstall(kUninstallFlag);
    const struct {
        Args in, out;
    } cases[] = {
        {{}, {}},
        {{restarted, "4242"}, {}},
        {{restarted, "4242", "--sync"}, {"--sync"}},
        {{restarted}, {}},
        {{restarted, "not-a-pid"}, {}},
        {{uninstall}, {}},
        {{uninstall, "--sync"}, {"--sync"}},
        // Only in front, where the framework puts them.
        {{"--sync", restarted, "4242"}, {"--sync", restarted, "4242"}},
        {{"--veltrani-update"}, {"--veltrani-update"}},
    };
    for (const auto& c : cases) EXPECT_EQ(without_startup_arguments(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace veltrani::update
