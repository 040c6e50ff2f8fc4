// The handshake and the open stream against a scripted server on an
// in-memory stream: the exact client records, server flights cut and
// ordered in the ways a server may send them, the failures of the flight
// and of the server's Finished, and the records of the open stream (alerts,
// empty records, a record that does not open, short reads, slow sockets).
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handlet/pskstream/tls_psk_stream.hpp"
#include "psk_test_support.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/testing/run.hpp"

namespace handlet {
namespace {

using psk_test::Bytes;
using psk_test::kSha;
using psk_test::kSha384;
using psk_test::text;
using handlet::testing::MemoryStream;


Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a 42-byte message: a 4-byte handshake header, then version 3.3 (2 bytes), random (32),
// session id length (1), suite (2) and compression method (1). The random therefore starts at
// offset 6, which matters to the test that patches bytes inside it.
Bytes server_hello(std::array<std::uint8_t, 2> suite, std::uint8_t random_fill = 0x5A) {
    Bytes body{3, 3};
    body.insert(body.end(), 32, random_fill);
    body.push_back(0);  // no session id
    body.push_back(suite[0]);
    body.push_back(suite[1]);
    body.push_back(0);
    return encode_tls_handshake_header(2, body);
}

Bytes hello_done() { return encode_tls_handshake_header(14, {}); }
// A ServerKeyExchange of 10 bytes: the 4-byte header, a two-byte length of 4 and the word itself.
Bytes identity_hint() { return encode_tls_handshake_header(12, cat({{0, 4}, text("hint")})); }

const Bytes ccs_body{1};

Bytes default_flight(TlsPskCipherSuite suite) {
    return encode_tls_record(22, cat({server_hello(tls_psk_suite_wire(suite)), identity_hint(), hello_done()}));
}

// The server's view of the keys: what it protects the client opens.
TlsPskKeys mirrored(const TlsPskKeys& k) {
    TlsPskKeys m;
    // protect_tls_record takes no side, unlike decrypt_tls_psk_record, and seals with the client
    // slots. With the server's keys moved there, the client can open the result with its own
    // server slots. MAC and write keys have to be swapped together.
    m.client_mac_key = k.server_mac_key;
    m.server_mac_key = k.client_mac_key;
    m.client_write_key = k.server_write_key;
    m.server_write_key = k.client_write_key;
    m.suite = k.suite;
    return m;
}

// Where a server stops answering.
enum class Quiet : std::uint8_t { Never, AfterClientHello, MidFlight, AfterOurFinished, AfterCcs, AfterFinished };

// The defaults describe a handshake that completes, so a test sets only what should differ. Some
// options end the run early: a plain answer returns before the ChangeCipherSpec, a protected alert
// before any Finished.
struct ServerScript {
    TlsPskCipherSuite suite = kSha;
    SecretBytes psk{Bytes(32, 0x33)};
    // The records of the server's flight; empty: ServerHello, hint, done in one.
    std::vector<Bytes> flight;
    bool bad_finished = false;
    std::vector<Bytes> before_finished;  // records sent after the CCS
    // The server closes its end there, or with `stall` first stays silent
    // for longer than a read-limited client waits.
    Quiet quiet_at = Quiet::Never;
    bool stall = false;
    std::optional<Bytes> plain_answer;     // a record sent after our Finished instead of the CCS
    std::optional<Bytes> protected_alert;  // an alert sent protected after the CCS instead of the Finished
    bool corrupt_answer = false;           // after the Finished, a record whose MAC does not verify
};

// Plays the server's half; the resulting keys (client view) and the checks
// of what the client sent are left here.
struct ScriptedServer {
    ScriptedServer(MemoryStream& s, ServerScript sc) : socket(s), script(std::move(sc)) {}

    MemoryStream& socket;
    ServerScript script;
    // The handshake messages in the order both sides hash them, without record headers.
    // ChangeCipherSpec and alerts stay out; one message too many or too few makes the Finished
    // values disagree.
    Bytes transcript;
    Bytes client_random;
    TlsPskKeys keys;
    Bytes client_hello_record;
    Bytes second_flight;
    bool client_finished_ok = false;

    // True when the script stops here.
    asio::awaitable<bool> quiet(Quiet here) {
        // Stages other than the scripted one return at once, so run() can ask at each point. With
        // stall, 250 ms of silence outlast the 50 ms read limit of ReadLimitedStream and that
        // client times out; without it the client meets the end of the stream. After true the
        // caller must stop, since the output is closed.
        if (script.quiet_at != here) co_return false;
        if (script.stall) co_await veltrani::async::sleep_for(std::chrono::milliseconds(250));
        socket.close_output();
        co_return true;
    }

    // Derives its keys from the script's psk alone. A client with another key therefore still gets
    // a complete answer, and it is the client that finds it cannot open it.
    asio::awaitable<void> run() {
        // 52 bytes are the 5-byte record header and a 47-byte ClientHello. The read waits for
        // exactly that many, so a client that offers one more suite needs a new number here.
        client_hello_record = co_await handlet::testing::read_exactly(socket, 52);
        if (co_await quiet(Quiet::AfterClientHello)) co_return;
        const Bytes hello(client_hello_record.begin() + 5, client_hello_record.end());
        transcript = hello;
        // Skips the 4-byte handshake header and the 2-byte version; the 32 bytes after them go
        // into the master secret and the key block.
        client_random.assign(hello.begin() + 6, hello.begin() + 38);
        std::vector<Bytes> flight = script.flight;
        if (flight.empty()) flight.push_back(default_flight(script.suite));
        if (script.quiet_at == Quiet::MidFlight) {
            // 20 bytes hold the 5-byte record header and the first 15 bytes of its body, so the
            // client knows the length and waits for the rest.
            co_await handlet::testing::write_bytes(socket, Bytes(flight[0].begin(), flight[0].begin() + 20));
            co_await quiet(Quiet::MidFlight);
            co_return;
        }
        for (const Bytes& record : flight) {
            // Only handshake records (type 22) count, and of them only the body after the 5-byte
            // header. A flight cut across records thus hashes the same as one sent whole.
            if (record[0] == 22) transcript.insert(transcript.end(), record.begin() + 5, record.end());
            co_await handlet::testing::write_bytes(socket, record);
        }
        if (script.flight.size() && script.flight.back()[0] != 22) co_return;  // the client fails on it

        Bytes server_random(32, 0);
        // Everything behind the ClientHello is the server's flight with the record borders gone,
        // so a message that was cut in two is whole again and can be split off.
        const Bytes server_flight(transcript.begin() + static_cast<std::ptrdiff_t>(hello.size()), transcript.end());
        for (const auto& m : split_handshake_messages(server_flight)) {
            if (m.type == 2) {
                const auto parsed = parse_server_hello(m.bytes);
                server_random.assign(parsed.random.begin(), parsed.random.end());
            }
        }
        const SecretBytes master = tls_psk_master_secret(script.psk.span(), client_random, server_random, script.suite);
        keys = split_tls_key_block(master.span(), client_random, server_random, script.suite);

        // ClientKeyExchange, ChangeCipherSpec, then the Finished record.
        const std::size_t finished_len = 5 + 16 + (script.suite == kSha ? 48 : 80);
        // The Finished message has 16 bytes, 4 of header and 12 of verify data. With a 20-byte
        // SHA-1 MAC that makes 36, padded to 48; with a 48-byte SHA-384 MAC it makes 64, which
        // gains a full padding block and becomes 80. Record header (5) and IV (16) come on top.
        // The 11 and 6 are the two records in front.
        second_flight = co_await handlet::testing::read_exactly(socket, 11 + 6 + finished_len);
        // Bytes 5 to 10 are the ClientKeyExchange without its record header. The ChangeCipherSpec
        // after it is no handshake message and is left out.
        transcript.insert(transcript.end(), second_flight.begin() + 5, second_flight.begin() + 11);
        const Bytes sealed(second_flight.begin() + 17 + 5, second_flight.end());
        // The Finished is the client's first protected record, hence number 0. If it does not
        // open, the flag stays false and the run goes on, so that the client can report the
        // failure.
        auto finished = decrypt_tls_psk_record(keys, TlsSide::Client, 0, 22, sealed);
        const Bytes expected = encode_tls_handshake_header(
            20, tls_psk_finished_data(master.span(), "client finished", transcript, script.suite));
        client_finished_ok = finished && *finished == expected;
        // Added only after the check, because the client's verify data cannot cover its own
        // message while the server's does.
        if (finished) transcript.insert(transcript.end(), finished->begin(), finished->end());
        if (co_await quiet(Quiet::AfterOurFinished)) co_return;
        if (script.plain_answer) {
            co_await handlet::testing::write_bytes(socket, *script.plain_answer);
            co_return;
        }

        const Bytes ccs = encode_tls_record(20, ccs_body);
        co_await handlet::testing::write_bytes(socket, ccs);
        if (co_await quiet(Quiet::AfterCcs)) co_return;
        const TlsPskKeys server_keys = mirrored(keys);
        // Numbers start at 0 after the ChangeCipherSpec and go up with each record. With one entry
        // in before_finished, that entry takes 0 and the Finished 1, and the open stream continues
        // at 2.
        std::uint64_t seq = 0;
        if (script.protected_alert) {
            co_await handlet::testing::write_bytes(
                socket, encode_tls_record(21, protect_tls_record(server_keys, seq, 21, *script.protected_alert)));
            co_return;
        }
        for (const Bytes& content : script.before_finished) {
            // The content does not enter the transcript here, so the client has to leave it out as
            // well for the server's verify data to match.
            const Bytes early = encode_tls_record(22, protect_tls_record(server_keys, seq++, 22, content));
            co_await handlet::testing::write_bytes(socket, early);
        }
        Bytes verify = tls_psk_finished_data(master.span(), "server finished", transcript, script.suite);
        if (script.bad_finished) verify[0] ^= 1;
        const Bytes server_finished = encode_tls_handshake_header(20, verify);
        const Bytes finished_record = encode_tls_record(22, protect_tls_record(server_keys, seq, 22, server_finished));
        co_await handlet::testing::write_bytes(socket, finished_record);
        next_seq = seq + 1;
        if (co_await quiet(Quiet::AfterFinished)) co_return;
        if (script.corrupt_answer) {
            Bytes bad = record(23, text("CDTunnel"));
            bad.back() ^= 1;
            co_await handlet::testing::write_bytes(socket, bad);
        }
    }

    // An encrypted record from the server on the open stream.
    Bytes record(std::uint8_t type, const Bytes& content) {
        // Each call uses up a number, so records must reach the client in the order they were
        // made. Calls inside a braced list such as cat({...}) are evaluated from left to right and
        // keep that order.
        return encode_tls_record(type, protect_tls_record(mirrored(keys), next_seq++, type, content));
    }
    std::uint64_t next_seq = 0;
};

// Runs the client against the script; `then` continues with the open stream.
template <class Then>
void handshake(ServerScript script, Then then, std::string* failure = nullptr) {
    asio::io_context ctx;
    auto pair = handlet::testing::make_memory_stream_pair(ctx.get_executor());
    MemoryStream& peer = *pair.peer;
    ScriptedServer server(peer, std::move(script));
    const SecretBytes psk = server.script.psk;
    auto client = [&]() -> asio::awaitable<void> {
        auto stream = co_await TlsPskStream::connect(std::move(pair.client), psk);
        if (!stream) {
            // With a failure string the caller gets the error's text, or its debug string if it
            // has none. Without one, a failed handshake fails the test.
            if (failure) *failure = stream.error().text() ? *stream.error().text() : stream.error().debug_string();
            else ADD_FAILURE() << stream.error().debug_string();
            co_return;
        }
        // The server sets this before it sends its ChangeCipherSpec, so the value is settled once
        // connect has returned a stream.
        EXPECT_TRUE(server.client_finished_ok);
        co_await then(**stream, server, peer);
    };
    veltrani::testing::run_all(ctx, server.run(), client());
}

asio::awaitable<void> nothing(TlsPskStream&, ScriptedServer&, MemoryStream&) { co_return; }

std::string failure_of(ServerScript script) {
    std::string failure = "succeeded";
    handshake(std::move(script), nothing, &failure);
    return failure;
}

TEST(TlsPskHandshake, ClientRecordsAreExactAndBothSuitesComplete) {
    for (auto suite : {kSha, kSha384}) {
        ServerScript script;
        script.suite = suite;
        handshake(script, [suite](TlsPskStream& s, ScriptedServer&, MemoryStream&) -> asio::awaitable<void> {
            EXPECT_EQ(s.suite(), suite);
            // Each side's Finished was record 0 under the new keys, so both counters stand at 1.
            EXPECT_EQ(s.write_seq(), 1u);
            EXPECT_EQ(s.read_seq(), 1u);
            co_return;
        });
    }
    ServerScript script;
    asio::io_context ctx;
    auto pair = handlet::testing::make_memory_stream_pair(ctx.get_executor());
    ScriptedServer server(*pair.peer, script);
    auto client = [&]() -> asio::awaitable<void> {
        auto stream = co_await TlsPskStream::connect(std::move(pair.client), script.psk);
        EXPECT_TRUE(stream);
    };
    veltrani::testing::run_all(ctx, server.run(), client());
    const Bytes& hello = server.client_hello_record;
    // Handshake record (0x16), version 3.3, length 0x2F = 47; then ClientHello (1), length 0x2B =
    // 43, version 3.3. The two lengths differ by the 4-byte handshake header.
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 11), (Bytes{0x16, 3, 3, 0, 0x2F, 1, 0, 0, 0x2B, 3, 3}));
    // No session id, 4 bytes of suites with 00 AF ahead of 00 8C, and one compression method, 0.
    // These 9 bytes, the version (2) and the random (32) fill the body of 43, so there are no
    // extensions.
    EXPECT_EQ(Bytes(hello.end() - 9, hello.end()), (Bytes{0, 0, 4, 0, 0xAF, 0, 0x8C, 1, 0}));
    // The ClientKeyExchange (0x10) carries only an identity length of 0: the client names no
    // identity, even though the server sent a hint. The ChangeCipherSpec record follows. The
    // Finished behind it is encrypted, and the server checks it through client_finished_ok.
    EXPECT_EQ(Bytes(server.second_flight.begin(), server.second_flight.begin() + 17),
              (Bytes{0x16, 3, 3, 0, 6, 0x10, 0, 0, 2, 0, 0, 0x14, 3, 3, 0, 1, 1}));
    EXPECT_TRUE(server.client_finished_ok);
}

TEST(TlsPskHandshake, FlightsCutAcrossRecordsAndEncryptedRecordsBeforeFinished) {
    const Bytes hello = server_hello({0x00, 0x8C});
    // 14 bytes, 10 for the hint and 4 for the done. The cut at 5 falls one byte into the hint's
    // body, so the client must keep a partial message until the next record.
    const Bytes rest = cat({identity_hint(), hello_done()});
    ServerScript script;
    // ServerHello alone, then the hint cut in two, the done at the end of the second.
    script.flight = {encode_tls_record(22, hello), encode_tls_record(22, Bytes(rest.begin(), rest.begin() + 5)),
                     encode_tls_record(22, Bytes(rest.begin() + 5, rest.end()))};
    // Handshake content before the Finished is opened, counted and dropped.
    script.before_finished = {encode_tls_handshake_header(4, Bytes(8, 1))};
    handshake(script, [](TlsPskStream& s, ScriptedServer&, MemoryStream&) -> asio::awaitable<void> {
        EXPECT_EQ(s.read_seq(), 2u);
        co_return;
    });

    // The bytes 0E 00 00 00 inside the server random are no ServerHelloDone.
    ServerScript inside;
    Bytes tricky = server_hello({0x00, 0x8C});
    // Offset 10 is the fifth byte of the random. The hello has a record to itself, so a client
    // that searched for the byte pattern would take the flight as complete one record too early.
    tricky[10] = 0x0E;
    tricky[11] = tricky[12] = tricky[13] = 0;
    inside.flight = {encode_tls_record(22, tricky), encode_tls_record(22, hello_done())};
    EXPECT_EQ(failure_of(inside), "succeeded");
}

TEST(TlsPskHandshake, FlightFailures) {
    struct Case {
        const char* name;
        std::vector<Bytes> flight;
        std::string expected;
    };
    // An alert of one byte has its missing description read as 0. The short hello has a body of 35
    // bytes, which ends after the version, random and session id length; with no suite to read it
    // is reported as 00, 00, just like a flight without any hello.
    const Case cases[] = {
        {"alert", {encode_tls_record(21, Bytes{2, 40})}, "TLS Alert: level=2 desc=40 (handshake_failure)"},
        {"short alert", {encode_tls_record(21, Bytes{2})}, "TLS Alert: level=2 desc=0 (close_notify)"},
        {"change cipher spec", {encode_tls_record(20, Bytes{1})}, "Expected handshake, got ct=20"},
        {"other suite", {encode_tls_record(22, cat({server_hello({0x00, 0x35}), hello_done()}))},
         "Server selected unsupported cipher: [00, 35]"},
        {"short hello", {encode_tls_record(22, cat({encode_tls_handshake_header(2, Bytes(35, 3)), hello_done()}))},
         "Server selected unsupported cipher: [00, 00]"},
        {"no hello", {encode_tls_record(22, hello_done())}, "Server selected unsupported cipher: [00, 00]"},
        {"done with a body", {encode_tls_record(22, cat({server_hello({0, 0x8C}), encode_tls_handshake_header(14, Bytes{1})}))},
         "malformed ServerHelloDone"},
    };
    for (const Case& c : cases) {
        ServerScript script;
        // The client sends no second flight in these cases, so run() must not wait for one. It
        // returns after a flight that ends in another record type; flights that end in a handshake
        // record get an extra alert for this.
        script.flight = c.flight;
        // A record of another type ends the script after it.
        if (c.flight.back()[0] == 22) script.flight.push_back(encode_tls_record(21, Bytes{1, 0}));
        EXPECT_EQ(failure_of(script), c.expected) << c.name;
    }
}

TEST(TlsPskHandshake, AServerFinishedThatDoesNotVerifyFailsTheHandshake) {
    for (auto suite : {kSha, kSha384}) {
        ServerScript script;
        script.suite = suite;
        // The verify data is altered before it is sealed, so the record opens and its MAC fits.
        // The failure comes from comparing the content and has its own text.
        script.bad_finished = true;
        EXPECT_EQ(failure_of(script), "Server Finished verify_data mismatch");
    }
}

TEST(TlsPskHandshake, FailuresAreDescribedWithTheirCause) {
    struct Case {
        DeviceError error;
        const char* text;
    };
    // Two texts get the advice to pair again: the client's own failed MAC check and the phone's
    // alert 20. The original text stays at the end in brackets. The other errors, alert 40 among
    // them, are passed on without it. None of these errors has handshake values attached, so the
    // text alone must be enough for the description.
    const Case cases[] = {
        {DeviceError::internal_error("TLS MAC verification failed"),
         "bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone again over USB (TLS MAC verification failed)"},
        {DeviceError::internal_error("TLS Alert: level=2 desc=20 (bad_record_mac)"),
         "bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone again over USB (TLS Alert: level=2 desc=20 (bad_record_mac))"},
        {DeviceError::internal_error("Server Finished verify_data mismatch"), "Server Finished verify_data mismatch"},
        {DeviceError::internal_error("TLS Alert: level=2 desc=40 (handshake_failure)"),
         "TLS Alert: level=2 desc=40 (handshake_failure)"},
        {DeviceError::socket(IoError::make(IoErrorKind::ConnectionReset, "Connection reset by peer")),
         "device socket io failed (Connection reset by peer)"},
        {DeviceError::unexpected_response("CDTunnel handshake response too short"),
         "unexpected response from device: CDTunnel handshake response too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_tls_psk_failure(c.error), c.text);
}

using Stage = TlsHandshakeFailure::Stage;

// For assertion messages. The alert goes through std::to_string because a uint8_t written to a
// stream would come out as a character.
std::string describe_detail(const std::optional<TlsHandshakeFailure>& f) {
    if (!f) return "no detail";
    const char* stage = f->stage == Stage::BeforeOurFinished  ? "before our Finished"
                        : f->stage == Stage::AfterOurFinished ? "after our Finished"
                                                              : "established";
    return std::string(stage) + ", alert " + (f->alert ? std::to_string(*f->alert) : "none") +
           (f->record_mac_failed ? ", record MAC failed" : "");
}

// Attaches the values a real handshake records, so that a case can pair any text with any stage
// and alert.
DeviceError with_detail(DeviceError error, Stage stage, std::optional<std::uint8_t> alert, bool mac = false) {
    return std::move(error).with_tls_handshake({stage, alert, mac});
}

// The decision reads the values the handshake records, and only them: the
// same words without the values, as another layer or a log line may carry
// them, are no refusal.
TEST(TlsPskHandshake, OnlyAnAnswerToTheKeyIsItsRefusal) {
    const auto after = Stage::AfterOurFinished;
    const auto before = Stage::BeforeOurFinished;
    const auto established = Stage::Established;
    const auto internal = [](const char* text) { return DeviceError::internal_error(text); };
    const DeviceError early_eof = DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "early eof"));
    const DeviceError reset =
        DeviceError::socket(IoError::make(IoErrorKind::ConnectionReset, "Connection reset by peer"));
    const DeviceError timed_out = DeviceError::socket(IoError::make(IoErrorKind::TimedOut, "timed out"));
    struct Case {
        DeviceError error;
        bool refused;
    };
    // A refusal needs the stage after our Finished together with a failed record MAC or one of the
    // alerts 20, 40 and 51. Alerts 80, 0 and 4 at the same stage are none. The texts for 51 and 4
    // both say unknown, yet the outcomes differ, so it is the recorded number that decides.
    const Case cases[] = {
        // A record of the phone's that does not open under our key, once our
        // Finished is out; before it no record of the phone's is keyed.
        {with_detail(internal("TLS MAC verification failed"), after, std::nullopt, true), true},
        {with_detail(internal("TLS MAC verification failed"), before, std::nullopt, true), false},
        // Once the phone's Finished verified, it holds the key.
        {with_detail(internal("TLS MAC verification failed"), established, std::nullopt, true), false},
        // The phone's answer to our Finished.
        {with_detail(internal("TLS Alert after Finished: level=2 desc=20 (bad_record_mac)"), after, 20), true},
        {with_detail(internal("TLS Alert after Finished: level=2 desc=40 (handshake_failure)"), after, 40), true},
        {with_detail(internal("TLS Alert after Finished: level=2 desc=51 (unknown)"), after, 51), true},
        {with_detail(internal("TLS Alert after Finished: level=2 desc=80 (internal_error)"), after, 80), false},
        {with_detail(internal("TLS Alert after Finished: level=1 desc=0 (close_notify)"), after, 0), false},
        {with_detail(internal("TLS Alert after Finished: level=2 desc=4 (unknown)"), after, 4), false},
        {with_detail(internal("TLS Alert after Finished: level=2 desc=0 (close_notify)"), after, std::nullopt), false},
        // The same alerts before our Finished say nothing about the key.
        {with_detail(internal("TLS Alert: level=2 desc=20 (bad_record_mac)"), before, 20), false},
        {with_detail(internal("TLS Alert: level=2 desc=40 (handshake_failure)"), before, 40), false},
        {with_detail(internal("TLS Alert: level=2 desc=51 (unknown)"), before, 51), false},
        {with_detail(internal("Expected application data, got ct=21"), established, 40), false},
        {with_detail(internal("Server Finished verify_data mismatch"), after, std::nullopt), false},
        // The network at any stage.
        {with_detail(early_eof, before, std::nullopt), false},
        {with_detail(early_eof, after, std::nullopt), false},
        {with_detail(early_eof, established, std::nullopt), false},
        {with_detail(reset, after, std::nullopt), false},
        {with_detail(timed_out, before, std::nullopt), false},
        {with_detail(timed_out, after, std::nullopt), false},
        {with_detail(timed_out, established, std::nullopt), false},
        {DeviceError::timeout(), false},
        // Words alone.
        {internal("TLS MAC verification failed"), false},
        {internal("TLS Alert after Finished: level=2 desc=20 (bad_record_mac)"), false},
        {internal("TLS Alert: level=2 desc=20 (bad_record_mac)"), false},
        {internal("TLS Alert after Finished: level=2 desc=40 (handshake_failure)"), false},
        {internal("TLS Alert after Finished: level=2 desc=51 (unknown)"), false},
        {DeviceError::unexpected_response("TLS Alert after Finished: level=2 desc=40 (handshake_failure)"), false},
        {internal("Server Finished verify_data mismatch"), false},
        {early_eof, false},
        {reset, false},
        {DeviceError::unexpected_response("CDTunnel handshake response too short"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tls_psk_key_refused(c.error), c.refused)
            << c.error.debug_string() << ", " << describe_detail(c.error.tls_handshake());
}

// A client socket whose reads give up after a while, as a socket with a
// receive time limit does.
class ReadLimitedStream final : public DeviceStream {
public:
    explicit ReadLimitedStream(DeviceStreamPtr inner) : inner_(std::move(inner)) {}
    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override {
        // Each read gets 50 ms of its own. This has to stay below the 250 ms a stalled server
        // waits before it closes, or the silent cases would end in UnexpectedEof instead of
        // TimedOut.
        return veltrani::async::with_time_limit(std::chrono::milliseconds(50), inner_->read(buffer),
                                                IoError::make(IoErrorKind::TimedOut, "read timed out"));
    }
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override { return inner_->write(bytes); }
    asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
    asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override {
        return inner_->write_vectored(buffers);
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "read-limited " + inner_->describe(); }

private:
    DeviceStreamPtr inner_;
};

// The whole opening, CDTunnel exchange included, against the script, the
// client holding `client_psk`; none when it opened.
std::optional<DeviceError> tunnel_failure(ServerScript script, const SecretBytes& client_psk) {
    // Goes on past the TLS handshake to the CDTunnel exchange, which is how a failure can fall
    // into the established stage. The client's key comes apart from the script, so both sides can
    // hold different ones.
    asio::io_context ctx;
    auto pair = handlet::testing::make_memory_stream_pair(ctx.get_executor());
    ScriptedServer server(*pair.peer, std::move(script));
    std::optional<DeviceError> failure;
    auto client = [&]() -> asio::awaitable<void> {
        auto tunnel =
            co_await open_tls_psk_tunnel(std::make_unique<ReadLimitedStream>(std::move(pair.client)), client_psk);
        if (!tunnel) failure = std::move(tunnel).error();
    };
    veltrani::testing::run_all(ctx, server.run(), client());
    return failure;
}

// The errors of real failed openings carry where the handshake stood and
// what the phone answered, and only the phone's answer to our Finished
// counts as its refusal of the key: not a cut or silent network at any
// stage, not an alert before our Finished, not a record that fails after
// the phone has proven the key.
TEST(TlsPskHandshake, FailedOpeningsCarryTheirStageAndOnlyTheAnswerToOurFinishedRefusesTheKey) {
    const auto before = Stage::BeforeOurFinished;
    const auto after = Stage::AfterOurFinished;
    const auto established = Stage::Established;
    const SecretBytes other_key{Bytes(32, 0x44)};
    const auto at = [](Stage stage, std::optional<std::uint8_t> alert = std::nullopt, bool mac = false) {
        return TlsHandshakeFailure{stage, alert, mac};
    };
    struct Case {
        const char* name;
        std::function<void(ServerScript&)> setup;
        bool client_holds_other_key;
        DeviceErrorKind kind;
        std::optional<IoErrorKind> io;  // for the socket's failures
        TlsHandshakeFailure detail;
        bool refused;
    };
    const auto quiet = [](Quiet where, bool stall) {
        // Without stall the client must see UnexpectedEof, with it TimedOut. Stage and verdict are
        // the same for both.
        return [where, stall](ServerScript& s) {
            s.quiet_at = where;
            s.stall = stall;
        };
    };
    const auto plain_alert = [](std::uint8_t level, std::uint8_t description) {
        // Sent in the clear in place of the ChangeCipherSpec, when the client's Finished is
        // already out.
        return [=](ServerScript& s) { s.plain_answer = encode_tls_record(21, Bytes{level, description}); };
    };
    const auto flight_alert = [](std::uint8_t description) {
        // The alert is the whole flight, so it comes before our Finished. The numbers 20, 40 and
        // 51, which mean a refusal later on, must not count here.
        return [=](ServerScript& s) { s.flight = {encode_tls_record(21, Bytes{2, description})}; };
    };
    const auto eof = IoErrorKind::UnexpectedEof;
    const auto timed_out = IoErrorKind::TimedOut;
    const auto internal = DeviceErrorKind::InternalError;
    const auto socket = DeviceErrorKind::Socket;
    // The stage moves to AfterOurFinished when the client has sent its Finished and to Established
    // when the server's has verified; a ChangeCipherSpec alone does not move it. A failed MAC is
    // thus a refusal on the server's Finished, but not on the CDTunnel answer.
    const Case cases[] = {
        {"bad_record_mac alert in the server's flight", flight_alert(20), false, internal, {}, at(before, 20), false},
        {"handshake_failure alert in the server's flight", flight_alert(40), false, internal, {}, at(before, 40),
         false},
        {"decrypt_error alert in the server's flight", flight_alert(51), false, internal, {}, at(before, 51), false},
        {"cut after the ClientHello", quiet(Quiet::AfterClientHello, false), false, socket, eof, at(before), false},
        {"silent after the ClientHello", quiet(Quiet::AfterClientHello, true), false, socket, timed_out, at(before),
         false},
        {"cut inside the flight", quiet(Quiet::MidFlight, false), false, socket, eof, at(before), false},
        {"silent inside the flight", quiet(Quiet::MidFlight, true), false, socket, timed_out, at(before), false},
        // The server holds another key: its Finished does not open under ours.
        {"the server's Finished under another key", [](ServerScript&) {}, true, internal, {},
         at(after, std::nullopt, true), true},
        {"bad_record_mac alert to our Finished", plain_alert(2, 20), false, internal, {}, at(after, 20), true},
        {"handshake_failure alert to our Finished", plain_alert(2, 40), false, internal, {}, at(after, 40), true},
        {"decrypt_error alert to our Finished", plain_alert(2, 51), false, internal, {}, at(after, 51), true},
        {"internal_error alert to our Finished", plain_alert(2, 80), false, internal, {}, at(after, 80), false},
        {"close_notify to our Finished", plain_alert(1, 0), false, internal, {}, at(after, 0), false},
        // After the server's ChangeCipherSpec its alert is protected; its
        // description is read from the opened record, not from the IV.
        {"protected handshake_failure alert after the CCS",
         [](ServerScript& s) { s.protected_alert = Bytes{2, 40}; }, false, internal, {}, at(after, 40), true},
        {"protected internal_error alert after the CCS",
         [](ServerScript& s) { s.protected_alert = Bytes{2, 80}; }, false, internal, {}, at(after, 80), false},
        {"cut after our Finished", quiet(Quiet::AfterOurFinished, false), false, socket, eof, at(after), false},
        {"silent after our Finished", quiet(Quiet::AfterOurFinished, true), false, socket, timed_out, at(after), false},
        {"cut after the server's CCS", quiet(Quiet::AfterCcs, false), false, socket, eof, at(after), false},
        {"silent after the server's CCS", quiet(Quiet::AfterCcs, true), false, socket, timed_out, at(after), false},
        {"a server Finished that opens but does not verify", [](ServerScript& s) { s.bad_finished = true; }, false,
         internal, {}, at(after), false},
        {"cut after the server's Finished", quiet(Quiet::AfterFinished, false), false, socket, eof, at(established),
         false},
        {"silent after the server's Finished", quiet(Quiet::AfterFinished, true), false, socket, timed_out,
         at(established), false},
        {"a CDTunnel answer that fails its MAC", [](ServerScript& s) { s.corrupt_answer = true; }, false, internal, {},
         at(established, std::nullopt, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerScript script;
        c.setup(script);
        // Both keys are taken before the script is moved away in the next statement.
        const SecretBytes client_psk = c.client_holds_other_key ? other_key : script.psk;
        const std::optional<DeviceError> failure = tunnel_failure(std::move(script), client_psk);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind) << failure->debug_string();
        if (c.io) {
            ASSERT_TRUE(failure->io_error());
            EXPECT_EQ(failure->io_error()->kind, *c.io) << failure->debug_string();
        }
        // Compared as optionals, so an error that lost its detail on the way up fails the check
        // instead of being dereferenced.
        EXPECT_EQ(failure->tls_handshake(), std::optional<TlsHandshakeFailure>(c.detail))
            << describe_detail(failure->tls_handshake());
        EXPECT_EQ(tls_psk_key_refused(*failure), c.refused) << failure->debug_string();
    }
}

// The texts stay what a person and the logs have read so far.
TEST(TlsPskHandshake, TheAlertsOfAFailedOpeningKeepTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(ServerScript&)> setup;
        const char* text;
    };
    // The words after Finished mark an alert that came once ours was out. The protected alert
    // reads like the plain one, because level and description are taken from the opened content.
    const Case cases[] = {
        {"in the flight", [](ServerScript& s) { s.flight = {encode_tls_record(21, Bytes{2, 20})}; },
         "TLS Alert: level=2 desc=20 (bad_record_mac)"},
        {"to our Finished", [](ServerScript& s) { s.plain_answer = encode_tls_record(21, Bytes{2, 40}); },
         "TLS Alert after Finished: level=2 desc=40 (handshake_failure)"},
        {"protected after the CCS", [](ServerScript& s) { s.protected_alert = Bytes{2, 40}; },
         "TLS Alert after Finished: level=2 desc=40 (handshake_failure)"},
    };
    for (const Case& c : cases) {
        ServerScript script;
        c.setup(script);
        const SecretBytes psk = script.psk;
        const auto failure = tunnel_failure(std::move(script), psk);
        ASSERT_TRUE(failure && failure->text()) << c.name;
        EXPECT_EQ(*failure->text(), c.text) << c.name;
    }
}

TEST(TlsPskStreamRecords, AlertsEmptyRecordsAndShortReads) {
    handshake(ServerScript{}, [](TlsPskStream& s, ScriptedServer& server, MemoryStream& peer) -> asio::awaitable<void> {
        // An empty record is not the end; a content bigger than the reader's
        // buffer comes out over several reads.
        peer.push(cat({server.record(23, {}), server.record(23, text("0123456789")),
                       server.record(22, encode_tls_handshake_header(0, {})),  // a HelloRequest, passed over
                       server.record(23, text("ab"))}));
        // With 4 bytes of room the reads give 4, 4, 2 and 2: the ten digits take three reads, and
        // the third is not filled up from the next record.
        std::uint8_t buf[4];
        std::string got;
        for (int i = 0; i < 4; ++i) {
            auto n = co_await s.read(MutableByteSpan(buf, sizeof buf));
            CO_ASSERT_TRUE(n && *n > 0);
            got.append(reinterpret_cast<char*>(buf), *n);
        }
        EXPECT_EQ(got, "0123456789ab");
        // One for the server's Finished and one for each of the four records pushed; those without
        // data for the reader count too.
        EXPECT_EQ(s.read_seq(), 5u);

        // close_notify is the end of the stream, not two bytes of data.
        peer.push(server.record(21, Bytes{1, 0}));
        // The second read shows that the end is lasting. Nothing more is pushed, so a stream that
        // forgot it would wait for another record.
        for (int i = 0; i < 2; ++i) {
            auto n = co_await s.read(MutableByteSpan(buf, sizeof buf));
            CO_ASSERT_TRUE(n);
            EXPECT_EQ(*n, 0u);
        }
    });

    handshake(ServerScript{}, [](TlsPskStream& s, ScriptedServer& server, MemoryStream& peer) -> asio::awaitable<void> {
        // An alert of level 2 is an error and not an end. Reads report through IoError, so its
        // text arrives in the message field.
        peer.push(server.record(21, Bytes{2, 20}));
        std::uint8_t buf[4];
        auto n = co_await s.read(MutableByteSpan(buf, sizeof buf));
        CO_ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, "TLS Alert: level=2 desc=20 (bad_record_mac)");
    });
}

TEST(TlsPskStreamRecords, ARecordThatDoesNotOpenEndsReading) {
    handshake(ServerScript{}, [](TlsPskStream& s, ScriptedServer& server, MemoryStream& peer) -> asio::awaitable<void> {
        // This record has number 1 and the good one behind it number 2. The flipped bit lies in
        // the last cipher block, so padding and MAC no longer fit.
        Bytes bad = server.record(23, text("tampered"));
        bad[bad.size() - 1] ^= 1;
        // A good record after it must not be read as if nothing happened.
        peer.push(cat({bad, server.record(23, text("later"))}));
        std::uint8_t buf[16];
        // The second read has to repeat the error: the failure lasts, and the good record is not
        // delivered.
        for (int i = 0; i < 2; ++i) {
            auto n = co_await s.read(MutableByteSpan(buf, sizeof buf));
            CO_ASSERT_FALSE(n);
            EXPECT_EQ(n.error().kind, IoErrorKind::Other);
            EXPECT_EQ(n.error().message, "TLS decrypt: internal error");
        }
        // Still 1, as a record that does not open is not counted.
        EXPECT_EQ(s.read_seq(), 1u);
    });
}

TEST(TlsPskStreamRecords, WritesOnASlowSocketKeepOrderAndShutdownSendsWhatIsPending) {
    handshake(ServerScript{}, [](TlsPskStream& s, ScriptedServer& server, MemoryStream& peer) -> asio::awaitable<void> {
        auto& socket = static_cast<MemoryStream&>(s.socket());
        socket.options.max_write = 7;  // the socket takes a few bytes at a time
        // Reports 0 and makes no record. The count of 3 below confirms it: 1 after the handshake
        // plus the two packets.
        EXPECT_EQ(*(co_await s.write(ByteSpan{})), 0u);
        const Bytes first = text("first packet");
        const Bytes second = text("second packet");
        // The whole packet is reported as written although the socket takes at most 7 bytes at
        // once. The stream keeps the rest, and shutdown has to send it before it closes the
        // output.
        EXPECT_EQ(*(co_await s.write(first)), first.size());
        EXPECT_EQ(*(co_await s.write(second)), second.size());
        CO_ASSERT_TRUE(co_await s.shutdown());
        EXPECT_EQ(s.write_seq(), 3u);

        const TlsPskKeys client_keys = server.keys;
        // The peer opens the raw records with the client's half of the keys. The number goes into
        // the MAC, so packets sent in another order would not open.
        for (std::uint64_t seq = 1; seq <= 2; ++seq) {
            auto record = co_await read_tls_record(peer);
            CO_ASSERT_TRUE(record);
            EXPECT_EQ(record->content_type, 23);
            auto content = decrypt_tls_psk_record(client_keys, TlsSide::Client, seq, 23, record->body);
            CO_ASSERT_TRUE(content);
            EXPECT_EQ(*content, seq == 1 ? first : second);
        }
        // Nothing else: the empty write sent no record, and the end follows.
        std::uint8_t b;
        auto end = co_await peer.read(MutableByteSpan(&b, 1));
        CO_ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
    });
}

TEST(TlsPskTunnelReply, DecodesTheAnswerAndRefusesBadOnes) {
    // Frames the JSON as the word CDTunnel, a two-byte length with the high byte first, and the
    // text. extra_length makes the length claim more than follows: 2 bytes of text with 1 extra
    // are announced as 3.
    auto packet = [](const std::string& json, int extra_length = 0) {
        Bytes out = text("CDTunnel");
        const std::size_t len = json.size() + static_cast<std::size_t>(extra_length);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), json.begin(), json.end());
        return out;
    };
    const std::string full =
        R"({"clientParameters":{"address":"fd00::2","mtu":1400,"netmask":"ffff::"},"serverAddress":"fd00::1","serverRSDPort":1234})";
    // The length field bounds the JSON, so what lies behind it is not parsed. Extra text inside
    // the counted length is an error, as a case further down shows.
    auto info = decode_psk_tunnel_reply(cat({packet(full), text("trailing bytes are ignored")}));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (TunnelInfo{"fd00::2", "ffff::", "fd00::1", 1400, 1234}));

    struct MtuCase {
        const char* mtu;
        std::uint16_t expected;
    };
    // An unusable MTU does not fail the answer but becomes 1500: 70000 does not fit in 16 bits, -1
    // is negative, 1500.5 is no integer and 1000 is too small. 16000 and the 1400 above are kept,
    // so the lower bound lies above 1000 and no higher than 1400.
    for (const MtuCase c : {MtuCase{"", 1500}, MtuCase{R"(,"mtu":70000)", 1500}, MtuCase{R"(,"mtu":-1)", 1500},
                            MtuCase{R"(,"mtu":1500.5)", 1500}, MtuCase{R"(,"mtu":1000)", 1500},
                            MtuCase{R"(,"mtu":16000)", 16000}}) {
        const std::string json = std::string(R"({"clientParameters":{"address":"a")") + c.mtu +
                                 R"(},"serverAddress":"b","serverRSDPort":5})";
        auto r = decode_psk_tunnel_reply(packet(json));
        ASSERT_TRUE(r) << c.mtu;
        EXPECT_EQ(r->mtu, c.expected) << c.mtu;
        EXPECT_EQ(r->netmask, "");
    }

    struct BadCase {
        Bytes content;
        DeviceErrorKind kind;
        std::string text;
    };
    // Unlike the MTU, both addresses and the port are required. A value of the wrong type counts
    // as missing, as the address 1 does, and port 65536 is one more than 16 bits can hold.
    const BadCase bad[] = {
        {text("CDTunnel\0"), DeviceErrorKind::UnexpectedResponse, "CDTunnel handshake response too short"},
        {cat({text("CDTunnex"), Bytes{0, 2}, text("{}")}), DeviceErrorKind::UnexpectedResponse,
         "CDTunnel handshake response missing magic header"},
        {packet(full, 1), DeviceErrorKind::UnexpectedResponse, "CDTunnel handshake response too short"},
        {packet(full + " x"), DeviceErrorKind::InternalError, ""},
        {packet("[1]"), DeviceErrorKind::UnexpectedResponse, "missing clientParameters in CDTunnel response"},
        {packet(R"({"clientParameters":{"address":1},"serverAddress":"b","serverRSDPort":5})"),
         DeviceErrorKind::UnexpectedResponse, "missing client address in CDTunnel response"},
        {packet(R"({"clientParameters":{"address":"a"},"serverRSDPort":5})"), DeviceErrorKind::UnexpectedResponse,
         "missing server address in CDTunnel response"},
        {packet(R"({"clientParameters":{"address":"a"},"serverAddress":"b"})"), DeviceErrorKind::UnexpectedResponse,
         "invalid serverRSDPort in CDTunnel response"},
        {packet(R"({"clientParameters":{"address":"a"},"serverAddress":"b","serverRSDPort":65536})"),
         DeviceErrorKind::UnexpectedResponse, "invalid serverRSDPort in CDTunnel response"},
    };
    for (const BadCase& c : bad) {
        auto r = decode_psk_tunnel_reply(c.content);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << c.text;
        // A case without an expected text checks only the kind of error.
        if (!c.text.empty()) {
            EXPECT_EQ(*r.error().text(), c.text);
        }
    }
}

TEST(TlsPskTunnelReply, TheAnswerMustBeOneApplicationDataRecord) {
    asio::io_context ctx;
    auto pair = handlet::testing::make_memory_stream_pair(ctx.get_executor());
    ScriptedServer server(*pair.peer, ServerScript{});
    const SecretBytes psk = server.script.psk;
    auto peer_side = [&]() -> asio::awaitable<void> {
        co_await server.run();
        // The client speaks first on the open stream, so its request is taken off before the
        // answer goes out.
        auto request = co_await read_tls_record(*pair.peer);
        if (!request) co_return;
        // The answer as a handshake record instead of application data.
        const Bytes answer = server.record(22, text("CDTunnel"));
        // Sealed as type 22, the record opens without error; it is turned down for its content
        // type alone.
        co_await handlet::testing::write_bytes(*pair.peer, answer);
    };
    auto client = [&]() -> asio::awaitable<void> {
        auto tunnel = co_await open_tls_psk_tunnel(std::move(pair.client), psk);
        CO_ASSERT_FALSE(tunnel);
        EXPECT_EQ(*tunnel.error().text(), "Expected application data, got ct=22");
    };
    veltrani::testing::run_all(ctx, peer_side(), client());
}

}  // namespace
}  // namespace handlet
