/*
 * Supplies the byte input and output that the extractors run on: files and memory blocks to read
 * from, a buffered file sink, and whole-file writes. Reads may return fewer bytes than asked for,
 * and 0 for a non-empty buffer means the end; the read_fully helpers loop until the buffer is full
 * or the input ends. Failures from the C library and the platform layer are turned into the
 * extractor's own error type here.
 */
#include "ddi_extract/io.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ddi_extract {

namespace {

// Reads errno at the moment of the call, so it must come directly after the failing function,
// before anything else can change the value.
DdiExtractError errno_error() {
    return os_error_to_extract_error(std::error_code(errno, std::generic_category()));
}

DdiExtractError early_end() { return DdiExtractError::io("failed to fill whole buffer"); }

// Uses the 64-bit seek of each platform, because plain fseek takes a long, which is 32 bits on
// Windows and would stop at 2 GiB.
int seek_file(std::FILE* f, std::uint64_t offset, int whence) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), whence);
#else
    return fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

std::int64_t tell_file(std::FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return static_cast<std::int64_t>(ftello(f));
#endif
}

}  // namespace

// A result smaller than dst.size() is not an error but means that the stream ended; the caller has
// to compare the two.
ExtractResult<std::size_t> read_fully(ByteStream& stream, MutableBytes dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        VELTRANI_TRY_ASSIGN(auto n, stream.read(dst.subspan(done)));
        if (n == 0) break;
        done += n;
    }
    return done;
}

ExtractResult<std::size_t> read_fully(SeekableInput& input, MutableBytes dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        VELTRANI_TRY_ASSIGN(auto n, input.read(dst.subspan(done)));
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Moves the input's position to just past the bytes read. An input that ends early is an error
// here, unlike in read_fully.
ExtractVoid read_exact_at(SeekableInput& input, std::uint64_t offset, MutableBytes dst) {
    if (auto s = input.seek(offset); !s) return s;
    VELTRANI_TRY_ASSIGN(auto n, read_fully(input, dst));
    if (n != dst.size()) return veltrani::err(early_end());
    return {};
}

// --- InputFile --------------------------------------------------------------

ExtractResult<InputFile> InputFile::open(const std::filesystem::path& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return veltrani::err(errno_error());
    return InputFile(f);
}

// Closes the handle held so far, then empties `other`, so that one object owns each handle and it
// is closed once.
InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        f_ = other.f_;
        other.f_ = nullptr;
    }
    return *this;
}

void InputFile::close() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
}

// Leaves the position at the end of the file, so a caller must seek before reading again.
ExtractResult<std::uint64_t> InputFile::size() {
    if (seek_file(f_, 0, SEEK_END) != 0) return veltrani::err(errno_error());
    const std::int64_t end = tell_file(f_);
    if (end < 0) return veltrani::err(errno_error());
    return static_cast<std::uint64_t>(end);
}

ExtractVoid InputFile::seek(std::uint64_t offset) {
    // A larger offset would turn negative in the signed type that the seek takes.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return veltrani::err(os_error_to_extract_error(std::make_error_code(std::errc::invalid_argument)));
    }
    if (seek_file(f_, offset, SEEK_SET) != 0) return veltrani::err(errno_error());
    return {};
}

ExtractResult<std::size_t> InputFile::read(MutableBytes dst) {
    // fread returns 0 for an empty buffer without setting the end flag, and the code below would
    // then report a stale errno as a failure.
    if (dst.empty()) return std::size_t{0};
    for (;;) {
        const std::size_t n = std::fread(dst.data(), 1, dst.size(), f_);
        // Bytes already read are handed over even if an error cut the read short.
        if (n > 0) return n;
        if (std::feof(f_)) return std::size_t{0};
        if (errno == EINTR) {
            // A signal interrupted the read before any byte arrived; the stream's error flag is
            // cleared before trying again.
            std::clearerr(f_);
            continue;
        }
        return veltrani::err(errno_error());
    }
}

// --- memory -----------------------------------------------------------------

ExtractVoid MemoryInput::seek(std::uint64_t offset) {
    // Past the end is allowed, as for a file; reads there return 0.
    pos_ = offset > bytes_.size() ? bytes_.size() : static_cast<std::size_t>(offset);
    return {};
}

ExtractResult<std::size_t> MemoryInput::read(MutableBytes dst) {
    // seek caps pos_ at the size, so the subtraction cannot wrap; at the end n is 0 and the copy
    // is skipped.
    const std::size_t n = std::min(dst.size(), bytes_.size() - pos_);
    if (n) std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

ExtractResult<std::size_t> MemoryStream::read(MutableBytes dst) {
    const std::size_t n = std::min(dst.size(), bytes_.size() - pos_);
    if (n) std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

// --- writing ----------------------------------------------------------------

namespace {
constexpr std::size_t kWriterBuffer = 8192;
}

ExtractResult<FileSink> FileSink::create(const std::filesystem::path& path) {
    auto f = veltrani::platform::File::create_truncate(path);
    if (!f) return veltrani::err(os_error_to_extract_error(f.error()));
    FileSink sink(std::move(*f));
    sink.buffer_.reserve(kWriterBuffer);
    return sink;
}

// Collects small writes and keeps bytes in order by flushing before anything that does not fit.
// With 8000 bytes held, a write of 500 flushes them and starts a new buffer with the 500; a write
// of 10000 flushes and then goes straight to the file. The caller must flush at the end.
ExtractVoid FileSink::write(Bytes bytes) {
    if (buffer_.size() + bytes.size() <= kWriterBuffer) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (auto f = flush(); !f) return f;
    if (bytes.size() >= kWriterBuffer) {
        if (auto w = file_.write_all(bytes); !w) return veltrani::err(os_error_to_extract_error(w.error()));
        return {};
    }
    buffer_.assign(bytes.begin(), bytes.end());
    return {};
}

ExtractVoid FileSink::flush() {
    if (buffer_.empty()) return {};
    auto w = file_.write_all(buffer_);
    // Cleared even when the write failed, so a later flush does not repeat the bytes and reports
    // no error for them; the caller must act on the first one.
    buffer_.clear();
    if (!w) return veltrani::err(os_error_to_extract_error(w.error()));
    return {};
}

ExtractVoid create_folders(const std::filesystem::path& path) {
    if (auto r = veltrani::platform::create_private_directories(path); !r) {
        return veltrani::err(os_error_to_extract_error(r.error()));
    }
    return {};
}

// Replaces whatever the file held and writes the pieces in order. No pieces give an empty file, as
// for an empty fork. A failure can leave a partial file behind, which copy_restore_folder removes
// along with its staging folder.
ExtractVoid write_whole_file(const std::filesystem::path& path, std::span<const Bytes> pieces) {
    auto f = veltrani::platform::File::create_truncate(path);
    if (!f) return veltrani::err(os_error_to_extract_error(f.error()));
    for (Bytes piece : pieces) {
        if (auto w = f->write_all(piece); !w) return veltrani::err(os_error_to_extract_error(w.error()));
    }
    return {};
}

}  // namespace ddi_extract
