/*
 * Checks how a signing request is built, how rules alter its entries, how the reply text is taken
 * apart and how the exchange behaves over HTTP. The building and parsing steps work on property
 * lists in memory, and one whole request is also written out for a Python script to judge. The
 * HTTP tests share a fixture whose temporary folder is the control channel to a local server: a
 * test writes the reply, status or delay there before it sends, and can read the recorded request
 * back afterwards. The fixture also changes process-wide environment variables, so the server must
 * be up and the proxy set before the first send.
 */
#include "handlet/mounter/tss.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "handlet/plist/codec.hpp"
#include "test_support.hpp"
#include "veltrani/log.hpp"

using namespace handlet;
using mounter_test::TempDir;

namespace {

const std::string kTssTestDir = VELTRANI_TEST_DIR;

std::string plist_xml_text(const PlistValue& v) {
    auto b = encode_plist_xml(v);
    return {b.begin(), b.end()};
}

// The prefix is a parameter so that cases can vary what stands before REQUEST_STRING=. The
// property list follows as plain XML, without URL escaping.
std::string success_reply(const PlistValue& value, std::string_view prefix = "STATUS=0&MESSAGE=SUCCESS&") {
    return std::string(prefix) + "REQUEST_STRING=" + plist_xml_text(value);
}

PlistDictionary ids_with(PlistDictionary extra) {
    PlistDictionary ids{{"BoardId", 8}, {"ChipID", 0x8110}};
    for (const auto& e : extra) ids.insert(e.key, e.value);
    return ids;
}

// Collects log output for as long as the object lives. The sink is process-wide, so captures must
// not overlap, and the destructor sets it to null instead of putting an earlier sink back.
struct TssLogCapture {
    std::shared_ptr<veltrani::log::MemorySink> sink = std::make_shared<veltrani::log::MemorySink>();
    TssLogCapture() { veltrani::log::set_sink(sink); }
    ~TssLogCapture() { veltrani::log::set_sink(nullptr); }
};

}  // namespace

TEST(TssRequest, HeadKeys) {
    const TssRequest a = new_tss_request();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.entry(0).key, "@HostPlatformInfo");
    EXPECT_EQ(*a.get_string("@HostPlatformInfo"), "mac");
    EXPECT_EQ(a.entry(1).key, "@VersionInfo");
    EXPECT_EQ(*a.get_string("@VersionInfo"), "libauthinstall-1033.0.2");
    EXPECT_EQ(a.entry(2).key, "@UUID");
    // The fixed 4 and the [89AB] digit are the version and variant marks of a random UUID, here in
    // upper case. The comparison below shows that a new one is made on each call.
    EXPECT_THAT(*a.get_string("@UUID"),
                ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_NE(*a.get_string("@UUID"), *new_tss_request().get_string("@UUID"));
}

TEST(TssRequest, BoardNumbers) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    };
    // The text is read as hexadecimal with or without a prefix, so "aBc" gives 0xABC. A repeated
    // 0x is accepted, and so is one plus sign after the prefix, but upper case 0X is not a prefix
    // and its X fails as a digit. The seventeen-digit value is 2^64, one past the largest result,
    // and yields nothing instead of wrapping to zero.
    const Case cases[] = {
        {"0x08", 8},          {"08", 8},        {"+8", 8},          {"0x0x08", 8},   {"0x+8", 8},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},     {"aBc", 0xABC},     {"0X08", {}},    {"", {}},
        {"0x", {}},           {"+", {}},        {"-", {}},          {"0x-8", {}},    {"8 ", {}},
        {"0x10000000000000000", {}},            {"++8", {}},        {"0xg", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_board_number(c.text), c.want);
    }
}

// The whole request from a fixture manifest and identifiers, compared with an
// independent model over plistlib (order of every key included).
TEST(TssRequest, MatchesModelFromFixture) {
    TempDir dir;
    // This run writes manifest.plist and ids.plist into the folder, so it has to succeed before
    // they are read.
    ASSERT_EQ(mounter_test::run_python({kTssTestDir + "/tss_oracle.py", "fixture", dir.path().string()}), 0);
    auto manifest = deserialize_plist_value(dir.read("manifest.plist"));
    ASSERT_TRUE(manifest.ok());
    auto ids = deserialize_plist_value(dir.read("ids.plist"));
    ASSERT_TRUE(ids.ok());
    // The check run below gets these same bytes as the text deadbeef01; change both together.
    const std::vector<std::uint8_t> nonce{0xde, 0xad, 0xbe, 0xef, 0x01};
    // The top bit is set, so the value exceeds INT64_MAX and would turn negative if it passed
    // through a signed integer on its way into the request.
    const std::uint64_t ecid = 0xF234567890ABCDEFull;

    TssLogCapture logs;
    ::testing::internal::CaptureStdout();
    auto request = build_tss_request(*ids, nonce, *manifest, ecid);
    // The capture ends before the assertions, so that their failure messages are not swallowed
    // with the output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(request.ok()) << request.error().debug_string();

    // The script compares this file with its own result, for which it needs the nonce and the ECID
    // as arguments because the fixture files do not hold them.
    dir.write("request.plist", encode_plist_xml(PlistValue(*request)));
    EXPECT_EQ(mounter_test::run_python({kTssTestDir + "/tss_oracle.py", "check", dir.path().string(), "deadbeef01",
                                        std::to_string(ecid)}),
              0);

    // One line per manifest item, in the manifest's order.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::vector<std::string> keys = {"LoadableTrustCache", "PersonalizedDMG", "Untrusted",     "NoTrusted", "NoInfo",
                                           "NoDigest",           "NotDict",         "TrustedInInfo", "TrustedNotBool"};
    // This has to stop the test on a mismatch, since the loop below indexes lines by the positions
    // in keys.
    ASSERT_EQ(lines.size(), keys.size()) << out;
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(lines[i].starts_with(keys[i] + ", ")) << lines[i];

    // The request was built despite these messages, so the odd entries in the fixture lead to a
    // log line and not to a failure.
    EXPECT_TRUE(logs.sink->contains("Unhandled key SomethingNew"));
    EXPECT_TRUE(logs.sink->contains("Rule wasn't a dictionary"));
    EXPECT_TRUE(logs.sink->contains("Conditions doesn't exist or wasn't a dictionary!"));
    EXPECT_TRUE(logs.sink->contains("Actions doesn't exist or wasn't a dictionary!"));
    EXPECT_TRUE(logs.sink->contains("Could not parse 0X08 as usize"));
    EXPECT_TRUE(logs.sink->contains("Build identity contained no ApBoardID"));
    EXPECT_TRUE(logs.sink->contains("Info didn't contain trusted bool"));
}

TEST(TssRequest, IdentifierFailures) {
    struct Case {
        const char* name;
        PlistDictionary ids;
        std::string text;
    };
    // A value of the wrong type is reported as missing: the text "8" and the real 1.5 give the
    // same message as an absent key. A negative number is an integer that does not fit, and gets a
    // message of its own.
    const std::vector<Case> cases = {
        {"no BoardId", PlistDictionary{{"ChipID", 1}}, "missing BoardId in personalization identifiers"},
        {"BoardId text", PlistDictionary{{"BoardId", "8"}, {"ChipID", 1}}, "missing BoardId in personalization identifiers"},
        {"BoardId negative", PlistDictionary{{"BoardId", -1}, {"ChipID", 1}}, "BoardId is not an unsigned integer"},
        {"no ChipID", PlistDictionary{{"BoardId", 8}}, "missing ChipID in personalization identifiers"},
        {"ChipID real", PlistDictionary{{"BoardId", 8}, {"ChipID", 1.5}}, "missing ChipID in personalization identifiers"},
        {"ChipID negative", PlistDictionary{{"BoardId", 8}, {"ChipID", -7}}, "ChipID is not an unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start_tss_request(c.ids, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), DeviceError::unexpected_response(c.text));
    }
    // The largest unsigned value passes through unchanged, and a ChipID of zero counts as present.
    auto big = start_tss_request(PlistDictionary{{"BoardId", UINT64_MAX}, {"ChipID", 0}}, 3);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->request.get_uint("ApBoardID"), UINT64_MAX);
}

TEST(TssRequest, BuildManifestFailures) {
    // Wraps a manifest in an identity whose numbers equal those from ids_with, so that the lookup
    // succeeds and the failure has to come from the manifest itself. The "Manifest missing" case
    // reaches the same point with "8" and "8110", which are hexadecimal even without a prefix.
    auto fits = [](PlistValue manifest) {
        return PlistValue(PlistDictionary{{"ApBoardID", "0x8"}, {"ApChipID", "0x8110"}, {"Manifest", std::move(manifest)}});
    };
    struct Case {
        const char* name;
        PlistDictionary manifest;
    };
    const std::vector<Case> cases = {
        {"no BuildIdentities", PlistDictionary{{"Other", 1}}},
        {"BuildIdentities not an array", PlistDictionary{{"BuildIdentities", PlistValue(PlistDictionary{})}}},
        {"nothing fits",
         PlistDictionary{{"BuildIdentities",
                          PlistValue(PlistArray{PlistValue(PlistDictionary{{"ApBoardID", "0x9"}, {"ApChipID", "0x8110"}})})}}},
        {"Manifest missing", PlistDictionary{{"BuildIdentities", PlistValue(PlistArray{PlistValue(PlistDictionary{
                                                                    {"ApBoardID", "8"}, {"ApChipID", "8110"}})})}}},
        {"Manifest not a dictionary", PlistDictionary{{"BuildIdentities", PlistValue(PlistArray{fits(PlistValue("x"))})}}},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_tss_request(ids_with({}), std::vector<std::uint8_t>{1}, c.manifest, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), DeviceErrorKind::BadBuildManifest);
    }
    (void)::testing::internal::GetCapturedStdout();
}

TEST(TssRequest, RuleActions) {
    const PlistDictionary params = tss_rule_parameters();
    ASSERT_EQ(params.size(), 3u);
    PlistDictionary entry{{"A", 1}, {"B", 2}, {"C", 3}};
    // The condition holds against params, so the actions are applied to entry.
    const PlistArray rules{PlistValue(PlistDictionary{
        {"Conditions", PlistValue(PlistDictionary{{"ApRawProductionMode", true}})},
        {"Actions", PlistValue(PlistDictionary{{"A", 255}, {"B", 254}, {"D", false}})}})};
    // Worked through: A keeps 1 because its action is 255. B is taken out, which moves C into its
    // slot, and is then appended with 254. D is new and goes last. The order is A, C, B, D.
    apply_restore_request_rules(entry, params, rules);
    ASSERT_EQ(entry.size(), 4u);
    EXPECT_EQ(entry.entry(0).key, "A");
    EXPECT_EQ(entry.get_uint("A"), 1u);  // 255 leaves it alone
    EXPECT_EQ(entry.entry(1).key, "C");  // B's removal moved the last key up
    EXPECT_EQ(entry.entry(2).key, "B");
    EXPECT_EQ(entry.get_uint("B"), 254u);
    EXPECT_EQ(entry.entry(3).key, "D");
    EXPECT_EQ(entry.get_bool("D"), false);
}

TEST(TssReply, ParseForms) {
    const PlistValue ticket_dict(PlistDictionary{{"ApImg4Ticket", PlistValue(PlistData{1, 2, 3})}});
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // display text; none for success
    };
    // The success cases show how loosely the text before the property list is read: repeated
    // STATUS=0& and MESSAGE= parts and unknown text are tolerated. Anything from a second
    // REQUEST_STRING= on is dropped. For a refused request the error has a fixed text, and the
    // server's own MESSAGE does not appear in it.
    const std::vector<Case> cases = {
        {"success", success_reply(ticket_dict), {}},
        {"prefixes repeated", success_reply(ticket_dict, "STATUS=0&STATUS=0&MESSAGE=MESSAGE=SUCCESS&junk&"), {}},
        {"second separator ignored", success_reply(ticket_dict) + "REQUEST_STRING=garbage", {}},
        {"non-zero status", "STATUS=94&MESSAGE=This device isn't eligible&REQUEST_STRING=x",
         "unexpected response from device: TSS server responded with non-success status"},
        {"empty", "", "unexpected response from device: TSS server responded with non-success status"},
        {"no request string", "STATUS=0&MESSAGE=SUCCESS",
         "unexpected response from device: TSS response missing REQUEST_STRING"},
        {"array", success_reply(PlistValue(PlistArray{PlistValue(1)})),
         "unexpected response from device: TSS response is not a dictionary"},
        {"ticket missing", success_reply(PlistValue(PlistDictionary{{"Other", 1}})),
         "unexpected response from device: missing ApImg4Ticket data in TSS response"},
        {"ticket text", success_reply(PlistValue(PlistDictionary{{"ApImg4Ticket", "abc"}})),
         "unexpected response from device: missing ApImg4Ticket data in TSS response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse_tss_response(c.body);
        // Chains the two steps so that one result covers both: a parse error is carried over as
        // the ticket's error, and the ticket is only looked for when parsing succeeded.
        DeviceResult<PlistData> ticket = value ? take_tss_ticket(std::move(value).value())
                                               : DeviceResult<PlistData>(veltrani::err(value.error()));
        if (!c.error) {
            ASSERT_TRUE(ticket.ok()) << ticket.error().debug_string();
            EXPECT_EQ(*ticket, (PlistData{1, 2, 3}));
        } else {
            ASSERT_FALSE(ticket.ok());
            EXPECT_EQ(ticket.error().to_string(), *c.error);
        }
    }
    // A malformed property list keeps the reader's own error kind, unlike the cases above, which
    // are reported as unexpected responses.
    auto broken = parse_tss_response("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist><dict>");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), DeviceErrorKind::Plist);
}

// The real HTTP path, with the signing service played by a local server
// reached as the environment's proxy.
class TssHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // Either variable could exempt the service's host from proxying, and the request would
        // then leave the machine instead of reaching the local server.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        server_ = std::make_unique<mounter_test::PythonServer>(kTssTestDir + "/tss_server.py",
                                                               std::vector<std::string>{dir_.path().string()});
        ASSERT_GT(server_->port(), 0) << "the fake signing server did not start";
        // The port is known only once the server runs, so this comes last. The request keeps its
        // real host name and is merely sent to this address.
        setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("http_proxy");
        // The destructor closes the script's input and waits for it to end, so no server is
        // carried over into the next test.
        server_.reset();
    }

    // The outer optional is empty when the limit passes without an answer. The inner result tells
    // whether the exchange itself succeeded, so callers check the two in that order.
    std::optional<DeviceResult<PlistValue>> send(TssRequest r, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return veltrani::testing::run_until_done(send_tss_request(std::move(r)), limit);
    }

    // Declared before server_ and therefore destroyed after it, which keeps the folder in place
    // while the process that was given its path is still alive.
    TempDir dir_;
    std::unique_ptr<mounter_test::PythonServer> server_;
};

TEST_F(TssHttp, PostsRequestAndReadsTicket) {
    const PlistValue reply(PlistDictionary{{"ApImg4Ticket", PlistValue(PlistData{9, 8, 7})}, {"Other", "x"}});
    dir_.write("reply.bin", success_reply(reply));
    dir_.write("status", "500");  // the status code is not looked at

    TssRequest request = new_tss_request();
    request.insert("ApECID", 42);
    // Encoded from the same object that is sent, because another new_tss_request() would carry a
    // different @UUID and the byte comparison below would fail.
    const auto body = encode_plist_xml(PlistValue(request));
    auto got = send(request);
    ASSERT_TRUE(got.has_value()) << "no answer in time";
    ASSERT_TRUE(got->ok()) << got->error().debug_string();
    auto ticket = take_tss_ticket(std::move(*got).value());
    ASSERT_TRUE(ticket.ok());
    EXPECT_EQ(*ticket, (PlistData{9, 8, 7}));

    // What reached the server.
    const auto recorded = dir_.read("request-1.json");
    ASSERT_FALSE(recorded.empty());
    // A failed assert makes Python exit with a non-zero status, which the expectation after the
    // script turns into a test failure. The full URL in the request line is the form a client uses
    // towards a proxy. The header names are compared as a list, so their order and a duplicate
    // would both be noticed, and the body must equal body.xml byte for byte.
    dir_.write("inspect.py",
               "import json,sys\n"
               "r=json.load(open(sys.argv[1]))\n"
               "assert r['request_line']=='POST http://gs.apple.com/TSS/controller?action=2 HTTP/1.1', r['request_line']\n"
               "names=[k.lower() for k,v in r['headers']]\n"
               "h={k.lower():v for k,v in r['headers']}\n"
               "mine=[n for n in names if n in ('cache-control','content-type','user-agent')]\n"
               "assert mine==['cache-control','content-type','user-agent'], names\n"
               "assert h['cache-control']=='no-cache'\n"
               "assert h['content-type']=='text/xml; charset=\"utf-8\"', h['content-type']\n"
               "assert h['user-agent']=='InetURL/1.0'\n"
               "assert 'expect' not in h\n"
               "assert bytes.fromhex(r['body'])==open(sys.argv[2],'rb').read()\n"
               "import plistlib; d=plistlib.loads(bytes.fromhex(r['body']))\n"
               "assert list(d)==['@HostPlatformInfo','@VersionInfo','@UUID','ApECID'] and d['ApECID']==42\n");
    dir_.write("body.xml", body);
    EXPECT_EQ(mounter_test::run_python({(dir_.path() / "inspect.py").string(), (dir_.path() / "request-1.json").string(),
                                        (dir_.path() / "body.xml").string()}),
              0);
}

TEST_F(TssHttp, FailureReplyTextsReachTheCaller) {
    dir_.write("reply.bin", "STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
    auto got = send(new_tss_request());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error(), DeviceError::unexpected_response("TSS server responded with non-success status"));

    // Invalid UTF-8 around the property list does not spoil it.
    dir_.write("reply.bin", "STATUS=0&MESSAGE=SUCCESS\xff\xfe&" +
                                success_reply(PlistValue(PlistDictionary{{"ApImg4Ticket", PlistValue(PlistData{5})}}), ""));
    // The same server now answers with the rewritten reply.bin. The bytes FF and FE can never
    // occur in UTF-8, and they sit before REQUEST_STRING, where the reader tolerates other text.
    got = send(new_tss_request());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().debug_string();
}

TEST_F(TssHttp, OversizedReplyIsRefused) {
    std::string big = success_reply(PlistValue(PlistDictionary{{"ApImg4Ticket", PlistValue(PlistData{1})}}));
    // The padding alone is as long as the limit, so together with the valid reply in front the
    // total is over it, however long that reply is. The HttpClient kind expected below shows that
    // the refusal belongs to the transfer and not to the parsing.
    big.append(kMaxTssReplySize, ' ');
    dir_.write("reply.bin", big);
    auto got = send(new_tss_request());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind(), DeviceErrorKind::HttpClient);
}

TEST_F(TssHttp, UnreachableServiceIsHttpError) {
    // By the time this returns the child has been waited for, so its listening socket is closed,
    // while http_proxy still names the port.
    server_.reset();  // nothing listens on the proxy port now
    auto got = send(new_tss_request());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind(), DeviceErrorKind::HttpClient);
}

// Abandoning the await (the caller's time limit) stops the transfer instead
// of leaving it to run for as long as the server takes.
TEST_F(TssHttp, AbandonedRequestIsAborted) {
    dir_.write("reply.bin", success_reply(PlistValue(PlistDictionary{{"ApImg4Ticket", PlistValue(PlistData{1})}})));
    // Has to be in place before the request is sent, so that the timer below wins.
    dir_.write("delay", "30");
    using namespace asio::experimental::awaitable_operators;
    auto limited = []() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        // The operator cancels the loser and resumes only when both sides have finished. A
        // transfer that ignored the cancellation would therefore hold up this line as well. Index
        // 1 means that the timer finished first.
        auto r = co_await (send_tss_request(new_tss_request()) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    };
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = veltrani::testing::run_until_done(limited(), std::chrono::seconds(10));
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_TRUE(*timed_out);
    // The pool thread is free again well before the server's delay ends: a
    // second request (without delay) is answered promptly.
    std::filesystem::remove(dir_.path() / "delay");
    auto again = send(new_tss_request(), std::chrono::seconds(10));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok());
    // The clock was started before the first request, so this bound covers the abandoned transfer
    // and the second one together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
