// The byte streams the readers work on: a forward-only stream, a seekable
// input (a file or bytes in memory) and a writer. Every failure is a
// DdiExtractError; a read returns 0 only at the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "ddi_extract/error.hpp"
#include "veltrani/platform/files.hpp"

namespace ddi_extract {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to dst.size() bytes; 0 only at the end of the stream.
    virtual ExtractResult<std::size_t> read(MutableBytes dst) = 0;
    // Passes over up to `n` bytes (at most `scratch.size()` here); the count
    // passed, 0 only at the end. Streams that hold decoded bytes skip them
    // without copying.
    virtual ExtractResult<std::size_t> skip(std::size_t n, MutableBytes scratch) {
        return read(scratch.first(std::min(n, scratch.size())));
    }
};

// Reads until `dst` is full or the stream ends; the count read.
ExtractResult<std::size_t> read_fully(ByteStream& stream, MutableBytes dst);

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual ExtractVoid write(Bytes bytes) = 0;
};

// A readable, seekable input. Position-based so that a member stream can
// share it with the archive it belongs to.
class SeekableInput {
public:
    virtual ~SeekableInput() = default;
    virtual ExtractResult<std::uint64_t> size() = 0;
    virtual ExtractVoid seek(std::uint64_t offset) = 0;
    virtual ExtractResult<std::size_t> read(MutableBytes dst) = 0;
};

// Seeks to `offset` and fills `dst`; an early end is `Io` ("failed to fill
// whole buffer"), as for any other failing read.
ExtractVoid read_exact_at(SeekableInput& input, std::uint64_t offset, MutableBytes dst);
// Fills `dst` from the current position; the count read (short only at the end).
ExtractResult<std::size_t> read_fully(SeekableInput& input, MutableBytes dst);

class InputFile final : public SeekableInput {
public:
    static ExtractResult<InputFile> open(const std::filesystem::path& path);
    InputFile(InputFile&& other) noexcept : f_(other.f_) { other.f_ = nullptr; }
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() override { close(); }

    ExtractResult<std::uint64_t> size() override;
    ExtractVoid seek(std::uint64_t offset) override;
    ExtractResult<std::size_t> read(MutableBytes dst) override;
    void close();

private:
    explicit InputFile(std::FILE* f) : f_(f) {}
    std::FILE* f_ = nullptr;
};

// Bytes in memory as a seekable input (tests and fuzzing).
class MemoryInput final : public SeekableInput {
public:
    explicit MemoryInput(Bytes bytes) : bytes_(bytes) {}
    ExtractResult<std::uint64_t> size() override { return static_cast<std::uint64_t>(bytes_.size()); }
    ExtractVoid seek(std::uint64_t offset) override;
    ExtractResult<std::size_t> read(MutableBytes dst) override;

private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

// Bytes in memory as a forward stream.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(Bytes bytes) : bytes_(bytes) {}
    ExtractResult<std::size_t> read(MutableBytes dst) override;

private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

class VectorSink final : public ByteSink {
public:
    ExtractVoid write(Bytes bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> data;
};

// A work file written through an 8 KiB buffer; pieces at least that large go
// straight to the file.
class FileSink final : public ByteSink {
public:
    static ExtractResult<FileSink> create(const std::filesystem::path& path);
    ExtractVoid write(Bytes bytes) override;
    ExtractVoid flush();
    void close() { file_.close(); }

private:
    explicit FileSink(veltrani::platform::File f) : file_(std::move(f)) {}
    veltrani::platform::File file_;
    std::vector<std::uint8_t> buffer_;
};

// Creates the folder and its missing parents; an existing folder is fine.
ExtractVoid create_folders(const std::filesystem::path& path);
// Writes a whole file, creating it or replacing its contents.
ExtractVoid write_whole_file(const std::filesystem::path& path, std::span<const Bytes> pieces);

}  // namespace ddi_extract
