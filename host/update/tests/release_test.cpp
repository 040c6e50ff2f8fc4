/*
 * Pins down what the update code accepts and refuses: version order, feed URLs, release
 * signatures, index and single-entry JSON, public keys and the built-in settings. Signature tests
 * fill in a sample release, sign it with a key pair made on the spot, then alter it or send it
 * through JSON and verify again. Fallible calls are checked with a fatal assertion before their
 * value or error is read, because a plain expectation would carry on into a result that is not
 * there.
 */
#include <gtest/gtest.h>

#include "test_signing.hpp"
#include "veltrani/update/manager.hpp"
#include "veltrani/update/release.hpp"
#include "veltrani/update/settings.hpp"
#include "veltrani/update/version.hpp"

namespace veltrani::update {
namespace {

TEST(UpdateVersion, ParsesAndOrders) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    // Missing parts count as zero, so 1.2 equals 1.2.0, and parts compare as numbers: 1.10.0 is
    // above 1.9.9 although it sorts lower as text. Leading zeros do not matter.
    const Case cases[] = {
        {"1.2.0", "1.2", 0},   {"1.10.0", "1.9.9", 1}, {"0.2.1", "0.2.2", -1},
        {"2", "1.99.99.99", 1}, {"1.0.0.1", "1", 1},    {"007.1", "7.1", 0},
    };
    for (const auto& c : cases) {
        const auto a = Version::parse(c.a);
        const auto b = Version::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto cmp = *a <=> *b;
        // A three-way result is not an int, so it is folded to -1, 0 or 1 to match the table.
        EXPECT_EQ(cmp < 0 ? -1 : cmp > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(Version::parse("1.2.3")->to_string(), "1.2.3");
    // Four parts are the limit, and a ten-digit part is refused even though 1234567890 would fit
    // in 32 bits.
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2.3.4.5", "1 .2", "1234567890", "-1"}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

TEST(UpdateFeedUrl, HttpsAnywhereHttpOnlyOnThisComputer) {
    struct Case {
        const char* url;
        const char* normalised;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://downloads.example.com/gps/windows/", "https://downloads.example.com/gps/windows/"},
        {"HTTPS://Downloads.Example.com/gps/windows", "https://Downloads.Example.com/gps/windows/"},
        {"https://example.com:8443/feed", "https://example.com:8443/feed/"},
        {"http://127.0.0.1:8000/feed/", "http://127.0.0.1:8000/feed/"},
        {"http://127.9.8.7/", "http://127.9.8.7/"},
        {"http://localhost:1234", "http://localhost:1234/"},
        {"http://[::1]:8080/x/", "http://[::1]:8080/x/"},
        {"http://example.com/gps/windows/", nullptr},
        {"http://128.0.0.1/", nullptr},
        {"http://127.0.0.1.example.com/", nullptr},
        {"http://localhost.example.com/", nullptr},
        {"http://127.0.0.1@example.com/", nullptr},
        {"https://user:pw@example.com/", nullptr},
        {"https://example.com/feed?x=1", nullptr},
        {"https://example.com/a b/", nullptr},
        {"https:///feed", nullptr},
        {"https://example.com:80a/", nullptr},
        {"ftp://example.com/", nullptr},
        {"file:///tmp/feed", nullptr},
        {"example.com/feed", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = check_feed_url(c.url);
        if (c.normalised) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().message;
            EXPECT_EQ(*got, c.normalised);
        } else {
            EXPECT_FALSE(got) << c.url;
        }
    }
}

// The signature stays empty, so the release counts as unsigned until a key signs it.
Release sample_release() {
    Release r;
    r.version = "1.2.0";
    r.target = "windows-x86_64";
    r.file = "veltrani-gps-1.2.0-windows-x86_64.tar.xz";
    r.size = 1234;
    r.sha256 = std::string(64, 'a');
    return r;
}

TEST(UpdateRelease, SignatureCoversEveryField) {
    testing::TestKey key;
    testing::TestKey other;
    Release r = sample_release();
    key.sign(r);
    EXPECT_TRUE(verify_release_signature(r, key.public_key()));
    EXPECT_FALSE(verify_release_signature(r, other.public_key()));

    // Each change touches one field and leaves a plausible value, so the refusal has to come from
    // the signature. The last one picks a digit that surely differs: 0 becomes 1, anything else
    // becomes 0.
    const std::vector<void (*)(Release&)> tampers = {
        [](Release& t) { t.version = "1.2.1"; },
        [](Release& t) { t.target = "linux-x86_64"; },
        [](Release& t) { t.file = "other.tar.xz"; },
        [](Release& t) { t.size += 1; },
        [](Release& t) { t.sha256[0] = 'b'; },
        [](Release& t) { t.signature[5] = t.signature[5] == '0' ? '1' : '0'; },
    };
    for (std::size_t i = 0; i < tampers.size(); ++i) {
        // A fresh copy keeps one change from hiding behind the previous one.
        Release t = r;
        tampers[i](t);
        const auto got = verify_release_signature(t, key.public_key());
        ASSERT_FALSE(got) << i;
        EXPECT_EQ(got.error().kind, UpdateErrorKind::Verification);
    }
    Release unsigned_release = sample_release();
    const auto got = verify_release_signature(unsigned_release, key.public_key());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "release 1.2.0 is not signed");
}

TEST(UpdateRelease, IndexEntriesAreCheckedFieldByField) {
    const std::string good =
        R"({"version":"1.2.0","target":"windows-x86_64","file":"a-1.2.0.tar.xz","size":10,"sha256":")" +
        std::string(64, '0') + R"("})";
    auto list = parse_release_index(R"({"releases":[)" + good + R"(],"note":"extra keys are fine"})");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].file, "a-1.2.0.tar.xz");
    // A missing signature is no parse error; it reads as empty, and verification is the step that
    // refuses it.
    EXPECT_EQ((*list)[0].signature, "");

    // Swaps the first match of `from` in the good entry. `from` must occur there, since replace
    // throws std::out_of_range when find gives npos.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return R"({"releases":[)" + s + "]}";
    };
    // The fourth document lacks its closing brace; the later ones break a single field of a good
    // entry. File names may not hold a directory or start with a dot, hashes need 64 lower-case
    // digits, and a signature that is present must be well-formed.
    const std::string bad_documents[] = {
        "[]",
        R"({"releases":{}})",
        R"({"releases":[1]})",
        "{\"releases\":[" + good + "]",
        with(R"("version":"1.2.0")", R"("version":"1.2.0-rc1")"),
        with(R"("file":"a-1.2.0.tar.xz")", R"("file":"../a.tar.xz")"),
        with(R"("file":"a-1.2.0.tar.xz")", R"("file":"sub/a.tar.xz")"),
        with(R"("file":"a-1.2.0.tar.xz")", R"("file":".hidden")"),
        with(R"("target":"windows-x86_64")", R"("target":"Windows/x86")"),
        with(R"("size":10)", R"("size":0)"),
        with(R"("size":10)", R"("size":-5)"),
        with(R"("size":10)", R"("size":"10")"),
        with(R"("size":10)", R"("size":99999999999999)"),
        with(std::string(64, '0'), std::string(63, '0')),
        with(std::string(64, '0'), std::string(64, 'A')),
        with(R"("size":10)", R"("size":10,"signature":"abc")"),
    };
    for (const auto& doc : bad_documents) {
        const auto got = parse_release_index(doc);
        EXPECT_FALSE(got) << doc;
        if (!got) {
            // Broken JSON and bad fields share one kind, distinct from the Verification kind of a
            // failed signature.
            EXPECT_EQ(got.error().kind, UpdateErrorKind::Feed) << doc;
        }
    }
}

TEST(UpdateRelease, StagedEntryRoundTrips) {
    testing::TestKey key;
    Release r = sample_release();
    key.sign(r);
    auto back = parse_release_json(write_release_json(r));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->signature, r.signature);
    EXPECT_EQ(back->size, r.size);
    // Covers the fields not compared above: had version, target, file or hash changed on the way,
    // the signature would no longer match.
    EXPECT_TRUE(verify_release_signature(*back, key.public_key()));
}

TEST(UpdateRelease, PublicKeyIsSixtyFourHexDigits) {
    testing::TestKey key;
    auto parsed = parse_public_key(key.public_hex());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key.public_key());
    // Dropping two digits removes one whole byte, so the length is wrong but still even.
    EXPECT_FALSE(parse_public_key(key.public_hex().substr(2)));
    EXPECT_FALSE(parse_public_key(std::string(64, 'g')));
}

TEST(UpdateRelease, BuiltInSettingsAreUsable) {
    EXPECT_TRUE(parse_public_key(kReleasePublicKey));
    const auto feed = check_feed_url(kBuiltInFeedUrl);
    ASSERT_TRUE(feed);
    // The URL check alone would also let a loopback http address through.
    EXPECT_TRUE(feed->starts_with("https://"));
    EXPECT_TRUE(feed->ends_with("/gps/windows/"));
    EXPECT_TRUE(Version::parse(kProgramVersion));
}

}  // namespace
}  // namespace veltrani::update
