#include "veltrani/update/package.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "paths.hpp"

namespace veltrani::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
// A package is read, decompressed and written a piece at a time, so that
// unpacking takes a few of these whatever the package holds.
constexpr std::size_t kPiece = 64 * 1024;
// The xz decoder's own memory (mostly its dictionary). The release packer's
// strongest preset needs 65 MiB; more is only asked for by a package meant
// to make the decoder take memory.
constexpr std::uint64_t kDecoderMemory = 80ull * 1024 * 1024;
constexpr std::array<std::uint8_t, 6> kXzMagic = {0xFD, '7', 'z', 'X', 'Z', 0x00};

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

bool is_xz(std::span<const std::uint8_t> start) {
    return start.size() >= kXzMagic.size() && std::equal(kXzMagic.begin(), kXzMagic.end(), start.begin());
}

// Bytes of a package in pieces: `read` fills up to `out.size()` bytes and
// says how many; 0 only at the end.
class Source {
public:
    virtual ~Source() = default;
    virtual Result<std::size_t, UpdateError> read(std::span<std::uint8_t> out) = 0;

    // Reads until `out` is full or the bytes end; returns how many came.
    Result<std::size_t, UpdateError> fill(std::span<std::uint8_t> out) {
        std::size_t got = 0;
        while (got < out.size()) {
            VELTRANI_TRY_ASSIGN(const std::size_t n, read(out.subspan(got)));
            if (n == 0) break;
            got += n;
        }
        return got;
    }
};

class SpanSource final : public Source {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    Result<std::size_t, UpdateError> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), rest_.size());
        std::copy_n(rest_.begin(), n, out.begin());
        rest_ = rest_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> rest_;
};

class FileSource final : public Source {
public:
    explicit FileSource(const fs::path& path) : in_(path, std::ios::binary) {}
    bool is_open() const { return in_.is_open(); }

    // Whether the file starts as xz data; the next read starts at the start again.
    bool starts_as_xz() {
        std::array<std::uint8_t, kXzMagic.size()> start{};
        in_.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
        const auto n = static_cast<std::size_t>(in_.gcount());
        in_.clear();
        in_.seekg(0);
        return is_xz(std::span(start.data(), n));
    }

    Result<std::size_t, UpdateError> read(std::span<std::uint8_t> out) override {
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (in_.bad()) return err(UpdateError::make(UpdateErrorKind::Io, "could not read the update package"));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::ifstream in_;
};

// At most `max` bytes of another source; more is refused.
class LimitedSource final : public Source {
public:
    LimitedSource(Source& in, std::uint64_t max) : in_(in), left_(max) {}
    Result<std::size_t, UpdateError> read(std::span<std::uint8_t> out) override {
        VELTRANI_TRY_ASSIGN(const std::size_t n, in_.read(out));
        if (n > left_) return err(package_error("is larger than allowed"));
        left_ -= n;
        return n;
    }

private:
    Source& in_;
    std::uint64_t left_;
};

// The decompressed bytes of an xz stream, at most `max` of them. The stream
// must end where its input does.
class XzSource final : public Source {
public:
    XzSource(Source& in, std::uint64_t max) : in_(in), left_(max), input_(kPiece) {}
    ~XzSource() override { lzma_end(&strm_); }
    XzSource(const XzSource&) = delete;
    XzSource& operator=(const XzSource&) = delete;

    Result<void, UpdateError> start() {
        if (lzma_stream_decoder(&strm_, kDecoderMemory, 0) != LZMA_OK) {
            return err(package_error("could not be decompressed (the decoder did not start)"));
        }
        return {};
    }

    Result<std::size_t, UpdateError> read(std::span<std::uint8_t> out) override {
        if (ended_ || out.empty()) return std::size_t{0};
        strm_.next_out = out.data();
        strm_.avail_out = out.size();
        while (strm_.avail_out == out.size()) {
            VELTRANI_TRY(top_up());
            const lzma_ret ret = lzma_code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                VELTRANI_TRY(top_up());
                if (strm_.avail_in != 0) return err(package_error("has data after its xz stream"));
                ended_ = true;
                break;
            }
            if (ret == LZMA_MEMLIMIT_ERROR) return err(package_error("needs more memory to decompress than allowed"));
            if (ret != LZMA_OK) return err(package_error("is not valid xz data"));
            // Every byte given and none comes out: the stream is cut short.
            if (input_ended_ && strm_.avail_in == 0 && strm_.avail_out == out.size()) {
                return err(package_error("is not valid xz data"));
            }
        }
        const std::size_t produced = out.size() - strm_.avail_out;
        if (produced > left_) return err(package_error("unpacks to more than the size allowed"));
        left_ -= produced;
        return produced;
    }

private:
    // The next piece of input once the decoder has taken the last one.
    Result<void, UpdateError> top_up() {
        if (strm_.avail_in != 0 || input_ended_) return {};
        VELTRANI_TRY_ASSIGN(const std::size_t n, in_.read(input_));
        input_ended_ = n == 0;
        strm_.next_in = input_.data();
        strm_.avail_in = n;
        return {};
    }

    Source& in_;
    std::uint64_t left_;
    std::vector<std::uint8_t> input_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool input_ended_ = false;
    bool ended_ = false;
};

using ContentsSink = std::function<Result<void, UpdateError>(std::span<const std::uint8_t>)>;

// The entries of a ustar archive as its bytes come: each header is checked
// before anything of its entry's contents is handed on.
class TarReader {
public:
    TarReader(Source& in, const PackageLimits& limits) : in_(in), limits_(limits), piece_(kPiece) {}

    // The next entry, or none at the end marker. What the caller did not read
    // of the entry before is skipped.
    Result<std::optional<TarEntry>, UpdateError> next();
    // The current entry's contents to `take` (none: skipped), piece by piece.
    Result<void, UpdateError> read_contents(const ContentsSink& take);
    // Reads on to the end of the bytes after the end marker, so that what
    // wraps the archive (the xz stream) is checked to its end too.
    Result<void, UpdateError> drain();

private:
    Source& in_;
    const PackageLimits& limits_;
    std::vector<std::uint8_t> piece_;
    std::set<std::string> files_;
    std::set<std::string> folders_;
    std::uint64_t total_ = 0;
    std::uint64_t pos_ = 0;
    std::size_t entries_ = 0;
    std::uint64_t contents_left_ = 0;
    std::uint64_t padding_left_ = 0;
};

Result<std::optional<TarEntry>, UpdateError> TarReader::next() {
    VELTRANI_TRY(read_contents(nullptr));
    std::array<std::uint8_t, kBlock> block{};
    while (true) {
        VELTRANI_TRY_ASSIGN(const std::size_t got, in_.fill(block));
        if (got < kBlock) return err(package_error("ends without its end marker"));
        const std::span<const std::uint8_t> header(block);
        if (all_zero(header)) return std::optional<TarEntry>{};
        pos_ += kBlock;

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
        // Checked before the sum, which a stated size near 2^64 would wrap.
        if (size > limits_.max_unpacked_bytes || total_ + size > limits_.max_unpacked_bytes) {
            return err(package_error("unpacks to more than the size allowed"));
        }
        total_ += size;
        if (entries_ >= limits_.max_entries) return err(package_error("holds too many entries"));

        VELTRANI_TRY_ASSIGN(std::string path, normalise_path(raw));
        if (path.empty()) {
            if (is_folder) continue;  // the archive's own top folder, "./"
            return err(package_error("holds an entry without a name"));
        }
        // Windows folds letter case, so two names that differ only in case are one file there.
        const std::string key = ascii_lower(path);
        if (files_.count(key) || (is_file && folders_.count(key))) {
            return err(package_error("holds the path twice: " + path));
        }
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            const std::string parent = key.substr(0, slash);
            if (files_.count(parent)) return err(package_error("holds the path twice: " + parent));
            folders_.insert(parent);
        }
        if (is_file) {
            files_.insert(key);
        } else {
            folders_.insert(key);
        }
        TarEntry entry;
        entry.path = std::move(path);
        entry.kind = is_file ? TarEntry::Kind::File : TarEntry::Kind::Directory;
        entry.executable = (mode & 0111) != 0;
        entry.offset = static_cast<std::size_t>(pos_);
        entry.size = static_cast<std::size_t>(size);
        contents_left_ = size;
        padding_left_ = (kBlock - size % kBlock) % kBlock;
        ++entries_;
        return std::optional<TarEntry>(std::move(entry));
    }
}

Result<void, UpdateError> TarReader::read_contents(const ContentsSink& take) {
    while (contents_left_ > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(contents_left_, piece_.size()));
        VELTRANI_TRY_ASSIGN(const std::size_t got, in_.fill(std::span(piece_.data(), want)));
        if (got < want) return err(package_error("is cut short"));
        contents_left_ -= got;
        pos_ += got;
        if (take) VELTRANI_TRY(take(std::span<const std::uint8_t>(piece_.data(), got)));
    }
    if (padding_left_ > 0) {
        const auto want = static_cast<std::size_t>(padding_left_);
        VELTRANI_TRY_ASSIGN(const std::size_t got, in_.fill(std::span(piece_.data(), want)));
        if (got < want) return err(package_error("is cut short"));
        pos_ += got;
        padding_left_ = 0;
    }
    return {};
}

Result<void, UpdateError> TarReader::drain() {
    while (true) {
        VELTRANI_TRY_ASSIGN(const std::size_t got, in_.read(piece_));
        if (got == 0) return {};
    }
}

using std::filesystem::perms;
constexpr perms kExecutableMode =
    perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
constexpr perms kFileMode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;

// Writes every entry of the archive under `folder` as it is read, and reads
// the bytes on to their end.
Result<std::vector<std::string>, UpdateError> write_entries(Source& bytes, const fs::path& folder,
                                                            const PackageLimits& limits) {
    TarReader reader(bytes, limits);
    std::vector<std::string> written;
    std::error_code ec;
    while (true) {
        VELTRANI_TRY_ASSIGN(std::optional<TarEntry> e, reader.next());
        if (!e) break;
        const fs::path dest = folder / detail::utf8_path(e->path);
        if (e->kind == TarEntry::Kind::Directory) {
            fs::create_directories(dest, ec);
            if (ec) return err(io_error("could not create " + detail::path_utf8(dest), ec));
            continue;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return err(io_error("could not create " + detail::path_utf8(dest.parent_path()), ec));
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        const auto write_failed = [&dest] {
            return UpdateError::make(UpdateErrorKind::Io, "could not write " + detail::path_utf8(dest));
        };
        if (!out) return err(write_failed());
        VELTRANI_TRY(reader.read_contents([&](std::span<const std::uint8_t> piece) -> Result<void, UpdateError> {
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            if (!out) return err(write_failed());
            return {};
        }));
        out.close();
        if (!out) return err(write_failed());
        fs::permissions(dest, e->executable ? kExecutableMode : kFileMode, ec);
        if (ec) return err(io_error("could not set the mode of " + detail::path_utf8(dest), ec));
        written.push_back(std::move(e->path));
    }
    VELTRANI_TRY(reader.drain());
    return written;
}

// Moves everything under `from` into `to`, replacing files of the same name.
Result<void, UpdateError> merge_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path dest = to / it->path().lexically_relative(from);
        if (it->is_directory(ec)) {
            fs::create_directories(dest, ec);
            if (ec) return err(io_error("could not create " + detail::path_utf8(dest), ec));
        } else {
            fs::rename(it->path(), dest, ec);
            if (ec) return err(io_error("could not write " + detail::path_utf8(dest), ec));
        }
    }
    if (ec) return err(io_error("could not read " + detail::path_utf8(from), ec));
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>, UpdateError> decompress_package(std::span<const std::uint8_t> bytes,
                                                                   std::uint64_t max_bytes) {
    if (!is_xz(bytes)) {
        if (bytes.size() > max_bytes) return err(package_error("is larger than allowed"));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    SpanSource input(bytes);
    XzSource xz(input, max_bytes);
    VELTRANI_TRY(xz.start());
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> piece(kPiece);
    while (true) {
        VELTRANI_TRY_ASSIGN(const std::size_t n, xz.read(piece));
        if (n == 0) break;
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

Result<std::vector<TarEntry>, UpdateError> read_tar(std::span<const std::uint8_t> tar, const PackageLimits& limits) {
    SpanSource input(tar);
    TarReader reader(input, limits);
    std::vector<TarEntry> entries;
    while (true) {
        VELTRANI_TRY_ASSIGN(std::optional<TarEntry> e, reader.next());
        if (!e) break;
        entries.push_back(std::move(*e));
    }
    return entries;
}

Result<std::vector<std::string>, UpdateError> unpack_package(const std::filesystem::path& package,
                                                             const std::filesystem::path& target,
                                                             const PackageLimits& limits) {
    std::error_code ec;
    FileSource file(package);
    if (!file.is_open()) {
        if (!fs::exists(package, ec)) return err(UpdateError::make(UpdateErrorKind::Io, "the update package is missing"));
        return err(UpdateError::make(UpdateErrorKind::Io, "could not read the update package: it cannot be opened"));
    }
    const bool compressed = file.starts_as_xz();
    LimitedSource input(file, limits.max_unpacked_bytes);
    std::optional<XzSource> xz;
    Source* tar = &input;
    if (compressed) {
        xz.emplace(input, limits.max_unpacked_bytes);
        VELTRANI_TRY(xz->start());
        tar = &*xz;
    }

    // The files go to a folder beside the target as they are read, and reach
    // the target only once the whole package has checked out.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(io_error("could not create " + detail::path_utf8(target.parent_path()), ec));
    const fs::path work = detail::with_suffix(target, ".partial");
    fs::remove_all(work, ec);  // left by an unpack that was cut off
    fs::create_directories(work, ec);
    if (ec) return err(io_error("could not create " + detail::path_utf8(work), ec));
    auto written = write_entries(*tar, work, limits);
    if (written) {
        if (!fs::exists(target, ec)) {
            fs::rename(work, target, ec);
            if (ec) written = err(io_error("could not create " + detail::path_utf8(target), ec));
        } else if (auto merged = merge_into(work, target); !merged) {
            written = err(std::move(merged).error());
        }
    }
    fs::remove_all(work, ec);
    return written;
}

}  // namespace veltrani::update
