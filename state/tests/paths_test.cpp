/*
 * Checks where the state code puts its files: first the data folder picked from environment
 * variables, then the names built under it, then the folders made on disk. The environment belongs
 * to the whole process, so Env empties the relevant variables for one case and its destructor puts
 * the old values back. The tests that touch the disk work inside a TempDir and read permissions
 * back through mode_of.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace veltrani::state;

namespace {

// Env clears and restores these names alone. A variable given to set() but absent here would stay
// set for later tests, and one that the lookup reads but is absent here would let the machine's
// own settings into the results.
constexpr std::array<const char*, 7> kVars = {"VELTRANI_GPS_DIR", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME",
                                              "HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

// Sets exactly the given variables of kVars for one test, then restores them.
class Env {
public:
    Env() {
        for (std::size_t i = 0; i < kVars.size(); ++i) {
            // The value is copied before unsetenv, because getenv points into the environment
            // itself. A null result leaves the slot empty, which keeps "not set" apart from "set
            // to an empty string" when the destructor restores it.
            if (const char* v = ::getenv(kVars[i])) saved_[i] = v;
            ::unsetenv(kVars[i]);
        }
    }
    ~Env() {
        for (std::size_t i = 0; i < kVars.size(); ++i) {
            if (saved_[i]) ::setenv(kVars[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kVars[i]);
        }
    }
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }

private:
    std::array<std::optional<std::string>, kVars.size()> saved_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a symbolic link itself, not its target. The failure value 0xFFFF is larger
    // than the mask 07777 can yield, so a missing path can't match an expected mode.
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

}  // namespace

TEST(DataDir, Chain) {
    // The rows fix the order: VELTRANI_GPS_DIR, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME,
    // XDG_RUNTIME_DIR. Just the first is taken as the data folder itself; the others get "Veltrani
    // GPS" added, and HOME gets .local/share before it.
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        const char* data_dir;
    } cases[] = {
        {{{"VELTRANI_GPS_DIR", "/d/state"}, {"LOCALAPPDATA", "/u/a/Local"}}, "/d/state"},
        {{{"VELTRANI_GPS_DIR", "state"}}, "state"},  // used unchanged, even relative
        {{{"VELTRANI_GPS_DIR", " /d/x "}}, " /d/x "},
        {{{"VELTRANI_GPS_DIR", ""}, {"LOCALAPPDATA", "/u/a/Local"}}, "/u/a/Local/Veltrani GPS"},
        {{{"USERPROFILE", "/u/a"}, {"HOME", "/h"}}, "/u/a/Veltrani GPS"},
        {{{"LOCALAPPDATA", "/u/a/Local"}, {"USERPROFILE", "/u/a"}}, "/u/a/Local/Veltrani GPS"},
        // An empty LOCALAPPDATA is still the choice: USERPROFILE is not consulted.
        {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u/a"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data/Veltrani GPS"},
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/Veltrani GPS"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Veltrani GPS"},
        {{{"HOME", "/h"}}, "/h/.local/share/Veltrani GPS"},
        {{{"HOME", ""}, {"XDG_RUNTIME_DIR", "/run/user/5"}}, "/run/user/5/Veltrani GPS"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a variable set by one row is gone before the next is tried.
        Env env;
        for (const auto& [k, v] : c.env) env.set(k, v);
        EXPECT_EQ(resolve_data_dir(), veltrani::platform::path_from_utf8(c.data_dir)) << c.data_dir;
        EXPECT_EQ(resolve_log_dir(), veltrani::platform::path_from_utf8(c.data_dir) / "logs") << c.data_dir;
    }
}

TEST(DataDir, LastResortIsAPrivateTemporaryFolder) {
    // The system's temporary folder is TMPDIR here, so nothing is left
    // outside the test's own folder.
    const veltrani::testing::TempDir dir;
    const fs::path& tmp = dir.path();
    {
        // The inner block ends before dir does, so TMPDIR is restored while the folder it named
        // still exists.
        Env env;
        env.set("TMPDIR", tmp.c_str());
        const fs::path shared = tmp / ("veltrani-" + std::to_string(::getuid()));
        // The lookup itself creates the per-user folder here, so the mode check has to come after
        // it.
        EXPECT_EQ(resolve_data_dir(), shared / "Veltrani GPS");
        EXPECT_EQ(mode_of(shared), 0700u);
    }
}

TEST(DevicePaths, UdidComponent) {
    for (const char* good : {"00008030-001A2D3C0E38802E", "abc", "a.b", "a b", "\xC3\xA9"}) {
        EXPECT_TRUE(is_valid_udid_component(good)) << good;
        EXPECT_EQ(device_dir_path("/d", good), fs::path("/d/devices") / good);
    }
    // Separators, dot names and control characters are refused, and so is a dot or space at the
    // end, which Windows drops from file names. The same characters inside a name pass, as "a.b"
    // and "a b" do above.
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b", "C:x", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b",
                            "a\x01", "a\x7f", "\n", "a.", "a "}) {
        EXPECT_FALSE(is_valid_udid_component(bad)) << bad;
        EXPECT_FALSE(device_dir_path("/d", bad).has_value()) << bad;
        EXPECT_FALSE(device_status_path("/d", bad).has_value()) << bad;
        EXPECT_FALSE(device_rp_pairing_path("/d", bad).has_value()) << bad;
    }
}

TEST(DevicePaths, FileNames) {
    using Fn = std::optional<Path> (*)(const Path&, std::string_view);
    const std::pair<Fn, const char*> files[] = {
        {device_status_path, "status.json"},
        {device_control_path, "control.json"},
        {device_desired_path, "desired.json"},
        {device_route_path, "route.json"},
        {device_route_progress_path, "route-progress.json"},
        {device_steering_state_path, "steering-state.json"},
        {device_pairing_health_path, "pairing-health.json"},
        {device_rp_pairing_path, "rp-pairing.plist"},
    };
    // The builders share one signature, so a single loop covers them. The trailing slash of "/d/"
    // adds no extra path element.
    for (const auto& [fn, name] : files) EXPECT_EQ(fn("/d/", "U1"), fs::path("/d/devices/U1") / name);
    EXPECT_EQ(device_index_path("/d"), fs::path("/d/devices.json"));
    EXPECT_EQ(devices_dir_path("/d/"), fs::path("/d/devices"));
    // An empty data folder yields a relative name, not one at the root.
    EXPECT_EQ(device_index_path(""), fs::path("devices.json"));
}

TEST(DevicePaths, FoldersAreCreatedOwnerOnly) {
    const veltrani::testing::TempDir dir;
    const fs::path& root = dir.path();
    const fs::path data = root / "Veltrani GPS";
    ASSERT_TRUE(create_data_dir(data).ok());
    EXPECT_EQ(mode_of(data), 0700u);
    // The call also creates the "devices" level in between, which must be as private as the two
    // ends.
    auto dev = create_device_dir(data, "U1");
    ASSERT_TRUE(dev.ok()) << dev.error().message;
    EXPECT_EQ(*dev, data / "devices" / "U1");
    EXPECT_EQ(mode_of(data / "devices"), 0700u);
    EXPECT_EQ(mode_of(*dev), 0700u);
    // Joined unchecked, ".." would turn data/devices/.. into the data folder itself.
    auto refused = create_device_dir(data, "..");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "invalid udid for a device folder");
}
