/*
 * Runs complete image mounts against the scripted mounter and checks both the result and the exact
 * requests the device saw. MountHarness opens in-memory connections, starts a serving coroutine
 * for each and hands the mount a callback for reconnecting. Connection 0 carries the manifest
 * query; if that yields no usable manifest, the work moves to connection 1 and goes through
 * personalisation. The PersonalisedMount fixture adds a local signing server reached through the
 * http_proxy variable, so those tests change the process environment.
 */
#include "handlet/mounter/image_mounter.hpp"

#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <cstdlib>

#include "fake_mounter.hpp"
#include "handlet/mounter/personalize.hpp"
#include "handlet/mounter/tss.hpp"
#include "handlet/plist/codec.hpp"
#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/xpc/rsd.hpp"
#include "test_support.hpp"
#include "veltrani/log.hpp"

using namespace handlet;
using mounter_test::keys_of;
using mounter_test::MounterRecord;
using mounter_test::MounterScript;
using mounter_test::TempDir;

namespace {

const std::string kTestDir = VELTRANI_TEST_DIR;
const std::vector<std::uint8_t> kAbc{'a', 'b', 'c'};
// The SHA-384 digest of "abc". Since kAbc is also the image in most mounts, the same bytes are
// expected as the signature in the manifest query.
const std::vector<std::uint8_t> kAbcSha384 = {
    0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69, 0x9a, 0xc6, 0x50, 0x07,
    0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63, 0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed,
    0x80, 0x86, 0x07, 0x2b, 0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
const PlistData kTicket{0xA5, 0x5A, 0x01};

// A BuildManifest with one identity that fits the fake's identifiers.
std::vector<std::uint8_t> fitting_manifest() {
    // The "Info" entry is here to be left out: the signing request checked further down holds only
    // "Digest" and "Trusted" for this item. The hex texts "0x08" and "0x8110" below have to match
    // the numbers 8 and 0x8110 in the fake's identifiers.
    PlistDictionary item{{"Digest", PlistValue(PlistData{1, 2})}, {"Info", PlistValue(PlistDictionary{})}, {"Trusted", true}};
    PlistDictionary identity{{"ApBoardID", "0x08"}, {"ApChipID", "0x8110"},
                             {"Manifest", PlistValue(PlistDictionary{{"PersonalizedDMG", PlistValue(item)}})}};
    return encode_plist_xml(PlistValue(PlistDictionary{{"BuildIdentities", PlistValue(PlistArray{PlistValue(identity)})}}));
}

// Redirects the log to memory for as long as the object lives. The destructor resets the sink to
// null and not to a previous one, so captures must not overlap; in the loops below each pass ends
// its own before the next begins.
struct LogCapture {
    std::shared_ptr<veltrani::log::MemorySink> sink = std::make_shared<veltrani::log::MemorySink>();
    LogCapture() { veltrani::log::set_sink(sink); }
    ~LogCapture() { veltrani::log::set_sink(nullptr); }
    // Returns the first event whose message contains the text, or null. The events are copied into
    // thread-local storage so that the pointer outlasts the call, but the next find() on the same
    // thread replaces them and leaves an earlier pointer dangling.
    const veltrani::log::Event* find(std::string_view part) const {
        static thread_local std::vector<veltrani::log::Event> events;
        events = sink->events();
        for (const auto& e : events)
            if (e.message.find(part) != std::string::npos) return &e;
        return nullptr;
    }
};

// The device side of every connection the mount opens.
class MountHarness {
public:
    // The script moves to shared storage because the detached serving coroutines hold on to it
    // too.
    explicit MountHarness(MounterScript script) : script_(std::make_shared<MounterScript>(std::move(script))) {}

    std::shared_ptr<MounterRecord> record = std::make_shared<MounterRecord>();
    // Looked at only by the reconnect callback, so the first connection of a mount still succeeds.
    bool fail_reconnect = false;

    // Starts the serving coroutine before the client side begins its check-in; without a peer to
    // answer, that check-in would never complete. The client's end accepts at most 7000 bytes per
    // write, which splits large uploads.
    asio::awaitable<DeviceResult<ImageMounterClient>> connect() {
        auto [mine, theirs] = mounter_test::make_duplex(7000);
        asio::co_spawn(co_await asio::this_coro::executor,
                       mounter_test::serve_mounter(DeviceConnection(std::move(theirs), "fake"), script_, record),
                       asio::detached);
        co_return co_await image_mounter_from_stream(std::move(mine));
    }

    // The whole mount against the fake; none when it did not finish.
    std::optional<DeviceResult<void>> mount(std::vector<std::uint8_t> image, std::vector<std::uint8_t> manifest,
                                            std::optional<PlistValue> info = std::nullopt) {
        // The lambda captures by reference, which works because mount() stays inside
        // run_until_done while the body runs. The result has two layers: the optional tells
        // whether the mount finished within 20 seconds, the inner result how it ended.
        auto body = [&]() -> asio::awaitable<DeviceResult<void>> {
            auto client = co_await connect();
            if (!client) co_return veltrani::err(client.error());
            // Handed to the mount to be called on demand, so the number of connections in the
            // record shows whether it was used.
            ImageMounterConnector reconnect = [this]() -> asio::awaitable<DeviceResult<ImageMounterClient>> {
                if (fail_reconnect) co_return veltrani::err(DeviceError::service_not_found());
                co_return co_await connect();
            };
            std::vector<std::uint8_t> trust_cache;
            trust_cache.push_back('T');
            trust_cache.push_back('C');
            // The last argument is the device's unique chip ID; the signing request is later
            // checked for this value under "ApECID".
            co_return co_await mount_personalized_image(*client, reconnect, std::move(image), std::move(trust_cache),
                                                        manifest, std::move(info), 0x1122334455667788ull);
        };
        return veltrani::testing::run_until_done(body(), std::chrono::seconds(20));
    }

    // The requests of one connection, check-in left out.
    std::vector<PlistDictionary> requests_on(int connection) const {
        // Check-ins are recognised by their "Request" key, whereas mounter commands use "Command".
        // The returned indexes therefore count commands only, and index 0 is the first one after
        // the check-in.
        std::vector<PlistDictionary> out;
        for (const auto& [n, r] : record->requests)
            if (n == connection && !r.contains("Request")) out.push_back(r);
        return out;
    }

private:
    std::shared_ptr<MounterScript> script_;
};

}  // namespace

TEST(ImageMounter, Sha384KnownAnswer) {
    EXPECT_EQ(sha384_digest(kAbc), kAbcSha384);
    // Empty input still gives a full digest: 384 bits are 48 bytes.
    EXPECT_EQ(sha384_digest({}).size(), 48u);
}

TEST(ImageMounter, HeldManifestIsUsedWithoutPersonalisation) {
    MountHarness h{MounterScript{}};
    // The default script answers the manifest query with the bytes 0x11, 0x22. The build manifest
    // given here is not a property list, so success shows that this path does not need to parse
    // it.
    auto r = h.mount(kAbc, {'n', 'o', 't', ' ', 'p', 'a', 'r', 's', 'e', 'd'},
                     PlistValue(PlistDictionary{{"Info", "x"}}));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().debug_string();
    EXPECT_EQ(h.record->connections, 1);
    const auto checkin = h.record->requests.front().second;
    EXPECT_EQ(keys_of(checkin), (std::vector<std::string>{"Label", "ProtocolVersion", "Request"}));
    EXPECT_EQ(*checkin.get_string("Label"), "");

    const auto reqs = h.requests_on(0);
    ASSERT_EQ(reqs.size(), 3u);
    // keys_of keeps dictionary order, so these comparisons pin the order of the keys as well as
    // their presence.
    EXPECT_EQ(keys_of(reqs[0]), (std::vector<std::string>{"Command", "PersonalizedImageType", "ImageType", "ImageSignature"}));
    EXPECT_EQ(*reqs[0].get_string("Command"), "QueryPersonalizationManifest");
    EXPECT_EQ(*reqs[0].get_string("PersonalizedImageType"), "DeveloperDiskImage");
    EXPECT_EQ(*reqs[0].get_string("ImageType"), "DeveloperDiskImage");
    // The device is asked for a manifest by the digest of the image, not by a name.
    EXPECT_EQ(*reqs[0].get_data("ImageSignature"), kAbcSha384);

    // The signature from the query reply has to appear unchanged in both the upload request and
    // the mount request.
    const PlistData held{0x11, 0x22};
    EXPECT_EQ(keys_of(reqs[1]), (std::vector<std::string>{"Command", "ImageType", "ImageSize", "ImageSignature"}));
    EXPECT_EQ(*reqs[1].get_string("Command"), "ReceiveBytes");
    EXPECT_EQ(*reqs[1].get_string("ImageType"), "Personalized");
    EXPECT_EQ(reqs[1].get_uint("ImageSize"), 3u);
    EXPECT_EQ(*reqs[1].get_data("ImageSignature"), held);
    EXPECT_EQ(h.record->uploaded, kAbc);

    EXPECT_EQ(keys_of(reqs[2]), (std::vector<std::string>{"Command", "ImageType", "ImageSignature", "ImageTrustCache",
                                                           "ImageInfoPlist"}));
    EXPECT_EQ(*reqs[2].get_string("Command"), "MountImage");
    EXPECT_EQ(*reqs[2].get_data("ImageSignature"), held);
    EXPECT_EQ(*reqs[2].get_data("ImageTrustCache"), (PlistData{'T', 'C'}));
}

TEST(ImageMounter, LargeImageIsUploadedWhole) {
    std::vector<std::uint8_t> image(200000);
    // The values repeat every 256 bytes (7, 38, 69 and so on). Since 7000 is not a multiple of
    // 256, swapping two neighbouring full writes would change the content. The 200000 bytes need
    // at least 29 writes.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    MountHarness h{MounterScript{}};
    auto r = h.mount(image, {});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().debug_string();
    EXPECT_EQ(h.record->uploaded, image);
    const auto reqs = h.requests_on(0);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(keys_of(reqs[2]).size(), 4u);  // no image information: four keys
}

TEST(ImageMounter, EmptyImage) {
    MountHarness h{MounterScript{}};
    auto r = h.mount({}, {});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().debug_string();
    // Index 1 is the ReceiveBytes request: even with nothing to send, the upload step is
    // announced, with size 0, and not left out.
    EXPECT_EQ(h.requests_on(0)[1].get_uint("ImageSize"), 0u);
    EXPECT_TRUE(h.record->uploaded.empty());
}

TEST(ImageMounter, StatusFailures) {
    // One row spoils one of the three statuses and keeps the others good, which ties the expected
    // text to a single step. A null "logged" means that the log is not checked for that row.
    struct Case {
        const char* name;
        std::optional<PlistValue> receive, upload, mount;
        std::string text;
        const char* logged;
    };
    // Two kinds of outcome occur: a status that is text but wrong gives "expected ..." and is
    // logged in quotes, while an absent or non-text status gives "missing ...". The quoting
    // escapes inner quotes, so Bad"One is logged as "Bad\"One". The comparison is case-sensitive,
    // as the first row shows.
    const std::vector<Case> cases = {
        {"ack in other case", PlistValue("receivebytesack"), PlistValue("Complete"), PlistValue("Complete"),
         "expected ReceiveBytesAck Status in upload response", "Received bad response to SendBytes: \"receivebytesack\""},
        {"ack as integer", PlistValue(5), PlistValue("Complete"), PlistValue("Complete"),
         "missing Status in ReceiveBytes response", nullptr},
        {"ack absent", std::nullopt, PlistValue("Complete"), PlistValue("Complete"),
         "missing Status in ReceiveBytes response", nullptr},
        {"upload refused", PlistValue("ReceiveBytesAck"), PlistValue("Failed"), PlistValue("Complete"),
         "expected Complete Status after image upload", "Image send failure: \"Failed\""},
        {"upload status absent", PlistValue("ReceiveBytesAck"), std::nullopt, PlistValue("Complete"),
         "missing Status after image upload", nullptr},
        {"mount refused", PlistValue("ReceiveBytesAck"), PlistValue("Complete"), PlistValue("Bad\"One"),
         "expected Complete Status in MountImage response", "Image send failure: \"Bad\\\"One\""},
        {"mount status not text", PlistValue("ReceiveBytesAck"), PlistValue("Complete"), PlistValue(true),
         "missing Status in MountImage response", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MounterScript script;
        script.receive_status = c.receive;
        script.upload_status = c.upload;
        script.mount_status = c.mount;
        // Created before the mount so that the sink is in place when the error is logged.
        LogCapture logs;
        MountHarness h{script};
        auto r = h.mount(kAbc, {});
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), DeviceError::unexpected_response(c.text));
        // Pins the text shown to users, prefix included, in addition to the error value.
        EXPECT_EQ(r->error().to_string(), "unexpected response from device: " + c.text);
        if (c.logged) {
            const auto* e = logs.find(c.logged);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->level, veltrani::log::Level::Error);
            EXPECT_EQ(e->target, "handlet::services::mobile_image_mounter");
        }
    }
}

TEST(ImageMounter, ReconnectFailureEndsTheMountBeforePersonalisation) {
    MounterScript script;
    // An empty dictionary carries no "ImageSignature", which sends the mount towards
    // personalisation.
    script.manifest_reply = PlistDictionary{};
    MountHarness h{script};
    h.fail_reconnect = true;
    auto r = h.mount(kAbc, fitting_manifest());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), DeviceErrorKind::ServiceNotFound);
    // No entry starts with "1:", so the second connection was never served, and the reconnect
    // error comes back as it was.
    EXPECT_EQ(h.record->commands(), (std::vector<std::string>{"0:RSDCheckin", "0:QueryPersonalizationManifest"}));
}

TEST(ImageMounter, BadBuildManifestFailsAfterReconnect) {
    MounterScript script;
    script.manifest_reply = PlistDictionary{};
    // One input is a valid property list with the wrong root type, the other is not a property
    // list at all; both have to end in the same error kind.
    for (const auto& manifest : {encode_plist_xml(PlistValue(PlistArray{})), std::vector<std::uint8_t>{'x', 'y'}}) {
        MountHarness h{script};
        auto r = h.mount(kAbc, manifest);
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().kind(), DeviceErrorKind::Plist);
        // The check-in on connection 1 is the last thing seen: the manifest is judged after
        // reconnecting but before identifiers or a nonce are requested.
        EXPECT_EQ(h.record->commands(),
                  (std::vector<std::string>{"0:RSDCheckin", "0:QueryPersonalizationManifest", "1:RSDCheckin"}));
    }
}

TEST(ImageMounter, ServiceMissingFromHandshake) {
    // A stack over a stream that goes nowhere: nothing may be sent on it.
    auto [tunnel_end, unused] = mounter_test::make_duplex();
    // Declared before the adapter, so the context outlives the objects that run on it.
    asio::io_context ctx;
    TunnelInfo info{"fd00::2", "", "fd00::1", 1500, 0};
    auto adapter = start_tunnel_adapter(info, std::move(tunnel_end), ctx.get_executor());
    ASSERT_TRUE(adapter.ok()) << adapter.error().debug_string();
    RsdHandshake handshake;
    // The handshake offers a single service under this name. The expected ServiceNotFound means
    // that this entry must not be accepted for the one being looked up.
    handshake.services["com.apple.mobile.mobile_image_mounter"] = RsdService{"", 1234, false, {}, {}};
    auto body = [&]() -> asio::awaitable<DeviceResult<ImageMounterClient>> {
        co_return co_await connect_image_mounter_rsd(handshake, *adapter);
    };
    // The stack's own task runs on after the body has ended.
    auto r = veltrani::testing::run_until_done(ctx, body(), std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), DeviceErrorKind::ServiceNotFound);
}

// The personalised path, with the signing service played by a local server
// reached as the environment's proxy.
class PersonalisedMount : public ::testing::Test {
protected:
    // Points HTTP traffic at the local server. The no_proxy variables are cleared first, because
    // an inherited value could exempt the signing host from the proxy. The reply file is written
    // before the server starts and has the signing service's form: key=value pairs, with the
    // ticket's property list as the last value.
    void SetUp() override {
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        dir_.write("reply.bin", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" +
                                    [] {
                                        auto b = encode_plist_xml(
                                            PlistValue(PlistDictionary{{"ApImg4Ticket", PlistValue(kTicket)}}));
                                        return std::string(b.begin(), b.end());
                                    }());
        server_ = std::make_unique<mounter_test::PythonServer>(kTestDir + "/tss_server.py",
                                                               std::vector<std::string>{dir_.path().string()});
        // A fatal failure here skips the test body, but TearDown still runs and removes the
        // server.
        ASSERT_GT(server_->port(), 0) << "the fake signing server did not start";
        setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    }
    // The variable goes first so that later tests do not try a proxy that has stopped.
    void TearDown() override {
        unsetenv("http_proxy");
        server_.reset();
    }

    // Declared before server_, and so destroyed after it: the directory has to exist for as long
    // as the server uses it.
    TempDir dir_;
    std::unique_ptr<mounter_test::PythonServer> server_;
};

TEST_F(PersonalisedMount, EveryQueryFailureLeadsToPersonalisation) {
    // The level depends on what went wrong: a reply without a usable signature or an ImageNotFound
    // error is logged at Debug, a locked device or a dropped connection at Warn. The mount goes on
    // in all five rows.
    struct Case {
        const char* name;
        std::optional<PlistDictionary> reply;
        veltrani::log::Level level;
    };
    const std::vector<Case> cases = {
        {"no ImageSignature", PlistDictionary{{"Status", "Complete"}}, veltrani::log::Level::Debug},
        {"ImageSignature as text", PlistDictionary{{"ImageSignature", "abc"}}, veltrani::log::Level::Debug},
        {"device error reply", PlistDictionary{{"Error", "ImageNotFound"}}, veltrani::log::Level::Debug},
        {"device locked", PlistDictionary{{"Error", "DeviceLocked"}}, veltrani::log::Level::Warn},
        {"connection dropped", std::nullopt, veltrani::log::Level::Warn},
    };
    // Counts finished mounts in order to name the last signing request. After the five rows it is
    // 5 and selects request-5.json.
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MounterScript script;
        script.manifest_reply = c.reply;
        LogCapture logs;
        MountHarness h{script};
        ::testing::internal::CaptureStdout();
        auto r = h.mount(kAbc, fitting_manifest());
        // Collected before the first ASSERT, since an early return would leave the capture open
        // and GoogleTest allows only one at a time. The mount prints the names of manifest items,
        // which is why stdout is captured at all.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().debug_string();
        ++served;
        EXPECT_TRUE(out.starts_with("PersonalizedDMG, ")) << out;

        // The manifest query is not repeated after reconnecting. Identifiers and nonce come before
        // the upload because the signature sent with ReceiveBytes is the ticket obtained from
        // them.
        EXPECT_EQ(h.record->commands(),
                  (std::vector<std::string>{"0:RSDCheckin", "0:QueryPersonalizationManifest", "1:RSDCheckin",
                                            "1:QueryPersonalizationIdentifiers", "1:QueryNonce", "1:ReceiveBytes",
                                            "1:MountImage"}));
        const auto reqs = h.requests_on(1);
        EXPECT_EQ(keys_of(reqs[0]), (std::vector<std::string>{"Command"}));
        EXPECT_EQ(keys_of(reqs[1]), (std::vector<std::string>{"Command", "PersonalizedImageType"}));
        EXPECT_EQ(*reqs[1].get_string("PersonalizedImageType"), "DeveloperDiskImage");
        // The ticket from the signing reply takes the place that the held manifest has on the
        // shorter path.
        EXPECT_EQ(*reqs[2].get_data("ImageSignature"), kTicket);
        EXPECT_EQ(*reqs[3].get_data("ImageSignature"), kTicket);
        EXPECT_EQ(h.record->uploaded, kAbc);

        // Only the fixed start and end of the message are compared; the part between them states
        // the cause and differs from row to row.
        const auto* e = logs.find("Device didn't contain a manifest: ");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->level, c.level);
        EXPECT_TRUE(e->message.ends_with(", fetching from TSS")) << e->message;
    }
    // The signing request carried the device's identity.
    dir_.write("check.py",
               "import json,sys,plistlib\n"
               "r=json.load(open(sys.argv[1]))\n"
               "d=plistlib.loads(bytes.fromhex(r['body']))\n"
               "assert d['ApECID']==0x1122334455667788 and d['ApBoardID']==8 and d['ApChipID']==0x8110, d\n"
               "assert d['ApNonce']==bytes([7,7,7]) and d['Ap,Tag']=='t', d\n"
               "assert d['PersonalizedDMG']=={'Digest':bytes([1,2]),'Trusted':True}, d['PersonalizedDMG']\n");
    // A failed Python assertion ends the script with a non-zero status, so 0 means that all
    // comparisons held. Their expected numbers come from the fake's identifiers and nonce and from
    // the chip ID passed by mount().
    EXPECT_EQ(mounter_test::run_python({(dir_.path() / "check.py").string(),
                                        (dir_.path() / ("request-" + std::to_string(served) + ".json")).string()}),
              0);
}

TEST_F(PersonalisedMount, PersonalisationFailures) {
    struct Case {
        const char* name;
        PlistDictionary identifiers, nonce;
        std::string text;
    };
    // Taken from a default script, so each row breaks exactly one of the two replies.
    const PlistDictionary good_ids = MounterScript{}.identifiers_reply;
    const PlistDictionary good_nonce = MounterScript{}.nonce_reply;
    const std::vector<Case> cases = {
        {"identifiers missing", PlistDictionary{}, good_nonce, "missing PersonalizationIdentifiers dictionary in response"},
        {"identifiers not a dictionary", PlistDictionary{{"PersonalizationIdentifiers", "x"}}, good_nonce,
         "missing PersonalizationIdentifiers dictionary in response"},
        {"nonce missing", good_ids, PlistDictionary{}, "missing PersonalizationNonce data in response"},
        {"nonce as text", good_ids, PlistDictionary{{"PersonalizationNonce", "n"}},
         "missing PersonalizationNonce data in response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MounterScript script;
        script.manifest_reply = PlistDictionary{};
        script.identifiers_reply = c.identifiers;
        script.nonce_reply = c.nonce;
        MountHarness h{script};
        auto r = h.mount(kAbc, fitting_manifest());
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), DeviceError::unexpected_response(c.text));
    }

    // A signing failure travels up unchanged and nothing is uploaded.
    dir_.write("reply.bin", "STATUS=94&MESSAGE=not eligible");
    MounterScript script;
    script.manifest_reply = PlistDictionary{};
    MountHarness h{script};
    ::testing::internal::CaptureStdout();
    auto r = h.mount(kAbc, fitting_manifest());
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    // The error names the non-success status in general terms; neither the number nor the server's
    // own message is part of it.
    EXPECT_EQ(r->error(), DeviceError::unexpected_response("TSS server responded with non-success status"));
    // Signing comes before ReceiveBytes, so a refusal leaves the device without image data.
    EXPECT_TRUE(h.record->uploaded.empty());
}
