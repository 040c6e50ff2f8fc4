// The facts of one file as the AFC service reports them: a GetFileInfo
// reply's payload holds zero-terminated key and value texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "handlet/error.hpp"

namespace handlet {

// A file time: seconds since 1970-01-01T00:00:00Z (rounded towards minus
// infinity) and the non-negative nanoseconds within that second.
struct AfcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    static AfcTime from_unix_nanos(std::int64_t nanos);
    // Exact for every time made by from_unix_nanos.
    std::chrono::sys_time<std::chrono::nanoseconds> time_point() const;
    bool operator==(const AfcTime&) const = default;
};

struct AfcFileInfo {
    std::uint64_t size = 0;          // "st_size"
    std::uint64_t blocks = 0;        // "st_blocks"
    AfcTime creation;                // "st_birthtime"
    AfcTime modified;                // "st_mtime"
    std::string link_count;          // "st_nlink", as sent
    std::string file_type;           // "st_ifmt", as sent (e.g. "S_IFREG")
    std::optional<std::string> link_target;  // "st_link_target"

    bool operator==(const AfcFileInfo&) const = default;
};

// Parses the payload of a GetFileInfo reply. A required key that is missing
// or a number that does not parse is Afc code 36 (MissingAttribute); keys
// left over are logged at warning level and otherwise ignored.
DeviceResult<AfcFileInfo> parse_afc_file_info(std::span<const std::uint8_t> payload);

}  // namespace handlet
