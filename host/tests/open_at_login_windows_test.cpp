// Open at Login against the real registry of a Windows system.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/registry.hpp"

namespace {

using namespace veltrani;
using Kind = host::OpenAtLoginState::Kind;

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The user's own entry, put back as it was when the test ends.
class KeepsTheRunValue : public ::testing::Test {
protected:
    void SetUp() override {
        auto had = platform::read_user_string(kRun, host::kRunValueName);
        ASSERT_TRUE(had.ok()) << had.error().message;
        before_ = *had;
    }
    void TearDown() override {
        if (before_) (void)platform::write_user_string(kRun, host::kRunValueName, *before_);
        else (void)platform::delete_user_value(kRun, host::kRunValueName);
    }
    std::optional<std::string> before_;
};

TEST_F(KeepsTheRunValue, TheSwitchWritesReadsBackAndRemovesTheRunValue) {
    // Installed below a user folder with a non-ASCII letter.
    const std::string exe_text = "C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Veltrani GPS\\veltrani_gps_tray.exe";
    const std::filesystem::path exe = platform::path_from_utf8(exe_text);
    ASSERT_TRUE(host::register_open_at_login(exe, false).ok());
    EXPECT_EQ(host::is_open_at_login(exe).kind, Kind::NotRegistered);

    auto on = host::register_open_at_login(exe, true);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(platform::read_user_string(kRun, host::kRunValueName).value(), "\"" + exe_text + "\"");
    EXPECT_EQ(host::is_open_at_login(exe), (host::OpenAtLoginState{Kind::Registered, {}}));
    // Another copy of the program reads it as someone else's.
    const auto elsewhere = host::is_open_at_login(platform::path_from_utf8("C:\\Other\\veltrani_gps_tray.exe"));
    EXPECT_EQ(elsewhere, (host::OpenAtLoginState{Kind::RegisteredElsewhere, exe_text}));

    auto off = host::register_open_at_login(exe, false);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(platform::read_user_string(kRun, host::kRunValueName).value().has_value());
    EXPECT_EQ(host::is_open_at_login(exe).kind, Kind::NotRegistered);
    // Off again is no failure.
    EXPECT_TRUE(host::register_open_at_login(exe, false).ok());
}

TEST(OpenAtLoginWindowsReg, RegRunsAndItsQueryIsRead) {
    // The runner form, through the system's reg.exe by its full path.
    auto listed = host::run_reg({"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion"});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_NE(listed->find("CurrentVersion"), std::string::npos) << *listed;
}

}  // namespace
#endif  // _WIN32
