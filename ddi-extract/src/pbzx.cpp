#include "ddi_extract/pbzx.hpp"

#include <array>
#include <cstring>

#include "be.hpp"
#include "veltrani/utf8.hpp"

namespace ddi_extract {

namespace {

constexpr std::uint64_t kMoreFlag = 0x01000000;
constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// The decoder's own memory bound; Apple's chunks use small dictionaries.
constexpr std::uint64_t kXzMemoryLimit = 1ull << 30;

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

ExtractResult<std::size_t> decode_xz_chunk(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    XzChunkDecoder decoder;
    return decoder.decode(in, out, limit);
}

ExtractResult<std::size_t> XzChunkDecoder::decode(Bytes in, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    lzma_stream& s = s_;
    // Initialising an existing decoder again keeps its allocations.
    lzma_ret rc = lzma_stream_decoder(&s, kXzMemoryLimit, 0);
    if (rc != LZMA_OK) return veltrani::err(xz_error_to_extract_error(rc));
    s.next_in = in.data();
    s.avail_in = in.size();
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
    // The buffer is reused from chunk to chunk at its full size, so it is not
    // cleared again each time; a first guess of four times the input.
    const std::size_t guess = in.size() > (4u << 20) ? (16u << 20) : std::max<std::size_t>(in.size() * 4, 65536);
    if (out.size() < guess) out.resize(std::min(guess, cap));
    std::size_t used = 0;
    for (;;) {
        // A reused buffer may be larger than the cap; only `end` bytes count.
        std::size_t end = std::min(out.size(), cap);
        if (used == end) {
            if (end >= cap) {
                // Full at the cap: only a stream that ends right here fits.
                std::uint8_t probe = 0;
                s.next_out = &probe;
                s.avail_out = 1;
                rc = lzma_code(&s, LZMA_FINISH);
                if (rc == LZMA_STREAM_END && s.avail_out == 1) return used;
                if (rc != LZMA_OK && rc != LZMA_STREAM_END) return veltrani::err(xz_error_to_extract_error(rc));
                return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ChunkDecodesTooLarge));
            }
            out.resize(std::min<std::size_t>(std::max<std::size_t>(out.size() * 2, 4096), cap));
            end = std::min(out.size(), cap);
        }
        s.next_out = out.data() + used;
        s.avail_out = end - used;
        rc = lzma_code(&s, LZMA_FINISH);
        used = end - s.avail_out;
        if (rc == LZMA_STREAM_END) return used;
        if (rc != LZMA_OK) return veltrani::err(xz_error_to_extract_error(rc));
    }
}

DdiExtractError xz_error_to_extract_error(lzma_ret code) {
    return DdiExtractError::decompress(std::string("pbzx xz chunk: ") + lzma_text(code));
}

ExtractResult<std::unique_ptr<PbzxReader>> open_pbzx_stream(std::unique_ptr<ByteStream> inner) {
    std::array<std::uint8_t, 8> word{};
    auto n = read_fully(*inner, MutableBytes(word.data(), 4));
    if (!n || *n != 4) return veltrani::err(DdiExtractError::truncated("pbzx magic"));
    if (std::memcmp(word.data(), "pbzx", 4) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotPbzx));
    n = read_fully(*inner, word);
    if (!n || *n != 8) return veltrani::err(DdiExtractError::truncated("pbzx flags"));
    const bool more = (load_be64(word.data()) & kMoreFlag) != 0;
    return std::make_unique<PbzxReader>(std::move(inner), more);
}

ExtractVoid PbzxReader::next_chunk() {
    std::array<std::uint8_t, 8> word{};
    auto n = read_fully(*inner_, word);
    if (!n) return veltrani::err(stream_error_to_io(n.error()));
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
    more_ = (flags & kMoreFlag) != 0;

    // The buffer grows with the data that actually arrives, so a declared
    // length is never allocated ahead of its bytes.
    const std::size_t total = static_cast<std::size_t>(length);
    std::size_t got = 0;
    while (got < total) {
        const std::size_t want = std::min(total - got, std::max<std::size_t>(got, 1u << 20));
        if (chunk_.size() < got + want) chunk_.resize(got + want);
        n = read_fully(*inner_, MutableBytes(chunk_.data() + got, want));
        if (!n || *n != want) return veltrani::err(DdiExtractError::truncated("pbzx chunk"));
        got += want;
    }
    const Bytes data(chunk_.data(), total);
    pos_ = 0;
    len_ = 0;
    if (data.size() >= kXzMagic.size() && std::memcmp(data.data(), kXzMagic.data(), kXzMagic.size()) == 0) {
        VELTRANI_TRY_ASSIGN(auto d, xz_.decode(data, buffer_));
        len_ = d;
    } else {
        buffer_.swap(chunk_);
        len_ = total;
    }
    return {};
}

ExtractResult<bool> PbzxReader::fill() {
    while (pos_ == len_) {
        if (done_ || !more_) {
            done_ = true;
            return false;
        }
        pos_ = len_ = 0;
        if (auto c = next_chunk(); !c) {
            done_ = true;
            return veltrani::err(std::move(c).error());
        }
    }
    return true;
}

ExtractResult<std::size_t> PbzxReader::read(MutableBytes dst) {
    if (dst.empty()) return std::size_t{0};
    VELTRANI_TRY_ASSIGN(auto more, fill());
    if (!more) return std::size_t{0};
    const std::size_t n = std::min(dst.size(), len_ - pos_);
    std::memcpy(dst.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
}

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

constexpr std::size_t kCpioHeader = 76;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kSkipBuffer = 1 << 16;

bool is_unicode_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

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
    if (e - b == 1 && (cps[b] == '+' || cps[b] == '-')) return bad();
    if (cps[b] == '+') ++b;
    std::uint64_t v = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (cps[i] < '0' || cps[i] > '7') return bad();
        if (v > (UINT64_MAX >> 3)) return bad();
        v = (v << 3) | static_cast<std::uint64_t>(cps[i] - '0');
    }
    return v;
}

ExtractResult<std::optional<CpioEntry>> next_cpio_entry(ByteStream& stream) {
    std::array<std::uint8_t, kCpioHeader> header{};
    auto n = read_fully(stream, header);
    if (!n) return veltrani::err(stream_error_to_io(n.error()));
    if (*n == 0) return std::optional<CpioEntry>{};
    if (*n != header.size()) return veltrani::err(DdiExtractError::truncated("cpio header"));
    if (std::memcmp(header.data(), "070707", 6) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::BadCpio));
    VELTRANI_TRY(parse_cpio_octal_field(header, 18, 6));
    VELTRANI_TRY_ASSIGN(auto name_size, parse_cpio_octal_field(header, 59, 6));
    VELTRANI_TRY_ASSIGN(auto file_size, parse_cpio_octal_field(header, 65, 11));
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

ExtractVoid copy_cpio_body(ByteStream& stream, ByteSink& writer, std::uint64_t size) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer)));
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer));
        auto n = stream.read(MutableBytes(buf.data(), want));
        if (!n) return veltrani::err(stream_error_to_io(n.error()));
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
        auto n = stream.skip(want, MutableBytes(buf.data(), buf.size()));
        if (!n) return veltrani::err(stream_error_to_io(n.error()));
        if (*n == 0) return veltrani::err(DdiExtractError::truncated("cpio body"));
        size -= *n;
    }
    return {};
}

ExtractResult<CpioEntry> extract_cpio_member(ByteStream& stream, std::string_view wanted, ByteSink& writer) {
    for (;;) {
        VELTRANI_TRY_ASSIGN(auto entry, next_cpio_entry(stream));
        if (!entry) return veltrani::err(DdiExtractError::member_missing("a file inside the Xcode payload"));
        CpioEntry e = std::move(*entry);
        if (std::string_view(e.name).ends_with(wanted)) {
            VELTRANI_TRY(copy_cpio_body(stream, writer, e.file_size));
            return e;
        }
        VELTRANI_TRY(skip_cpio_body(stream, e.file_size));
    }
}

}  // namespace ddi_extract
