// The tray's own Open at Login switch, as the wizard's page asks for it,
// against the real registry of a Windows system.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/registry.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/fake.hpp"

namespace {

using namespace veltrani;

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::string> run_value() {
    auto value = platform::read_user_string(kRun, host::kRunValueName);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
}

// The user's own entry, put back as it was when the test ends.
class TrayOpenAtLoginWindows : public ::testing::Test {
protected:
    void SetUp() override {
        auto had = platform::read_user_string(kRun, host::kRunValueName);
        ASSERT_TRUE(had.ok()) << had.error().message;
        before_ = *had;
        (void)platform::delete_user_value(kRun, host::kRunValueName);
        app_.platform = &ui_;
        app_.proxy = tray::TrayProxy(ui_.proxy());
        auto wizard = tray::create_wizard_window(ui_, app_.proxy, "<html>wizard</html>");
        ASSERT_TRUE(wizard.ok());
        app_.wizard = std::move(*wizard);
    }
    void TearDown() override {
        if (before_) (void)platform::write_user_string(kRun, host::kRunValueName, *before_);
        else (void)platform::delete_user_value(kRun, host::kRunValueName);
    }
    std::optional<std::string> before_;
    ui::FakePlatform ui_;
    tray::TrayApp app_;
};

TEST_F(TrayOpenAtLoginWindows, TheWizardsSwitchWritesAndRemovesTheRunValue) {
    // Installed below a user folder with a non-ASCII letter.
    const std::string exe_text = "C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Veltrani GPS\\veltrani_gps_tray.exe";
    app_.exe_path = platform::path_from_utf8(exe_text);
    tray::show_wizard(app_);
    EXPECT_FALSE(app_.wizard.run.autostart);

    tray::handle_wizard_command(app_, R"({"cmd":"set_autostart","enabled":true})");
    EXPECT_EQ(run_value(), std::optional<std::string>("\"" + exe_text + "\""));
    EXPECT_TRUE(app_.wizard.run.autostart);

    tray::handle_wizard_command(app_, R"({"cmd":"set_autostart","enabled":false})");
    EXPECT_EQ(run_value(), std::nullopt);
    EXPECT_FALSE(app_.wizard.run.autostart);
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
#endif  // _WIN32
