/*
 * Checks the byte reader and writer and the free load and store functions. One table of six fixed
 * widths and byte orders drives the first three tests; each entry hides its integer type behind
 * std::function, so a single loop covers 16, 32 and 64 bits. The other tests cover bulk reads,
 * seeking, clamping and widths chosen at run time. A rule checked throughout is that a refused
 * read, skip, seek or patch leaves the cursor or the buffer as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/bytes.hpp"

using veltrani::ByteReader;
using veltrani::ByteWriter;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sample every width reads from: distinct bytes so that a swapped or
// shifted byte shows.
const Bytes kSample = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe};

// Values travel as 64-bit integers whatever the width, and the callbacks convert to and from the
// real type.
struct WidthCase {
    const char* name;
    std::size_t width;
    std::uint64_t value;  // kSample's first `width` bytes in this order
    std::function<std::optional<std::uint64_t>(ByteReader&)> read;
    std::function<void(ByteWriter&, std::uint64_t)> write;
    std::function<std::uint64_t(const std::uint8_t*)> load;
    std::function<void(std::uint8_t*, std::uint64_t)> store;
    std::function<bool(ByteWriter&, std::size_t, std::uint64_t)> patch;
};

// Keeps "no value" apart from a value of zero. The braces reject a narrowing conversion at compile
// time.
template <class T>
std::optional<std::uint64_t> widen(std::optional<T> v) {
    if (!v) return std::nullopt;
    return std::uint64_t{*v};
}

// NAME is pasted into the function names, so be16 yields read_be16, write_be16, load_be16,
// store_be16 and patch_be16. It also becomes the case's name, whose first two letters a test below
// uses to tell the byte order.
#define WIDTH_CASE(NAME, WIDTH, VALUE, T)                                                              \
    WidthCase {                                                                                        \
        #NAME, WIDTH, VALUE, [](ByteReader& r) { return widen(r.read_##NAME()); },                    \
            [](ByteWriter& w, std::uint64_t v) { w.write_##NAME(static_cast<T>(v)); },                 \
            [](const std::uint8_t* p) -> std::uint64_t { return veltrani::load_##NAME(p); },           \
            [](std::uint8_t* p, std::uint64_t v) { veltrani::store_##NAME(p, static_cast<T>(v)); },    \
            [](ByteWriter& w, std::size_t at, std::uint64_t v) { return w.patch_##NAME(at, static_cast<T>(v)); } \
    }

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for each test. The sample starts 01 23, hence 0x0123 for be16 and 0x2301 for le16.
const std::vector<WidthCase>& width_cases() {
    static const std::vector<WidthCase> cases = {
        WIDTH_CASE(be16, 2, 0x0123, std::uint16_t),
        WIDTH_CASE(le16, 2, 0x2301, std::uint16_t),
        WIDTH_CASE(be32, 4, 0x01234567, std::uint32_t),
        WIDTH_CASE(le32, 4, 0x67452301, std::uint32_t),
        WIDTH_CASE(be64, 8, 0x0123456789abcdefULL, std::uint64_t),
        WIDTH_CASE(le64, 8, 0xefcdab8967452301ULL, std::uint64_t),
    };
    return cases;
}

}  // namespace

TEST(ByteReader, ReadsEveryWidthAndOrderAtTheEndAndFailsPastIt) {
    for (const auto& c : width_cases()) {
        SCOPED_TRACE(c.name);
        // Exactly enough: reads, and leaves nothing.
        ByteReader exact(std::span<const std::uint8_t>(kSample).first(c.width));
        EXPECT_EQ(c.read(exact), c.value);
        EXPECT_EQ(exact.position(), c.width);
        EXPECT_TRUE(exact.at_end());
        // Nothing left: fails and stays.
        EXPECT_EQ(c.read(exact), std::nullopt);
        EXPECT_EQ(exact.position(), c.width);

        // One byte short, after a byte already read: fails, and the cursor
        // stays on the offset the value started at.
        ByteReader shy(std::span<const std::uint8_t>(kSample).first(c.width));
        // Takes one byte of the exact width, so a be32 read then finds three bytes where it needs
        // four.
        ASSERT_EQ(shy.read_u8(), 0x01);
        EXPECT_EQ(c.read(shy), std::nullopt);
        EXPECT_EQ(shy.position(), 1u);
        EXPECT_EQ(shy.remaining(), c.width - 1);

        // At an odd offset (no alignment needed).
        ByteReader odd(kSample, 1);
        auto v = c.read(odd);
        ASSERT_TRUE(v);
        std::uint64_t expect = 0;
        for (std::size_t i = 0; i < c.width; ++i) {
            const std::uint64_t b = kSample[1 + i];
            // Rebuilds the value by shifting, independently of the code under test: bytes 23 45
            // give 0x2345 for be16 and 0x4523 for le16.
            expect |= std::string_view(c.name).starts_with("be") ? b << (8 * (c.width - 1 - i)) : b << (8 * i);
        }
        EXPECT_EQ(*v, expect);
    }
}

TEST(ByteWriter, WritesEveryWidthAndOrderAsTheReaderReadsIt) {
    for (const auto& c : width_cases()) {
        SCOPED_TRACE(c.name);
        // The byte already present shows that the writer appends, and that its position counts
        // what the buffer held before: 1 + width after one write.
        Bytes out = {0xaa};
        ByteWriter w(out);
        c.write(w, c.value);
        Bytes expect = {0xaa};
        expect.insert(expect.end(), kSample.begin(), kSample.begin() + static_cast<std::ptrdiff_t>(c.width));
        EXPECT_EQ(out, expect);
        EXPECT_EQ(w.position(), 1 + c.width);

        // The free forms agree with both.
        EXPECT_EQ(c.load(kSample.data()), c.value);
        // One spare zero byte on each side reveals a store that writes outside its width.
        Bytes stored(c.width + 2, 0);
        c.store(stored.data() + 1, c.value);
        EXPECT_EQ(stored.front(), 0);
        EXPECT_EQ(stored.back(), 0);
        EXPECT_EQ(c.load(stored.data() + 1), c.value);

        // Values past the width are cut to it, not spilled.
        Bytes cut;
        ByteWriter cw(cut);
        c.write(cw, ~std::uint64_t{0});
        EXPECT_EQ(cut, Bytes(c.width, 0xff));
    }
}

TEST(ByteWriter, PatchesInsideWhatWasWrittenAndRefusesBeyond) {
    for (const auto& c : width_cases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        ByteWriter w(out);
        w.write_u8(0x11);
        const std::size_t at = w.position();
        // Reserves the field with zeros to be filled in later, between two marker bytes that the
        // patch must not touch. For be16 the buffer is 11 00 00 22 and at is 1.
        w.write_zeros(c.width);
        w.write_u8(0x22);

        ASSERT_TRUE(c.patch(w, at, c.value));
        ByteReader r(out, at);
        EXPECT_EQ(c.read(r), c.value);
        EXPECT_EQ(out.front(), 0x11);
        EXPECT_EQ(out.back(), 0x22);

        // Ending exactly at the end fits; one further, or an offset past the
        // end (including one that would wrap), changes nothing.
        const Bytes before = out;
        EXPECT_TRUE(c.patch(w, out.size() - c.width, c.value));
        // The patch that fitted overwrote the last marker byte, so the content is put back before
        // the refusals are compared with it.
        out = before;
        // In the be16 case the buffer has 4 bytes: offset 2 ends at 4 and fits, offset 3 would end
        // at 5. SIZE_MAX plus the width would wrap to a small number, so a plain sum could not
        // detect it.
        EXPECT_FALSE(c.patch(w, out.size() - c.width + 1, c.value));
        EXPECT_FALSE(c.patch(w, out.size() + 1, c.value));
        EXPECT_FALSE(c.patch(w, SIZE_MAX, c.value));
        EXPECT_EQ(out, before);
    }
    Bytes empty;
    ByteWriter w(empty);
    EXPECT_FALSE(w.patch_u8(0, 1));
    EXPECT_TRUE(empty.empty());
}

TEST(ByteReader, BytesSkipSeekAndVariableWidths) {
    ByteReader r(kSample);
    EXPECT_EQ(r.size(), kSample.size());
    auto head = r.read_bytes(3);
    ASSERT_TRUE(head);
    EXPECT_EQ(Bytes(head->begin(), head->end()), (Bytes{0x01, 0x23, 0x45}));
    EXPECT_EQ(r.peek_u8(), 0x67);
    EXPECT_EQ(r.position(), 3u);

    // Too many: nothing taken, nothing skipped.
    EXPECT_EQ(r.read_bytes(7), std::nullopt);
    EXPECT_FALSE(r.skip(7));
    EXPECT_FALSE(r.skip(SIZE_MAX));
    EXPECT_EQ(r.position(), 3u);

    EXPECT_TRUE(r.skip(2));
    // The skip went from offset 3 to 5, where 0xab stands.
    EXPECT_EQ(r.read_u8(), 0xab);
    EXPECT_EQ(r.rest().size(), 3u);

    // Variable widths: 1 to 8 only, and only what is there.
    EXPECT_EQ(r.read_be(3), 0xcdeffeu);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.read_bytes(0)->size(), 0u);  // an empty read at the end is fine
    EXPECT_EQ(r.read_u8(), std::nullopt);
    EXPECT_EQ(r.peek_u8(), std::nullopt);

    ASSERT_TRUE(r.seek(0));
    EXPECT_EQ(r.read_le(3), 0x452301u);
    // Widths 0 and 9 are refused for being out of range, and the cursor stays at 3.
    EXPECT_EQ(r.read_be(0), std::nullopt);
    EXPECT_EQ(r.read_be(9), std::nullopt);
    EXPECT_EQ(r.position(), 3u);
    EXPECT_FALSE(r.seek(kSample.size() + 1));
    EXPECT_EQ(r.position(), 3u);

    // Unlike skip, which refuses a count that is too large, this stops at the end.
    r.skip_at_most(100);
    EXPECT_TRUE(r.at_end());

    // A start past the end is clamped, never outside the bytes.
    ByteReader beyond(kSample, 100);
    EXPECT_EQ(beyond.position(), kSample.size());
    EXPECT_EQ(beyond.remaining(), 0u);

    ByteReader none;
    EXPECT_EQ(none.read_be64(), std::nullopt);
    EXPECT_TRUE(none.at_end());
}

TEST(ByteWriter, VariableWidthsBytesAndFreeForms) {
    Bytes out;
    ByteWriter w(out);
    w.write_be(0x0a0b0c, 3);
    w.write_le(0x0a0b0c, 3);
    w.write_bytes(std::string_view("hi"));
    const std::array<std::uint8_t, 2> two{7, 8};
    w.write_bytes(two);
    w.write_zeros(2);
    EXPECT_EQ(out, (Bytes{0x0a, 0x0b, 0x0c, 0x0c, 0x0b, 0x0a, 'h', 'i', 7, 8, 0, 0}));
    // The writer works on the caller's vector itself, not on a copy.
    EXPECT_EQ(&w.buffer(), &out);

    std::array<std::uint8_t, 5> b{};
    veltrani::store_be(b.data(), 0x0102030405ULL, 5);
    EXPECT_EQ(b, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(veltrani::load_be(b.data(), 5), 0x0102030405ULL);
    EXPECT_EQ(veltrani::load_le(b.data(), 5), 0x0504030201ULL);
    veltrani::store_le(b.data(), 0x0102030405ULL, 5);
    EXPECT_EQ(b, (std::array<std::uint8_t, 5>{5, 4, 3, 2, 1}));
    // A width of zero loads as 0 here, whereas the reader's read_be(0) gives no value.
    EXPECT_EQ(veltrani::load_be(b.data(), 0), 0u);
}
