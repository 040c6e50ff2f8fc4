/*
 * Exercises the pbzx reader and the cpio walk against archives built by real tools and against
 * bytes laid out by hand. The pbzx tests go through drain(), which opens a stream and reads to its
 * end, so a fault in the header and one in a later chunk come back the same way. The cpio tests go
 * through extract(), or call next_cpio_entry and parse_cpio_octal_field directly. Two tests join
 * the layers by feeding a PbzxReader to extract_cpio_member. Hand-built input keeps size fields
 * apart from the data behind them, so each can be made to disagree.
 */
#include "ddi_extract/pbzx.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;
using K = DdiExtractError::Kind;

// Owns the bytes a PbzxReader reads from.
struct OwnedStream final : ByteStream {
    // Members are initialised in declaration order, whatever this list says, so `bytes` must stay
    // declared before `inner`, which is built from it.
    explicit OwnedStream(ByteVec b) : bytes(std::move(b)), inner(bytes) {}
    ExtractResult<std::size_t> read(MutableBytes dst) override { return inner.read(dst); }
    ByteVec bytes;
    MemoryStream inner;
};

// The heap-allocated OwnedStream goes to the reader, so the bytes stay at one address for as long
// as the reader uses them.
ExtractResult<std::unique_ptr<PbzxReader>> open_bytes(ByteVec b) {
    return open_pbzx_stream(std::make_unique<OwnedStream>(std::move(b)));
}

// Everything the reader yields, or its first error.
ExtractResult<ByteVec> drain(ByteVec pbzx) {
    auto r = open_bytes(std::move(pbzx));
    if (!r) return veltrani::err(r.error());
    ByteVec out;
    std::uint8_t buf[4096];
    for (;;) {
        // A read of 0 bytes means the end of the whole stream, so the reader may not return 0
        // merely because one chunk decoded to nothing. On an error the bytes gathered so far are
        // dropped.
        auto n = (*r)->read(buf);
        if (!n) return veltrani::err(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buf, buf + *n);
    }
}

// Twelve bytes: the four-byte magic, then the flags as a big-endian 64-bit value.
ByteVec header(std::uint64_t flags) {
    ByteVec b = bytes_of("pbzx");
    append_be64(b, flags);
    return b;
}

// The length written is the true size of `data`. Tests that need a length that lies append the two
// fields themselves.
void chunk(ByteVec& out, std::uint64_t flags, const ByteVec& data) {
    append_be64(out, flags);
    append_be64(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

// The flag bit that announces another chunk. It has the same meaning in the stream header, for the
// first chunk, and in a chunk's own flags, for the one after it.
constexpr std::uint64_t kMore = 0x01000000;

TEST(Pbzx, DecodesXzChunksFromXzUtils) {
    TempDir dir;
    // 300000 is 4 * 65536 + 37856, no whole multiple of the chunk size, and far more than the 4096
    // bytes that drain() takes per read.
    const ByteVec payload = pseudo_random(300000, 1);
    const ByteVec pbzx = make_pbzx(payload, 65536, dir.path());
    auto got = drain(pbzx);
    ASSERT_TRUE(got.ok()) << describe_extract_error(got.error());
    EXPECT_EQ(*got, payload);
    // Raw chunks give the same stream.
    EXPECT_EQ(*drain(make_pbzx(payload, 65536, dir.path(), true)), payload);
}

TEST(Pbzx, StreamShapes) {
    TempDir dir;
    const ByteVec hello = bytes_of("hello ");
    const ByteVec xz_world = xz_compress(bytes_of("world"), dir.path());
    const ByteVec xz_empty = xz_compress({}, dir.path());

    // No first chunk when the header lacks the flag, whatever follows.
    ByteVec none = header(0);
    chunk(none, 0, hello);
    EXPECT_EQ(*drain(none), ByteVec{});

    // Other flag bits are ignored; an empty-decoding chunk leads on.
    ByteVec mixed = header(kMore | 0xFE00FFFF);
    // The expected text needs all four of these chunks: "hello " is raw, the next two yield
    // nothing, and "world" is xz. A reader that returned 0 for either empty chunk would end
    // drain() at "hello ". The "world" chunk lacks kMore, so the fifth chunk is left alone.
    chunk(mixed, kMore | 1, hello);
    chunk(mixed, kMore, xz_empty);
    chunk(mixed, kMore, {});
    chunk(mixed, 0, xz_world);
    chunk(mixed, 0, bytes_of("never read"));
    EXPECT_EQ(*drain(mixed), bytes_of("hello world"));

    // A stream may end cleanly after a chunk that promised another.
    ByteVec clean = header(kMore);
    // The input ends exactly where the next chunk's flags would begin. Even one byte of those
    // flags would make it a truncation, as the "chunk flags cut" case below shows.
    chunk(clean, kMore, hello);
    EXPECT_EQ(*drain(clean), hello);

    // Five bytes of the magic are raw data.
    const ByteVec five{0xFD, 0x37, 0x7A, 0x58, 0x5A};
    // The xz magic is six bytes, FD 37 7A 58 5A 00, so a chunk is taken for xz only when all six
    // are there. The bad_xz case in the next test adds the sixth and fails in the decoder instead.
    ByteVec raw5 = header(kMore);
    chunk(raw5, 0, five);
    EXPECT_EQ(*drain(raw5), five);
}

TEST(Pbzx, Faults) {
    struct Case {
        const char* what;
        ByteVec bytes;
        DdiExtractError error;
    };
    // One whole chunk, then three of the eight bytes of the next chunk's flags.
    ByteVec cut_flags = header(kMore);
    chunk(cut_flags, kMore, bytes_of("abc"));
    cut_flags.insert(cut_flags.end(), {0, 0, 0});
    // Ten zero bytes are the eight of the flags and two of the length.
    ByteVec cut_length = header(kMore);
    cut_length.insert(cut_length.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Ten bytes are declared and three are present.
    ByteVec cut_data = header(kMore);
    append_be64(cut_data, 0);
    append_be64(cut_data, 10);
    cut_data.insert(cut_data.end(), {1, 2, 3});
    // 67108865 is 64 MiB + 1, one byte over the largest length allowed. No data follows, so the
    // length must be judged before any data is read, or the error would be a truncation.
    ByteVec too_large = header(kMore);
    append_be64(too_large, 0);
    append_be64(too_large, 67108865);
    ByteVec bad_xz = header(kMore);
    chunk(bad_xz, 0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00});
    // The wrong-magic input is a full 12 bytes long, so its error can't come from running short.
    // "pbzx1234" has only four of the eight flag bytes and reports the same text as cut chunk
    // flags.
    const std::vector<Case> cases = {
        {"short magic", bytes_of("pbz"), DdiExtractError::truncated("pbzx magic")},
        {"wrong magic", bytes_of("pbzy12345678"), DdiExtractError::of(K::NotPbzx)},
        {"short header flags", bytes_of("pbzx1234"), DdiExtractError::truncated("pbzx flags")},
        {"chunk flags cut", cut_flags, DdiExtractError::truncated("pbzx flags")},
        {"chunk length cut", cut_length, DdiExtractError::truncated("pbzx chunk length")},
        {"chunk data cut", cut_data, DdiExtractError::truncated("pbzx chunk")},
        {"chunk too large", too_large, DdiExtractError::chunk_too_large(67108865)},
    };
    // Errors are compared whole, so a case also pins the text or number the error carries, not
    // just its kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = drain(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // Kept out of the table because only the kind and the prefix are fixed here; the rest of the
    // text is left open.
    auto xz = drain(bad_xz);
    ASSERT_FALSE(xz.ok());
    EXPECT_EQ(xz.error().kind, K::Decompress);
    EXPECT_TRUE(xz.error().text.starts_with("pbzx xz chunk: ")) << xz.error().text;
}

TEST(Pbzx, LargestChunkLengthIsAccepted) {
    // The length is accepted: the fault is the data that is not there.
    ByteVec b = header(kMore);
    append_be64(b, 0);
    append_be64(b, 67108864);
    EXPECT_EQ(drain(b).error(), DdiExtractError::truncated("pbzx chunk"));
}

TEST(Pbzx, DecodedChunkIsCapped) {
    TempDir dir;
    const ByteVec xz = xz_compress(ByteVec(100000, 'a'), dir.path());
    ByteVec out;
    // The limit is inclusive: 100000 decoded bytes fit a limit of 100000, and 99999 is one too
    // few.
    auto fits = decode_xz_chunk(xz, out, 100000);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(*fits, 100000u);
    EXPECT_EQ(decode_xz_chunk(xz, out, 99999).error().kind, K::ChunkDecodesTooLarge);
}

// The xz stream's index (its record of the decoded size) set to `decoded`,
// with the index's check value made right again: a stream that contradicts
// itself only where it matters here.
ByteVec with_indexed_size(ByteVec xz, std::uint32_t decoded) {
    // Reads a little-endian 32-bit value. Each byte is widened to unsigned before the shift,
    // because a promoted int shifted by 24 could reach the sign bit.
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(xz[at]) | std::uint32_t(xz[at + 1]) << 8 | std::uint32_t(xz[at + 2]) << 16 |
               std::uint32_t(xz[at + 3]) << 24;
    };
    // An xz stream ends in a 12-byte footer: check value, index size, stream flags, magic. This
    // holds only if nothing follows the stream, so `xz` must come without padding.
    const std::size_t footer = xz.size() - 12;
    // The footer stores the index size in units of four bytes, less one. A stored 2 means (2 + 1)
    // * 4 = 12 bytes, counting the index's own check value.
    const std::size_t index = footer - (std::size_t(le32(footer + 4)) + 1) * 4;
    // Sizes in the index are stored seven bits per byte, lowest first, and a set top bit means
    // another byte follows. This returns the position just past such a number.
    auto vli_end = [&](std::size_t at) {
        while (xz[at] & 0x80) ++at;
        return at + 1;
    };
    // Indicator, record count 1, then the one record: unpadded size, decoded size.
    EXPECT_EQ(xz[index], 0);
    EXPECT_EQ(xz[index + 1], 1);
    const std::size_t size_at = vli_end(index + 2);
    const std::size_t size_end = vli_end(size_at);
    ByteVec vli;
    // For 100000 this writes A0 8D 06: the low seven bits 0x20 and then 0x0D, each with the top
    // bit set, and a final 6 without it.
    for (std::uint32_t v = decoded;; v >>= 7) {
        vli.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
    }
    // A different length would shift the rest of the index and make the footer's index size wrong.
    // Three bytes hold 16384 to 2097151, which covers every size the tests put in place of 100000.
    EXPECT_EQ(vli.size(), size_end - size_at) << "the test keeps the index's length";
    std::copy(vli.begin(), vli.end(), xz.begin() + static_cast<std::ptrdiff_t>(size_at));
    const std::size_t crc_at = footer - 4;
    // zlib's crc32 computes the same CRC-32 that xz uses. It covers the index from its first byte
    // through its padding, but not the four bytes of the check value itself, which are stored
    // lowest byte first. The footer's own check doesn't cover the index contents, so the footer
    // can stay as it is.
    const auto crc = static_cast<std::uint32_t>(crc32(0, xz.data() + index, static_cast<uInt>(crc_at - index)));
    for (int i = 0; i < 4; ++i) xz[crc_at + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return xz;
}

TEST(Pbzx, ChunkDecodesWhateverItsEndLooksLike) {
    TempDir dir;
    ByteVec data(100000);
    // The i / 251 term shifts the pattern as it goes on, so a block of output put in the wrong
    // place is less likely to match by chance.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const ByteVec xz = xz_compress(data, dir.path());
    ByteVec padded = xz;
    padded.insert(padded.end(), 8, 0);  // stream padding
    ByteVec trailing = xz;
    for (char c : std::string("junk")) trailing.push_back(static_cast<std::uint8_t>(c));
    // In the second and third inputs the last 12 bytes are not the footer, so a decoder that looks
    // for the index from the end can't find it there. All three must decode alike and obey the
    // same limit.
    for (const ByteVec* chunk : std::initializer_list<const ByteVec*>{&xz, &padded, &trailing}) {
        ByteVec out(5, 0xEE);  // a reused buffer's old bytes
        // `out` need not be empty on entry. The result is the first *n bytes of it, and none of
        // the old 0xEE bytes may remain among them.
        auto n = decode_xz_chunk(*chunk, out, 100000);
        ASSERT_TRUE(n.ok()) << n.error().text;
        ASSERT_EQ(*n, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(decode_xz_chunk(*chunk, out, 99999).error().kind, K::ChunkDecodesTooLarge);
    }
    // An index that says less, or more, than the data holds.
    for (const std::uint32_t lie : {99999u, 100001u}) {
        ByteVec out;
        // The wrong sizes lie one byte to either side of the true 100000, so a check that allowed
        // any slack would let one through.
        auto n = decode_xz_chunk(with_indexed_size(xz, lie), out);
        ASSERT_FALSE(n.ok()) << lie;
        EXPECT_EQ(n.error().kind, K::Decompress) << lie;
    }
    ByteVec out;
    // The control for the loop above: rewriting the index with its true size still decodes, so the
    // failures there come from the size and not from the rewriting.
    ASSERT_TRUE(decode_xz_chunk(with_indexed_size(xz, 100000), out).ok()) << "the rewrite itself is sound";
    // An empty stream, and a truncated one.
    auto empty = decode_xz_chunk(xz_compress({}, dir.path()), out);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0u);
    // Twenty bytes take off the whole 12-byte footer and the last eight bytes of the index.
    auto cut = decode_xz_chunk(ByteVec(xz.begin(), xz.end() - 20), out);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, K::Decompress);
}

TEST(Pbzx, IndexedSizeIsTrustedOnlyAsFarAsTheChunk) {
    // A chunk of a few hundred bytes whose index claims 2,000,000 decoded
    // bytes: counted before anything is allocated for it, and refused.
    TempDir dir;
    const ByteVec xz = xz_compress(ByteVec(100000, 'a'), dir.path());
    // Makes sure the claim is more than 64 times the size of the chunk. If the compressed data
    // were larger, the test would no longer show an implausible claim.
    ASSERT_LT(xz.size() * 64, 2000000u);
    ByteVec out;
    auto lie = decode_xz_chunk(with_indexed_size(xz, 2000000), out);
    ASSERT_FALSE(lie.ok());
    EXPECT_EQ(lie.error().kind, K::Decompress);
    // A new vector has capacity 0, so any reserve or resize before the refusal would show here,
    // even if it was undone by a later clear.
    EXPECT_EQ(out.capacity(), 0u) << "allocated what the index claimed";
    // The same chunk with its true index still decodes at its exact size.
    auto n = decode_xz_chunk(xz, out);
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(*n, 100000u);
    EXPECT_EQ(out.size(), 100000u);
}

// --- cpio ---

ExtractResult<CpioEntry> extract(const ByteVec& archive, std::string_view wanted, ByteVec& body) {
    MemoryStream s(archive);
    VectorSink sink;
    auto r = extract_cpio_member(s, wanted, sink);
    // Copied on failure too, so `body` then holds whatever reached the sink before the fault.
    body = sink.data;
    return r;
}

// One odc entry by hand.
ByteVec odc_entry(const std::string& name_field, const std::string& size_field, const ByteVec& name,
                  const ByteVec& body, const std::string& mode = "100644") {
    // The adjacent literals join before `+` applies. With the fields given, the header is 76
    // bytes: eight fields of 6 digits, the 11-digit time, the 6-digit name size and the 11-digit
    // body size. The last two are passed as text and not checked against `name` and `body`, so a
    // test can make them wrong.
    std::string h = "070707" "000001" "000002" + mode + "000000" "000000" "000001" "000000" "00000000000" +
                    name_field + size_field;
    ByteVec out = bytes_of(h);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Zero-padded octal: oct(11, 6) gives "000013". The width is only a minimum, so a value too big
// for its field would lengthen the header and shift what follows.
std::string oct(std::uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
    return buf;
}

// The name size counts the closing NUL. named("a", "body") is 76 + 2 + 4 = 82 bytes, with a name
// size of "000002".
ByteVec named(const std::string& name, const ByteVec& body) {
    ByteVec n = bytes_of(name);
    n.push_back(0);
    return odc_entry(oct(n.size(), 6), oct(body.size(), 11), n, body);
}

TEST(Cpio, ExtractsFromArchivesOfCpioAndBsdtar) {
    TempDir dir;
    const ByteVec dmg = pseudo_random(150000, 9);
    write_tree(dir / "payload", {{"Library/Developer/DeveloperDiskImages/iOS_DDI.dmg", std::string(dmg.begin(), dmg.end())},
                                  {"Applications/Other.app/big", std::string(100000, 'z')},
                                  {"Library/empty/", ""}});
    for (const std::string tool : {"cpio", "bsdtar"}) {
        SCOPED_TRACE(tool);
        const ByteVec archive = cpio_of(dir / "payload", tool, "odc");
        ByteVec body;
        auto e = extract(archive, "iOS_DDI.dmg", body);
        ASSERT_TRUE(e.ok()) << describe_extract_error(e.error());
        // Only the end of the name is checked, which leaves open what path prefix each tool
        // writes.
        EXPECT_TRUE(e->name.ends_with("Library/Developer/DeveloperDiskImages/iOS_DDI.dmg")) << e->name;
        EXPECT_EQ(e->file_size, dmg.size());
        EXPECT_EQ(body, dmg);
        // Through a pbzx stream, as in a package.
        auto pbzx = open_bytes(make_pbzx(archive, 50000, dir.path()));
        // The archive goes in at a chunk size of 50000, so the 150000-byte member spans several
        // chunks and its body has to be read across their borders.
        ASSERT_TRUE(pbzx.ok());
        VectorSink sink;
        ASSERT_TRUE(extract_cpio_member(**pbzx, "iOS_DDI.dmg", sink).ok());
        EXPECT_EQ(sink.data, dmg);

        ByteVec none;
        // The error names the general thing that was looked for, not the name passed in.
        EXPECT_EQ(extract(archive, "XcodeSystemResources.pkg", none).error(),
                  DdiExtractError::member_missing("a file inside the Xcode payload"));
        // The new ASCII format is refused at its first header.
        EXPECT_EQ(extract(cpio_of(dir / "payload", tool, "newc"), "iOS_DDI.dmg", none).error().kind, K::BadCpio);
    }
}

TEST(Cpio, WalkShapes) {
    ByteVec body;
    // Suffix of the whole name; the first match wins; no trailer needed.
    ByteVec a = named("old_iOS_DDI.dmg", bytes_of("first"));
    const ByteVec b = named("iOS_DDI.dmg", bytes_of("second"));
    a.insert(a.end(), b.begin(), b.end());
    auto e = extract(a, "iOS_DDI.dmg", body);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->name, "old_iOS_DDI.dmg");
    EXPECT_EQ(body, bytes_of("first"));

    // The walk stops at the trailer.
    ByteVec t = named("TRAILER!!!", {});
    t.insert(t.end(), b.begin(), b.end());
    // The wanted member does follow the trailer, so finding it would mean the walk had gone on too
    // far.
    EXPECT_EQ(extract(t, "iOS_DDI.dmg", body).error().kind, K::MemberMissing);

    // A name shorter than the wanted one never matches; a name without NUL keeps its bytes.
    const ByteVec short_name = named("DDI.dmg", bytes_of("x"));
    EXPECT_EQ(extract(short_name, "iOS_DDI.dmg", body).error().kind, K::MemberMissing);
    // The stated name size is 11, exactly the letters of the name. Cutting the last byte without
    // looking would leave "iOS_DDI.dm", which doesn't match.
    const ByteVec no_nul = odc_entry(oct(11, 6), oct(2, 11), bytes_of("iOS_DDI.dmg"), bytes_of("ok"));
    ASSERT_TRUE(extract(no_nul, "iOS_DDI.dmg", body).ok());
    EXPECT_EQ(body, bytes_of("ok"));

    // Only one closing NUL is dropped, so a name of two NULs becomes a name of one.
    const ByteVec two_nul_bytes = odc_entry(oct(2, 6), oct(0, 11), ByteVec{0, 0}, {});
    MemoryStream two_nuls(two_nul_bytes);
    auto entry = next_cpio_entry(two_nuls);
    ASSERT_TRUE(entry.ok()) << describe_extract_error(entry.error());
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ((*entry)->name, std::string(1, '\0'));

    // Invalid UTF-8 in a name is replaced, not refused.
    const ByteVec bad_utf8_bytes = odc_entry(oct(3, 6), oct(0, 11), ByteVec{'a', 0xFF, 0}, {});
    // The byte 0xFF can't occur in UTF-8. It becomes U+FFFD, which is EF BF BD, and the closing
    // NUL is dropped as usual.
    MemoryStream bad_utf8(bad_utf8_bytes);
    EXPECT_EQ((*next_cpio_entry(bad_utf8))->name, "a\xEF\xBF\xBD");
}

TEST(Cpio, Faults) {
    struct Case {
        const char* what;
        ByteVec bytes;
        DdiExtractError error;
    };
    const ByteVec good = named("a", bytes_of("body"));
    // `good` is 82 bytes, so the cut at 77 leaves the 76-byte header and one of two name bytes. A
    // name size of spaces reads as 0 and is refused for that. The bad-magic input is a full 76
    // bytes, so it can't fail as truncated. The largest fields are 262143 for a name and
    // 8589934591 for a body; a body that is skipped must be found short just like one that is
    // wanted.
    const std::vector<Case> cases = {
        {"header cut", ByteVec(good.begin(), good.begin() + 40), DdiExtractError::truncated("cpio header")},
        {"name cut", ByteVec(good.begin(), good.begin() + 77), DdiExtractError::truncated("cpio name")},
        {"body cut", ByteVec(good.begin(), good.end() - 1), DdiExtractError::truncated("cpio body")},
        {"name size of spaces", odc_entry("      ", oct(0, 11), {}, {}), DdiExtractError::of(K::BadCpio)},
        {"name size 0", odc_entry(oct(0, 6), oct(0, 11), {}, {}), DdiExtractError::of(K::BadCpio)},
        {"mode not octal", odc_entry(oct(2, 6), oct(0, 11), bytes_of("a"), {}, "10064x"), DdiExtractError::of(K::BadCpio)},
        {"bad magic", bytes_of(std::string(76, '0')), DdiExtractError::of(K::BadCpio)},
        // The largest sizes the fields hold, with nothing behind them.
        {"largest name size", odc_entry("777777", oct(0, 11), bytes_of("a"), {}), DdiExtractError::truncated("cpio name")},
        {"largest body, wanted", odc_entry(oct(2, 6), "77777777777", ByteVec{'a', 0}, bytes_of("x")),
         DdiExtractError::truncated("cpio body")},
        {"largest body, skipped", odc_entry(oct(2, 6), "77777777777", ByteVec{'b', 0}, bytes_of("x")),
         DdiExtractError::truncated("cpio body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVec body;
        auto r = extract(c.bytes, "a", body);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Cpio, OctalFields) {
    struct Case {
        std::string field;
        std::optional<std::uint64_t> value;
    };
    // Spaces around the digits and one leading plus are accepted, a field of spaces is 0, and a
    // sign without digits or a minus is refused. The literals are split after the hex escapes
    // because an escape would otherwise swallow the digits that follow. The last two fields are
    // 2^64 - 1, which fits, and 2^64, which doesn't.
    const std::vector<Case> cases = {
        {"000017", 15},   {"     7", 7},     {"7     ", 7},      {"      ", 0},
        {" +17  ", 15},   {"+", std::nullopt}, {"  -   ", std::nullopt}, {"-1    ", std::nullopt},
        {"000008", std::nullopt}, {"1 2   ", std::nullopt}, {"\t\n12\v ", 10},
        {"\xC2\xA0" "12\xE3\x80\x80", 10},  // Unicode spaces around
        {"\xFF" "12345", std::nullopt},
        {"1777777777777777777777", UINT64_MAX}, {"2000000000000000000000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The letters on both sides are not octal digits, so a parser that strayed outside the
        // given offset and length would refuse a field that should be accepted.
        const ByteVec h = bytes_of("xx" + c.field + "yy");
        auto r = parse_cpio_octal_field(h, 2, c.field.size());
        if (c.value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, K::BadCpio);
        }
    }
}

// A pbzx fault inside the cpio walk arrives as Io with the pbzx error's text.
TEST(Cpio, PbzxErrorsSurfaceWithTheirOwnText) {
    ByteVec b = header(kMore);
    append_be64(b, 0);
    append_be64(b, 67108865);
    // Opening succeeds because the bad length belongs to the first chunk and not to the header. It
    // comes to light when the cpio walk asks for its first bytes.
    auto r = open_bytes(b);
    ASSERT_TRUE(r.ok());
    VectorSink sink;
    auto e = extract_cpio_member(**r, "iOS_DDI.dmg", sink);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), DdiExtractError::io("the archive declares an impossible chunk size (67108865 bytes)"));
}

}  // namespace
}  // namespace ddi_test
