/*
 * Checks conversion between UTF-8 text and filesystem paths, in memory and against real folder
 * names. The native form expected depends on the platform: UTF-16 on Windows, the same bytes
 * elsewhere. For a path that is not valid Unicode, path_to_utf8 gives no value while path_text
 * still returns something printable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "veltrani/platform/path_text.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = veltrani::platform;

namespace {

// "José" and a check mark: letters that no single ANSI code page holds both of.
const std::string kUserFolder = "C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Veltrani GPS\\developer-image";
const std::string kName = "Jos\xC3\xA9 \xE2\x9C\x93";

TEST(PathText, Utf8TextBecomesThePathAndComesBack) {
    const fs::path p = platform::path_from_utf8(kUserFolder);
#ifdef _WIN32
    EXPECT_EQ(p.native(), L"C:\\Users\\Jos\u00e9\\AppData\\Local\\Veltrani GPS\\developer-image");
    EXPECT_EQ(p.filename().native(), L"developer-image");
    // Four parents up from developer-image pass Veltrani GPS, Local and AppData and reach the
    // user's folder.
    EXPECT_EQ(p.parent_path().parent_path().parent_path().parent_path().filename().native(), L"Jos\u00e9");
#else
    EXPECT_EQ(p.native(), kUserFolder);
#endif
    EXPECT_EQ(platform::path_to_utf8(p), kUserFolder);
    EXPECT_EQ(platform::path_text(p), kUserFolder);
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8("")), "");
}

TEST(PathText, AFolderNamedFromUtf8IsTheOneOnDisk) {
    veltrani::testing::TempDir temp;
    const auto base = platform::path_to_utf8(temp.path());
    ASSERT_TRUE(base.has_value());
    const fs::path made = platform::path_from_utf8(*base + "/" + kName);
    fs::create_directories(made);
    std::vector<std::string> names;
    // The name is read back from the folder listing, since a wrong encoding used for both creating
    // and looking up would go unnoticed.
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        const auto name = platform::path_to_utf8(entry.path().filename());
        ASSERT_TRUE(name.has_value());
        names.push_back(*name);
#ifdef _WIN32
        EXPECT_EQ(entry.path().filename().native(), L"Jos\u00e9 \u2713");
#endif
    }
    EXPECT_EQ(names, std::vector<std::string>{kName});
    EXPECT_TRUE(fs::is_directory(platform::path_from_utf8(*base + "/" + kName)));
}

TEST(PathText, APathThatIsNotUnicode) {
#ifdef _WIN32
    const fs::path p(std::wstring(L"a\xD800" L"b"));
#else
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    const fs::path p(std::string("a\xFF" "b"));
#endif
    EXPECT_FALSE(platform::path_to_utf8(p).has_value());
    // EF BF BD is U+FFFD, the replacement character; it takes the place of the invalid unit, and
    // the letters around it stay.
    EXPECT_EQ(platform::path_text(p), "a\xEF\xBF\xBD" "b");
}

}  // namespace
