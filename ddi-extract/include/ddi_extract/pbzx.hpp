// pbzx streams (chunks, most of them one xz stream each) and the old portable
// ASCII cpio archive they carry. Both read strictly forwards.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ddi_extract/error.hpp"
#include "ddi_extract/io.hpp"

namespace ddi_extract {

inline constexpr std::uint64_t kMaxPbzxChunk = 64ull << 20;

class XzChunkDecoder;

// Decodes one complete xz stream at a time. One decoder serves every chunk
// of a stream, so its dictionary is allocated once rather than per chunk.
class XzChunkDecoder {
public:
    XzChunkDecoder() = default;
    ~XzChunkDecoder() { lzma_end(&s_); }
    XzChunkDecoder(const XzChunkDecoder&) = delete;
    XzChunkDecoder& operator=(const XzChunkDecoder&) = delete;

    // Decodes `in` into the front of `out`, which is made large enough (its
    // old bytes lost) and is never shrunk; the count decoded. Output past
    // `limit` is refused.
    ExtractResult<std::size_t> decode(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit = kMaxDecodedChunk);

private:
    // The count of bytes `in` decodes to, up to `cap`.
    ExtractResult<std::size_t> count_decoded(Bytes in, std::size_t cap);

    lzma_stream s_ = LZMA_STREAM_INIT;
};

class PbzxReader final : public ByteStream {
public:
    PbzxReader(std::unique_ptr<ByteStream> inner, bool more) : inner_(std::move(inner)), more_(more) {}
    // Failures are the pbzx reader's own errors; a caller that reports them
    // as a failing read wraps them with stream_error_to_io.
    ExtractResult<std::size_t> read(MutableBytes dst) override;
    ExtractResult<std::size_t> skip(std::size_t n, MutableBytes scratch) override;

private:
    // Makes decoded bytes available; false at the end of the stream.
    ExtractResult<bool> fill();
    ExtractVoid next_chunk();

    std::unique_ptr<ByteStream> inner_;
    XzChunkDecoder xz_;
    bool more_ = false;
    bool done_ = false;
    std::vector<std::uint8_t> chunk_;   // raw chunk bytes, reused
    std::vector<std::uint8_t> buffer_;  // decoded bytes of the current chunk, reused
    std::size_t len_ = 0;               // bytes of buffer_ that belong to the chunk
    std::size_t pos_ = 0;
};

ExtractResult<std::unique_ptr<PbzxReader>> open_pbzx_stream(std::unique_ptr<ByteStream> inner);

// One complete xz stream into the front of `out`, which grows as needed;
// the count decoded. Output past `limit` bytes is refused.
ExtractResult<std::size_t> decode_xz_chunk(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit = kMaxDecodedChunk);

// `Decompress` with "pbzx xz chunk: " and the decoder's text.
DdiExtractError xz_error_to_extract_error(lzma_ret code);

struct CpioEntry {
    std::string name;
    std::uint64_t file_size = 0;
    bool operator==(const CpioEntry&) const = default;
};

// The next entry, or none at the end of the archive. Its body must be
// consumed (copy_cpio_body or skip_cpio_body) before the next call.
ExtractResult<std::optional<CpioEntry>> next_cpio_entry(ByteStream& stream);
ExtractVoid copy_cpio_body(ByteStream& stream, ByteSink& writer, std::uint64_t size);
ExtractVoid skip_cpio_body(ByteStream& stream, std::uint64_t size);
// Writes the body of the first entry whose name ends with `wanted`.
ExtractResult<CpioEntry> extract_cpio_member(ByteStream& stream, std::string_view wanted, ByteSink& writer);
ExtractResult<std::uint64_t> parse_cpio_octal_field(Bytes header, std::size_t offset, std::size_t width);

}  // namespace ddi_extract
