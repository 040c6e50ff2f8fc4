/*
 * Checks the keyed archive encoder and decoder: the exact order of the encoded object table,
 * exchange with python's plistlib in both directions, the decoder's handling of several class
 * names, and its failures on malformed, cyclic or exploding input. Expected tables and damaged
 * archives are built by hand with uid(), class_entry() and archive_of(), so the decoder can be
 * given tables that the encoder would not write. A UID is an index into "$objects", where entry 0
 * holds "$null", so the position of each literal in a table matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "handlet/plist/codec.hpp"
#include "keyed_archive/keyed_archive.hpp"

using namespace keyed_archive;
using handlet::PlistData;
using handlet::PlistDate;
using handlet::PlistUid;

namespace {

using Bytes = std::vector<std::uint8_t>;

PlistValue uid(std::uint64_t n) { return PlistValue(PlistUid{n}); }

// A failure is recorded without ending the test, and the empty result then goes on to the caller's
// own checks.
Bytes encode(PlistValue v) {
    auto r = encode_keyed_archive(std::move(v));
    EXPECT_TRUE(r);
    return r ? std::move(r).value() : Bytes{};
}

PlistArray objects_of(const Bytes& archive) {
    auto parsed = handlet::parse_plist_value(handlet::ByteSpan(archive));
    EXPECT_TRUE(parsed);
    // Returns a copy, because the parsed document ends with this function.
    return *parsed->as_dict()->get_array("$objects");
}

PlistValue class_entry(const char* name) {
    return PlistDictionary{{"$classes", PlistArray{name}}, {"$classname", name}};
}

// Root defaults to entry 1, the first after "$null". It takes a whole value rather than a number
// so that a test can pass something that is not a UID.
Bytes archive_of(PlistArray objects, PlistValue root = uid(1)) {
    PlistDictionary a{{"$archiver", "NSKeyedArchiver"},
                      {"$version", 100000},
                      {"$top", PlistDictionary{{"root", std::move(root)}}},
                      {"$objects", std::move(objects)}};
    return handlet::encode_plist_binary(PlistValue(std::move(a)));
}

std::uint64_t failure_number(std::span<const std::uint8_t> bytes) {
    auto r = decode_keyed_archive(bytes);
    EXPECT_FALSE(r);
    // No test expects ~0, so an unexpected success cannot match a real failure number.
    if (r) return ~0ull;
    EXPECT_EQ(r.error().kind, KeyedArchiveErrorKind::InvalidObjectEncoding);
    return r.error().number;
}

// Runs a python3 script with the path of a scratch file holding `input`;
// gives what it printed.
std::string run_python(const std::string& script, const Bytes& input = {}) {
    char path[] = "/tmp/keyed_archive_testXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (!input.empty()) {
        EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(fd);
    std::string script_path = std::string(path) + ".py";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // popen() starts python.
    std::ofstream(script_path) << script;
    std::string cmd = std::string(VELTRANI_PYTHON) + " " + script_path + " " + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose() waits for python and gives 0 only when it exited with code 0, so a failed
        // assert or an exception in the script fails the test here.
        EXPECT_EQ(pclose(p), 0) << out;
    }
    std::remove(path);
    std::remove(script_path.c_str());
    return out;
}

// A python unarchiver of our own archives: NSArray and NSDictionary objects
// resolved, everything printed as JSON (bytes as hex).
const char* kPythonUnarchiver = R"(
import json, plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
assert list(a.keys()) == ['$archiver', '$version', '$top', '$objects'], list(a.keys())
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
objs = a['$objects']
assert objs[0] == '$null'
def res(u):
    o = objs[u.data]
    if isinstance(o, dict):
        name = objs[o['$class'].data]['$classname']
        if name == 'NSArray':
            return [res(x) for x in o['NS.objects']]
        if name == 'NSDictionary':
            return {res(k): res(v) for k, v in zip(o['NS.keys'], o['NS.objects'])}
        raise Exception('class ' + name)
    if isinstance(o, bytes):
        return 'hex:' + o.hex()
    if o == '$null':
        return None
    return o
print(json.dumps(res(a['$top']['root']), sort_keys=True))
)";

}  // namespace

TEST(KeyedArchiveEncode, ObjectTableOrder) {
    EXPECT_EQ(objects_of(encode(37.5)), (PlistArray{"$null", 37.5}));
    // Contents come first, then the class entry, then the container: "a" is entry 1, the number 1
    // is entry 2, NSArray is 3, and the array at 4 refers to 3, 1 and 2. The root is therefore the
    // last entry.
    EXPECT_EQ(objects_of(encode(PlistArray{"a", 1})),
              (PlistArray{"$null", "a", 1, class_entry("NSArray"),
                          PlistDictionary{{"$class", uid(3)}, {"NS.objects", PlistArray{uid(1), uid(2)}}}}));
    EXPECT_EQ(objects_of(encode(PlistDictionary{})),
              (PlistArray{"$null", class_entry("NSDictionary"),
                          PlistDictionary{{"$class", uid(1)}, {"NS.keys", PlistArray{}}, {"NS.objects", PlistArray{}}}}));
    // One class entry per name, placed after the first inner array's contents.
    EXPECT_EQ(objects_of(encode(PlistArray{PlistArray{"x"}, PlistArray{}})),
              (PlistArray{"$null", "x", class_entry("NSArray"),
                          PlistDictionary{{"$class", uid(2)}, {"NS.objects", PlistArray{uid(1)}}},
                          PlistDictionary{{"$class", uid(2)}, {"NS.objects", PlistArray{}}},
                          PlistDictionary{{"$class", uid(2)}, {"NS.objects", PlistArray{uid(3), uid(4)}}}}));
    // "$null" stands for entry 0, as a key too; equal values are not shared.
    EXPECT_EQ(objects_of(encode(PlistDictionary{{"$null", "v"}, {"k", "v"}})),
              (PlistArray{"$null", "v", "k", "v", class_entry("NSDictionary"),
                          PlistDictionary{{"$class", uid(4)},
                                          {"NS.keys", PlistArray{uid(0), uid(2)}},
                                          {"NS.objects", PlistArray{uid(1), uid(3)}}}}));
}

TEST(KeyedArchiveEncode, RefusesUids) {
    // UIDs are refused at the top, in an array and in a dictionary, and the number is 0 whichever
    // UID was found.
    for (PlistValue v : {uid(1), PlistValue(PlistArray{1, uid(2)}), PlistValue(PlistDictionary{{"k", uid(0)}})}) {
        auto r = encode_keyed_archive(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), KeyedArchiveError::invalid_object_encoding(0));
        EXPECT_EQ(r.error().to_string(), "NSKeyedArchive error");
        EXPECT_EQ(r.error().debug_string(), "InvalidObjectEncoding(0)");
    }
}

TEST(KeyedArchiveOracle, PythonReadsOurArchives) {
    struct Case {
        PlistValue value;
        std::string json;
    };
    std::vector<Case> cases{
        {37.5, "37.5"},
        {-2.3522, "-2.3522"},
        {"com.apple.instruments.server.services.LocationSimulation",
         "\"com.apple.instruments.server.services.LocationSimulation\""},
        {PlistArray{"a", 1, true, PlistArray{}}, "[\"a\", 1, true, []]"},
        {PlistDictionary{{"b", PlistArray{1.5, "x"}}, {"a", PlistDictionary{{"n", -7}}}, {"d", PlistData{1, 255}}},
         "{\"a\": {\"n\": -7}, \"b\": [1.5, \"x\"], \"d\": \"hex:01ff\"}"},
        {PlistArray{"$null"}, "[null]"},
    };
    for (auto& c : cases) {
        // print() adds the newline, and sort_keys makes the JSON order independent of the
        // archive's, so "a" comes before "b". The string "$null" prints as null because it is
        // stored as a reference to entry 0.
        EXPECT_EQ(run_python(kPythonUnarchiver, encode(c.value)), c.json + "\n") << c.json;
    }
}

TEST(KeyedArchiveOracle, ArchivesBuiltInPythonDecode) {
    // What a real archiver writes: mutable classes with superclass chains,
    // strings shared between references, NSString and NSDate objects.
    const char* script = R"(
import plistlib, sys
U = plistlib.UID
def cls(*names):
    return {'$classes': list(names), '$classname': names[0]}
objs = ['$null',
    {'$class': U(2), 'NS.keys': [U(3), U(4), U(5), U(6), U(7), U(13)], 'NS.objects': [U(8), U(9), U(10), U(11), U(3), U(12)]},
    cls('NSMutableDictionary', 'NSDictionary', 'NSObject'),
    'name', 'list', 'set', 'str', 'when',
    'LocationSimulation',
    {'$class': U(14), 'NS.objects': [U(3), U(16)]},
    {'$class': U(15), 'NS.objects': [U(16)]},
    {'$class': U(17), 'NS.string': 'mutable text'},
    {'$class': U(18), 'NS.time': 12.5},
    7,
    cls('NSMutableArray', 'NSArray', 'NSObject'),
    cls('NSSet', 'NSObject'),
    2.5,
    cls('NSMutableString', 'NSString', 'NSObject'),
    cls('NSDate', 'NSObject'),
]
objs[1]['NS.keys'].append(U(16))
objs[1]['NS.objects'].append(U(0))
a = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, '$objects': objs}
sys.stdout.buffer.write(plistlib.dumps(a, fmt=plistlib.FMT_BINARY))
)";
    std::string out = run_python(script);
    // The script writes a binary plist to its standard output; run_python() keeps it whole because
    // it appends by count, not up to a zero byte.
    auto decoded = decode_keyed_archive(Bytes(out.begin(), out.end()));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    // Numbers used as keys turn into text, 7 into "7" and 2.5 into "2.5". The NSDate object is not
    // converted to a date: its stored dictionary comes back with the class UID 18 still inside.
    // The last key refers to entry 0, which decodes to an empty dictionary.
    PlistValue expected = PlistDictionary{
        {"name", "LocationSimulation"},
        {"list", PlistArray{"name", 2.5}},
        {"set", PlistArray{2.5}},
        {"str", "mutable text"},
        {"when", "name"},
        {"7", PlistDictionary{{"$class", uid(18)}, {"NS.time", 12.5}}},
        {"2.5", PlistDictionary{}},
    };
    EXPECT_EQ(*decoded, expected) << debug_plist_value(*decoded);
    // The entries keep the archive's key order.
    std::vector<std::string> keys;
    for (const auto& e : *decoded->as_dict()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "list", "set", "str", "when", "7", "2.5"}));
}

TEST(KeyedArchiveDecode, RoundTripsEverythingButNull) {
    PlistValue v = PlistDictionary{{"a", PlistArray{1, -2, 3.25, false, PlistData{9}}},
                                   {"date", PlistDate::from_unix_seconds(1700000000)},
                                   {"nested", PlistDictionary{{"x", PlistArray{PlistArray{}}}}}};
    auto back = decode_keyed_archive(encode(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    // "$null" comes back as an empty dictionary.
    EXPECT_EQ(*decode_keyed_archive(encode("$null")), PlistValue(PlistDictionary{}));
}

TEST(KeyedArchiveDecode, ClassRules) {
    // Name contains "String" but no NS.string, and no later rule: the stored dictionary.
    PlistDictionary nsstring{{"$class", uid(2)}, {"other", 1}};
    EXPECT_EQ(*decode_keyed_archive(archive_of({"$null", nsstring, class_entry("NSString")})), PlistValue(nsstring));
    // NS.data under a Data class.
    EXPECT_EQ(*decode_keyed_archive(archive_of(
                  {"$null", PlistDictionary{{"$class", uid(2)}, {"NS.data", PlistData{1, 2}}}, class_entry("NSMutableData")})),
              PlistValue(PlistData{1, 2}));
    // Three keys, two objects, a pair without UIDs skipped, a repeated key
    // keeping its first position, integer and real keys as text.
    PlistDictionary dict{{"$class", uid(2)},
                         {"NS.keys", PlistArray{uid(3), 5, uid(4), uid(3), uid(4)}},
                         {"NS.objects", PlistArray{uid(4), uid(3), uid(5), uid(5)}}};
    // Keys and objects pair up by position. Entry 3 is "k", 4 is 2.0 and 5 is 1e-5, so the pairs
    // give "k" = 2.0, then one skipped for its plain 5, then "2" = 1e-5, then "k" = 1e-5, which
    // replaces the first value. The fifth key has no object and is dropped.
    auto d = decode_keyed_archive(archive_of({"$null", dict, class_entry("NSDictionary"), "k", 2.0, 1e-5}));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, PlistValue(PlistDictionary{{"k", 1e-5}, {"2", 1e-5}}));
    EXPECT_EQ(d->as_dict()->entries().front().key, "k");
    // Both keys map to entry 4, true, which is itself the second key and shows the text form of a
    // boolean.
    auto real_key = decode_keyed_archive(archive_of(
        {"$null", PlistDictionary{{"$class", uid(2)}, {"NS.keys", PlistArray{uid(3), uid(4)}}, {"NS.objects", PlistArray{uid(4), uid(4)}}},
         class_entry("NSDictionary"), 0.0001, true}));
    ASSERT_TRUE(real_key);
    EXPECT_EQ(*real_key, PlistValue(PlistDictionary{{"0.0001", true}, {"Boolean(true)", true}}));
    // A Dictionary class without its arrays is empty; an array stored directly resolves its UIDs.
    EXPECT_EQ(*decode_keyed_archive(archive_of({"$null", PlistDictionary{{"$class", uid(2)}}, class_entry("NSDictionary")})),
              PlistValue(PlistDictionary{}));
    // The array has no class entry; uid(2) becomes "s" while the plain 5 stays as it is.
    EXPECT_EQ(*decode_keyed_archive(archive_of({"$null", PlistArray{uid(2), 5}, "s"})), PlistValue(PlistArray{"s", 5}));
    // UID entries in the table are followed.
    EXPECT_EQ(*decode_keyed_archive(archive_of({"$null", uid(2), "end"})), PlistValue("end"));
}

TEST(KeyedArchiveDecode, MalformedArchivesFailWithTheirNumbers) {
    // Encodes a value as it is, without the archive keys that archive_of() adds.
    auto raw = [](PlistValue v) { return handlet::encode_plist_binary(v); };
    // The numbers tell the failures apart: 0 for a document that is not a dictionary, 1 for a
    // missing "$objects", 2 for a "$top" that is not a dictionary, 3 for a root that is not a UID.
    // For a UID outside the table the number is the UID itself, such as 9 in a table of two
    // entries.
    EXPECT_EQ(failure_number(raw(PlistArray{})), 0u);
    EXPECT_EQ(failure_number(raw(PlistDictionary{{"$top", PlistDictionary{{"root", uid(0)}}}})), 1u);
    EXPECT_EQ(failure_number(raw(PlistDictionary{{"$objects", PlistArray{"$null"}}, {"$top", 1}})), 2u);
    EXPECT_EQ(failure_number(archive_of({"$null", 1}, 1)), 3u);
    EXPECT_EQ(failure_number(archive_of({"$null", 1}, uid(9))), 9u);
    EXPECT_EQ(failure_number(archive_of({"$null", PlistArray{uid(7)}})), 7u);
    // Not a property list at all: the number is the length of the reader's message.
    auto garbage = decode_keyed_archive(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, KeyedArchiveErrorKind::InvalidObjectEncoding);
    // Only a nonzero length is required, so the test does not depend on the message's wording.
    EXPECT_GT(garbage.error().number, 0u);
}

TEST(KeyedArchiveDecode, CyclesAndBlowUpsAreBounded) {
    struct Case {
        const char* name;
        PlistArray objects;
    };
    // 2^40 paths through 40 doubly-referenced arrays: refused, not expanded.
    PlistArray dag{"$null"};
    // Entry i refers to entry i + 1 twice, and entry 41 is the leaf. Nothing here is cyclic, so a
    // check for cycles alone would not stop it; the work done has to be limited as well.
    for (int i = 1; i <= 40; ++i) dag.push_back(PlistArray{uid(i + 1), uid(i + 1)});
    dag.push_back("leaf");
    std::vector<Case> cases{
        {"uid to itself", {"$null", uid(1)}},
        {"uid loop", {"$null", uid(2), uid(1)}},
        {"array holding itself", {"$null", PlistArray{uid(1)}}},
        {"dictionary holding itself",
         {"$null", PlistDictionary{{"$class", uid(2)}, {"NS.keys", PlistArray{uid(3)}}, {"NS.objects", PlistArray{uid(1)}}},
          class_entry("NSDictionary"), "k"}},
        {"exponential sharing", dag},
    };
    for (auto& c : cases) {
        // An unbounded decoder would hang or overflow the stack here instead of returning a
        // failure.
        auto r = decode_keyed_archive(archive_of(c.objects));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, KeyedArchiveErrorKind::InvalidObjectEncoding) << c.name;
    }
}
