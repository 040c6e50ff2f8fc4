/*
 * Exercises the xar reader at each of its stages: the fixed header, the zlib-compressed table of
 * contents, the walk over its XML, the member lookup and the opening of a member's data. Real
 * archives come from bsdtar through xar_of; the faulty or unusual ones are built by hand with
 * make_xar, toc and file_xml. parse_xar_toc and inflate_xar_toc are also called directly, so that
 * their limits and results can be checked without a header around them. The helpers read_member
 * and open_error each start again from the raw bytes, so the tests share no reader state.
 */
#include "ddi_extract/xar.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <zlib.h>

#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;
using K = DdiExtractError::Kind;

// Runs the whole path of open, find, open member and read to the end. Each failure comes back as
// text in angle brackets, so a caller's comparison with the expected contents fails and shows the
// stage that broke.
std::string read_member(const ByteVec& archive_bytes, std::string_view name) {
    MemoryInput in(archive_bytes);
    auto archive = open_xar_archive(in);
    EXPECT_TRUE(archive.ok()) << (archive.ok() ? "" : describe_extract_error(archive.error()));
    if (!archive) return "<no archive>";
    const XarMember* m = find_xar_member(*archive, name);
    if (!m) return "<no member>";
    auto stream = open_xar_member(*archive, in, *m);
    if (!stream) return "<error " + describe_extract_error(stream.error()) + ">";
    std::string out;
    std::uint8_t buf[7];  // small reads cross the inflater's pieces
    for (;;) {
        auto n = (*stream)->read(buf);
        if (!n) return "<read error " + describe_extract_error(n.error()) + ">";
        // A read of zero bytes marks the end; a shorter read than the buffer does not, so only the
        // returned count is appended.
        if (*n == 0) break;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    return out;
}

// For input that must be refused. If it opens after all, the expectation fails and a default error
// is returned, because error() may not be used on a success.
DdiExtractError open_error(const ByteVec& bytes) {
    MemoryInput in(bytes);
    auto a = open_xar_archive(in);
    EXPECT_FALSE(a.ok());
    return a.ok() ? DdiExtractError{} : a.error();
}

// Wraps file elements in the smallest document the tests need; the text is still uncompressed.
std::string toc(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>" + files + "</toc></xar>";
}

// The offset counts from the start of the heap, the data area behind the table of contents, and
// not from the start of the file. Without extra the member is stored uncompressed.
std::string file_xml(const std::string& name, std::uint64_t offset, std::uint64_t length,
                     const std::string& extra = "<encoding style=\"application/octet-stream\"/>") {
    return "<file><name>" + name + "</name><type>file</type><data><offset>" + std::to_string(offset) +
           "</offset><length>" + std::to_string(length) + "</length>" + extra + "</data></file>";
}

// Archives made by bsdtar, with each member compression it writes.
TEST(Xar, ReadsMembersOfBsdtarArchives) {
    TempDir dir;
    // The closing "end" differs from the 200000 repeated letters, so a lost or cut tail shows up
    // in the comparison.
    const std::string big(200000, 'p');
    write_tree(dir / "src", {{"Payload", big + "end"}, {"Sub/Inner/file2", "world"}, {"EmptyDir/", ""}});
    for (const std::string compression : {"none", "gzip"}) {
        for (bool xattrs : {false, true}) {
            SCOPED_TRACE(compression + (xattrs ? " with xattrs" : ""));
            if (xattrs) {
                // Extended attributes give every file an <ea> block with a name,
                // offset and encoding of its own.
                const std::string note(300, 'x');
                // Flags of 0 create the attribute or replace it, so the gzip round can set it
                // again on the same file. The temporary directory must lie on a file system that
                // takes user attributes.
                ASSERT_EQ(::setxattr((dir / "src/Payload").c_str(), "user.note", note.data(), note.size(), 0), 0);
            }
            const ByteVec xar = xar_of(dir / "src", compression, xattrs);
            MemoryInput in(xar);
            auto archive = open_xar_archive(in);
            ASSERT_TRUE(archive.ok()) << describe_extract_error(archive.error());
            std::vector<std::string> paths;
            for (const auto& m : archive->members) paths.push_back(m.path);
            // Sorted because the order of members in the archive is not part of the expectation.
            // Directories, the empty one included, must not appear.
            std::sort(paths.begin(), paths.end());
            EXPECT_EQ(paths, (std::vector<std::string>{"Payload", "Sub/Inner/file2"}));
            EXPECT_EQ(read_member(xar, "Payload"), big + "end");
            // The bare name has to match the end of "Sub/Inner/file2".
            EXPECT_EQ(read_member(xar, "file2"), "world");
            const XarMember* p = find_xar_member(*archive, "Payload");
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->encoding, compression == "none" ? XarEncoding::Stored : XarEncoding::ZlibCompressed);
        }
    }
}

// An unsupported compression must not spoil the whole archive: opening and lookup succeed, and the
// error comes only when that member is opened.
TEST(Xar, Bzip2MemberIsListedButNotOpened) {
    TempDir dir;
    write_tree(dir / "src", {{"Payload", "data"}});
    const ByteVec xar = xar_of(dir / "src", "bzip2");
    MemoryInput in(xar);
    auto archive = open_xar_archive(in);
    ASSERT_TRUE(archive.ok());
    const XarMember* m = find_xar_member(*archive, "Payload");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->encoding, XarEncoding::Other);
    auto s = open_xar_member(*archive, in, *m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(describe_extract_error(s.error()),
              "this disk image uses an archive compression we don't read compression, which we don't support yet");
}

TEST(Xar, HeaderFaults) {
    EXPECT_EQ(open_error({}).kind, K::EmptyFile);
    // Twenty bytes are fewer than the 28 of the fixed header. The length is checked before the
    // magic, or this would be NotXar.
    EXPECT_EQ(open_error(ByteVec(20, 'x')), DdiExtractError::truncated("xar header"));
    ByteVec not_xar = make_xar(toc(""), {});
    not_xar[0] = 'X';
    EXPECT_EQ(open_error(not_xar).kind, K::NotXar);

    // Builds only a header: magic, header size, version, compressed and uncompressed length of the
    // table of contents, checksum kind. The fields take 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes, which is
    // the size it declares.
    auto with_toc_length = [](std::uint64_t len) {
        ByteVec h = bytes_of("xar!");
        append_be16(h, 28);
        append_be16(h, 1);
        append_be64(h, len);
        append_be64(h, 0);
        append_be32(h, 0);
        return h;
    };
    EXPECT_EQ(open_error(with_toc_length(0)).kind, K::NotXar);
    // One byte over 64 MiB, refused by the header check before the missing data matters.
    EXPECT_EQ(open_error(with_toc_length(67108865)).kind, K::NotXar);
    // The largest length is accepted; the file is then too short for it.
    EXPECT_EQ(open_error(with_toc_length(67108864)), DdiExtractError::truncated("xar table of contents"));

    // The declared length matches the four bytes present, so the truncation check passes and zlib
    // is the one to reject them.
    ByteVec bad_zlib = with_toc_length(4);
    bad_zlib.insert(bad_zlib.end(), {1, 2, 3, 4});
    const auto e = open_error(bad_zlib);
    EXPECT_EQ(e.kind, K::Decompress);
    EXPECT_TRUE(e.text.starts_with("xar toc: ")) << e.text;

    // Here the compression is sound and the XML is not: the toc end tag arrives while file is
    // still open.
    const ByteVec bad_xml = make_xar("<xar><toc><file></toc></xar>", {});
    EXPECT_EQ(open_error(bad_xml).kind, K::Xml);
}

// With a 64-byte header the table of contents starts 36 bytes later than usual. A reader that
// assumed 28 would try to inflate the padding.
TEST(Xar, HeaderLargerThanFixedPartIsSkipped) {
    const std::string heap = "hello";
    const ByteVec xar = make_xar(toc(file_xml("Payload", 0, 5)), bytes_of(heap), 64);
    EXPECT_EQ(read_member(xar, "Payload"), "hello");
}

// The header bounds only the compressed size, so the output needs its own limit. The limit is
// inclusive: 3145728 bytes pass at exactly that limit and fail at one less.
TEST(Xar, InflatedTocIsCapped) {
    const ByteVec z = zlib_spaces(3);
    auto fits = inflate_xar_toc(z, 3u << 20);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->size(), 3u << 20);
    auto over = inflate_xar_toc(z, (3u << 20) - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, K::TocTooLarge);
}

TEST(Xar, TocWalk) {
    struct Case {
        const char* what;
        std::string files;
        // Expected path, offset, length and encoding, in the order the walk yields them.
        std::vector<XarMember> members;
    };
    // Bad values never fail the parse; they fall back. An offset of "4 2" becomes 0 and the member
    // stays, while a length of "-5", or one too big for 64 bits, becomes 0 and so drops the
    // member. Names inside ea or CDATA must not count as the first name, or "Payload" and "shown"
    // would be lost.
    const std::vector<Case> cases = {
        {"nested path", "<file><name>XcodeSystemResources.pkg</name><type>directory</type>" + file_xml("Payload", 3, 9) +
                            "</file>",
         {{"XcodeSystemResources.pkg/Payload", 3, 9, XarEncoding::Stored}}},
        {"zero length is no member", file_xml("Content", 0, 0), {}},
        {"not a file", "<file><name>d</name><type>directory</type><data><length>5</length></data></file>", {}},
        {"no encoding is stored", "<file><name>a</name><type>file</type><data><length>5</length></data></file>",
         {{"a", 0, 5, XarEncoding::Stored}}},
        {"gzip and other styles", file_xml("a", 0, 1, "<encoding style=\"application/x-gzip\"/>") +
                                      file_xml("b", 0, 1, "<encoding style=\"application/x-bzip2\"/>"),
         {{"a", 0, 1, XarEncoding::ZlibCompressed}, {"b", 0, 1, XarEncoding::Other}}},
        {"trimmed numbers", "<file><name> a </name><type>file</type><data><length>\n  42 \n</length>"
                            "<offset>+7</offset></data></file>",
         {{"a", 7, 42, XarEncoding::Stored}}},
        {"malformed numbers read as 0",
         "<file><name>a</name><type>file</type><data><length>9</length><offset>4 2</offset></data></file>"
         "<file><name>b</name><type>file</type><data><length>-5</length></data></file>"
         "<file><name>c</name><type>file</type><data><length>99999999999999999999</length></data></file>",
         {{"a", 0, 9, XarEncoding::Stored}}},
        {"offset outside data ignored",
         "<file><name>a</name><type>file</type><offset>5</offset><data><length>2</length></data></file>",
         {{"a", 0, 2, XarEncoding::Stored}}},
        {"first name counts", "<file><name>a</name><name>b</name><type>file</type><data><length>1</length></data></file>",
         {{"a", 0, 1, XarEncoding::Stored}}},
        {"namespace prefixes",
         "<x:file><x:name>a</x:name><x:type>file</x:type><x:data><x:length>1</x:length></x:data></x:file>",
         {{"a", 0, 1, XarEncoding::Stored}}},
        {"extended attributes ignored",
         "<file><ea><name>com.apple.x</name><offset>100</offset><length>50</length>"
         "<encoding style=\"application/x-bzip2\"/></ea><name>Payload</name><type>file</type>"
         "<data><offset>1</offset><length>2</length><encoding style=\"application/octet-stream\"/></data>"
         "<ea><encoding style=\"application/x-bzip2\"/><name>late</name></ea></file>",
         {{"Payload", 1, 2, XarEncoding::Stored}}},
        {"cdata and comments ignored",
         "<file><name><![CDATA[hidden]]></name><!-- c --><name>shown</name><type>file</type>"
         "<data><length>1</length></data></file>",
         {{"shown", 0, 1, XarEncoding::Stored}}},
        {"open encoding element is not an empty one",
         "<file><name>a</name><type>file</type><data><length>1</length>"
         "<encoding style=\"application/x-bzip2\"></encoding></data></file>",
         {{"a", 0, 1, XarEncoding::Stored}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string xml = toc(c.files);
        auto members = parse_xar_toc(bytes_of(xml));
        ASSERT_TRUE(members.ok()) << describe_extract_error(members.error());
        EXPECT_EQ(*members, c.members);
    }
}

TEST(Xar, MemberPathsAreBoundedByTheToc) {
    // Every level of a deep nesting a member: the paths together grow with
    // the square of the depth, far past the TOC's own size.
    auto nested = [](std::size_t depth, std::size_t name_length) {
        std::string xml = "<xar><toc>";
        for (std::size_t i = 0; i < depth; ++i) {
            xml += "<file><name>" + std::string(name_length, 'n') +
                   "</name><type>file</type><data><length>1</length></data>";
        }
        for (std::size_t i = 0; i < depth; ++i) xml += "</file>";
        return bytes_of(xml + "</toc></xar>");
    };
    // At level k the path has 101k - 1 characters, so 1000 levels add up to about 50 million, from
    // a document of roughly 174 KB.
    const ByteVec toc = nested(1000, 100);
    auto deep = parse_xar_toc(toc);
    ASSERT_FALSE(deep.ok()) << deep->size() << " members";
    EXPECT_EQ(deep.error(), DdiExtractError::xml("the member paths are longer than we read"));
    // The same document through the full open must give the same error, not one reworded on the
    // way.
    const ByteVec compressed = make_xar(std::string(toc.begin(), toc.end()), {});
    MemoryInput in(compressed);
    auto archive = open_xar_archive(in);
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), DdiExtractError::xml("the member paths are longer than we read"));

    // Forty levels total 82780 path characters, well above the document's own 7 KB or so, and are
    // still accepted: ordinary nesting must not hit the bound.
    auto shallow = parse_xar_toc(nested(40, 100));
    ASSERT_TRUE(shallow.ok()) << shallow.error().text;
    ASSERT_EQ(shallow->size(), 40u);
    // The innermost file comes first, since a member is added when its element closes. Its path is
    // 40 names of 100 characters with 39 slashes.
    EXPECT_EQ(shallow->front().path.size(), 40u * 101 - 1);
}

TEST(Xar, TocRefusesEntityDeclarationsAndBadText) {
    // The entity stands for just four letters, so no size limit can explain the refusal.
    const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><xar>&a;</xar>";
    auto r = parse_xar_toc(bytes_of(bomb));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::Xml);
    ByteVec bad = bytes_of(toc("<file><name>"));
    bad.push_back(0xFF);
    const ByteVec rest = bytes_of("</name></file>" + std::string("</toc></xar>"));
    bad.insert(bad.end(), rest.begin(), rest.end());
    EXPECT_EQ(parse_xar_toc(bad).error().kind, K::Xml);
}

TEST(Xar, FindByExactPathThenSuffix) {
    XarArchive a;
    a.members = {{"Foo/Payload", 0, 1, XarEncoding::Stored},
                 {"MyPayload", 0, 1, XarEncoding::Stored},
                 {"Payload", 0, 1, XarEncoding::Stored}};
    // The exact match wins although "Foo/Payload" stands earlier. Results are compared by address:
    // they point into the members vector and last only as long as its elements stay put.
    EXPECT_EQ(find_xar_member(a, "Payload"), &a.members[2]);
    a.members.pop_back();
    EXPECT_EQ(find_xar_member(a, "Payload"), &a.members[0]);
    EXPECT_EQ(find_xar_member(a, "Content"), nullptr);
}

TEST(Xar, MemberPastTheEndIsAnIncompleteDownload) {
    // The heap starts at 500 and the recorded file size is 1400. The member ends at 500 + 100 +
    // 1000 = 1600, so 200 bytes are missing. The input itself holds 1600 bytes, which shows that
    // the recorded size decides.
    XarArchive a{{}, 500, 1400};
    const XarMember m{"Payload", 100, 1000, XarEncoding::Stored};
    const ByteVec file(1600, 0);
    MemoryInput in(file);
    auto s = open_xar_member(a, in, m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), DdiExtractError::incomplete_download(200));
    a.file_size = 1600;
    EXPECT_TRUE(open_xar_member(a, in, m).ok());
    // Offsets that overflow saturate.
    a.heap_start = UINT64_MAX - 10;
    // With wrapping arithmetic the member would end at 1089, inside the 1600-byte file, and be
    // accepted.
    EXPECT_EQ(open_xar_member(a, in, m).error(), DdiExtractError::incomplete_download(UINT64_MAX - 1600));
}

TEST(Xar, CutZlibMemberIsAnError) {
    const ByteVec z = zlib_compress(pseudo_random(5000, 3));
    // The cut removes the 4-byte zlib checksum and some data before it. The table of contents
    // gives the shortened length, so the member opens normally and the fault appears only while
    // reading.
    const ByteVec heap(z.begin(), z.end() - 10);
    const ByteVec xar = make_xar(
        toc(file_xml("Payload", 0, heap.size(), "<encoding style=\"application/x-gzip\"/>")), heap);
    EXPECT_EQ(read_member(xar, "Payload").rfind("<read error xar member: ", 0), 0u) << read_member(xar, "Payload");
}

}  // namespace
}  // namespace ddi_test
