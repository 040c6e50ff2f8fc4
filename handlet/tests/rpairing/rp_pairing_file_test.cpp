/*
 * Checks how an RpPairingFile is read from plist bytes, saved to disk and given new keys, with the
 * external oracle as a second implementation of the plist format. Input records are spelled as
 * key=kind:value words, which python_plist has the oracle turn into an XML or binary file and then
 * hands back as bytes for from_plist_bytes. The host's two keys and its identifier are required,
 * while the altIRKs and the device's identity are optional and cost only themselves when
 * malformed. In the other direction save_rp_pairing_file writes a generated record, which the
 * oracle and the parser both read back.
 */
#include "handlet/rpairing/rp_pairing_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "veltrani/testing/log_capture.hpp"
#include "handlet/plist/codec.hpp"
#include "handlet/rpairing/base64.hpp"
#include "oracle.hpp"
#include "veltrani/log.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

namespace fs = std::filesystem;
using rpairing_test::oracle;
using testing::from_hex;
using testing::to_hex;
using veltrani::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// RFC 8032's first test key.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kSeed. It has to be a real curve point, because the reader refuses 32 bytes
// that are not a valid public key.
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// new_pairing_host_keys treats this one value specially: a record that holds it gets a new
// identifier, while a generated identifier survives the call.
constexpr const char* kId = "de92e3be-a8a9-381e-99fd-675345713a77";

Bytes read_bytes(const fs::path& p) {
    const std::string s = veltrani::testing::read_file(p);
    return Bytes(s.begin(), s.end());
}

// A plist written by plistlib with the given entries (key=kind:value).
Bytes python_plist(const TempDir& dir, const char* form, const std::string& entries) {
    // The name depends on the form alone, so a later call in the same directory overwrites the
    // file. The bytes are read back before returning, so earlier results are not affected.
    const fs::path p = dir / (std::string("in.") + form);
    // Starts as a failure, so that an oracle run which never sets the status cannot pass for a
    // success.
    int status = -1;
    // The path is quoted but entries is not: its spaces are what separate one key=kind:value word
    // from the next, so no value may contain a space.
    const std::string out = oracle(std::string("write-plist ") + form + " '" + p.string() + "' " + entries, &status);
    // ASSERT_EQ returns without a value and cannot be used in a function that returns Bytes, so a
    // failed oracle is recorded here and the test goes on.
    EXPECT_EQ(status, 0) << out;
    return read_bytes(p);
}

// The three required fields, with extra glued directly behind the identifier. A non-empty extra
// must therefore start with a space, or it would become part of the identifier's text.
std::string good_entries(const std::string& extra = "") {
    return std::string("public_key=data:") + kPub + " private_key=data:" + kSeed + " identifier=string:" + kId + extra;
}

using veltrani::testing::LogCapture;

TEST(RpPairingFile, ReadsBothFormsWrittenByPlistlib) {
    TempDir dir;
    for (const char* form : {"xml", "binary"}) {
        struct Case {
            std::string extra;
            std::optional<Bytes> irk;
        } cases[] = {
            {"", std::nullopt},
            {" alt_irk=data:00112233445566778899aabbccddeeff", from_hex("00112233445566778899aabbccddeeff")},
            {" alt_irk=data:0102030405", from_hex("0102030405")},  // any length is kept
            {" alt_irk=string:nope", std::nullopt},                // the wrong kind is left out
            {" other=int:5", std::nullopt},
        };
        for (const auto& c : cases) {
            auto f = RpPairingFile::from_plist_bytes(python_plist(dir, form, good_entries(c.extra)));
            // Fatal on purpose: the lines below go through f, which holds no record after a
            // failure.
            ASSERT_TRUE(f.ok()) << form << c.extra << ": " << f.error().debug_string();
            EXPECT_EQ(f->identifier, kId);
            EXPECT_EQ(to_hex(f->public_key), kPub);
            EXPECT_EQ(to_hex(f->private_key.span()), kSeed);
            EXPECT_EQ(f->alt_irk, c.irk) << form << c.extra;
        }
    }
}

TEST(RpPairingFile, KeyOrderDoesNotMatter) {
    TempDir dir;
    // The one-letter identifier also shows that reading demands no UUID form, only a string.
    const std::string reversed =
        std::string("identifier=string:x private_key=data:") + kSeed + " public_key=data:" + kPub;
    auto f = RpPairingFile::from_plist_bytes(python_plist(dir, "xml", reversed));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->identifier, "x");
}

// A malformed field gives the same "missing field" error as an absent one; only the logged warning
// says that the bytes were not valid. Each case therefore checks both texts.
TEST(RpPairingFile, MalformedFieldsFailNamingTheField) {
    TempDir dir;
    // pub has no leading space while priv and id have one, so pub can start a list and the others
    // can follow it. The case without a public key starts with priv and strips that space with
    // substr(1).
    const std::string pub = std::string("public_key=data:") + kPub;
    const std::string priv = std::string(" private_key=data:") + kSeed;
    const std::string id = std::string(" identifier=string:") + kId;
    // Lengths are changed through the hex text, two digits to a byte: substr(2) turns 32 bytes
    // into 31, an added "00" makes 33, and priv followed by kSeed makes 64. The key that is not a
    // point has 2 + 60 + 2 = 64 digits, the right 32 bytes, so it is refused for its content and
    // not for its length.
    struct Case {
        const char* name;
        std::string entries;
        const char* field;
        const char* warning;
    } cases[] = {
        {"public key of 31 bytes", "public_key=data:" + std::string(kPub).substr(2) + priv + id, "public_key",
         "plist did not contain valid public key bytes"},
        {"public key of 33 bytes", pub + "00" + priv + id, "public_key", "valid public key"},
        {"public key not a point", "public_key=data:ed" + std::string(60, 'f') + "7f" + priv + id, "public_key",
         "valid public key"},
        {"public key as text", "public_key=string:" + std::string(kPub) + priv + id, "public_key", "valid public key"},
        {"public key missing", priv.substr(1) + id, "public_key", "valid public key"},
        {"private key as text", pub + " private_key=string:" + kSeed + id, "private_key",
         "plist did not contain valid private key bytes"},
        {"private key of 64 bytes", pub + priv + kSeed + id, "private_key", "valid private key"},
        {"identifier as data", pub + priv + " identifier=data:00", "identifier", "plist did not contain identifier"},
        {"identifier missing", pub + priv, "identifier", "plist did not contain identifier"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a warning logged by an earlier case cannot satisfy
        // the check for this one.
        LogCapture log;
        auto f = RpPairingFile::from_plist_bytes(python_plist(dir, "xml", c.entries));
        ASSERT_FALSE(f.ok()) << c.name;
        // Must hold before the next line, which dereferences plist_error().
        ASSERT_TRUE(f.error().is(DeviceErrorKind::Plist)) << c.name;
        EXPECT_EQ(f.error().plist_error()->message, "missing field `" + std::string(c.field) + "`") << c.name;
        EXPECT_TRUE(log.sink().contains(c.warning)) << c.name;
    }
}

TEST(RpPairingFile, UnreadableOrNonDictionaryFailsAsPlist) {
    TempDir dir;
    const std::string array_plist =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>";
    // Three different ways to fail: text in no plist form, well-formed XML whose root is an array,
    // and the binary format's header with nothing behind it. All of them have to surface as the
    // same error kind.
    for (const std::string& bytes : {std::string("not a property list at all"), array_plist, std::string("bplist00")}) {
        auto f = RpPairingFile::from_plist_bytes(Bytes(bytes.begin(), bytes.end()));
        ASSERT_FALSE(f.ok());
        EXPECT_TRUE(f.error().is(DeviceErrorKind::Plist));
    }
}

TEST(RpPairingFile, WrittenFileReadsBackInPlistlibAndHere) {
    TempDir dir;
    // The first round saves what generate() fills in by itself; the second adds the fields that
    // only a pairing with a device provides. Both use the same path, so the second save also has
    // to replace an existing file.
    for (bool with_device : {false, true}) {
        RpPairingFile f = RpPairingFile::generate();
        if (with_device) {
            f.alt_irk = Bytes(16, 0xA5);
            f.device_identifier = "00008110-TESTPHONE";
            // emplace() creates the array inside the optional and returns it, so the copy fills it
            // in place. The temporary from from_hex lives until the end of the statement. kPub is
            // used because a key that is not a point would be dropped on reading back.
            std::copy_n(from_hex(kPub).begin(), 32, f.device_public_key.emplace().begin());
        }
        const fs::path p = dir / "rp-pairing.plist";
        ASSERT_TRUE(save_rp_pairing_file(p, f).ok());
        // The oracle's whole output is compared, so this pins the order of the keys and the
        // absence of others, not just the values. A field added to the saved file has to be added
        // here at the same position.
        std::string expected = "public_key=bytes:" + to_hex(f.public_key) +
                               "\nprivate_key=bytes:" + to_hex(f.private_key.span()) + "\nidentifier=str:" + f.identifier;
        if (with_device) expected += "\nalt_irk=bytes:a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
        // Dereferenced without a check: generate() gives each record a host_alt_irk.
        expected += "\nhost_alt_irk=bytes:" + to_hex(*f.host_alt_irk);
        if (with_device) expected += "\ndevice_identifier=str:00008110-TESTPHONE\ndevice_public_key=bytes:" + std::string(kPub);
        EXPECT_EQ(oracle("read-plist '" + p.string() + "'"), expected);

        auto back = RpPairingFile::from_plist_bytes(read_bytes(p));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->identifier, f.identifier);
        EXPECT_EQ(back->public_key, f.public_key);
        EXPECT_EQ(back->private_key, f.private_key);
        EXPECT_EQ(back->alt_irk, f.alt_irk);
        EXPECT_EQ(back->host_alt_irk, f.host_alt_irk);
        EXPECT_EQ(back->device_identifier, f.device_identifier);
        EXPECT_EQ(back->device_public_key, f.device_public_key);
        EXPECT_EQ(back->knows_device(), with_device);
        // Encodes the saved plist again in binary form and parses that, so that reading is shown
        // not to depend on the form the file was saved in.
        EXPECT_EQ(RpPairingFile::from_plist_bytes(encode_plist_binary(*parse_plist_value(read_bytes(p))))->identifier,
                  f.identifier);
    }
}

// Files of older versions hold none of the optional keys; malformed ones
// are left out rather than failing the record.
TEST(RpPairingFile, OptionalIdentityKeysReadWhenWellFormed) {
    TempDir dir;
    const std::string irk = " host_alt_irk=data:00112233445566778899aabbccddeeff";
    const std::string device = std::string(" device_identifier=string:PHONE device_public_key=data:") + kPub;
    // host_irk and device say which parts must survive. The device's two keys count only as a
    // pair: either one alone leaves knows_device() false. A host_alt_irk of 2 bytes is dropped,
    // unlike alt_irk, where any length is kept.
    struct Case {
        const char* name;
        std::string extra;
        bool host_irk;
        bool device;
    } cases[] = {
        {"older file", "", false, false},
        {"all", irk + device, true, true},
        {"short irk", " host_alt_irk=data:0011", false, false},
        {"irk as text", " host_alt_irk=string:x", false, false},
        {"identifier alone", " device_identifier=string:PHONE", false, false},
        {"key alone", std::string(" device_public_key=data:") + kPub, false, false},
        {"key not a point", " device_identifier=string:PHONE device_public_key=data:ed" + std::string(60, 'f') + "7f",
         false, false},
        {"key of 31 bytes", " device_identifier=string:PHONE device_public_key=data:" + std::string(kPub).substr(2),
         false, false},
    };
    for (const auto& c : cases) {
        auto f = RpPairingFile::from_plist_bytes(python_plist(dir, "xml", good_entries(c.extra)));
        ASSERT_TRUE(f.ok()) << c.name;
        EXPECT_EQ(f->host_alt_irk.has_value(), c.host_irk) << c.name;
        EXPECT_EQ(f->knows_device(), c.device) << c.name;
        // Half an identity is not exposed: with the public key missing or bad, even a well-formed
        // identifier is left empty.
        EXPECT_EQ(f->device_identifier.has_value(), c.device) << c.name;
        if (c.device) {
            EXPECT_EQ(to_hex(*f->device_public_key), kPub);
        }
    }
}

// A record made knowing the device whose identity keys were damaged must
// not read as one made before the identity existed: that one pair-verifies
// unauthenticated, this one must not be used over Wi-Fi at all.
TEST(RpPairingFile, DamagedDeviceIdentityIsUnreadableNotAbsent) {
    TempDir dir;
    const std::string id = " device_identifier=string:00008110-TESTPHONE";
    const std::string key = std::string(" device_public_key=data:") + kPub;
    // Absent requires that neither key is in the file. One key alone, or a bad one beside a good
    // one, gives Unreadable; for example id + key + "00" carries a 33-byte key, and the sound
    // identifier next to it does not rescue the record.
    struct Case {
        const char* name;
        std::string extra;
        RpPairingFile::DeviceIdentity identity;
    } cases[] = {
        {"written before the identity", "", RpPairingFile::DeviceIdentity::Absent},
        {"whole", id + key, RpPairingFile::DeviceIdentity::Known},
        {"device_public_key removed", id, RpPairingFile::DeviceIdentity::Unreadable},
        {"device_public_key of 31 bytes", id + " device_public_key=data:" + std::string(kPub).substr(2),
         RpPairingFile::DeviceIdentity::Unreadable},
        {"device_public_key of 33 bytes", id + key + "00", RpPairingFile::DeviceIdentity::Unreadable},
        {"device_public_key a string", id + " device_public_key=string:" + kPub, RpPairingFile::DeviceIdentity::Unreadable},
        {"device_identifier removed", key, RpPairingFile::DeviceIdentity::Unreadable},
        {"device_identifier an integer", " device_identifier=int:8110" + key, RpPairingFile::DeviceIdentity::Unreadable},
        {"device_identifier empty", " device_identifier=string:" + key, RpPairingFile::DeviceIdentity::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* form : {"xml", "binary"}) {
            auto f = RpPairingFile::from_plist_bytes(python_plist(dir, form, good_entries(c.extra)));
            ASSERT_TRUE(f.ok()) << form;
            EXPECT_EQ(f->device_identity(), c.identity) << form;
            // knows_device() is true for Known alone, so it cannot tell Absent from Unreadable.
            // Code that treats those two differently has to ask device_identity().
            EXPECT_EQ(f->knows_device(), c.identity == RpPairingFile::DeviceIdentity::Known);
            // The host's own keys are still read: the cable pairs again with them.
            EXPECT_EQ(f->identifier, kId);
            if (c.identity != RpPairingFile::DeviceIdentity::Unreadable) continue;
            // A new pairing forgets the damage along with the old identity.
            RpPairingFile renewed = *f;
            // Done on a copy, leaving the parsed record as it was. If the mark of damage outlived
            // this call, a freshly paired record would still count as Unreadable.
            renewed.new_pairing_host_keys();
            EXPECT_EQ(renewed.device_identity(), RpPairingFile::DeviceIdentity::Absent);
        }
    }
}

TEST(RpPairingFile, SavedOwnerOnlyAndAtomically) {
    TempDir dir;
    const fs::path p = dir / "rp-pairing.plist";
    // The target already exists and is made readable by everyone, so the 0600 checked below cannot
    // come merely from creating a new file.
    veltrani::testing::write_file(p, "old");
    ::chmod(p.c_str(), 0644);
    // A stale temporary file that anyone may read must not be reused.
    const fs::path stale = dir / (".rp-pairing.plist." + std::to_string(::getpid()) + ".tmp");
    // The name has to equal the temporary name the save uses for this process,
    // ".rp-pairing.plist.<pid>.tmp". If that scheme changes, this file is left lying and the
    // checks below fail.
    veltrani::testing::write_file(stale, "stale");
    ::chmod(stale.c_str(), 0644);

    const auto f = RpPairingFile::generate();
    ASSERT_TRUE(save_rp_pairing_file(p, f).ok());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(RpPairingFile::from_plist_bytes(read_bytes(p))->private_key, f.private_key);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // Just the record itself may remain; this also catches a temporary file left behind under some
    // other name.
    EXPECT_EQ(entries, 1u);

    // Saving does not create missing folders; it reports the failure to the caller.
    EXPECT_FALSE(save_rp_pairing_file(dir / "missing-folder" / "rp-pairing.plist", f).ok());
}

// Every computer is a host of its own: the identifier and the altIRK are
// drawn with the record, and a new pairing keeps the identifier.
TEST(RpPairingFile, GenerateAndRenewKeys) {
    auto a = RpPairingFile::generate();
    auto b = RpPairingFile::generate();
    EXPECT_NE(a.identifier, b.identifier);
    EXPECT_NE(a.identifier, kId);
    EXPECT_EQ(a.identifier.size(), 36u);
    // A UUID's text is 32 hex digits and 4 hyphens, 36 characters. Its version digit follows 8
    // digits, a hyphen, 4 digits and a hyphen, which is index 14, and '4' marks a random UUID.
    EXPECT_EQ(a.identifier[14], '4');
    ASSERT_TRUE(a.host_alt_irk && b.host_alt_irk);
    EXPECT_NE(*a.host_alt_irk, *b.host_alt_irk);
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_EQ(a.public_key, ed25519_public_key(a.private_key));
    EXPECT_FALSE(a.alt_irk);
    EXPECT_FALSE(a.knows_device());

    // Filled in only so that the new pairing has something to clear: these values belong to the
    // old pairing and must not be carried into the next one.
    a.alt_irk = Bytes(16, 1);
    a.device_identifier = "PHONE";
    a.device_public_key = Ed25519PublicKey{};
    // Copied first, because new_pairing_host_keys changes the record in place.
    const auto old_pub = a.public_key;
    const auto old_id = a.identifier;
    const auto old_irk = a.host_alt_irk;
    a.new_pairing_host_keys();
    EXPECT_EQ(a.identifier, old_id);
    EXPECT_EQ(a.host_alt_irk, old_irk);
    EXPECT_NE(a.public_key, old_pub);
    EXPECT_EQ(a.public_key, ed25519_public_key(a.private_key));
    EXPECT_FALSE(a.alt_irk);
    EXPECT_FALSE(a.device_identifier);
    EXPECT_FALSE(a.device_public_key);

    // A record of an older version: the identifier every install shared and
    // no altIRK of its own. A new pairing gives it both.
    RpPairingFile old = RpPairingFile::generate();
    old.identifier = kId;
    old.host_alt_irk.reset();
    old.new_pairing_host_keys();
    EXPECT_NE(old.identifier, kId);
    EXPECT_EQ(old.identifier.size(), 36u);
    EXPECT_TRUE(old.host_alt_irk);
}

TEST(RpPairingFile, SecretKeyNeverLogged) {
    TempDir dir;
    // Installed before parsing, since the reader logs the dictionary while it runs.
    LogCapture log;
    auto f = RpPairingFile::from_plist_bytes(python_plist(dir, "xml", good_entries()));
    ASSERT_TRUE(f.ok());
    // These two lines keep the search below meaningful: they prove that the dictionary was logged
    // with the key's place filled, so finding no key is not just the result of an empty log.
    EXPECT_TRUE(log.sink().contains("Read dictionary for rppairingfile: "));
    EXPECT_TRUE(log.sink().contains("<withheld>"));
    const std::string seed_hex = kSeed;
    const std::string seed_b64 = base64_encode_standard(from_hex(kSeed));
    for (const auto& e : log.sink().events()) {
        std::string lower = e.message;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char may hold.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Hex in either case, spaced or not (the debug form of data), and base64.
        for (const std::string& needle : {seed_hex.substr(0, 16), std::string("9d 61 b1 9d")}) {
            EXPECT_EQ(lower.find(needle), std::string::npos) << e.message;
        }
        // Searches the message as logged, not the lowered copy, because base64 is case-sensitive.
        // Twelve characters carry 72 bits, the first 9 bytes of the seed, so a shortened dump is
        // caught too.
        EXPECT_EQ(e.message.find(seed_b64.substr(0, 12)), std::string::npos) << e.message;
    }
    EXPECT_EQ(f->debug_string().find(seed_hex.substr(0, 8)), std::string::npos);
    EXPECT_NE(f->debug_string().find("<withheld>"), std::string::npos);
}

}  // namespace
}  // namespace handlet
