/*
 * Tests the desktop entry that opens the tray program at login. The first two tests check how a
 * path is quoted into the Exec line and read back; the other two switch the entry on and off in a
 * temporary folder and check the reported state, so the user's real autostart folder is not
 * touched.
 */
#include <gtest/gtest.h>

#include <string>

#include "host_test_support.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace veltrani;
using Kind = host::OpenAtLoginState::Kind;

TEST(OpenAtLoginXdg, ExecQuotingRoundTrips) {
    const std::string paths[] = {
        "/opt/veltrani/veltrani_gps_tray",
        "/home/a b/Veltrani GPS/veltrani_gps_tray",
        "/tmp/it's \"quoted\"/`tick`/$HOME/back\\slash/100%/tray",
    };
    // The quoted path is wrapped in a whole entry because the parser accepts Exec only inside the
    // [Desktop Entry] group.
    for (const auto& p : paths) {
        const std::string entry = "[Desktop Entry]\nType=Application\nExec=" + host::desktop_exec_quote(p) + "\n";
        EXPECT_EQ(host::parse_autostart_exec(entry), p) << entry;
    }
    EXPECT_EQ(host::desktop_exec_quote("/a b/c"), "\"/a b/c\"");
    // A backslash is four in the file: one for the argument's quoting, doubled by the file's escapes.
    EXPECT_EQ(host::desktop_exec_quote("/a\\b"), "\"/a\\\\\\\\b\"");
    // The quote gets one backslash from the argument's quoting, doubled by the file's escapes, so
    // two stand before it. The percent sign is doubled because a single one starts a field code in
    // Exec.
    EXPECT_EQ(host::desktop_exec_quote("/a\"b%c"), "\"/a\\\\\"b%%c\"");
}

TEST(OpenAtLoginXdg, ParseIgnoresOtherGroupsAndUnquotedArguments) {
    EXPECT_EQ(host::parse_autostart_exec("[Desktop Action x]\nExec=/wrong\n[Desktop Entry]\nExec=/right --flag\n"), "/right");
    EXPECT_EQ(host::parse_autostart_exec("[Desktop Entry]\nName=x\n"), std::nullopt);
    EXPECT_EQ(host::parse_autostart_exec("Exec=/outside\n"), std::nullopt);
    EXPECT_EQ(host::parse_autostart_exec(""), std::nullopt);
}

TEST(OpenAtLoginXdg, SwitchAndState) {
    veltrani::testing::TempDir dir;
    // Neither "config" nor "autostart" exists yet, so switching on has to create the folders too.
    const auto entry = dir.path() / "config" / "autostart" / "Veltrani GPS.desktop";
    const std::filesystem::path exe = "/opt/Veltrani GPS/veltrani_gps_tray";

    EXPECT_EQ(host::is_open_at_login_xdg(exe, entry).kind, Kind::NotRegistered);
    // Off with no entry succeeds and makes nothing.
    ASSERT_TRUE(host::register_open_at_login_xdg(exe, false, entry));
    EXPECT_FALSE(std::filesystem::exists(entry));

    ASSERT_TRUE(host::register_open_at_login_xdg(exe, true, entry));
    EXPECT_EQ(host::is_open_at_login_xdg(exe, entry).kind, Kind::Registered);
    const auto text = host_test::read_text(entry);
    ASSERT_TRUE(text);
    // The newline right after the closing quote shows that no arguments follow the path.
    EXPECT_NE(text->find("Exec=\"/opt/Veltrani GPS/veltrani_gps_tray\"\n"), std::string::npos) << *text;

    const auto other = host::is_open_at_login_xdg("/usr/bin/other", entry);
    EXPECT_EQ(other.kind, Kind::RegisteredElsewhere);
    // The state reports the path found in the entry, not the one asked about.
    EXPECT_EQ(other.registered_path, exe.string());

    // Off removes it whatever program it names.
    ASSERT_TRUE(host::register_open_at_login_xdg("/usr/bin/other", false, entry));
    EXPECT_FALSE(std::filesystem::exists(entry));

    // An entry that is not ours (no Exec) reads as not registered.
    host_test::write_text(entry, "[Desktop Entry]\nName=Veltrani GPS\n");
    EXPECT_EQ(host::is_open_at_login_xdg(exe, entry).kind, Kind::NotRegistered);
}

TEST(OpenAtLoginXdg, SwitchFailureCarriesTheSystemText) {
    veltrani::testing::TempDir dir;
    // The autostart "folder" is a file: creating the entry must fail.
    host_test::write_text(dir.path() / "autostart", "x");
    // A file in the folder's place makes this fail even for root, which a permission change would
    // not.
    auto failed = host::register_open_at_login_xdg("/opt/tray", true, dir.path() / "autostart" / "Veltrani GPS.desktop");
    ASSERT_FALSE(failed);
    // The wording depends on the system, so the test asks only for some text.
    EXPECT_FALSE(failed.error().empty());
}

}  // namespace
