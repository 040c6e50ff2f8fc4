#include "veltrani/update/package.hpp"

#include <lzma.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>

#include "paths.hpp"
#include "veltrani/platform/files.hpp"

namespace veltrani::update {
namespace {

constexpr std::size_t kBlock = 512;

UpdateError package_error(std::string message) {
    return UpdateError::make(UpdateErrorKind::Package, "the update package " + std::move(message));
}

UpdateError io_error(const std::string& what, const std::error_code& ec) {
    return UpdateError::make(UpdateErrorKind::Io, what + ": " + ec.message());
}

std::string_view field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(header.data() + offset);
    std::size_t n = 0;
    while (n < size && p[n] != '\0') ++n;
    return {p, n};
}

// Octal numbers as tar writes them: optional leading spaces, digits, then NUL
// or space padding.
bool parse_octal(std::span<const std::uint8_t> header, std::size_t offset, std::size_t size, std::uint64_t& out) {
    std::size_t i = 0;
    while (i < size && header[offset + i] == ' ') ++i;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; i < size; ++i) {
        const std::uint8_t c = header[offset + i];
        if (c < '0' || c > '7') break;
        if (n > (UINT64_MAX >> 3)) return false;
        n = (n << 3) | static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    for (; i < size; ++i) {
        if (header[offset + i] != ' ' && header[offset + i] != '\0') return false;
    }
    if (digits == 0) return false;
    out = n;
    return true;
}

bool all_zero(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The entry's path in normal form, or an error naming what is wrong with it.
Result<std::string, UpdateError> normalise_path(std::string_view raw) {
    if (raw.empty()) return err(package_error("holds an entry without a name"));
    if (raw.front() == '/') return err(package_error("holds an absolute path: " + std::string(raw)));
    std::string out;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view part = raw.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return err(package_error("holds a path that leaves its folder: " + std::string(raw)));
        for (const char c : part) {
            const auto u = static_cast<unsigned char>(c);
            // Backslashes and colons would be separators or drive letters on Windows.
            if (u < 0x20 || c == '\\' || c == ':') {
                return err(package_error("holds an unsafe path: " + std::string(raw)));
            }
        }
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, UpdateError> decompress_package(std::span<const std::uint8_t> bytes,
                                                                   std::uint64_t max_bytes) {
    static constexpr std::uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (bytes.size() < sizeof kXzMagic || !std::equal(std::begin(kXzMagic), std::end(kXzMagic), bytes.begin())) {
        if (bytes.size() > max_bytes) return err(package_error("is larger than allowed"));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    // The decoder's own memory is bounded as well as its output.
    if (lzma_stream_decoder(&strm, 256u * 1024 * 1024, 0) != LZMA_OK) {
        return err(package_error("could not be decompressed (the decoder did not start)"));
    }
    std::vector<std::uint8_t> out;
    strm.next_in = bytes.data();
    strm.avail_in = bytes.size();
    std::uint8_t chunk[64 * 1024];
    lzma_ret ret = LZMA_OK;
    while (true) {
        strm.next_out = chunk;
        strm.avail_out = sizeof chunk;
        ret = lzma_code(&strm, LZMA_FINISH);
        const std::size_t produced = sizeof chunk - strm.avail_out;
        if (out.size() + produced > max_bytes) {
            lzma_end(&strm);
            return err(package_error("unpacks to more than the size allowed"));
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) break;
        if (produced == 0 && strm.avail_in == 0) {
            ret = LZMA_BUF_ERROR;
            break;
        }
    }
    const bool trailing = strm.avail_in != 0;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) return err(package_error("is not valid xz data"));
    if (trailing) return err(package_error("has data after its xz stream"));
    return out;
}

Result<std::vector<TarEntry>, UpdateError> read_tar(std::span<const std::uint8_t> tar, const PackageLimits& limits) {
    std::vector<TarEntry> entries;
    std::set<std::string> files;
    std::set<std::string> folders;
    std::uint64_t total = 0;
    std::size_t pos = 0;
    while (true) {
        if (tar.size() - pos < kBlock) return err(package_error("ends without its end marker"));
        const auto header = tar.subspan(pos, kBlock);
        if (all_zero(header)) break;
        pos += kBlock;

        if (field(header, 257, 6) != "ustar" || header[262] != 0 || header[263] != '0' || header[264] != '0') {
            return err(package_error("is not a ustar archive"));
        }
        std::uint64_t checksum = 0;
        if (!parse_octal(header, 148, 8, checksum)) return err(package_error("has a malformed header"));
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
        if (sum != checksum) return err(package_error("has a header with a wrong checksum"));

        std::uint64_t size = 0;
        std::uint64_t mode = 0;
        if (!parse_octal(header, 124, 12, size) || !parse_octal(header, 100, 8, mode)) {
            return err(package_error("has a malformed header"));
        }
        const char type = static_cast<char>(header[156]);
        std::string raw;
        const std::string_view prefix = field(header, 345, 155);
        if (!prefix.empty()) {
            raw.append(prefix);
            raw += '/';
        }
        raw.append(field(header, 0, 100));

        const bool is_file = type == '0' || type == '\0';
        const bool is_folder = type == '5';
        if (!is_file && !is_folder) {
            if (type == '1' || type == '2') return err(package_error("holds a link, which is not allowed: " + raw));
            return err(package_error("holds an entry of a kind that is not allowed: " + raw));
        }
        if (is_folder && size != 0) return err(package_error("has a malformed header"));
        const std::size_t padded_room = tar.size() - pos;
        if (size > padded_room) return err(package_error("is cut short"));
        const std::size_t padded = static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock);
        if (padded > padded_room) return err(package_error("is cut short"));
        total += size;
        if (total > limits.max_unpacked_bytes) return err(package_error("unpacks to more than the size allowed"));
        if (entries.size() >= limits.max_entries) return err(package_error("holds too many entries"));

        VELTRANI_TRY_ASSIGN(std::string path, normalise_path(raw));
        if (path.empty()) {
            if (is_folder) {  // the archive's own top folder, "./"
                pos += padded;
                continue;
            }
            return err(package_error("holds an entry without a name"));
        }
        // Windows folds letter case, so two names that differ only in case are one file there.
        const std::string key = ascii_lower(path);
        if (files.count(key) || (is_file && folders.count(key))) {
            return err(package_error("holds the path twice: " + path));
        }
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            const std::string parent = key.substr(0, slash);
            if (files.count(parent)) return err(package_error("holds the path twice: " + parent));
            folders.insert(parent);
        }
        if (is_file) {
            files.insert(key);
        } else {
            folders.insert(key);
        }
        TarEntry entry;
        entry.path = std::move(path);
        entry.kind = is_file ? TarEntry::Kind::File : TarEntry::Kind::Directory;
        entry.executable = (mode & 0111) != 0;
        entry.offset = pos;
        entry.size = static_cast<std::size_t>(size);
        entries.push_back(std::move(entry));
        pos += padded;
    }
    return entries;
}

Result<std::vector<std::string>, UpdateError> unpack_package(const std::filesystem::path& package,
                                                             const std::filesystem::path& target,
                                                             const PackageLimits& limits) {
    auto read = platform::read_file_bounded(package, static_cast<std::size_t>(limits.max_unpacked_bytes));
    if (!read) return err(UpdateError::make(UpdateErrorKind::Io, "could not read the update package: " + read.error().message));
    if (!read->has_value()) return err(UpdateError::make(UpdateErrorKind::Io, "the update package is missing"));
    const std::string& bytes = **read;
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    VELTRANI_TRY_ASSIGN(std::vector<std::uint8_t> tar, decompress_package(raw, limits.max_unpacked_bytes));
    VELTRANI_TRY_ASSIGN(std::vector<TarEntry> entries, read_tar(tar, limits));

    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return err(io_error("could not create " + detail::path_utf8(target), ec));
    std::vector<std::string> written;
    for (const TarEntry& e : entries) {
        const std::filesystem::path dest = target / detail::utf8_path(e.path);
        if (e.kind == TarEntry::Kind::Directory) {
            std::filesystem::create_directories(dest, ec);
            if (ec) return err(io_error("could not create " + detail::path_utf8(dest), ec));
            continue;
        }
        std::filesystem::create_directories(dest.parent_path(), ec);
        if (ec) return err(io_error("could not create " + detail::path_utf8(dest.parent_path()), ec));
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(tar.data() + e.offset), static_cast<std::streamsize>(e.size));
        out.close();
        if (!out) return err(UpdateError::make(UpdateErrorKind::Io, "could not write " + detail::path_utf8(dest)));
        using std::filesystem::perms;
        const perms mode = e.executable ? perms::owner_all | perms::group_read | perms::group_exec |
                                              perms::others_read | perms::others_exec
                                        : perms::owner_read | perms::owner_write | perms::group_read |
                                              perms::others_read;
        std::filesystem::permissions(dest, mode, ec);
        if (ec) return err(io_error("could not set the mode of " + detail::path_utf8(dest), ec));
        written.push_back(e.path);
    }
    return written;
}

}  // namespace veltrani::update
