/*
 * Checks the platform layer's environment, clock, file and folder functions against the real
 * system. File tests work in a temporary folder and look at permission bits as well as content,
 * since files and folders created here must be open to their owner only. Several results have two
 * levels, where a missing thing is a normal answer and not an error. The environment tests change
 * variables of the whole process and clean up after themselves.
 */
#include "veltrani/testing/fake_phone.hpp"
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "veltrani/platform/clock.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/folders.hpp"

namespace fs = std::filesystem;
namespace platform = veltrani::platform;

namespace {

using TempDir = veltrani::testing::TempDir;

// lstat looks at a link itself instead of what it points to. The failure value 0xFFFF lies outside
// the 07777 mask, so it can never equal a real mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

}  // namespace

TEST(PlatformEnv, SetEmptyAndUnsetAreDistinct) {
    ::setenv("VELTRANI_PLATFORM_TEST", "v\xC3\xA9", 1);
    EXPECT_EQ(platform::get_env("VELTRANI_PLATFORM_TEST"), "v\xC3\xA9");
    ::setenv("VELTRANI_PLATFORM_TEST", "", 1);
    // A variable set to nothing still has a value; only an unset one gives none.
    EXPECT_EQ(platform::get_env("VELTRANI_PLATFORM_TEST"), "");
    ::unsetenv("VELTRANI_PLATFORM_TEST");
    EXPECT_FALSE(platform::get_env("VELTRANI_PLATFORM_TEST").has_value());
    EXPECT_EQ(platform::process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(PlatformClock, TruncatesAndStopsAtTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // Times before the epoch give 0 instead of wrapping to a huge unsigned number. Later ones are
    // cut, not rounded: 900 ms is 0 seconds and 900 milliseconds.
    const struct {
        system_clock::duration offset;
        std::uint64_t seconds;
        std::uint64_t millis;
    } cases[] = {
        {-duration_cast<system_clock::duration>(hours(24 * 365)), 0, 0},  // 1969
        {-duration_cast<system_clock::duration>(milliseconds(500)), 0, 0},
        {duration_cast<system_clock::duration>(milliseconds(900)), 0, 900},
        {duration_cast<system_clock::duration>(seconds(1)), 1, 1000},
        {duration_cast<system_clock::duration>(milliseconds(1700000000999)), 1700000000, 1700000000999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::unix_seconds_at(epoch + c.offset), c.seconds);
        EXPECT_EQ(platform::unix_millis_at(epoch + c.offset), c.millis);
    }
    EXPECT_GT(platform::unix_seconds_now(), 1700000000u);
}

TEST(PlatformFiles, CreateWriteSyncRename) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    {
        // The inner block destroys the File, and so ends its use, before the mode is checked and
        // the file renamed.
        auto f = platform::File::create_truncate(a);
        ASSERT_TRUE(f.ok()) << f.error().message;
        const std::uint8_t bytes[] = {'h', 'i'};
        ASSERT_TRUE(f->write_all(bytes).ok());
        ASSERT_TRUE(f->sync().ok());
    }
    EXPECT_EQ(mode_of(a), 0600u);  // owner-only, whatever the content
    // The destination exists already, so the rename has to replace it.
    std::ofstream(b) << "old";
    ASSERT_TRUE(platform::rename_replace(a, b).ok());
    std::ifstream in(b);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "hi");
    EXPECT_FALSE(fs::exists(a));

    // The source was moved away by the first rename, so repeating it finds nothing to move.
    auto missing = platform::rename_replace(a, b);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_NE(missing.error().message.find("(os error"), std::string::npos);

    // A link in place of the file is not followed.
    fs::create_symlink(b, a);
    EXPECT_FALSE(platform::File::create_truncate(a).ok());
    platform::remove_file_quietly(a);
    platform::remove_file_quietly(a);  // a second removal is silent
    // symlink_status examines the link itself; a plain exists(a) would follow it to b.
    EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
}

TEST(PlatformFiles, BoundedReadTellsMissingFromTooLarge) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    auto missing = platform::read_file_bounded(file, 4);
    // A missing file is a successful result holding no value, so callers can tell it from a failed
    // read.
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    // Sizes around the bound and around the reader's own chunk.
    for (const std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{16 * 1024}, std::size_t{40000}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        auto exact = platform::read_file_bounded(file, size);
        ASSERT_TRUE(exact.ok()) << size;
        // Should the file be reported missing, "?" gives size 1, which matches none of the sizes
        // tried.
        EXPECT_EQ(exact->value_or("?").size(), size);
        // For size 0 the bound size - 1 below would wrap to the largest size_t.
        if (size == 0) continue;
        // One byte over the bound is an error; the content is not returned cut short.
        auto over = platform::read_file_bounded(file, size - 1);
        ASSERT_FALSE(over.ok()) << size;
        EXPECT_EQ(over.error().code, std::errc::file_too_large);
    }
    // A folder cannot be read as a file.
    EXPECT_FALSE(platform::read_file_bounded(dir.path(), 100).ok());
}

TEST(PlatformFiles, PrivateDirectories) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path deep = dir.path() / "x" / "y z" / "w";
    ASSERT_TRUE(platform::create_private_directories(deep).ok());
    // The outermost and the innermost new folder are both checked, so private permissions are not
    // limited to the last one.
    EXPECT_EQ(mode_of(dir.path() / "x"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(platform::create_private_directories(deep).ok());  // existing is fine
    std::ofstream(dir.path() / "file") << "x";
    // A regular file stands in the middle of the path, so no folder can be made beneath it.
    EXPECT_FALSE(platform::create_private_directories(dir.path() / "file" / "sub").ok());
}

TEST(PlatformFolders, ClaimPrivateDir) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path fresh = dir.path() / "fresh";
    EXPECT_TRUE(platform::claim_private_dir(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    const fs::path loose = dir.path() / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0777);
    // An existing folder of this user is accepted, and its permissions are tightened from 0777 to
    // 0700.
    EXPECT_TRUE(platform::claim_private_dir(loose));
    EXPECT_EQ(mode_of(loose), 0700u);

    // The link leads to a folder that was itself accepted above, so the refusal comes from its
    // being a link.
    fs::create_symlink(fresh, dir.path() / "link");
    EXPECT_FALSE(platform::claim_private_dir(dir.path() / "link"));
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(platform::claim_private_dir(dir.path() / "file"));

    // Giving a folder to another user normally takes root, so this check is left out for other
    // users.
    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::claim_private_dir(foreign));
    }
}

TEST(PlatformFolders, LocalAppDataFollowsXdg) {
    // Saved because the variables belong to the whole process and later tests may read them.
    const auto saved_xdg = platform::get_env("XDG_DATA_HOME");
    const auto saved_home = platform::get_env("HOME");
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(platform::local_app_data_dir(), fs::path("/x/data"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // relative values are ignored
    // With the relative value ignored, the result falls back to .local/share under HOME.
    EXPECT_EQ(platform::local_app_data_dir(), fs::path("/h/.local/share"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(platform::local_app_data_dir().has_value());
    // A variable that was absent at the start needs no step here, since both were unset above.
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}
