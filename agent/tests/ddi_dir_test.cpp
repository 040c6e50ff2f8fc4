/*
 * Tests how the agent recognises a developer image folder, reads the configured one and stores a
 * new choice. set_ddi_dir writes or removes a ddi-dir file in the data folder, and
 * read_ddi_dir_setting reads that file unless the VELTRANI_DDI_DIR variable overrides it. Each
 * test works in its own temporary folder. The set_ddi_dir tests also collect messages in a
 * MemoryConsole, so that the exit code, the text and the effect on the file are checked together.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/ddi_dir.hpp"

using namespace veltrani::agent;
using agent_test::read_file;
using agent_test::ScopedEnv;
using agent_test::TempDir;
using agent_test::write_file;
namespace fs = std::filesystem;

namespace {

// Compared as a whole, so a change to the wording has to be made here as well.
const std::string kRefused =
    "That folder doesn't contain a developer image. Expected Image.dmg (with BuildManifest.plist and "
    "Image.dmg.trustcache) or an Xcode Restore bundle (BuildManifest.plist).\n";

TEST(DdiFolder, WhatCountsAsAnImageFolder) {
    TempDir dir;
    // Only the names count: the files hold a single x and still pass. A folder can therefore be
    // recognised here and yet be refused by set_ddi_dir, as a folder with nothing but Image.dmg is
    // further down.
    const std::vector<std::pair<std::vector<const char*>, bool>> cases = {
        {{"Image.dmg"}, true},
        {{"BuildManifest.plist"}, true},
        {{"Restore/BuildManifest.plist"}, true},
        {{"Image.dmg.trustcache", "Restore/Other.plist"}, false},
        {{}, false},
    };
    int n = 0;
    for (const auto& [entries, expected] : cases) {
        const fs::path folder = dir.path() / std::to_string(n++);
        // Needed for the case without entries, where no write_file call would bring the folder
        // into being.
        fs::create_directories(folder);
        for (auto* e : entries) write_file(folder / e, "x");
        EXPECT_EQ(is_ddi_folder(folder), expected) << folder;
    }
}

TEST(DdiSetting, EnvironmentWinsUnchangedFileIsTrimmed) {
    TempDir dir;
    // Takes away a value inherited from the shell that runs the tests, which would otherwise win
    // over the file in the checks that follow.
    ScopedEnv unset("VELTRANI_DDI_DIR", std::nullopt);
    EXPECT_EQ(read_ddi_dir_setting(dir.path()), std::nullopt);
    write_file(dir.path() / "ddi-dir", "  /opt/ddi\r\n");
    EXPECT_EQ(read_ddi_dir_setting(dir.path()), "/opt/ddi");
    write_file(dir.path() / "ddi-dir", " \n\t");
    EXPECT_EQ(read_ddi_dir_setting(dir.path()), std::nullopt);
    write_file(dir.path() / "ddi-dir", "/opt/\xff");
    EXPECT_EQ(read_ddi_dir_setting(dir.path()), std::nullopt) << "not UTF-8";
    {
        // The file still holds invalid text here, so the result can only come from the variable.
        // Its blanks are kept, unlike those around the file's text.
        ScopedEnv env("VELTRANI_DDI_DIR", " /env/ddi ");
        EXPECT_EQ(read_ddi_dir_setting(dir.path()), " /env/ddi ");
    }
    {
        ScopedEnv empty("VELTRANI_DDI_DIR", "");
        write_file(dir.path() / "ddi-dir", "/opt/ddi");
        EXPECT_EQ(read_ddi_dir_setting(dir.path()), "/opt/ddi") << "an empty variable counts as unset";
    }
}

TEST(SetDdiDir, AcceptsTrimmedImageFolder) {
    TempDir dir;
    // Not created by the test: set_ddi_dir has to make the data folder before it can store the
    // setting.
    const fs::path data = dir.path() / "data";
    const fs::path images = dir.path() / "images";
    write_file(images / "Image.dmg", "x");
    write_file(images / "BuildManifest.plist", "x");
    write_file(images / "Image.dmg.trustcache", "x");
    MemoryConsole console;
    EXPECT_EQ(set_ddi_dir(data, "  " + images.string() + " \n", console), 0);
    EXPECT_EQ(console.out_text(), "developer image folder set: " + images.string() + "\n");
    // The stored text has lost the blanks and the line break that surrounded the path.
    EXPECT_EQ(read_file(data / "ddi-dir"), images.string());
}

TEST(SetDdiDir, RefusesFolderWithoutImageAndKeepsTheFile) {
    TempDir dir;
    write_file(dir.path() / "ddi-dir", "/previous");
    fs::create_directories(dir.path() / "empty");
    MemoryConsole console;
    EXPECT_EQ(set_ddi_dir(dir.path(), (dir.path() / "empty").string(), console), 1);
    EXPECT_EQ(console.err_text(), kRefused);
    // A refusal leaves the earlier choice in place, so the folder has to be checked before the
    // file is written.
    EXPECT_EQ(read_file(dir.path() / "ddi-dir"), "/previous");
}

// The same test as the doctor's and the mount's: an image that is there but
// cannot be mounted from is refused, saying what is wrong with it.
TEST(SetDdiDir, RefusesAnUnusableImageNamingItsProblem) {
    TempDir dir;
    write_file(dir.path() / "ddi-dir", "/previous");
    // Only the first problem is named: with Image.dmg alone both companion files are absent, but
    // the message mentions just the manifest. Once that is there, the trust cache is named. In the
    // last case the manifest exists, but its content x can't be parsed.
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"Image.dmg"}, "BuildManifest.plist beside Image.dmg is missing."},
        {{"Image.dmg", "BuildManifest.plist"}, "Image.dmg.trustcache beside Image.dmg is missing."},
        {{"Restore/BuildManifest.plist"}, "its BuildManifest.plist isn't a property list."},
    };
    int n = 0;
    for (const auto& [entries, problem] : cases) {
        const fs::path folder = dir.path() / ("images" + std::to_string(n++));
        for (auto* e : entries) write_file(folder / e, "x");
        MemoryConsole console;
        EXPECT_EQ(set_ddi_dir(dir.path(), folder.string(), console), 1) << problem;
        EXPECT_EQ(console.err_text(), "That folder's developer image can't be used: " + problem +
                                          " Import it again from your Xcode download, or choose another folder.\n");
        EXPECT_EQ(console.out_text(), "");
    }
    EXPECT_EQ(read_file(dir.path() / "ddi-dir"), "/previous");
}

TEST(SetDdiDir, BlankOrNoPathClears) {
    TempDir dir;
    for (std::optional<std::string> path : {std::optional<std::string>("   "), std::optional<std::string>()}) {
        // Written again in each round, because the round before has removed it.
        write_file(dir.path() / "ddi-dir", "/previous");
        MemoryConsole console;
        EXPECT_EQ(set_ddi_dir(dir.path(), path, console), 0);
        EXPECT_EQ(console.out_text(), "developer image folder cleared (using Xcode's copy)\nOn Windows there is no Xcode copy: import the "
              "developer image from the Xcode download in Set Up\u2026\n");
        EXPECT_FALSE(fs::exists(dir.path() / "ddi-dir"));
    }
    MemoryConsole again;
    EXPECT_EQ(set_ddi_dir(dir.path(), std::nullopt, again), 0) << "nothing to clear is fine";
}

TEST(SetDdiDir, DataFolderThatCannotBeMade) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    MemoryConsole console;
    // A regular file stands where the parent folder should be, so the data folder can't be made.
    // This fails even though no path is given, which means that clearing needs the data folder
    // too.
    EXPECT_EQ(set_ddi_dir(dir.path() / "file" / "data", std::nullopt, console), 1);
    EXPECT_EQ(console.err_text().rfind("cannot create data dir: ", 0), 0u) << console.err_text();
    EXPECT_EQ(console.out_text(), "");
}

}  // namespace
