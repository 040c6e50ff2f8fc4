/*
 * Checks which releases an UpdateManager finds, downloads and refuses, using feeds built and
 * signed by the real release tool. The set-up publishes 1.1.0 and 1.2.0 for this system and 9.0.0
 * for another target, and managers run as version 1.0.0 unless a test says otherwise. Many tests
 * then spoil one thing, such as the package bytes, a list entry or the key, and look at the kind
 * of error, so a refusal for the wrong reason shows. Managers within a test share one staging
 * folder, which is how a later one finds an earlier download.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "feed_fixture.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/update/manager.hpp"

namespace veltrani::update {
namespace {

using testing::slurp;
using testing::spit;

class UpdateFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        feed_ = tmp_ / "feed";
        maker_.publish(feed_, "1.1.0", {{"app", "one-one"}});
        maker_.publish(feed_, "1.2.0", {{"app", "one-two"}, {"lib/data.txt", "data"}});
        // Newer, but for another system: never offered here.
        maker_.publish(feed_, "9.0.0", {{"app", "elsewhere"}}, "other-target");
    }

    // The install folder is only named here and not created, so a test can check that nothing was
    // installed by looking for it.
    ManagerOptions options(Feed feed, std::string version = "1.0.0") const {
        ManagerOptions o;
        o.feed = std::move(feed);
        o.current_version = std::move(version);
        o.public_key = maker_.public_key();
        o.staging_dir = tmp_ / "data" / "updates";
        o.install_dir = tmp_ / "install";
        o.program = tmp_ / "install" / "app";
        return o;
    }
    // For options that must be accepted; tests of refused ones call open() themselves.
    UpdateManager manager(Feed feed, std::string version = "1.0.0") const {
        auto m = UpdateManager::open(options(std::move(feed), std::move(version)));
        EXPECT_TRUE(m) << m.error().message;
        return std::move(m).value();
    }

    // Rewrites one field of the feed's entry for `version`.
    void edit_entry(const std::string& version, const std::string& key, json::Value value) {
        // The entry's signature is left as it was, so a change to a signed field no longer matches
        // it. A null `value` removes the field instead of writing a null.
        auto index = json::parse(slurp(feed_ / "releases.json"));
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(index);
        for (auto& e : *(*index)["releases"].as_array()) {
            if (*e.find("version")->as_string() != version) continue;
            if (value.is_null()) {
                e.as_object()->erase(key);
            } else {
                e[key] = value;
            }
        }
        spit(feed_ / "releases.json", json::to_json(*index));
    }

    // Has to match the name the release tool gives its packages; if that changes, this must
    // follow.
    std::string package_name(const std::string& version) const {
        return "veltrani-gps-" + version + "-" + std::string(this_target()) + ".tar.xz";
    }

    // `maker_` writes its key into this folder while it is built, so `tmp_` must be declared
    // first.
    veltrani::testing::TempDir tmp_;
    testing::FeedMaker maker_{tmp_.path()};
    std::filesystem::path feed_;
};

TEST_F(UpdateFeedTest, FolderFeedOffersTheNewestReleaseOfThisSystem) {
    auto found = manager(FolderFeed{feed_}).check_for_update();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    // 1.1.0 is newer than the running version too, so this shows that the newest is picked and not
    // just the first that fits.
    EXPECT_EQ((*found)->version, "1.2.0");

    // The version already running is not an update. The answer is a success without a value, not
    // an error.
    auto current = manager(FolderFeed{feed_}, "1.2.0").check_for_update();
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->has_value());
    // "2.0" counts as 2.0.0 and so is above 1.2.0; an older release is not offered.
    auto newer = manager(FolderFeed{feed_}, "2.0").check_for_update();
    ASSERT_TRUE(newer);
    EXPECT_FALSE(newer->has_value());
}

TEST_F(UpdateFeedTest, DownloadIsFoundAgainByALaterRun) {
    {
        // This manager is gone at the end of the block, so only the staging folder can carry the
        // download over to the next one.
        const UpdateManager m = manager(FolderFeed{feed_});
        EXPECT_FALSE(m.downloaded_update()->has_value());
        auto found = m.check_for_update();
        ASSERT_TRUE(found && found->has_value());
        auto got = m.download(**found);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->version, "1.2.0");
    }
    const UpdateManager later = manager(FolderFeed{feed_});
    auto waiting = later.downloaded_update();
    ASSERT_TRUE(waiting && waiting->has_value());
    EXPECT_EQ((*waiting)->version, "1.2.0");
    // Running 1.2.0 already: nothing is waiting.
    EXPECT_FALSE(manager(FolderFeed{feed_}, "1.2.0").downloaded_update()->has_value());

    // A staged package changed after its download is not offered or applied.
    const auto staged = tmp_ / "data/updates/1.2.0" / package_name("1.2.0");
    std::string bytes = slurp(staged);
    // Flipping one bit leaves the size as it was, so only a check of the contents can notice.
    bytes[bytes.size() / 2] ^= 1;
    spit(staged, bytes);
    EXPECT_FALSE(later.downloaded_update()->has_value());
    // `waiting` was obtained before the package changed, so the apply has to check the file again
    // and not rely on the earlier answer.
    auto applied = later.apply_and_restart(**waiting);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, UpdateErrorKind::Verification);
    // The refusal must come before anything is written to the install folder.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "install"));
}

TEST_F(UpdateFeedTest, TamperedPackageIsRefusedAndNotKept) {
    const auto package = feed_ / package_name("1.2.0");
    std::string bytes = slurp(package);
    // The package is changed in the feed while its list entry stays, so the download meets a
    // digest that no longer fits.
    bytes[bytes.size() - 10] ^= 0x40;  // same size, other contents
    spit(package, bytes);
    const UpdateManager m = manager(FolderFeed{feed_});
    auto found = m.check_for_update();
    ASSERT_TRUE(found && found->has_value());  // the list itself is intact
    auto got = m.download(**found);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, UpdateErrorKind::Verification);
    // The version's folder remains, but the refused file must not stay in it.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "data/updates/1.2.0"));
    EXPECT_FALSE(m.downloaded_update()->has_value());

    // A package longer than its entry says is cut off at that size.
    spit(package, slurp(package) + std::string(100, 'x'));
    // Uses the release found earlier, so the size and digest to meet are still those of the signed
    // entry.
    auto longer = m.download(**found);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().kind, UpdateErrorKind::Verification);
}

TEST_F(UpdateFeedTest, ListEntriesMustCarryTheReleaseKeysSignature) {
    struct Case {
        const char* what;
        std::string key;
        json::Value value;
        std::string message;
    };
    // It has the right length and digits, so it passes the parser's form check and reaches the
    // signature check itself.
    const std::string wrong_signature(128, 'a');
    // Every change here leaves the entry well formed, so the refusal comes from verification and
    // not from parsing. A size of 5, for example, is a valid size but alters the signed text. The
    // raised version is named in its own message because the text uses the entry as read.
    const Case cases[] = {
        {"unsigned", "signature", json::Value(nullptr), "release 1.2.0 is not signed"},
        {"empty signature", "signature", json::Value(""), "release 1.2.0 is not signed"},
        {"other signature", "signature", json::Value(wrong_signature), "release 1.2.0 is not signed with the release key"},
        {"size changed", "size", json::Value(std::uint64_t{5}), "release 1.2.0 is not signed with the release key"},
        {"version raised", "version", json::Value("1.3.0"), "release 1.3.0 is not signed with the release key"},
    };
    const std::string pristine = slurp(feed_ / "releases.json");
    for (const auto& c : cases) {
        // Starts from the untouched list again, so the cases do not add up.
        spit(feed_ / "releases.json", pristine);
        edit_entry("1.2.0", c.key, c.value);
        auto found = manager(FolderFeed{feed_}).check_for_update();
        ASSERT_FALSE(found) << c.what;
        EXPECT_EQ(found.error().kind, UpdateErrorKind::Verification) << c.what;
        EXPECT_EQ(found.error().message, c.message) << c.what;
    }
    // A release made with another key is refused just the same.
    spit(feed_ / "releases.json", pristine);
    // The second maker needs its own folder; in `tmp_` it would overwrite the first maker's key
    // file.
    veltrani::testing::TempDir other;
    testing::FeedMaker stranger(other.path());
    stranger.publish(feed_, "1.5.0", {{"app", "not ours"}});
    // 1.5.0 is the newest entry for this system. The check must fail on it and not fall back to
    // the properly signed 1.2.0.
    auto found = manager(FolderFeed{feed_}).check_for_update();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "release 1.5.0 is not signed with the release key");
}

TEST_F(UpdateFeedTest, LoopbackWebFeed) {
    // The server's root is the whole temporary folder, so the feed is found under "feed".
    testing::LoopbackServer server(tmp_.path(), tmp_.path());
    ASSERT_TRUE(server.running());
    // This address has no closing slash and the one further down has; a feed may be given either
    // way.
    const UpdateManager m = manager(WebFeed{server.url("feed")});
    auto found = m.check_for_update();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.2.0");
    auto got = m.download(**found);
    ASSERT_TRUE(got) << got.error().message;
    // A manager with a folder feed finds what the web feed downloaded, since staging does not
    // depend on the kind of feed.
    EXPECT_TRUE(manager(FolderFeed{feed_}).downloaded_update()->has_value());

    // A feed folder the server does not have.
    auto missing = manager(WebFeed{server.url("nowhere/")}).check_for_update();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, UpdateErrorKind::Network);

    // Tampered on the server: refused after the download.
    const std::string package = package_name("1.2.0");
    // Removes the good download from above, so that it cannot stand in for the spoiled one.
    std::filesystem::remove_all(tmp_ / "data/updates");
    std::string bytes = slurp(feed_ / package);
    bytes[bytes.size() / 3] ^= 0x08;
    spit(feed_ / package, bytes);
    auto tampered = m.download(**found);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, UpdateErrorKind::Verification);
}

TEST_F(UpdateFeedTest, AStopEndsAFetchWhoseServerHangs) {
    // The check would wait two minutes for the server; the stop ends it at once,
    // over plain http and in a TLS handshake alike, and before any connection.
    for (const char* scheme : {"http", "https"}) {
        testing::SilentServer server;
        ASSERT_TRUE(server.running());
        auto o = options(WebFeed{server.url(scheme)});
        // The manager and the test share this flag, so setting it here reaches a check that is
        // already running on the other thread.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        o.stop = stop;
        auto m = UpdateManager::open(std::move(o));
        ASSERT_TRUE(m) << m.error().message;
        // Filled by the checker thread and read only after the join, so it needs no lock.
        std::optional<Result<std::optional<Release>, UpdateError>> found;
        std::thread checker([&] { found.emplace(m->check_for_update()); });
        // Once a connection has arrived, the check is known to be under way, so the stop hits a
        // fetch in progress and not one still to begin.
        const bool connected = server.accept_one(std::chrono::seconds(10));
        const auto stopped_at = std::chrono::steady_clock::now();
        stop->store(true);
        // The join comes before the first ASSERT that follows the thread's start: leaving the test
        // with a thread still joinable would end the whole program.
        checker.join();
        ASSERT_TRUE(connected) << scheme;
        // Three seconds leave room for a slow machine yet stay far below the two-minute wait.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3)) << scheme;
        ASSERT_FALSE(*found) << scheme;
        EXPECT_EQ(found->error().kind, UpdateErrorKind::Stopped) << scheme;
        EXPECT_EQ(found->error().message, "the update was stopped");

        // Once stopped, a check does not connect at all.
        auto again = m->check_for_update();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, UpdateErrorKind::Stopped);
        // The listener is still open, so an attempt to connect would show up here even though
        // nothing had accepted it.
        EXPECT_FALSE(server.accept_one(std::chrono::milliseconds(200))) << scheme;
    }
}

TEST_F(UpdateFeedTest, PlainHttpFeedsElsewhereAreRefused) {
    // Plain http to a named host and to a private network address, and another scheme even on
    // loopback. All are refused by open(), before a check is made.
    for (const char* url : {"http://example.com/gps/windows/", "http://10.0.0.1:8000/feed/", "ftp://127.0.0.1/"}) {
        auto m = UpdateManager::open(options(WebFeed{url}));
        ASSERT_FALSE(m) << url;
        EXPECT_EQ(m.error().kind, UpdateErrorKind::Config);
    }
    // Not a dotted number, so the current version could not be compared with a release.
    ManagerOptions bad_version = options(FolderFeed{feed_}, "dev-build");
    EXPECT_FALSE(UpdateManager::open(bad_version));
}

TEST_F(UpdateFeedTest, MalformedListIsAFeedError) {
    // The entry has a version but no target, so the JSON is valid and the field checks refuse it.
    spit(feed_ / "releases.json", "{\"releases\": [ {\"version\": \"1.2.0\"} ]}");
    auto found = manager(FolderFeed{feed_}).check_for_update();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, UpdateErrorKind::Feed);
    // One byte more than the longest list allowed.
    spit(feed_ / "releases.json", std::string(kMaxIndexBytes + 1, ' '));
    EXPECT_FALSE(manager(FolderFeed{feed_}).check_for_update());
}

}  // namespace
}  // namespace veltrani::update
