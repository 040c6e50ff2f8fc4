/*
 * Reads a whole file into memory in 16 KiB pieces, up to a limit set by the caller. A file that
 * does not exist gives an empty optional, which keeps it apart from an empty file and from a real
 * failure.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "veltrani/platform/files.hpp"

namespace veltrani::platform {

veltrani::Result<std::optional<std::string>, OsError> read_file_bounded(const std::filesystem::path& path,
                                                                        std::size_t max_bytes) {
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rbe");
#endif
    if (!f) {
        const int e = errno;
        if (e == ENOENT) return std::optional<std::string>{};
        return veltrani::err(OsError::from(std::error_code(e, std::system_category())));
    }
    std::string out;
    char buf[16 * 1024];
    std::error_code failure;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        // Checked before appending, so the text never grows past the limit; a file of exactly
        // max_bytes is accepted.
        if (out.size() + n > max_bytes) {
            failure = std::make_error_code(std::errc::file_too_large);
            break;
        }
        out.append(buf, n);
        // A short read means end of file or an error, and ferror tells which. A file of exactly 16
        // KiB needs a second read, which returns 0.
        if (n < sizeof buf) {
            if (std::ferror(f)) failure = std::error_code(errno != 0 ? errno : EIO, std::system_category());
            break;
        }
    }
    std::fclose(f);
    if (failure) return veltrani::err(OsError::from(failure));
    return std::optional<std::string>{std::move(out)};
}

}  // namespace veltrani::platform
