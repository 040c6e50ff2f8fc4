// The app-container service over both routes, then the app's files over AFC.
#include <gtest/gtest.h>

#include "afc_fixture.hpp"
#include "handlet/afc/house_arrest.hpp"

namespace afc_test {
namespace {

using namespace handlet;

constexpr const char* kBundle = "com.veltrani.gps.Companion";

enum class Route { Lockdown, Tunnel };

// Runs each test once per route, with the fake and the client sharing one io_context. Driving a
// client call therefore also drives the fake, and tests can inspect its records between calls.
class HouseArrestTest : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        // Spawning only queues the server coroutine. Nothing runs until the test drives ctx, so a
        // test can still add files or replace vend_reply before it calls vend.
        pair = make_stream_pair(ctx.get_executor());
        if (GetParam() == Route::Lockdown)
            asio::co_spawn(ctx, fake.serve_house_arrest(*pair.peer), asio::detached);
        else
            asio::co_spawn(ctx, fake.serve_rsd_house_arrest(*pair.peer), asio::detached);
    }
    void TearDown() override {
        // The client goes first so that the fake can see its stream end and leave its read loop.
        // The restart is needed because a stopped context returns from a run at once, and the time
        // limit keeps a stuck coroutine from hanging the test.
        client.reset();
        ctx.restart();
        ctx.run_for(std::chrono::seconds(2));
    }

    // Connects by the route under test and vends the app's Documents.
    DeviceResult<AfcClient> vend(std::string bundle_id = kBundle) {
        // Moves the client end out of pair, so a test can call this only once.
        std::unique_ptr<DeviceStream> stream = std::move(pair.client);
        if (GetParam() == Route::Lockdown) {
            // This route wraps the connection without any exchange, while the tunnel route has to
            // finish its check-in before there is anything to vend from.
            auto ha = house_arrest_from_lockdown_connection(make_connection(std::move(stream)));
            return run_until_done(ctx, vend_app_documents(std::move(ha), std::move(bundle_id)));
        }
        auto ha = run_until_done(ctx, house_arrest_from_rsd_stream(std::move(stream)));
        if (!ha) return veltrani::err(std::move(ha).error());
        return run_until_done(ctx, vend_app_documents(std::move(*ha), std::move(bundle_id)));
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return run_until_done(ctx, std::move(work));
    }

    // Declared first and so destroyed last, after the streams made on its executor and the client
    // that uses them.
    asio::io_context ctx;
    FakeAfcService fake;
    StreamPair pair;
    std::optional<AfcClient> client;
};

TEST_P(HouseArrestTest, AppFilesOverAfc) {
    // The fake's tree is filled before vend, but the order is free as long as it happens before
    // the listing below.
    fake.add_file("Documents/desired.json", bytes_of(R"({"enabled":true})"));
    fake.add_dir("Documents/controllers");

    auto vended = vend();
    ASSERT_TRUE(vended.ok()) << vended.error().debug_string();
    client.emplace(std::move(*vended));
    // The vend exchange uses property list frames, not AFC packets, so it takes no packet numbers.
    EXPECT_EQ(client->next_packet_num(), 0u);

    // The vend request holds exactly the two keys, in this order.
    ASSERT_TRUE(fake.vend_request);
    ASSERT_EQ(fake.vend_request->size(), 2u);
    EXPECT_EQ(fake.vend_request->entry(0).key, "Command");
    EXPECT_EQ(fake.vend_request->entry(1).key, "Identifier");
    EXPECT_EQ(*fake.vend_request->get_string("Command"), "VendDocuments");
    EXPECT_EQ(*fake.vend_request->get_string("Identifier"), kBundle);
    if (GetParam() == Route::Tunnel) {
        ASSERT_TRUE(fake.checkin_request);
        EXPECT_EQ(*fake.checkin_request->get_string("Label"), "");
        EXPECT_EQ(*fake.checkin_request->get_string("Request"), "RSDCheckin");
    }

    auto names = run(afc_list_dir(*client, "Documents"));
    ASSERT_TRUE(names.ok()) << names.error().debug_string();
    // The fake puts the dot entries first and then the children in map order, so this exact order
    // can be compared.
    EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "controllers", "desired.json"}));
    ASSERT_FALSE(fake.requests.empty());
    EXPECT_EQ(fake.requests[0].header.packet_num, 0u);

    // Read one file whole.
    auto in = run(open_afc_file(*client, "Documents/desired.json", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(in.ok());
    auto bytes = run(read_afc_file(*in));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, bytes_of(R"({"enabled":true})"));
    ASSERT_TRUE(run(close_afc_file(std::move(*in))).ok());

    // Write one through a temporary file and a rename, as the companion-app exchange does.
    EXPECT_FALSE(run(afc_make_dir(*client, "Documents/controllers")).ok());  // exists already
    // The file does not exist yet; opening it for writing creates it, which works because its
    // folder was added at the start.
    auto out = run(open_afc_file(*client, "Documents/controllers/.abc.json.tmp", AfcOpenMode::WriteOnly));
    ASSERT_TRUE(out.ok()) << out.error().debug_string();
    ASSERT_TRUE(run(write_afc_file(*out, bytes_of(R"({"id":"abc"})"))).ok());
    ASSERT_TRUE(run(close_afc_file(std::move(*out))).ok());
    ASSERT_TRUE(
        run(afc_rename_path(*client, "Documents/controllers/.abc.json.tmp", "Documents/controllers/abc.json")).ok());
    auto listed = run(afc_list_dir(*client, "Documents/controllers"));
    ASSERT_TRUE(listed.ok());
    // The temporary name must be gone and only the final one listed, which shows a move and not a
    // copy.
    EXPECT_EQ(*listed, (std::vector<std::string>{".", "..", "abc.json"}));
    EXPECT_EQ(fake.tree.at("Documents/controllers/abc.json").data, bytes_of(R"({"id":"abc"})"));

    ASSERT_TRUE(run(afc_remove_path(*client, "Documents/desired.json")).ok());
    EXPECT_FALSE(fake.tree.count("Documents/desired.json"));
    auto gone = run(afc_get_file_info(*client, "Documents/desired.json"));
    ASSERT_FALSE(gone.ok());
    // The fake answers a missing path with status 8, and the client turns that into this text.
    EXPECT_EQ(format_device_error(gone.error()), "afc error: Object not found");

    // The numbering ran on without a gap across every request of the session.
    for (std::size_t i = 0; i < fake.requests.size(); ++i) EXPECT_EQ(fake.requests[i].header.packet_num, i);
    // Holds only if both closes above reached the fake, since an entry leaves open_files on
    // FileClose alone.
    EXPECT_TRUE(fake.open_files.empty());
}

TEST_P(HouseArrestTest, AnyReplyWithoutErrorIsAccepted) {
    // Neither the extra key nor the odd status matters; only an "Error" key makes the vend fail.
    fake.vend_reply = PlistDictionary{}.set("Unexpected", 7).set("Status", "Whatever");
    auto vended = vend();
    ASSERT_TRUE(vended.ok()) << vended.error().debug_string();
    client.emplace(std::move(*vended));
    // A successful request shows that the fake really went on to AFC after the unusual reply.
    EXPECT_TRUE(run(afc_make_dir(*client, "Documents/x")).ok());
}

TEST_P(HouseArrestTest, EmptyReplyIsAccepted) {
    fake.vend_reply = PlistDictionary{};
    auto vended = vend();
    ASSERT_TRUE(vended.ok()) << vended.error().debug_string();
}

TEST_P(HouseArrestTest, ErrorReplyFailsAndReleasesTheConnection) {
    fake.vend_reply = PlistDictionary{}.set("Error", "InstallationLookupFailed");
    // Keeps a handle on the channel towards the fake, whose closed flag can still be read after
    // the client end is destroyed.
    auto to_server = pair.to_peer;
    auto vended = vend("com.example.missing");
    ASSERT_FALSE(vended.ok());
    // The same error is expected on both routes, because on the tunnel route the check-in succeeds
    // and only the vend after it fails.
    EXPECT_EQ(vended.error(), DeviceError::unknown_error_type("InstallationLookupFailed"));
    EXPECT_TRUE(to_server->closed);  // our end of the stream is gone
}

// The lambda ends each test name with its route instead of an index, so a failure shows which one
// broke.
INSTANTIATE_TEST_SUITE_P(Routes, HouseArrestTest, ::testing::Values(Route::Lockdown, Route::Tunnel),
                         [](const auto& info) { return info.param == Route::Lockdown ? "Lockdown" : "Tunnel"; });

TEST(HouseArrestRsd, FailedCheckInReleasesTheStream) {
    asio::io_context ctx;
    auto pair = make_stream_pair(ctx.get_executor());
    // A service that answers the check-in with the wrong request name.
    auto peer = [](MemoryStream& s) -> asio::awaitable<void> {
        // The check-in itself is read and dropped; it only has to be consumed before the reply.
        co_await read_frame(s);
        // This is the name the second frame should carry. Sent first, it must stop the client
        // before it waits for another frame.
        co_await write_frame(s, PlistDictionary{}.set("Request", "StartService"));
    };
    asio::co_spawn(ctx, peer(*pair.peer), asio::detached);
    auto to_server = pair.to_peer;
    auto r = run_until_done(ctx, house_arrest_from_rsd_stream(std::move(pair.client)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeviceError::unexpected_response("RSDCheckin request field mismatch"));
    EXPECT_TRUE(to_server->closed);
}

TEST(HouseArrestLockdown, NoStreamFailsTheVend) {
    asio::io_context ctx;
    // No peer is spawned here, so the error has to come from the absent stream itself and not from
    // a failed exchange.
    auto r = run_until_done(ctx, vend_app_documents(house_arrest_from_lockdown_connection(make_connection(nullptr)),
                                                    kBundle));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeviceError::no_established_connection());
}

}  // namespace
}  // namespace afc_test
