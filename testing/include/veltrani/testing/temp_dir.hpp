// A fresh private folder for one test, removed with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace veltrani::testing {

// Made under the system's temporary folder (TMPDIR), owner-only, with a
// name no other test process can have picked.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file under the folder, making the folders on its way.
    void write(const std::filesystem::path& rel, const std::vector<std::uint8_t>& bytes) const;
    void write(const std::filesystem::path& rel, std::string_view text) const;
    // A file's bytes; none when it cannot be read.
    std::vector<std::uint8_t> read(const std::filesystem::path& rel) const;

private:
    std::filesystem::path path_;
};

}  // namespace veltrani::testing
