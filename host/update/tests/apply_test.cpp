/*
 * Runs a real copy of the test program through an update inside a temporary folder, then judges it
 * by its exit code, its log and the files on disk. The set-up installs version 1.0.0 and names the
 * feed, staging folder and key in environment variables, which the program reads. A restarted copy
 * is a process of its own, so its results have to be waited for through the log.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "veltrani/update/startup.hpp"

namespace veltrani::update {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// The test program updates itself from a feed in the test's folder; its
// version is its version.txt.
class UpdateApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = tmp_ / "install";
        fs::create_directories(install_);
        // The update replaces this copy, so the built program stays as it was for the other tests.
        fs::copy_file(VELTRANI_UPDATE_TEST_APP, app());
        spit(install_ / "version.txt", "1.0.0\n");
        spit(install_ / "kept.txt", "not in the release");
        ::setenv("VELTRANI_TEST_FEED", (tmp_ / "feed").c_str(), 1);
        ::setenv("VELTRANI_TEST_STAGING", (tmp_ / "data/updates").c_str(), 1);
        ::setenv("VELTRANI_TEST_KEY", maker_.public_hex().c_str(), 1);
    }

    fs::path app() const { return install_ / "update_test_app"; }

    // The release 2.0.0: the same program with another version.txt and a new file.
    void publish_v2(fs::perms app_mode) {
        const fs::path source = tmp_ / "v2";
        fs::create_directories(source / "extra");
        fs::copy_file(VELTRANI_UPDATE_TEST_APP, source / "update_test_app");
        // The mode is set before publishing, so that the package is made from a file that already
        // has it.
        fs::permissions(source / "update_test_app", app_mode);
        spit(source / "version.txt", "2.0.0\n");
        spit(source / "extra/data.txt", "new data");
        maker_.publish_folder(tmp_ / "feed", "2.0.0", source);
    }

    platform::ProcessOutput run_app(const std::vector<std::string>& args) {
        auto out = platform::run_captured(app(), args);
        // ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // and an empty output goes back.
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : platform::ProcessOutput{};
    }

    // Looks up to 300 times, 50 ms apart, so it gives up after about 15 seconds. A log that does
    // not exist yet reads as empty text.
    bool wait_for_log(const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (slurp(install_ / "log.txt").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(install_)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".veltrani-old") || name.ends_with(".veltrani-new")) found.push_back(name);
        }
        return found;
    }

    // `maker_` is built from this folder's path, so `tmp_` must be declared first.
    veltrani::testing::TempDir tmp_;
    testing::FeedMaker maker_{tmp_.path()};
    fs::path install_;
};

TEST_F(UpdateApplyTest, ReplacesTheProgramAndRestartsItAfterTheOldOneEnded) {
    publish_v2(fs::perms::owner_all);
    const auto out = run_app({"apply"});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_bytes;
    // The program logs this line only after its startup cleaning, so the file checks below do not
    // race with it.
    ASSERT_TRUE(wait_for_log("started 2.0.0")) << slurp(install_ / "log.txt");

    // The line expected next ends right after "after-old", so an "old-left" mark would fail it.
    const std::string log = slurp(install_ / "log.txt");
    // The new copy went on only once the old one had ended, and by then the
    // moved-aside files were gone.
    EXPECT_NE(log.find("started 2.0.0 restarted after-old\n"), std::string::npos) << log;
    EXPECT_LT(log.find("started 1.0.0"), log.find("old exiting")) << log;
    EXPECT_EQ(slurp(install_ / "version.txt"), "2.0.0\n");
    EXPECT_EQ(slurp(install_ / "extra/data.txt"), "new data");
    EXPECT_EQ(slurp(install_ / "kept.txt"), "not in the release");
    EXPECT_TRUE(leftovers().empty());
    // The applied download is no longer kept.
    EXPECT_FALSE(fs::exists(tmp_ / "data/updates/2.0.0"));
    EXPECT_FALSE(fs::exists(tmp_ / "data/updates" / std::string(kCleanupListName)));
}

// The start fails after the files were swapped, so this checks the way back.
TEST_F(UpdateApplyTest, ProgramThatCannotStartPutsTheOldFilesBack) {
    // The new program is not executable, so the restart fails.
    publish_v2(fs::perms::owner_read | fs::perms::owner_write);
    const auto out = run_app({"apply"});
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_NE(out.stderr_bytes.find("could not start the updated program"), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(slurp(install_ / "version.txt"), "1.0.0\n");
    // Files that are new in the release have to go as well, not just the replaced ones come back.
    EXPECT_FALSE(fs::exists(install_ / "extra/data.txt"));
    EXPECT_TRUE(leftovers().empty());
    // The old program still works.
    EXPECT_EQ(run_app({}).exit_code, 0);
    EXPECT_NE(slurp(install_ / "log.txt").rfind("started 1.0.0\n"), std::string::npos);
}

TEST_F(UpdateApplyTest, UninstallRunsTheHookAndEnds) {
    spit(tmp_ / "data/updates/2.0.0/release.json", "{}");
    const auto out = run_app({std::string(kUninstallFlag)});
    EXPECT_EQ(out.exit_code, 0);
    const std::string log = slurp(install_ / "log.txt");
    // An exact match: a "started" line would mean the program went on after the hook.
    EXPECT_EQ(log, "uninstall hook 1.0.0\n");
    EXPECT_FALSE(fs::exists(tmp_ / "data/updates"));
}

}  // namespace
}  // namespace veltrani::update
