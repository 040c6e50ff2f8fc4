/*
 * Feeds XML, ASCII and binary property lists to the readers, and checks the writers by exact text
 * or by reading their output back. The general reader chooses the format itself: the binary magic
 * settles the matter, other input is tried as XML, and the ASCII form is used only when no XML
 * document has begun. Many cases lie on a boundary, such as the ends of the integer range, the
 * nesting limit or binary tables that point outside the buffer. Input beyond a boundary must
 * produce an error instead of a partial value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "handlet/plist/plist.hpp"
#include "test_support.hpp"

using namespace handlet;
using plist_test::bytes_of;
using plist_test::text_of;

namespace {

const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Serves both as reader input and as the writer's expected output, so the head must match what the
// writer emits to the byte. For the latter use the body has to end with a newline.
std::string xml_doc(const std::string& body) { return std::string(kXmlHead) + body + "</plist>\n"; }

PlistResult<PlistValue> parse(const std::string& s) { return parse_plist_value(std::string_view(s)); }

}  // namespace

TEST(ParsePlistValue, ShortBuffersFailAtPositionZero) {
    // Eight bytes is the shortest input accepted. Each shorter piece of the magic, the empty one
    // included, is refused at position 0.
    for (std::size_t n = 0; n < 8; ++n) {
        const std::string s = std::string("bplist00").substr(0, n);
        auto r = parse(s);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().position, 0u);
    }
}

TEST(ParsePlistValue, BinaryPrefixIsFinalAndNeverTriedAsXml) {
    // A valid XML document behind the binary magic still fails.
    auto r = parse("bplist00" + xml_doc("<true/>\n"));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlistErrorKind::Reader);
}

TEST(ParsePlistValue, ExactlyOneValue) {
    // Two complete values side by side have an error kind of their own. The cases after it cover
    // input that ends inside an array and a plist element with no value in it.
    auto r = parse(xml_doc("<dict/>\n<dict/>\n"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlistErrorKind::FurtherValue);

    auto open = parse(std::string(kXmlHead) + "<array><true/>");
    ASSERT_FALSE(open.ok());

    auto empty = parse(xml_doc(""));
    EXPECT_FALSE(empty.ok());

    // A bare root value without the plist element is read too.
    auto bare = parse("<array><integer>1</integer></array>");
    ASSERT_TRUE(bare.ok()) << bare.error().to_string();
    EXPECT_EQ(*bare, PlistValue(PlistArray{1}));
}

TEST(ParsePlistValue, RepeatedKeyKeepsFirstPositionWithSecondValue) {
    auto r = parse(xml_doc("<dict><key>a</key><integer>1</integer><key>b</key><true/>"
                           "<key>a</key><string>two</string></dict>\n"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const PlistDictionary& d = *r->as_dict();
    // The second "a" replaces the value at index 0 instead of adding a third entry. The repetition
    // is still reported by repeated_keys, so a caller can notice it.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entry(0).key, "a");
    EXPECT_EQ(d.entry(0).value, PlistValue("two"));
    EXPECT_EQ(d.repeated_keys(), std::vector<std::string>{"a"});
}

TEST(ParsePlistValue, XmlScalarsAndDatesAndUidsSurvive) {
    auto r = parse(xml_doc("<dict>"
                           "<key>neg</key><integer>-9223372036854775808</integer>"
                           "<key>max</key><integer>18446744073709551615</integer>"
                           "<key>hex</key><integer>0x1F</integer>"
                           "<key>r</key><real>-2.5e3</real>"
                           "<key>inf</key><real>inf</real>"
                           "<key>d</key><date>2020-05-17T10:11:12Z</date>"
                           "<key>bytes</key><data>\n\tAAEC/w==\n\t</data>"
                           "<key>esc</key><string>&lt;a&amp;b&gt; &#x263A;</string>"
                           "</dict>"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const PlistDictionary& d = *r->as_dict();
    // The two extremes fit no single 64-bit type: -2^63 needs a signed one and 2^64-1 an unsigned
    // one, so both must survive the reader.
    EXPECT_EQ(d.get_int("neg"), INT64_MIN);
    EXPECT_EQ(d.get_uint("max"), UINT64_MAX);
    EXPECT_EQ(d.get_uint("hex"), 31u);
    EXPECT_EQ(d.get_real("r"), -2500.0);
    EXPECT_TRUE(std::isinf(*d.get_real("inf")));
    EXPECT_EQ(d.get("d")->as_date()->to_xml_text(), "2020-05-17T10:11:12Z");
    // AAEC decodes to 0, 1, 2 and /w== to 255; the line breaks and tabs around the text are
    // skipped.
    EXPECT_EQ(*d.get_data("bytes"), (PlistData{0, 1, 2, 255}));
    EXPECT_EQ(*d.get_string("esc"), "<a&b> \xE2\x98\xBA");

    // The first two integers are one step outside the limits accepted above. The others are text
    // that does not fit its element, an unknown element, a dictionary value without a key, a key
    // without a value, a key in an array and an element inside a string.
    for (const char* bad : {"<integer>18446744073709551616</integer>", "<integer>-9223372036854775809</integer>",
                            "<integer>1.5</integer>", "<real>x</real>", "<data>!!</data>", "<date>yesterday</date>",
                            "<true>x</true>", "<foo/>", "<dict><integer>1</integer></dict>",
                            "<dict><key>a</key></dict>", "<array><key>a</key></array>", "<string><true/></string>"}) {
        EXPECT_FALSE(parse(xml_doc(bad)).ok()) << bad;
    }
}

TEST(ParsePlistValue, XmlRefusesDocumentTypeSubsetsAndEntities) {
    // If it were accepted, &b; would grow to four times ten characters, and more layers would
    // multiply that further. The second document names a local file as an entity. The third
    // declares nothing, but uses a name that XML does not predefine.
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>\n"
        "<plist><string>&b;</string></plist>";
    EXPECT_FALSE(parse(laughs).ok());
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
        "<plist><string>&x;</string></plist>";
    EXPECT_FALSE(parse(external).ok());
    const std::string undeclared = xml_doc("<string>&nope;</string>");
    EXPECT_FALSE(parse(undeclared).ok());
}

// What the XML reader cannot take as a document start is read as ASCII text;
// a document that did start never is.
TEST(ParsePlistValue, AsciiFallbackOnlyBeforeAnyXmlDocumentStart) {
    // Neither an XML declaration nor an element comes first here, so the text is handed to the
    // ASCII reader.
    auto ascii = parse("{ Name = \"My Phone\"; Kind = bare-word.1; }");
    ASSERT_TRUE(ascii.ok()) << ascii.error().to_string();
    EXPECT_EQ(*ascii->as_dict()->get_string("Name"), "My Phone");

    // The XML declaration was found, so the failure is final.
    auto started = parse("<?xml version=\"1.0\"?>\n{ a = b; }");
    EXPECT_FALSE(started.ok());
    // An opened element counts as a start too, so the ASCII-looking (1) inside it does not bring
    // the other reader in.
    auto started_element = parse("<plist><dict><key>a</key>(1)</dict></plist>");
    EXPECT_FALSE(started_element.ok());
}

TEST(ParsePlistAscii, Forms) {
    auto r = parse(
        "// a comment\n{\n"
        "  list = (one, \"two words\", <0a0B ff>, ( ), {}, );\n"
        "  'single' = \"esc\\n\\t\\\"q\\\" \\101 \\U263a\";\n"
        "  /* block */ typed = (<*I-12>, <*R1.5>, <*BY>, <*BN>, <*D2020-01-02 03:04:05 +0000>);\n"
        "  dup = 1; dup = 2;\n"
        "}\n");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const PlistDictionary& d = *r->as_dict();
    const PlistArray& list = *d.get_array("list");
    // Five and not six: the comma before the closing parenthesis adds no element. The hex data may
    // mix upper and lower case and contain spaces.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], PlistValue("one"));
    EXPECT_EQ(list[1], PlistValue("two words"));
    EXPECT_EQ(list[2], PlistValue(PlistData{0x0a, 0x0b, 0xff}));
    EXPECT_EQ(list[3], PlistValue(PlistArray{}));
    EXPECT_EQ(list[4], PlistValue(PlistDictionary{}));
    // \101 is octal for 65, the letter A, and \U263a is a hexadecimal code unit that becomes three
    // bytes in UTF-8.
    EXPECT_EQ(*d.get_string("single"), "esc\n\t\"q\" A \xE2\x98\xBA");
    const PlistArray& typed = *d.get_array("typed");
    // The letter after the asterisk selects the type, so <*I-12> is an integer, whereas a plain
    // -12 would have remained a string.
    EXPECT_EQ(typed[0], PlistValue(-12));
    EXPECT_EQ(typed[1], PlistValue(1.5));
    EXPECT_EQ(typed[2], PlistValue(true));
    EXPECT_EQ(typed[3], PlistValue(false));
    EXPECT_EQ(typed[4].as_date()->to_xml_text(), "2020-01-02T03:04:05Z");
    // Bare words stay strings, and the repeated key takes the later value in place.
    EXPECT_EQ(*d.get_string("dup"), "2");
    EXPECT_EQ(d.entry(3).key, "dup");

    // In order: a missing semicolon, a missing equals sign, a missing comma, an odd number of hex
    // digits, an unclosed string, text after the value, an unclosed comment, an unclosed array and
    // an unknown type letter.
    for (const char* bad : {"{ a = b }", "{ a b; }", "( a b )", "<0a1>", "\"unterminated", "{ a = b; } extra",
                            "/* open comment", "(a,", "<*X1>"}) {
        const std::string s = std::string(bad) + "        ";  // past the 8-byte minimum
        EXPECT_FALSE(parse_plist_ascii(bytes_of(s)).ok()) << bad;
    }
}

TEST(PlistRoot, DictionaryRequired) {
    auto arr = plist_value_to_dictionary(PlistValue(PlistArray{1}));
    ASSERT_FALSE(arr.ok());
    EXPECT_EQ(arr.error().kind, PlistErrorKind::WrongKind);
    // The message names the kind that was found, not just the one that was wanted.
    EXPECT_NE(arr.error().message.find("array"), std::string::npos);

    const PlistValue original = PlistDictionary{{"k", PlistArray{"v"}}};
    auto copy = plist_value_to_dictionary(original);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(*copy, *original.as_dict());
    // Emptying the nested array in the copy must leave the original with its one element, which a
    // copy sharing its children would not do.
    copy->get("k")->as_array()->clear();
    EXPECT_EQ(original.as_dict()->get_array("k")->size(), 1u);

    // The XML is valid, so this error comes from the check on the root and not from the reader.
    auto d = deserialize_plist_value(bytes_of(xml_doc("<string>not a dict</string>")));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, PlistErrorKind::WrongKind);
}

TEST(EncodePlistXml, ExactLayout) {
    PlistDictionary d;
    d.set("MessageType", "Listen").set("kLibUSBMuxVersion", 3);
    d.set("Nested", PlistArray{true, PlistDictionary{}, PlistArray{}, 1.0, -2});
    d.set("Bytes", PlistData{0, 1, 2});
    d.set("When", PlistDate::from_unix_seconds(0));
    d.set("Esc", "a<b>&c");
    // Fixes the layout byte for byte: one tab for each level below the root dictionary, keys in
    // insertion order, and empty containers as a single tag. Data lines are indented as far as
    // their own tag. The real is written as 1.0, because without the fraction it could not be told
    // from an integer in such text.
    const std::string expected = xml_doc(
        "<dict>\n"
        "\t<key>MessageType</key>\n"
        "\t<string>Listen</string>\n"
        "\t<key>kLibUSBMuxVersion</key>\n"
        "\t<integer>3</integer>\n"
        "\t<key>Nested</key>\n"
        "\t<array>\n"
        "\t\t<true/>\n"
        "\t\t<dict/>\n"
        "\t\t<array/>\n"
        "\t\t<real>1.0</real>\n"
        "\t\t<integer>-2</integer>\n"
        "\t</array>\n"
        "\t<key>Bytes</key>\n"
        "\t<data>\n"
        "\tAAEC\n"
        "\t</data>\n"
        "\t<key>When</key>\n"
        "\t<date>1970-01-01T00:00:00Z</date>\n"
        "\t<key>Esc</key>\n"
        "\t<string>a&lt;b&gt;&amp;c</string>\n"
        "</dict>\n");
    EXPECT_EQ(text_of(encode_plist_xml(PlistValue(d))), expected);
    auto back = parse_plist_value(encode_plist_xml(PlistValue(d)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, PlistValue(d));
}

TEST(EncodePlistXml, UidRefusedAndControlCharactersKeptReadable) {
    // A UID has no form in XML. The try_ function returns that as an error, while the plain one
    // ends the process, so it is only for values known to contain no UID. EXPECT_DEATH runs its
    // statement in a child process.
    auto r = try_encode_plist_xml(PlistValue(PlistArray{PlistValue::uid(1)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlistErrorKind::Writer);
    EXPECT_DEATH((void)encode_plist_xml(PlistValue::uid(1)), "");

    // A control character cannot travel in XML 1.0; the document must still parse.
    auto doc = try_encode_plist_xml(PlistValue("bell\x07tab\t"));
    ASSERT_TRUE(doc.ok());
    auto back = parse_plist_value(*doc);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // The bell character becomes U+FFFD, three bytes in UTF-8, while the tab is allowed in XML and
    // stays as it is.
    EXPECT_EQ(*back->as_string(), "bell\xEF\xBF\xBDtab\t");
}

TEST(BinaryPlist, RoundTripsEveryKindIncludingWideIntegersAndUids) {
    // The values are chosen to reach different encodings. 2^63 is one more than INT64_MAX, and the
    // UID needs five bytes. The 300 bytes, 40 letters and 20 elements exceed 14, the largest count
    // that fits in an object's first byte, so a separate length follows. The emoji needs two
    // UTF-16 units.
    PlistDictionary d;
    d.set("u64max", std::uint64_t{UINT64_MAX})
        .set("i64min", std::int64_t{INT64_MIN})
        .set("big", std::uint64_t{1} << 63)
        .set("small", 7)
        .set("uid", PlistValue::uid(0x1234567890))
        .set("real", 0.1)
        .set("date", PlistDate::from_apple_seconds(12345.678))
        .set("data", PlistData(300, 0xAB))
        .set("utf16", "caf\xC3\xA9 \xF0\x9F\x98\x80")
        .set("long", std::string(40, 'x'))
        .set("list", PlistArray(20, PlistValue(false)));
    const std::vector<std::uint8_t> bin = encode_plist_binary(PlistValue(d));
    ASSERT_EQ(text_of(bin).substr(0, 8), "bplist00");
    auto back = parse_plist_value(bin);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, PlistValue(d));
    // Keys keep their order through the binary form.
    EXPECT_EQ(back->as_dict()->entry(4).key, "uid");
}

TEST(BinaryPlist, RefusesMalformedStructure) {
    const std::vector<std::uint8_t> good = encode_plist_binary(PlistValue(PlistArray{1, "a"}));
    auto with_trailer = [&](std::size_t at, std::uint8_t v) {
        std::vector<std::uint8_t> b = good;
        // The trailer is the last 32 bytes, and at counts from its start. Its multi-byte fields
        // are big-endian, so 15, 23 and 31 are the lowest bytes of the object count, the top
        // object and the table offset.
        if (b.size() >= 32) b.at(b.size() - 32 + at) = v;
        return b;
    };
    // The last entry has 8 + 31 = 39 bytes, one short of a header plus a trailer.
    const std::vector<std::vector<std::uint8_t>> bad = {
        with_trailer(6, 0),                 // offset size 0
        with_trailer(7, 9),                 // reference size 9
        with_trailer(15, 0),                // no objects
        with_trailer(23, 200),              // top object out of range
        with_trailer(31, 0),                // offset table inside the header
        with_trailer(31, 0xFF),             // offset table past the buffer
        bytes_of("bplist00" + std::string(31, '\0')),  // too short for a trailer
    };
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(parse_plist_value(bad[i]).ok()) << i;

    // An array that contains itself.
    std::vector<std::uint8_t> cycle = bytes_of("bplist00");
    // The header fills offsets 0 to 7, so the array lies at 8, its reference at 9 and the table at
    // 10. That is why the table holds 8 and the trailer ends in 10.
    cycle.insert(cycle.end(), {0xA1, 0x00, 0x08});  // object 0: array [ref 0]; offset table: [8]
    cycle.insert(cycle.end(), {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10});
    auto r = parse_plist_value(cycle);
    ASSERT_FALSE(r.ok());
    // The loop is stopped by the nesting limit, as the message shows.
    EXPECT_NE(r.error().message.find("deep"), std::string::npos);
}

// A few hundred bytes that share one array at every level would expand
// into 2^40 nodes; the reader must refuse instead of allocating.
TEST(BinaryPlist, SharedObjectExpansionIsBounded) {
    std::vector<std::uint8_t> b = bytes_of("bplist00");
    std::vector<std::uint64_t> offsets;
    const int levels = 40;
    for (int i = 0; i < levels; ++i) {
        offsets.push_back(b.size());
        // 0xA2 is an array of two, and both references name the next object. Each level thus
        // doubles the number of values below it, at a cost of three bytes.
        b.insert(b.end(), {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    }
    offsets.push_back(b.size());
    b.push_back(0x09);  // true
    const std::uint64_t table = b.size();
    // One byte for each offset is enough: forty arrays of three bytes after the header put the
    // final object at 128 and the table at 129. More than 82 levels would push an offset past 255.
    for (auto o : offsets) b.push_back(static_cast<std::uint8_t>(o));
    std::vector<std::uint8_t> trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<std::uint8_t>(offsets.size());
    trailer[31] = static_cast<std::uint8_t>(table);
    b.insert(b.end(), trailer.begin(), trailer.end());
    auto r = parse_plist_value(b);
    EXPECT_FALSE(r.ok());
}

TEST(PlistReaders, NestingDepthIsBounded) {
    // Only an upper and a lower mark are fixed: 600 levels must fail in both text formats, and 100
    // must pass in XML. The limit may move between them without breaking this test.
    std::string xml;
    for (int i = 0; i < 600; ++i) xml += "<array>";
    for (int i = 0; i < 600; ++i) xml += "</array>";
    EXPECT_FALSE(parse(xml).ok());
    std::string ascii(600, '(');
    ascii += std::string(600, ')');
    EXPECT_FALSE(parse(ascii).ok());

    std::string ok_depth;
    for (int i = 0; i < 100; ++i) ok_depth += "<array>";
    for (int i = 0; i < 100; ++i) ok_depth += "</array>";
    EXPECT_TRUE(parse(ok_depth).ok());
}

TEST(PlistWriters, KeepNegativeZeroAndCarriageReturns) {
    const PlistValue v = PlistDictionary{{"z", -0.0}, {"cr\r", "line\r\nnext\r"}};
    for (const auto& bytes : {encode_plist_binary(v), encode_plist_xml(v)}) {
        auto back = parse_plist_value(bytes);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        // -0.0 compares equal to 0.0, so an equality check would miss a lost sign.
        EXPECT_TRUE(std::signbit(*back->as_dict()->get_real("z")));
        // An XML parser turns a literal CR LF, or a lone CR, into LF. The carriage returns survive
        // only if the writer emits them as character references, in keys as well as in values.
        EXPECT_EQ(*back->as_dict()->get_string("cr\r"), "line\r\nnext\r");
    }
}

TEST(ParsePlistValue, XmlInDeclaredUtf16) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>hi</string></plist>";
    // FF FE is the byte order mark for little-endian UTF-16. Each character below is therefore
    // followed by a zero byte, which is correct only while doc stays pure ASCII.
    std::vector<std::uint8_t> utf16 = {0xFF, 0xFE};
    for (char c : doc) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(0);
    }
    auto r = parse_plist_value(utf16);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, PlistValue("hi"));
}
