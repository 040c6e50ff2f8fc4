/*
 * Turns a pbzx stream into plain bytes and picks single files out of the cpio archive carried in
 * such a stream. open_pbzx_stream consumes the 12-byte header and hands the rest to a PbzxReader,
 * whose read and skip both go through fill, which loads one chunk at a time with next_chunk and
 * has xz chunks decoded. The cpio functions take any forward-only ByteStream: after
 * next_cpio_entry returns an entry, exactly file_size bytes must be copied or skipped before it is
 * called again, or the next header is read from the wrong place.
 */
#include "ddi_extract/pbzx.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "be.hpp"
#include "veltrani/utf8.hpp"

namespace ddi_extract {

namespace {

// Tested in the header's flags and again in each chunk's flags: set means that another chunk
// follows. The other bits are not looked at.
constexpr std::uint64_t kMoreFlag = 0x01000000;
constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// The decoder's own memory bound; Apple's chunks use small dictionaries.
constexpr std::uint64_t kXzMemoryLimit = 1ull << 30;
// The index's decoded size is allocated on trust only up to this many times
// the chunk's own size; a larger claim is counted first, so a forged index
// cannot make a small chunk take the whole cap.
constexpr std::uint64_t kTrustedRatio = 64;

// Fixed texts for the codes a decode can fail with. LZMA_OK and LZMA_STREAM_END are not errors and
// would read as "unknown error".
const char* lzma_text(lzma_ret code) {
    switch (code) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    case LZMA_PROG_ERROR: return "programming error";
    default: return "unknown error";
    }
}

}  // namespace

// For a single chunk: the decoder's allocations go away with it. PbzxReader keeps its own
// XzChunkDecoder so that they are reused from chunk to chunk.
ExtractResult<std::size_t> decode_xz_chunk(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    XzChunkDecoder decoder;
    return decoder.decode(in, out, limit);
}

namespace {

// The decoded size that the stream's own index records, when the chunk ends
// with the stream (stream padding aside); none when it cannot be read there.
std::optional<std::uint64_t> indexed_size(Bytes in) {
    std::size_t end = in.size();
    // Stream padding: null bytes in fours. A footer ends in "YZ", never in zeros.
    while (end >= 4 && in[end - 1] == 0 && in[end - 2] == 0 && in[end - 3] == 0 && in[end - 4] == 0) end -= 4;
    // A stream header and a footer take 12 bytes each, so under 24 bytes there is no whole stream.
    // This also keeps the subtractions below from wrapping.
    if (end < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
    lzma_stream_flags footer{};
    if (lzma_stream_footer_decode(&footer, in.data() + end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return std::nullopt;
    const std::size_t index_end = end - LZMA_STREAM_HEADER_SIZE;
    // backward_size is the index's length as the footer gives it. It has to fit between the stream
    // header and the footer, or pos would wrap below zero.
    if (footer.backward_size > index_end - LZMA_STREAM_HEADER_SIZE) return std::nullopt;
    std::size_t pos = index_end - static_cast<std::size_t>(footer.backward_size);
    lzma_index* index = nullptr;
    // A chunk's index has a record per block: a few. One that would take more
    // is left to the counting pass, which does not hold it.
    std::uint64_t memlimit = std::uint64_t{16} << 20;
    // On success pos has moved past the index and the index is ours to free; on failure there is
    // nothing to free.
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &pos, index_end) != LZMA_OK) return std::nullopt;
    const std::uint64_t size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
    // The index must end exactly where the footer begins; otherwise its size is not believed and
    // the caller counts instead.
    if (pos != index_end) return std::nullopt;
    return size;
}

}  // namespace

// Decodes one whole xz chunk into the front of out and returns how many bytes it wrote. out is
// grown when too small but never shrunk, so it may be longer than the result and the caller must
// go by the returned count.
ExtractResult<std::size_t> XzChunkDecoder::decode(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    lzma_stream& s = s_;
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
    // The output is allocated once at its exact size, so a chunk near the cap
    // costs about the cap and never a grown buffer's copy beside its old
    // one. The size comes from the stream's index; a chunk whose index
    // cannot be read at its end is decoded twice, first only to count.
    std::size_t size = 0;
    const auto indexed = indexed_size(in);
    std::uint64_t trusted = 0;
    // When the product overflows, the ratio no longer limits anything and the cap alone does.
    // Normally a 1 MiB chunk is believed up to 64 MiB.
    if (!mul_u64(in.size(), kTrustedRatio, trusted)) trusted = UINT64_MAX;
    if (indexed && *indexed > cap) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ChunkDecodesTooLarge));
    if (indexed && *indexed <= trusted) {
        size = static_cast<std::size_t>(*indexed);
    } else {
        // This runs the same lzma_stream to its end, so the decoder has to be initialised again
        // below before the real pass.
        VELTRANI_TRY_ASSIGN(size, count_decoded(in, cap));
    }
    // Initialising an existing decoder again keeps its allocations.
    lzma_ret rc = lzma_stream_decoder(&s, kXzMemoryLimit, 0);
    if (rc != LZMA_OK) return veltrani::err(xz_error_to_extract_error(rc));
    if (out.size() < size) {
        // The old bytes are not needed: released before the new buffer is made.
        out = {};
        out.resize(size);
    }
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = size;
    // The whole input is present, hence LZMA_FINISH from the first call. The loop stops at the
    // stream's end, at an error or when the output is full.
    do {
        rc = lzma_code(&s, LZMA_FINISH);
    } while (rc == LZMA_OK && s.avail_out > 0);
    // On a full buffer this equals size; it is smaller when the stream ended before reaching the
    // size its index gave.
    const std::size_t used = size - s.avail_out;
    if (rc == LZMA_STREAM_END) return used;
    // With room left, anything but the stream's end is a failure. With a full buffer, LZMA_OK and
    // LZMA_BUF_ERROR may just mean that the decoder wanted more room, which the probe below
    // settles.
    if (s.avail_out > 0 || (rc != LZMA_OK && rc != LZMA_BUF_ERROR))
        return veltrani::err(xz_error_to_extract_error(rc));
    // Full at the size it declared: only a stream that ends right here fits.
    std::uint8_t probe = 0;
    // The block's check, the index and the footer may still be unread when the last data byte is
    // out. One spare byte lets the decoder run through them, and shows whether it has more data to
    // give.
    s.next_out = &probe;
    s.avail_out = 1;
    rc = lzma_code(&s, LZMA_FINISH);
    // The probe byte must stay unused: if the index says 100 bytes and a 101st comes out,
    // avail_out drops to 0 and the chunk is refused.
    if (rc == LZMA_STREAM_END && s.avail_out == 1) return used;
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return veltrani::err(xz_error_to_extract_error(rc));
    // More than the index says: the stream contradicts itself.
    if (size == cap) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ChunkDecodesTooLarge));
    return veltrani::err(xz_error_to_extract_error(LZMA_DATA_ERROR));
}

// Finds the decoded size without holding the data: every round overwrites the same 1 MiB scratch
// buffer and only the count is kept. Leaves s_ used up.
ExtractResult<std::size_t> XzChunkDecoder::count_decoded(Bytes in, std::size_t cap) {
    lzma_stream& s = s_;
    lzma_ret rc = lzma_stream_decoder(&s, kXzMemoryLimit, 0);
    if (rc != LZMA_OK) return veltrani::err(xz_error_to_extract_error(rc));
    std::vector<std::uint8_t> scratch(std::size_t{1} << 20);
    s.next_in = in.data();
    s.avail_in = in.size();
    std::size_t total = 0;
    for (;;) {
        s.next_out = scratch.data();
        s.avail_out = scratch.size();
        rc = lzma_code(&s, LZMA_FINISH);
        total += scratch.size() - s.avail_out;
        // Tested before the stream's end is, so the last piece counts against the cap too. At most
        // one scratch buffer is decoded beyond the cap.
        if (total > cap) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ChunkDecodesTooLarge));
        if (rc == LZMA_STREAM_END) return total;
        if (rc != LZMA_OK) return veltrani::err(xz_error_to_extract_error(rc));
    }
}

DdiExtractError xz_error_to_extract_error(lzma_ret code) {
    return DdiExtractError::decompress(std::string("pbzx xz chunk: ") + lzma_text(code));
}

// Takes ownership of inner; on failure it is destroyed with the parameter. A header without the
// more flag still opens, as a reader that is at its end at once.
ExtractResult<std::unique_ptr<PbzxReader>> open_pbzx_stream(std::unique_ptr<ByteStream> inner) {
    std::array<std::uint8_t, 8> word{};
    // The magic is read apart from the flags, so a short file of another format is reported as not
    // pbzx rather than as truncated.
    auto n = read_fully(*inner, MutableBytes(word.data(), 4));
    if (!n || *n != 4) return veltrani::err(DdiExtractError::truncated("pbzx magic"));
    if (std::memcmp(word.data(), "pbzx", 4) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotPbzx));
    n = read_fully(*inner, word);
    if (!n || *n != 8) return veltrani::err(DdiExtractError::truncated("pbzx flags"));
    const bool more = (load_be64(word.data()) & kMoreFlag) != 0;
    return std::make_unique<PbzxReader>(std::move(inner), more);
}

// Loads the next chunk into buffer_, with pos_ at 0 and len_ at its length. The bytes of the
// previous chunk are overwritten, so it must be used up first; fill sees to that.
ExtractVoid PbzxReader::next_chunk() {
    std::array<std::uint8_t, 8> word{};
    auto n = read_fully(*inner_, word);
    if (!n) return veltrani::err(stream_error_to_io(n.error()));
    // Running out exactly between two chunks is taken as the end, even though the last flags
    // promised more. A partly read flags word is an error.
    if (*n == 0) {
        done_ = true;
        return {};
    }
    if (*n != 8) return veltrani::err(DdiExtractError::truncated("pbzx flags"));
    const std::uint64_t flags = load_be64(word.data());
    n = read_fully(*inner_, word);
    if (!n || *n != 8) return veltrani::err(DdiExtractError::truncated("pbzx chunk length"));
    const std::uint64_t length = load_be64(word.data());
    if (length > kMaxPbzxChunk) return veltrani::err(DdiExtractError::chunk_too_large(length));
    // Concerns the chunk after this one. This chunk is still delivered when the flag is clear,
    // because fill looks at more_ only once the chunk is used up.
    more_ = (flags & kMoreFlag) != 0;

    // The buffer grows with the data that actually arrives, so a declared
    // length is never allocated ahead of its bytes.
    const std::size_t total = static_cast<std::size_t>(length);
    std::size_t got = 0;
    while (got < total) {
        // Each step at most doubles what has arrived, starting from 1 MiB: a chunk of 5 MiB is
        // read in steps of 1, 1, 2 and 1 MiB.
        const std::size_t want = std::min(total - got, std::max<std::size_t>(got, 1u << 20));
        if (chunk_.size() < got + want) chunk_.resize(got + want);
        n = read_fully(*inner_, MutableBytes(chunk_.data() + got, want));
        if (!n || *n != want) return veltrani::err(DdiExtractError::truncated("pbzx chunk"));
        got += want;
    }
    // chunk_ keeps its size from longer chunks before, so only the first total bytes belong to
    // this one.
    const Bytes data(chunk_.data(), total);
    pos_ = 0;
    len_ = 0;
    // A chunk without the xz magic, or shorter than it, is stored as it is.
    if (data.size() >= kXzMagic.size() && std::memcmp(data.data(), kXzMagic.data(), kXzMagic.size()) == 0) {
        VELTRANI_TRY_ASSIGN(auto d, xz_.decode(data, buffer_));
        len_ = d;
    } else {
        // Swapping avoids a copy; the old output buffer takes the next chunk's input. len_, not
        // the vector's size, bounds the valid bytes.
        buffer_.swap(chunk_);
        len_ = total;
    }
    return {};
}

// Makes sure that unread bytes are at hand, or returns false at the end. It loops because a chunk
// of length 0 leaves pos_ equal to len_, and read would then return 0 in mid-stream, which its
// callers take for the end.
ExtractResult<bool> PbzxReader::fill() {
    while (pos_ == len_) {
        if (done_ || !more_) {
            done_ = true;
            return false;
        }
        pos_ = len_ = 0;
        if (auto c = next_chunk(); !c) {
            // The error is reported once; calls after it see the end of the stream.
            done_ = true;
            return veltrani::err(std::move(c).error());
        }
    }
    return true;
}

// Serves from the current chunk only, so a result shorter than dst is normal. Zero means the end,
// or an empty dst.
ExtractResult<std::size_t> PbzxReader::read(MutableBytes dst) {
    if (dst.empty()) return std::size_t{0};
    VELTRANI_TRY_ASSIGN(auto more, fill());
    if (!more) return std::size_t{0};
    const std::size_t n = std::min(dst.size(), len_ - pos_);
    std::memcpy(dst.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
}

// Moves past decoded bytes without copying them, so the scratch buffer is not needed. The chunks
// themselves are still read and decoded.
ExtractResult<std::size_t> PbzxReader::skip(std::size_t n, MutableBytes) {
    if (n == 0) return std::size_t{0};
    VELTRANI_TRY_ASSIGN(auto more, fill());
    if (!more) return std::size_t{0};
    const std::size_t k = std::min(n, len_ - pos_);
    pos_ += k;
    return k;
}

// --- cpio -------------------------------------------------------------------

namespace {

// The last field, the file size, starts at 65 and has 11 digits: 65 + 11 = 76.
constexpr std::size_t kCpioHeader = 76;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kSkipBuffer = 1 << 16;

bool is_unicode_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Reads a fixed-width octal field: surrounding white space is trimmed, a blank field is 0 and one
// leading "+" is allowed. "000644" gives 6 * 64 + 4 * 8 + 4 = 420.
ExtractResult<std::uint64_t> parse_cpio_octal_field(Bytes header, std::size_t offset, std::size_t width) {
    const auto bad = [] { return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::BadCpio)); };
    if (!fits(header.size(), offset, width)) return bad();
    const Bytes field = header.subspan(offset, width);
    if (!veltrani::utf8::is_valid(field)) return bad();
    const std::string_view text(reinterpret_cast<const char*>(field.data()), field.size());
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < text.size();) cps.push_back(veltrani::utf8::next_code_point(text, i));
    std::size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b])) ++b;
    while (e > b && is_unicode_space(cps[e - 1])) --e;
    if (b == e) return std::uint64_t{0};
    // A lone sign is refused here; "-5" fails in the digit loop, where "-" is no octal digit.
    if (e - b == 1 && (cps[b] == '+' || cps[b] == '-')) return bad();
    if (cps[b] == '+') ++b;
    std::uint64_t v = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (cps[i] < '0' || cps[i] > '7') return bad();
        // Each digit shifts v by three bits, so its top three must still be clear.
        if (v > (UINT64_MAX >> 3)) return bad();
        v = (v << 3) | static_cast<std::uint64_t>(cps[i] - '0');
    }
    return v;
}

// Reads a header and its name, leaving the stream at the first byte of the body. An empty result
// stands both for the trailer entry and for a stream that ends where a header would start.
ExtractResult<std::optional<CpioEntry>> next_cpio_entry(ByteStream& stream) {
    std::array<std::uint8_t, kCpioHeader> header{};
    auto n = read_fully(stream, header);
    if (!n) return veltrani::err(stream_error_to_io(n.error()));
    if (*n == 0) return std::optional<CpioEntry>{};
    if (*n != header.size()) return veltrani::err(DdiExtractError::truncated("cpio header"));
    if (std::memcmp(header.data(), "070707", 6) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::BadCpio));
    // The mode is only checked to be octal; its value is dropped.
    VELTRANI_TRY(parse_cpio_octal_field(header, 18, 6));
    VELTRANI_TRY_ASSIGN(auto name_size, parse_cpio_octal_field(header, 59, 6));
    VELTRANI_TRY_ASSIGN(auto file_size, parse_cpio_octal_field(header, 65, 11));
    // The size counts the name's closing null byte, and name.back() below needs at least one byte.
    if (name_size == 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::BadCpio));

    // Six octal digits: at most 262,143 bytes.
    std::vector<std::uint8_t> name(static_cast<std::size_t>(name_size));
    n = read_fully(stream, name);
    if (!n || *n != name.size()) return veltrani::err(DdiExtractError::truncated("cpio name"));
    if (name.back() == 0) name.pop_back();
    std::string text = veltrani::utf8::lossy(name);
    if (text == "TRAILER!!!") return std::optional<CpioEntry>{};
    return std::optional<CpioEntry>(CpioEntry{std::move(text), file_size});
}

// Copies exactly size bytes to the writer. Short reads are fine, as size falls by what really
// came; a body of size 0 reads nothing.
ExtractVoid copy_cpio_body(ByteStream& stream, ByteSink& writer, std::uint64_t size) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer)));
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer));
        auto n = stream.read(MutableBytes(buf.data(), want));
        if (!n) return veltrani::err(stream_error_to_io(n.error()));
        // Zero bytes with some still owed is an early end; without this test the loop would never
        // finish.
        if (*n == 0) return veltrani::err(DdiExtractError::truncated("cpio body"));
        if (auto w = writer.write(Bytes(buf.data(), *n)); !w) return w;
        size -= *n;
    }
    return {};
}

ExtractVoid skip_cpio_body(ByteStream& stream, std::uint64_t size) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSkipBuffer)));
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSkipBuffer));
        // buf is only scratch space for streams that must read in order to skip. The stream may
        // pass over less than asked, hence the loop.
        auto n = stream.skip(want, MutableBytes(buf.data(), buf.size()));
        if (!n) return veltrani::err(stream_error_to_io(n.error()));
        if (*n == 0) return veltrani::err(DdiExtractError::truncated("cpio body"));
        size -= *n;
    }
    return {};
}

// Writes out the first entry whose name ends with wanted, so a leading "./" in the archive does
// not matter. The stream is left right after that body, and a second search carries on from there.
ExtractResult<CpioEntry> extract_cpio_member(ByteStream& stream, std::string_view wanted, ByteSink& writer) {
    for (;;) {
        VELTRANI_TRY_ASSIGN(auto entry, next_cpio_entry(stream));
        if (!entry) return veltrani::err(DdiExtractError::member_missing("a file inside the Xcode payload"));
        CpioEntry e = std::move(*entry);
        if (std::string_view(e.name).ends_with(wanted)) {
            VELTRANI_TRY(copy_cpio_body(stream, writer, e.file_size));
            return e;
        }
        // The body has to be passed over even when unwanted, since the next header begins right
        // behind it.
        VELTRANI_TRY(skip_cpio_body(stream, e.file_size));
    }
}

}  // namespace ddi_extract
